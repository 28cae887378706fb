#pragma once

// Runs real processes for the tool's tests: the tool itself and the ffmpeg
// judges. Output goes to unlinked temporary files rather than pipes, so a
// chatty child can never block on a full pipe while nobody reads it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace toolsupport {

struct Command
{
    std::vector<std::string> argv;        // argv[0] is looked up on PATH when it has no slash
    std::filesystem::path cwd;            // empty: the caller's working directory
    std::vector<std::string> extra_env;   // "NAME=value", added to (or overriding) our environment
    // When set, the child runs under RLIMIT_FSIZE of this many bytes, with
    // SIGXFSZ ignored, so an oversized write fails with EFBIG like a full disk.
    std::optional<std::uint64_t> file_size_limit;
};

struct Outcome
{
    int exit_code = -1;      // valid when signal == 0 and !timed_out
    int signal = 0;          // the signal that ended the child, or 0
    bool timed_out = false;  // killed by Run() after its timeout
    std::string out;         // everything written to stdout
    std::string err;         // everything written to stderr

    bool Succeeded() const { return signal == 0 && !timed_out && exit_code == 0; }
    // "exit 2", "signal 15", "timed out": for failure messages.
    std::string Describe() const;
};

// A started child. Stdin is the null device. Waits for (and reaps) the child
// on destruction if nobody did, killing it first.
class Process
{
public:
    explicit Process(const Command &command);  // throws std::runtime_error if it cannot start
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int signal_number) const;
    // True once the child has ended (reaps it); never blocks.
    bool Finished();
    // Waits for the end, SIGKILLing the child after `timeout`.
    Outcome Wait(std::chrono::milliseconds timeout = std::chrono::minutes(5));

private:
    void AwaitEnd(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<int> status_;
};

// Starts `command` and waits for it (see Process::Wait).
Outcome Run(const Command &command, std::chrono::milliseconds timeout = std::chrono::minutes(5));

// Runs argv and throws std::runtime_error (with its stderr) unless it exits 0.
// Returns its stdout.
std::string RunOrThrow(const std::vector<std::string> &argv);

}  // namespace toolsupport
