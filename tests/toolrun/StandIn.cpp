// Stands in for mp4box, and for a terminal emulator, in the tool run tests.
//
// Every run appends one record to the file named by QUENLOW_STANDIN_RECORD,
// in a single write so that parallel runs never interleave:
//   <pid> NUL <cwd> NUL <stdin> <stdout> <stderr> [<fd>:<target>...] NUL <hold> NUL <report> NUL <argc> NUL <argv[0]> NUL ... NUL
// where the three streams are what /proc/self/fd/0, 1 and 2 link to, followed
// by any other descriptor open at its start, and
// <hold> is QUENLOW_HOLD_ON_FAILURE, or "-" when it is not set, and <report>
// the names of the QUENLOW_LAUNCH_ variables in its environment, or "-".
// Started as "x-terminal-emulator", "xterm" (or lxterm, uxterm) or "qterminal" it then runs
// what follows -e, as a terminal would, in the same process; first it waits
// while the file named by QUENLOW_STANDIN_HOLD_TERMINAL exists, as a slow
// terminal would. QUENLOW_STANDIN_TERMINAL changes how:
//   handoff    it hands the command to a process of its own and returns at
//              once, as a terminal that asks a running server does; that
//              process waits while the file named by
//              QUENLOW_STANDIN_HOLD_HANDED exists, as a slow server would;
//   fail-some  it ends with status 1, running nothing, when the command's
//              last argument contains "nolaunch";
//   lose-some  it ends with status 0, running nothing, for such an argument.
//   fail-some also ends with status 1 the first 3 times for a last argument
//              containing "flaky" (counted in <record>.flaky).
// As "qterminal", or in the mode no-title, it ends with status 1 when given
// -T, as qterminal does.
// As the tool it claims its launch and reports its start as mp4box does (it
// ends with status 3 when the claim fails), then waits while the file
// named by QUENLOW_STANDIN_HOLD exists, so that a test can keep it running.
// Then it ends as its file's name says: "refuse" refused (status 1; with
// QUENLOW_STANDIN_HOLD_REFUSED set it then waits for a signal, as a held
// terminal does), "crash" killed without an end report, else rewritten.
// With QUENLOW_STANDIN_RUNNING set to a folder, a tool marks itself there
// while it works and records how many marks it saw: at most as many tools
// as the program lets run at once.

#include "launch_report.h"

#include <array>
#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// " <fd>:<target>" for every descriptor open beyond the three streams: a
// started program must get nothing else of its starter's.
std::string OtherDescriptors()
{
    std::string others;
    DIR *entries = opendir("/proc/self/fd");
    if (!entries)
        return " ?";
    while (const dirent *entry = readdir(entries)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd <= STDERR_FILENO || fd == dirfd(entries))
            continue;
        others += ' ' + std::string(entry->d_name) + ':' + LinkTarget(("/proc/self/fd/" + std::string(entry->d_name)).c_str());
    }
    closedir(entries);
    return others;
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
    record += OtherDescriptors();
    record += '\0';
    const char *hold = std::getenv("QUENLOW_HOLD_ON_FAILURE");
    record += hold ? hold : "-";
    record += '\0';
    std::string report;
    for (const char *name : {"QUENLOW_LAUNCH_REPORT", "QUENLOW_LAUNCH_TOKEN"}) {
        if (std::getenv(name))
            report += report.empty() ? name : std::string(" ") + name;
    }
    record += report.empty() ? "-" : report;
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

bool Contains(const char *text, const char *part)
{
    return std::string_view(text).find(part) != std::string_view::npos;
}

// Counts the calls for the last argument in a file of their own: how many there were.
off_t CountCall(const char *suffix)
{
    const char *record = std::getenv("QUENLOW_STANDIN_RECORD");
    const int fd = open((std::string(record ? record : "/dev/null") + suffix).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat status = {};
    const bool counted = fd >= 0 && write(fd, "x", 1) == 1 && fstat(fd, &status) == 0;
    close(fd);
    return counted ? status.st_size : 0;
}

int RunAsTerminal(int argc, char **argv, bool takesTitle)
{
    const char *modeVariable = std::getenv("QUENLOW_STANDIN_TERMINAL");
    const std::string_view mode = modeVariable ? modeVariable : "";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "-T" && (!takesTitle || mode == "no-title")) {
            std::fprintf(stderr, "invalid option -- 'T'\n");
            return 1;
        }
        if (std::string_view(argv[i]) != "-e")
            continue;
        if (mode == "fail-some" && Contains(argv[argc - 1], "flaky") && CountCall(".flaky") <= 3)
            return 1;
        if (Contains(argv[argc - 1], "nolaunch")) {
            if (mode == "fail-some")
                return 1;
            if (mode == "lose-some")
                return 0;
        }
        if (mode == "handoff" && fork() != 0)
            return 0;
        if (mode == "handoff") {
            setsid();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            HoldWhileAsked("QUENLOW_STANDIN_HOLD_HANDED");
        }
        execv(argv[i + 1], argv + i + 1);
        return 127;
    }
    return 2;
}

// Marks the tool as working in the folder, and records how many were.
std::string MarkWorking(const char *folder)
{
    const std::string mark = std::string(folder) + '/' + std::to_string(getpid());
    mkdir(mark.c_str(), 0700);
    int working = 0;
    if (DIR *entries = opendir(folder)) {
        while (const dirent *entry = readdir(entries))
            working += entry->d_name[0] != '.';
        closedir(entries);
    }
    const std::string line = std::to_string(working) + '\n';
    const int fd = open((std::string(folder) + ".counts").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    (void)!write(fd, line.data(), line.size());
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return mark;
}

int RunAsTool(int argc, char **argv)
{
    if (mp4box::launch_report::ClaimLaunch())
        return 3;
    const char *running = std::getenv("QUENLOW_STANDIN_RUNNING");
    const std::string mark = running ? MarkWorking(running) : std::string();
    mp4box::launch_report::ReportProgress(1, 2);
    HoldWhileAsked("QUENLOW_STANDIN_HOLD");
    if (!mark.empty())
        rmdir(mark.c_str());
    const char *file = argc > 1 ? argv[argc - 1] : "";
    if (Contains(file, "crash"))
        raise(SIGKILL);
    if (!Contains(file, "refuse")) {
        mp4box::launch_report::ReportEnded("rewritten", 0, "stand-in: rewritten");
        return 0;
    }
    mp4box::launch_report::ReportEnded("refused", 1, std::string("stand-in: refused ") + file);
    if (std::getenv("QUENLOW_STANDIN_HOLD_REFUSED"))
        pause();
    return 1;
}


} // namespace

int main(int argc, char **argv)
{
    if (!Record(argc, argv))
        return 1;
    const std::string_view self = argv[0];
    const std::string_view name = self.substr(self.rfind('/') + 1);
    if (name == "x-terminal-emulator" || name == "xterm" || name == "lxterm" || name == "uxterm"
        || name == "qterminal") {
        HoldWhileAsked("QUENLOW_STANDIN_HOLD_TERMINAL");
        // Called through a link, qterminal is the file it leads to.
        const std::string file = LinkTarget("/proc/self/exe");
        return RunAsTerminal(argc, argv, name != "qterminal" && file.substr(file.rfind('/') + 1) != "qterminal");
    }
    return RunAsTool(argc, argv);
}
