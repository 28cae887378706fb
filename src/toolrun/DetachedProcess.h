#pragma once

// Starting a program that outlives the caller and is never waited for.

#include <QByteArray>
#include <QList>
#include <sys/types.h>

// Full path of the first executable `name` in a directory named on PATH, or empty.
QByteArray FindOnPath(const QByteArray &name);

// A process started by StartDetached: its id, and a descriptor that becomes
// readable once it has ended (a pidfd; -1 where the system has none). Owns
// the descriptor.
class StartedProcess
{
public:
    StartedProcess() = default;
    StartedProcess(pid_t pid, int endFd) : pid_(pid), endFd_(endFd) {}
    StartedProcess(StartedProcess &&other) noexcept;
    StartedProcess &operator=(StartedProcess &&other) noexcept;
    StartedProcess(const StartedProcess &) = delete;
    StartedProcess &operator=(const StartedProcess &) = delete;
    ~StartedProcess();

    explicit operator bool() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    int EndFd() const { return endFd_; }

private:
    pid_t pid_ = -1;
    int endFd_ = -1;
};

// Starts argv[0] (a path; PATH is not searched) with exactly these argv
// elements, the caller's environment with `environment` ("NAME=value" each)
// set on top, and the caller's working directory, never through a shell. The
// process gets the null device for stdin, stdout and stderr and a session of
// its own, and is orphaned at once (double fork), so it is never left a
// zombie of the caller. Returns once it has started, or an empty
// StartedProcess when it could not be started.
StartedProcess StartDetached(const QList<QByteArray> &argv, const QList<QByteArray> &environment = {});
