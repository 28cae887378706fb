#include "toolrun/DetachedProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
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

// Reads until `count` bytes or end of file; returns how many arrived.
std::size_t ReadFully(int fd, void *data, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(fd, static_cast<char *>(data) + done, count - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += std::size_t(got);
    }
    return done;
}

// Moves a descriptor above stdin, stdout and stderr, so that the child's
// redirections cannot overwrite it when the caller runs with one of them closed.
int AboveStandardStreams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

void WaitForExit(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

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

// In the child, between fork and exec: only async-signal-safe calls. On
// failure it sends errno through `report`, which closes at a successful exec.
[[noreturn]] void ExecDetached(char *const argv[], char *const envp[], int nullDevice, int report)
{
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(nullDevice, STDIN_FILENO);
    ::dup2(nullDevice, STDOUT_FILENO);
    ::dup2(nullDevice, STDERR_FILENO);
    // Nothing else of the caller's may stay open in the new program.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv, envp);
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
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
    // Everything the child needs is prepared here: after fork it may not allocate.
    const std::vector<char *> arguments = NullTerminated(argv);
    const QList<QByteArray> environmentEntries = Environment(environment);
    const std::vector<char *> envp = NullTerminated(environmentEntries);

    const int nullDevice = AboveStandardStreams(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (nullDevice < 0)
        return {};
    // errno, if the exec fails; closed unwritten by a successful one.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(nullDevice);
        return {};
    }
    report[0] = AboveStandardStreams(report[0]);
    report[1] = AboveStandardStreams(report[1]);

    // _Fork: no fork handlers run, which in a threaded program could take locks
    // that another thread holds.
    const pid_t pid = ::_Fork();
    if (pid == 0)
        ExecDetached(arguments.data(), envp.data(), nullDevice, report[1]);
    ::close(report[1]);
    ::close(nullDevice);
    StartedProcess started;
    if (pid > 0) {
        // Not yet collected, so the id is still the child's own.
        StartedProcess process(pid, OpenEndFd(pid));
        int execError = 0;
        if (ReadFully(report[0], &execError, sizeof execError) == 0)
            started = std::move(process);
        else
            WaitForExit(pid);
    }
    ::close(report[0]);
    return started;
}
