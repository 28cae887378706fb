/*
 * Runs a command as a child process with stdin from /dev/null and stdout and stderr captured in
 * nameless temporary files, then waits for it against a deadline. The Process constructor forks
 * and execs, and learns of a failed exec through a close-on-exec pipe. Finished and AwaitEnd watch
 * for the end and keep the reaped status in status_. Wait kills the child on timeout and reads
 * both captures back, and Run and RunOrThrow wrap that sequence in one call.
 */
#include "toolsupport/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace toolsupport {
namespace {

std::runtime_error SystemError(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// An anonymous file for one output stream of the child.
int OpenCaptureFile()
{
    // Tries O_TMPFILE on the directory first; where that is refused, a named file is made and
    // unlinked at once, so either way the file has no name left.
    const char *dir = std::getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    int fd = open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string name = base + "/toolsupport-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw SystemError("cannot create a capture file in " + base);
    unlink(name.c_str());
    return fd;
}

std::string ReadCaptured(int fd)
{
    std::string text;
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        // Reads with pread from offset 0 because the child's writes through its duplicated
        // descriptors moved the shared file offset to the end, so a plain read would return
        // nothing; stops at end of file or on any error other than EINTR.
        ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

std::string FindOnPath(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end - start);
        // An empty PATH entry stands for the current directory, e.g. PATH ":/bin" tries ./name
        // first.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return name;  // exec will fail and report it
        start = end + 1;
    }
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto &x : extra)
            overridden = overridden || x.substr(0, x.find('=')) == name;
        if (!overridden)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers point into strings, which must stay alive and unchanged until exec; the trailing
// null ends the array as execve requires.
std::vector<char *> Pointers(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (auto &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Only async-signal-safe calls from here on: the parent may have threads.
[[noreturn]] void ExecChild(const Command &command, const char *file, char **argv, char **envp,
                            int out_fd, int err_fd, int report_fd)
{
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
        goto failed;
    if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0)
        goto failed;
    {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        // Ignored dispositions survive exec and a blocked mask is inherited, so both are reset to
        // give the child default behaviour.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ})
            sigaction(s, &action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    if (command.file_size_limit) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, nullptr);
        rlimit limit{static_cast<rlim_t>(*command.file_size_limit),
                     static_cast<rlim_t>(*command.file_size_limit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            goto failed;
    }
    execve(file, argv, envp);
// Reached only when a step or execve failed: errno goes to the parent through the report pipe.
failed:
    int error = errno;
    [[maybe_unused]] ssize_t ignored = write(report_fd, &error, sizeof error);
    _exit(127);
}

}  // namespace

std::string Outcome::Describe() const
{
    // A timeout wins over whatever status was recorded after the kill.
    if (timed_out)
        return "timed out";
    if (signal != 0)
        return "signal " + std::to_string(signal);
    return "exit " + std::to_string(exit_code);
}

Process::Process(const Command &command)
{
    if (command.argv.empty())
        throw std::runtime_error("Process: empty argv");
    std::string file = FindOnPath(command.argv[0]);
    std::vector<std::string> args = command.argv;
    std::vector<std::string> env = ChildEnvironment(command.extra_env);
    std::vector<char *> argv = Pointers(args);
    std::vector<char *> envp = Pointers(env);

    out_fd_ = OpenCaptureFile();
    err_fd_ = OpenCaptureFile();
    int report[2];
    // Close-on-exec, so a successful execve closes the child's write end and the read below sees
    // end of file; reading a whole int means exec failed.
    if (pipe2(report, O_CLOEXEC) != 0)
        throw SystemError("pipe");

    pid_ = fork();
    if (pid_ < 0) {
        close(report[0]);
        close(report[1]);
        throw SystemError("fork");
    }
    if (pid_ == 0)
        ExecChild(command, file.c_str(), argv.data(), envp.data(), out_fd_, err_fd_, report[1]);

    // The parent's own write end must be closed first, or the read would never see end of file.
    close(report[1]);
    int child_errno = 0;
    ssize_t n;
    do
        n = read(report[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == sizeof child_errno) {
        int status = 0;
        // Reaped and stored in status_ so that the destructor neither kills nor waits for it
        // again.
        waitpid(pid_, &status, 0);
        status_ = status;
        throw std::runtime_error("cannot start " + command.argv[0] + ": " + std::strerror(child_errno));
    }
}

Process::~Process()
{
    // A child not yet reaped is killed and reaped here so that no zombie remains.
    if (!status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    close(out_fd_);
    close(err_fd_);
}

void Process::Signal(int signal_number) const
{
    // Does nothing once reaped, since the pid may then belong to another process.
    if (!status_ && kill(pid_, signal_number) != 0)
        throw SystemError("kill");
}

bool Process::Finished()
{
    if (status_)
        return true;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // waitpid can reap a child only once, so its status is kept and later calls answer from
    // status_.
    if (r == pid_)
        status_ = status;
    return status_.has_value();
}

// Blocks until the child ends or `deadline` passes: on its pidfd where the
// kernel has them, otherwise by polling briefly.
void Process::AwaitEnd(std::chrono::steady_clock::time_point deadline)
{
    // The pidfd becomes readable when the child ends; each poll waits at most 1000 ms before
    // rechecking, and without a pidfd each round sleeps at most 5 ms.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    while (!Finished()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (pidfd >= 0) {
            pollfd ready{pidfd, POLLIN, 0};
            poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
    if (pidfd >= 0)
        close(pidfd);
}

Outcome Process::Wait(std::chrono::milliseconds timeout)
{
    Outcome outcome;
    AwaitEnd(std::chrono::steady_clock::now() + timeout);
    // Still running at the deadline: killed and reaped, so the captures read below are complete.
    if (!Finished()) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = status;
        outcome.timed_out = true;
    } else if (WIFEXITED(*status_)) {
        outcome.exit_code = WEXITSTATUS(*status_);
    } else if (WIFSIGNALED(*status_)) {
        outcome.signal = WTERMSIG(*status_);
    }
    outcome.out = ReadCaptured(out_fd_);
    outcome.err = ReadCaptured(err_fd_);
    return outcome;
}

Outcome Run(const Command &command, std::chrono::milliseconds timeout)
{
    Process process(command);
    return process.Wait(timeout);
}

std::string RunOrThrow(const std::vector<std::string> &argv)
{
    Command command;
    command.argv = argv;
    Outcome outcome = Run(command);
    if (!outcome.Succeeded()) {
        std::string line;
        for (const auto &a : argv)
            line += (line.empty() ? "" : " ") + a;
        // The message joins argv with spaces and appends the child's stderr, e.g. "tool -v failed
        // (exit 1):" followed by it.
        throw std::runtime_error(line + " failed (" + outcome.Describe() + "):\n" + outcome.err);
    }
    return outcome.out;
}

}  // namespace toolsupport
