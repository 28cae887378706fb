#include "toolrun/DetachedProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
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

// In the grandchild, between fork and exec: only async-signal-safe calls.
// Tells the caller its pid, then execs; on failure sends errno as well.
[[noreturn]] void ExecDetached(char *const argv[], int nullDevice, int report)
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
    ::execve(argv[0], argv, environ);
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

pid_t StartDetached(const QList<QByteArray> &argv)
{
    if (argv.isEmpty())
        return -1;
    // Everything the children need is prepared here: after fork they may not allocate.
    std::vector<char *> arguments;
    for (const QByteArray &argument : argv)
        arguments.push_back(const_cast<char *>(argument.constData()));
    arguments.push_back(nullptr);

    const int nullDevice = AboveStandardStreams(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (nullDevice < 0)
        return -1;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(nullDevice);
        return -1;
    }
    report[0] = AboveStandardStreams(report[0]);
    report[1] = AboveStandardStreams(report[1]);

    // _Fork: no fork handlers run, which in a threaded program could take locks
    // that another thread holds.
    const pid_t intermediate = ::_Fork();
    if (intermediate == 0) {
        ::close(report[0]);
        if (::_Fork() == 0)
            ExecDetached(arguments.data(), nullDevice, report[1]);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(nullDevice);
    pid_t started = -1;
    if (intermediate > 0) {
        WaitForExit(intermediate);
        pid_t pid = -1;
        int execError = 0;
        if (ReadFully(report[0], &pid, sizeof pid) == sizeof pid
            && ReadFully(report[0], &execError, sizeof execError) == 0)
            started = pid;
    }
    ::close(report[0]);
    return started;
}
