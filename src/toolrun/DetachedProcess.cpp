#include "toolrun/DetachedProcess.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

#ifndef P_PIDFD
#define P_PIDFD 3 // waitid() on a pidfd, Linux 5.4
#endif

namespace {

// The caller's environment with `extra` set on top: a name in both takes
// the value from `extra`.
QList<QByteArray> Environment(const QList<QByteArray> &extra)
{
    QList<QByteArray> entries;
    for (char **entry = environ; *entry; ++entry) {
        const QByteArray current(*entry);
        const QByteArray name = current.left(current.indexOf('=') + 1);
        const bool replaced = std::any_of(extra.begin(), extra.end(),
                                          [&](const QByteArray &set) { return set.startsWith(name); });
        if (!replaced)
            entries.append(current);
    }
    return entries + extra;
}

std::vector<char *> NullTerminated(const QList<QByteArray> &strings)
{
    std::vector<char *> pointers;
    for (const QByteArray &string : strings)
        pointers.push_back(const_cast<char *>(string.constData()));
    pointers.push_back(nullptr);
    return pointers;
}

// A descriptor that is readable once the process has ended. Only safe while
// the process cannot have been reaped (its id could then be someone else's).
int OpenEndFd(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

QByteArray FindOnPath(const QByteArray &name)
{
    const QByteArray path = qgetenv("PATH");
    for (const QByteArray &directory : path.split(':')) {
        // An empty entry would mean the working directory: not a place to pick a terminal from.
        if (directory.isEmpty())
            continue;
        const QByteArray candidate = directory + '/' + name;
        struct stat status {};
        if (::stat(candidate.constData(), &status) == 0 && S_ISREG(status.st_mode)
            && ::access(candidate.constData(), X_OK) == 0)
            return candidate;
    }
    return QByteArray();
}

StartedProcess::StartedProcess(StartedProcess &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), endFd_(std::exchange(other.endFd_, -1))
{
}

StartedProcess &StartedProcess::operator=(StartedProcess &&other) noexcept
{
    if (this != &other) {
        if (endFd_ >= 0)
            ::close(endFd_);
        pid_ = std::exchange(other.pid_, -1);
        endFd_ = std::exchange(other.endFd_, -1);
    }
    return *this;
}

StartedProcess::~StartedProcess()
{
    if (endFd_ >= 0)
        ::close(endFd_);
}

StartedProcess StartedProcess::Watch(pid_t pid)
{
    return StartedProcess(pid, OpenEndFd(pid));
}

int StartedProcess::Reap()
{
    if (endFd_ < 0) {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_ ? status : -1;
    }
    siginfo_t info{};
    if (::waitid(idtype_t(P_PIDFD), id_t(endFd_), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0)
        return -1;
    return info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
}

void StartedProcess::Signal(int signal) const
{
    if (endFd_ >= 0)
        ::syscall(SYS_pidfd_send_signal, endFd_, signal, nullptr, 0);
}

StartedProcess StartDetached(const QList<QByteArray> &argv, const QList<QByteArray> &environment)
{
    if (argv.isEmpty())
        return {};
    const std::vector<char *> arguments = NullTerminated(argv);
    const QList<QByteArray> environmentEntries = Environment(environment);
    const std::vector<char *> envp = NullTerminated(environmentEntries);

    // posix_spawn shares the caller's memory until the exec instead of
    // copying its page tables, as fork would for every file of a large batch,
    // and it reports a failed exec as its result.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    // Nothing else of the caller's may stay open in the new program.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, arguments[0], &actions, &attributes, arguments.data(), envp.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return {};
    // Not yet collected, so the id is still the child's own.
    return StartedProcess(pid, OpenEndFd(pid));
}
