#include "launch_report.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace mp4box::launch_report {
namespace {

constexpr const char *kReportVariable = "QUENLOW_LAUNCH_REPORT";
constexpr const char *kTokenVariable = "QUENLOW_LAUNCH_TOKEN";
constexpr const char *kHoldVariable = "QUENLOW_HOLD_ON_FAILURE";
// How long a start or end report waits for room in a full FIFO.
constexpr int kReportWaitMs = 10000;

// The FIFO, open from the start report on; not inherited by the held shell.
struct Channel
{
    UniqueFd fd;
    std::string token;
    int percent = -1;
};

Channel &TheChannel()
{
    static Channel channel;
    return channel;
}

bool IsToken(std::string_view token)
{
    return !token.empty() && token.size() <= 20 && std::all_of(token.begin(), token.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
}

// One write, whole or not at all. `wait`: when the FIFO is full, wait a while
// for the program to read.
void Send(const std::string &line, bool wait)
{
    const Channel &channel = TheChannel();
    if (!channel.fd || line.size() > PIPE_BUF)
        return;
    for (;;) {
        if (write(channel.fd.get(), line.data(), line.size()) >= 0)
            return;
        if (errno == EINTR)
            continue;
        pollfd room{channel.fd.get(), POLLOUT, 0};
        if (errno != EAGAIN || !wait || poll(&room, 1, kReportWaitMs) <= 0)
            return;
    }
}

}  // namespace

void ReportStarted()
{
    const char *fifo = std::getenv(kReportVariable);
    const char *token = std::getenv(kTokenVariable);
    Channel &channel = TheChannel();
    if (fifo && *fifo && token && IsToken(token)) {
        // O_NONBLOCK: opening fails at once (ENXIO) when nobody reads.
        UniqueFd fd(open(fifo, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status;
        if (fd && fstat(fd.get(), &status) == 0 && S_ISFIFO(status.st_mode)) {
            // A program that went away must not take the tool with it.
            signal(SIGPIPE, SIG_IGN);
            channel.fd = std::move(fd);
            channel.token = token;
        }
    }
    unsetenv(kReportVariable);
    unsetenv(kTokenVariable);
    if (channel.fd)
        Send("started " + channel.token + ' ' + std::to_string(getpid()) + '\n', true);
}

void ReportProgress(std::uint64_t done, std::uint64_t total)
{
    Channel &channel = TheChannel();
    if (!channel.fd || total == 0)
        return;
    const int percent = int(std::min<std::uint64_t>(done, total) * 100 / total);
    if (percent == channel.percent)
        return;
    channel.percent = percent;
    Send("progress " + channel.token + ' ' + std::to_string(percent) + '\n', false);
}

void ReportEnded(std::string_view outcome, int status, std::string_view last_line)
{
    const Channel &channel = TheChannel();
    if (!channel.fd)
        return;
    const std::string head = "ended " + channel.token + ' ' + std::string(outcome) + ' ' + std::to_string(status) + ' ';
    const std::size_t room = PIPE_BUF - head.size() - 1;
    std::string text(last_line.substr(0, room));
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    Send(head + text + '\n', true);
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
