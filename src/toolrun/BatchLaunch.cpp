#include "toolrun/BatchLaunch.h"

#include "toolrun/DetachedProcess.h"

#include <QSet>

#include <climits>
#include <cstdlib>

namespace {

// Run by /bin/sh in the terminal, with the report FIFO, the token and the
// tool's argv as positional arguments; it also asks the tool to keep its
// terminal open on a failure, until Enter.
constexpr char ToolInTerminal[] = "export QUENLOW_LAUNCH_REPORT=\"$1\" QUENLOW_LAUNCH_TOKEN=\"$2\" "
                                  "QUENLOW_HOLD_ON_FAILURE=1 && shift 2 && exec \"$@\"";

QByteArray FileName(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

// xterm, or a Debian wrapper that runs it, by the name it is called or the
// file that name leads to (x-terminal-emulator is a chain of links).
bool IsXtermFamily(const QByteArray &terminal)
{
    static const QSet<QByteArray> names{"xterm", "lxterm", "uxterm", "koi8rxterm"};
    char resolved[PATH_MAX];
    return names.contains(FileName(terminal))
        || (::realpath(terminal.constData(), resolved) && names.contains(FileName(resolved)));
}

} // namespace

QByteArray ToolParameters(const QByteArray &entry)
{
    return "-inter 0.5 \"" + entry + '"';
}

QByteArray TerminalEmulator()
{
    const QByteArray preferred = FindOnPath("x-terminal-emulator");
    return preferred.isEmpty() ? FindOnPath("xterm") : preferred;
}

ToolCommand ToolCommandFor(const QByteArray &terminal, const QByteArray &toolFile, const QByteArray &entry,
                           const ReportSettings &report, std::optional<QPoint> place)
{
    // The full path: the program's directory is not on PATH.
    const QList<QByteArray> tool{toolFile, "-inter", "0.5", entry};
    if (terminal.isEmpty())
        return {tool, report.Variables(), false};

    QList<QByteArray> argv{terminal, "-T", entry};
    if (IsXtermFamily(terminal)) {
        argv += {"-fa", "Monospace", "-fs", "10"};
        if (place)
            argv += {"-geometry", '+' + QByteArray::number(place->x()) + '+' + QByteArray::number(place->y())};
    }
    argv += {"-e", "/bin/sh", "-c", ToolInTerminal, "sh", report.fifo, report.token};
    return {argv + tool, {}, true};
}
