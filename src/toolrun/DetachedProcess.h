#pragma once

// Starting a program that outlives the caller and is never waited for.

#include <QByteArray>
#include <QList>
#include <sys/types.h>

// Full path of the first executable `name` in a directory named on PATH, or empty.
QByteArray FindOnPath(const QByteArray &name);

// Starts argv[0] (a path; PATH is not searched) with exactly these argv
// elements and the caller's environment and working directory, never through a
// shell. The process gets the null device for stdin, stdout and stderr and a
// session of its own, and is orphaned at once (double fork), so it is never
// left a zombie of the caller. Returns once it has started, with its process
// id, or -1 when it could not be started.
pid_t StartDetached(const QList<QByteArray> &argv);
