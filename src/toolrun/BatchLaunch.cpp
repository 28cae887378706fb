#include "toolrun/BatchLaunch.h"

#include "toolrun/DetachedProcess.h"
#include "toolrun/LaunchWatch.h"
#include "toolrun/ToolFile.h"

#include <QSet>

namespace {

// A terminal shows the tool's progress in a window that closes when it ends.
QByteArray TerminalEmulator()
{
    const QByteArray preferred = FindOnPath("x-terminal-emulator");
    return preferred.isEmpty() ? FindOnPath("xterm") : preferred;
}

QList<QByteArray> ToolArguments(const QByteArray &entry)
{
    // The full path: the program's directory is not on PATH.
    return {ToolFilePath(), "-inter", "0.5", entry};
}

QList<QByteArray> InTerminal(const QByteArray &terminal, const QByteArray &title,
                             const QList<QByteArray> &command)
{
    return QList<QByteArray>{terminal, "-T", title, "-e"} + command;
}

// Asks the tool to keep its terminal open on a failure, until Enter.
const QByteArray HoldOnFailure = "QUENLOW_HOLD_ON_FAILURE=1";

} // namespace

QByteArray ToolParameters(const QByteArray &entry)
{
    return "-inter 0.5 \"" + entry + '"';
}

QList<pid_t> LaunchTools(const QList<QByteArray> &entries, LaunchWatch &watch)
{
    const QByteArray terminal = TerminalEmulator();
    QSet<QByteArray> launched;
    QList<pid_t> started;
    for (const QByteArray &entry : entries) {
        if (launched.contains(entry))
            continue;
        launched.insert(entry);
        const QList<QByteArray> command = ToolArguments(entry);
        const LaunchWatch::Ticket ticket = watch.NewTicket();
        StartedProcess process = terminal.isEmpty()
            ? StartDetached(command, ticket.environment)
            : StartDetached(InTerminal(terminal, entry, command), ticket.environment + QList{HoldOnFailure});
        if (!process)
            continue;
        started.append(process.Pid());
        watch.Follow(ticket, std::move(process));
    }
    return started;
}
