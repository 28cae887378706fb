#include "launch_report.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace mp4box::launch_report {
namespace {

constexpr const char *kReportVariable = "QUENLOW_LAUNCH_REPORT";
constexpr const char *kTokenVariable = "QUENLOW_LAUNCH_TOKEN";
constexpr const char *kHoldVariable = "QUENLOW_HOLD_ON_FAILURE";

void WriteToken(const char *fifo, std::string_view token)
{
    // O_NONBLOCK: opening fails at once (ENXIO) when nobody reads.
    const UniqueFd fd(open(fifo, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return;
    struct stat status;
    const std::string line = std::string(token) + '\n';
    // One write of at most PIPE_BUF bytes arrives whole, never mixed with another tool's.
    if (fstat(fd.get(), &status) == 0 && S_ISFIFO(status.st_mode) && line.size() <= PIPE_BUF)
        (void)!write(fd.get(), line.data(), line.size());
}

}  // namespace

void ReportStarted()
{
    const char *fifo = std::getenv(kReportVariable);
    const char *token = std::getenv(kTokenVariable);
    if (fifo && *fifo && token && *token)
        WriteToken(fifo, token);
    unsetenv(kReportVariable);
    unsetenv(kTokenVariable);
}

int HoldOnFailure(int status)
{
    const char *hold = std::getenv(kHoldVariable);
    const bool asked = hold && std::string_view(hold) == "1";
    unsetenv(kHoldVariable);
    if (status == 0 || !asked || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return status;
    std::fputs("\nPress Enter to close this window.", stdout);
    std::fflush(nullptr);
    const std::string code = std::to_string(status);
    execl("/bin/sh", "sh", "-c", "read -r line; exit \"$1\"", "sh", code.c_str(), static_cast<char *>(nullptr));
    // No shell to wait in: end as the tool would have.
    return status;
}

}  // namespace mp4box::launch_report
