#pragma once

// Second half of "Edit all files": the tool file started once per listed file.

#include <QByteArray>
#include <QList>
#include <sys/types.h>

class LaunchWatch;

// The tool's parameters for one entry as one text: -inter 0.5 "<entry>".
// For showing only: the tool gets its arguments as separate argv elements
// (see LaunchTools), never through a shell.
QByteArray ToolParameters(const QByteArray &entry);

// Starts the tool file (ToolFilePath()) once for every distinct entry, in the
// order of first appearance, with argv: tool path, "-inter", "0.5", the
// entry's exact bytes. Two processes on one file would rewrite it at the same
// time, hence one per path. Each runs detached in the caller's working
// directory; when x-terminal-emulator (else xterm) is on PATH it runs in one:
//   <terminal> -T <entry> -e <tool path> -inter 0.5 <entry>
// and is asked, in its environment, to keep that terminal open on a failure
// until Enter. Every launch is followed by `watch` until its tool runs. Nothing
// is waited for and a failed start is passed over. Returns the process ids
// started, in start order.
QList<pid_t> LaunchTools(const QList<QByteArray> &entries, LaunchWatch &watch);
