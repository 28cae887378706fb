// Stands in for mp4box, and for a terminal emulator, in the tool run tests.
//
// Every run appends one record to the file named by QUENLOW_STANDIN_RECORD,
// in a single write so that parallel runs never interleave:
//   <pid> NUL <cwd> NUL <stdin> <stdout> <stderr> NUL <hold> NUL <argc> NUL <argv[0]> NUL ... NUL
// where the three streams are what /proc/self/fd/0, 1 and 2 link to, and
// <hold> is QUENLOW_HOLD_ON_FAILURE, or "-" when it is not set.
// Started as "x-terminal-emulator" or "xterm" it then runs what follows -e,
// as a terminal would, in the same process; first it waits while the file
// named by QUENLOW_STANDIN_HOLD_TERMINAL exists, as a slow terminal would.
// As the tool it reports its start as mp4box does, then waits while the file
// named by QUENLOW_STANDIN_HOLD exists, so that a test can keep it running.

#include "launch_report.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

// Makes the image span several copy blocks and end in a short one, with
// content that differs from block to block.
constexpr std::size_t FillerSize = 200000;
constexpr std::array<unsigned char, FillerSize> MakeFiller()
{
    std::array<unsigned char, FillerSize> filler{};
    std::uint32_t state = 12345;
    for (auto &byte : filler) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return filler;
}
[[gnu::used]] constexpr std::array<unsigned char, FillerSize> Filler = MakeFiller();

std::string LinkTarget(const char *path)
{
    char target[4096];
    const ssize_t length = readlink(path, target, sizeof target);
    return length < 0 ? std::string("-") : std::string(target, std::size_t(length));
}

bool Record(int argc, char **argv)
{
    const char *recordPath = std::getenv("QUENLOW_STANDIN_RECORD");
    if (!recordPath)
        return true;
    std::string record = std::to_string(getpid());
    record += '\0';
    record += LinkTarget("/proc/self/cwd");
    record += '\0';
    record += LinkTarget("/proc/self/fd/0") + ' ' + LinkTarget("/proc/self/fd/1") + ' ' + LinkTarget("/proc/self/fd/2");
    record += '\0';
    const char *hold = std::getenv("QUENLOW_HOLD_ON_FAILURE");
    record += hold ? hold : "-";
    record += '\0';
    record += std::to_string(argc);
    record += '\0';
    for (int i = 0; i < argc; ++i) {
        record += argv[i];
        record += '\0';
    }
    const int fd = open(recordPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool whole = write(fd, record.data(), record.size()) == ssize_t(record.size());
    return close(fd) == 0 && whole;
}

int RunAsTerminal(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "-e") {
            execv(argv[i + 1], argv + i + 1);
            return 127;
        }
    }
    return 2;
}

void HoldWhileAsked(const char *variable)
{
    const char *holdPath = std::getenv(variable);
    if (!holdPath)
        return;
    // Bounded, so that a failed test never leaves it behind for long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (access(holdPath, F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

int main(int argc, char **argv)
{
    if (!Record(argc, argv))
        return 1;
    const std::string_view self = argv[0];
    const std::string_view name = self.substr(self.rfind('/') + 1);
    if (name == "x-terminal-emulator" || name == "xterm") {
        HoldWhileAsked("QUENLOW_STANDIN_HOLD_TERMINAL");
        return RunAsTerminal(argc, argv);
    }
    mp4box::launch_report::ReportStarted();
    HoldWhileAsked("QUENLOW_STANDIN_HOLD");
    return 0;
}
