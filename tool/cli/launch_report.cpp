#include "launch_report.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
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

constexpr std::size_t kTokenLength = 32;
// A UTF-8 character has at most this many bytes after its first.
constexpr std::size_t kMostFollowingBytes = 3;

// The FIFO, open from the start report on, and the claimed marker, locked
// while the tool runs; neither is inherited by the held shell.
struct Channel
{
    UniqueFd fd;
    UniqueFd claim;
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
    return token.size() == kTokenLength && std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

std::string TakeVariable(const char *name)
{
    const char *value = std::getenv(name);
    std::string taken = value ? value : "";
    unsetenv(name);
    return taken;
}

// Renames launch-<token> to run-<token> in the FIFO's folder, holding the
// marker locked: the program removes the marker of a launch it gave up.
UniqueFd Claim(const std::string &fifo, const std::string &token)
{
    const std::string folder = fifo.substr(0, fifo.rfind('/') + 1);
    const std::string offered = folder + "launch-" + token;
    UniqueFd marker(open(offered.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!marker || flock(marker.get(), LOCK_EX | LOCK_NB) != 0
        || renameat2(AT_FDCWD, offered.c_str(), AT_FDCWD, (folder + "run-" + token).c_str(), RENAME_NOREPLACE) != 0)
        return UniqueFd();
    return marker;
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

std::optional<std::string> ClaimLaunch()
{
    const std::string fifo = TakeVariable(kReportVariable);
    const std::string token = TakeVariable(kTokenVariable);
    if (fifo.empty() && token.empty())
        return std::nullopt; // run by hand
    Channel &channel = TheChannel();
    if (fifo.front() == '/' && IsToken(token))
        channel.claim = Claim(fifo, token);
    if (!channel.claim)
        return "mp4box: the program that started this tool gave its launch up; nothing was changed";
    // O_NONBLOCK: opening fails at once (ENXIO) when nobody reads.
    UniqueFd fd(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    if (fd && fstat(fd.get(), &status) == 0 && S_ISFIFO(status.st_mode)) {
        // A program that went away must not take the tool with it.
        signal(SIGPIPE, SIG_IGN);
        channel.fd = std::move(fd);
        channel.token = token;
        Send("started " + channel.token + ' ' + std::to_string(getpid()) + '\n', true);
    }
    return std::nullopt;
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
    std::string text(CutAtCharacter(last_line, PIPE_BUF - head.size() - 1));
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    Send(head + text + '\n', true);
}

std::string_view CutAtCharacter(std::string_view text, std::size_t room)
{
    if (text.size() <= room)
        return text;
    std::size_t cut = room;
    // Back to the first byte of the character the cut falls into; text that
    // is not UTF-8 is cut where it is after a few bytes.
    while (cut > 0 && room - cut < kMostFollowingBytes && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut = room;
    return text.substr(0, cut);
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
