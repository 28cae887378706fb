#pragma once

// How one tool is started for one listed file: in a terminal that shows it,
// or unseen where there is none.

#include "toolrun/ToolReports.h"

#include <QByteArray>
#include <QList>
#include <QPoint>

#include <optional>

// The tool's parameters for one entry as one text: -inter 0.5 "<entry>".
// For showing only: the tool gets its arguments as separate argv elements,
// never through a shell.
QByteArray ToolParameters(const QByteArray &entry);

// The terminal that shows the tools: x-terminal-emulator, else xterm, on
// PATH; empty when there is neither.
QByteArray TerminalEmulator();

// Whether the terminal is one whose options are known here, by the name
// called or the file that name leads to. An unknown one is given Debian's
// x-terminal-emulator options (-T title, -e command args).
bool IsKnownTerminal(const QByteArray &terminal);

struct ToolCommand
{
    QList<QByteArray> argv;        // argv[0] a full path
    QList<QByteArray> environment; // "NAME=value" each, on top of the caller's
    bool inTerminal = false;
};

// The tool file started on the entry's exact bytes, with argv: tool path,
// "-inter", "0.5", entry, and the launch's report settings in the tool's own
// environment alone. In a terminal:
//   <terminal> [-T <entry>] [font, place] -e /bin/sh -c <fixed script> sh
//       <report FIFO> <token> <tool path> -inter 0.5 <entry>
// The entry is the title unless `withTitle` is false or the terminal is known
// to take no -T (qterminal).
// The script exports the report variables and QUENLOW_HOLD_ON_FAILURE=1 and
// execs the tool; every path goes as a positional argument of its own, so no
// byte in it (a "=", a blank, a quote, a line break) changes what runs. The
// settings go on the command line, since a terminal that hands the command to
// a running server may not pass its own environment on, and never into the
// terminal's environment, which whatever it starts later would inherit.
// xterm and its Debian wrappers (lxterm, uxterm) get a TrueType monospace
// font of a normal size instead of their small bitmap one; other terminals
// keep their own defaults. With a place, the xterm family opens its frame's
// corner there (-geometry +X+Y); other terminals keep their own placement.
// Without a terminal the tool runs unseen with the settings in its
// environment.
ToolCommand ToolCommandFor(const QByteArray &terminal, const QByteArray &toolFile, const QByteArray &entry,
                           const ReportSettings &report, bool withTitle = true,
                           std::optional<QPoint> place = std::nullopt);
