#pragma once

// Starting a program that may outlive the caller and is never waited for
// while it runs.

#include <QByteArray>
#include <QList>
#include <sys/types.h>

// Full path of the first executable `name` in a directory named on PATH, or empty.
QByteArray FindOnPath(const QByteArray &name);

// A process: its id, and a descriptor that becomes readable once it has
// ended (a pidfd; -1 where the system has none). Owns the descriptor.
class StartedProcess
{
public:
    StartedProcess() = default;
    StartedProcess(pid_t pid, int endFd) : pid_(pid), endFd_(endFd) {}
    // Any process of the caller's, by its id: -1 for endFd when it is gone.
    static StartedProcess Watch(pid_t pid);
    StartedProcess(StartedProcess &&other) noexcept;
    StartedProcess &operator=(StartedProcess &&other) noexcept;
    StartedProcess(const StartedProcess &) = delete;
    StartedProcess &operator=(const StartedProcess &) = delete;
    ~StartedProcess();

    explicit operator bool() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    int EndFd() const { return endFd_; }

    // For a child of the caller that has ended: collects it, so that it
    // leaves no zombie, and returns its wait status; -1 when it was not the
    // caller's child or was collected already.
    int Reap();
    // Sends a signal to the process; nothing once it has ended.
    void Signal(int signal) const;

private:
    pid_t pid_ = -1;
    int endFd_ = -1;
};

// Starts argv[0] (a path; PATH is not searched) with exactly these argv
// elements, the caller's environment with `environment` ("NAME=value" each)
// set on top, and the caller's working directory, never through a shell. The
// process gets the null device for stdin, stdout and stderr and a session of
// its own. It is the caller's child, so that its exit status can be had:
// Reap() it once its EndFd is readable. Returns once it has started (exec
// done), or an empty StartedProcess when it could not be started.
StartedProcess StartDetached(const QList<QByteArray> &argv, const QList<QByteArray> &environment = {});
