// Deploys the tool under a condition the test process itself must not be put
// in, and prints the outcome: "deployed to <tool file>", or the error's message.
//   DeployHelper read-only-directory  - its own directory bound read-only, in a
//                                       mount namespace of its own (needs root);
//   DeployHelper noexec-directory     - the same, bound so that it runs no programs;
//   DeployHelper file-size-limit N    - RLIMIT_FSIZE of N bytes, SIGXFSZ ignored.
// Exit status 2: the condition could not be set up.

#include "shell/Exception.h"
#include "toolrun/ToolFile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string_view>
#include <sys/mount.h>
#include <sys/resource.h>

namespace {

bool RemountOwnDirectory(unsigned long flags)
{
    const QByteArray directory = ApplicationDirectory();
    if (unshare(CLONE_NEWNS) != 0) {
        std::printf("cannot unshare the mount namespace: %s\n", std::strerror(errno));
        return false;
    }
    // Private first, so that the read-only bind stays in this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount(directory.constData(), directory.constData(), nullptr, MS_BIND, nullptr) != 0
        || mount(nullptr, directory.constData(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) != 0) {
        std::printf("cannot bind the directory anew: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool LimitFileSize(const char *bytes)
{
    const rlim_t limit = std::strtoull(bytes, nullptr, 10);
    const rlimit fileSize{limit, limit};
    std::signal(SIGXFSZ, SIG_IGN);
    return setrlimit(RLIMIT_FSIZE, &fileSize) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string_view condition = argc > 1 ? argv[1] : "";
    const bool ready = (condition == "read-only-directory" && RemountOwnDirectory(MS_RDONLY))
        || (condition == "noexec-directory" && RemountOwnDirectory(MS_NOEXEC))
        || (condition == "file-size-limit" && argc > 2 && LimitFileSize(argv[2]));
    if (!ready)
        return 2;
    try {
        DeployedTool().Deploy();
        std::printf("deployed to %s\n", ToolFilePath().constData());
    } catch (const Exception &error) {
        std::puts(error.Message().toLocal8Bit().constData());
    }
    return 0;
}
