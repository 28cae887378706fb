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

// In the grandchild, between fork and exec: only async-signal-safe calls.
// Tells the caller its pid, then execs; on failure sends errno as well.
[[noreturn]] void ExecDetached(char *const argv[], char *const envp[], int nullDevice, int report)
{
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(nullDevice, STDIN_FILENO);
    ::dup2(nullDevice, STDOUT_FILENO);
    ::dup2(nullDevice, STDERR_FILENO);
    // Nothing else of the caller's may stay open in the tool: the report pipe
    // among them closes at exec, which is how the caller learns it happened.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    const pid_t self = ::getpid();
    (void)!::write(report, &self, sizeof self);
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

StartedProcess StartDetached(const QList<QByteArray> &argv, const QList<QByteArray> &environment)
{
    if (argv.isEmpty())
        return {};
    // Everything the children need is prepared here: after fork they may not allocate.
    const std::vector<char *> arguments = NullTerminated(argv);
    const QList<QByteArray> environmentEntries = Environment(environment);
    const std::vector<char *> envp = NullTerminated(environmentEntries);

    const int nullDevice = AboveStandardStreams(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (nullDevice < 0)
        return {};
    // report: the grandchild's pid, then errno if its exec fails.
    // release: closed by the caller once it holds the grandchild's end
    // descriptor; until then the intermediate child lives, so the grandchild
    // cannot be reaped and its pid stays its own.
    int report[2], release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(nullDevice);
        return {};
    }
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(nullDevice);
        ::close(report[0]);
        ::close(report[1]);
        return {};
    }
    report[0] = AboveStandardStreams(report[0]);
    report[1] = AboveStandardStreams(report[1]);
    release[0] = AboveStandardStreams(release[0]);
    release[1] = AboveStandardStreams(release[1]);

    // _Fork: no fork handlers run, which in a threaded program could take locks
    // that another thread holds.
    const pid_t intermediate = ::_Fork();
    if (intermediate == 0) {
        ::close(report[0]);
        ::close(release[1]);
        if (::_Fork() == 0)
            ExecDetached(arguments.data(), envp.data(), nullDevice, report[1]);
        ::close(report[1]);
        char ignored;
        while (::read(release[0], &ignored, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    ::close(nullDevice);
    StartedProcess started;
    if (intermediate > 0) {
        pid_t pid = -1;
        const bool forked = ReadFully(report[0], &pid, sizeof pid) == sizeof pid;
        const int endFd = forked ? OpenEndFd(pid) : -1;
        ::close(release[1]);
        release[1] = -1;
        WaitForExit(intermediate);
        int execError = 0;
        StartedProcess process(pid, endFd);
        if (forked && ReadFully(report[0], &execError, sizeof execError) == 0)
            started = std::move(process);
    }
    if (release[1] >= 0)
        ::close(release[1]);
    ::close(report[0]);
    return started;
}
