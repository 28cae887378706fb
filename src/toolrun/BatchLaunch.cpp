#include "toolrun/BatchLaunch.h"

#include "toolrun/DetachedProcess.h"

#include <QHash>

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

struct TerminalOptions
{
    bool takesTitle = true;          // -T <title>
    QList<QByteArray> beforeCommand; // after the title, before -e
    bool takesPlace = false;         // -geometry +X+Y, its frame's corner
};

// The terminals whose options are known, by the file x-terminal-emulator
// leads to on Debian. xterm and its wrappers get a TrueType monospace font
// of a normal size instead of their small bitmap one, and a place of
// their own (the others keep their own placement); qterminal has no -T.
// The others take Debian's options as they are: a failure of theirs is not
// taken for a -T they refused.
const QHash<QByteArray, TerminalOptions> &KnownTerminals()
{
    static const QList<QByteArray> xtermFont{"-fa", "Monospace", "-fs", "10"};
    static const QHash<QByteArray, TerminalOptions> known{
        {"xterm", {true, xtermFont, true}},
        {"lxterm", {true, xtermFont, true}},
        {"uxterm", {true, xtermFont, true}},
        {"koi8rxterm", {true, xtermFont, true}},
        {"qterminal", {false, {}}},
        {"mate-terminal.wrapper", {}},
        {"xfce4-terminal.wrapper", {}},
        {"gnome-terminal.wrapper", {}},
        {"lxterminal", {}},
        {"konsole", {}},
        {"tilix.wrapper", {}},
        {"terminator", {}},
        {"kitty", {}},
    };
    return known;
}

// By the name it is called, or the file that name leads to
// (x-terminal-emulator is a chain of links).
const TerminalOptions *FindKnownTerminal(const QByteArray &terminal)
{
    const auto &known = KnownTerminals();
    auto found = known.find(FileName(terminal));
    char resolved[PATH_MAX];
    if (found == known.end() && ::realpath(terminal.constData(), resolved))
        found = known.find(FileName(resolved));
    return found == known.end() ? nullptr : &found.value();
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

bool IsKnownTerminal(const QByteArray &terminal)
{
    return FindKnownTerminal(terminal) != nullptr;
}

ToolCommand ToolCommandFor(const QByteArray &terminal, const QByteArray &toolFile, const QByteArray &entry,
                           const ReportSettings &report, bool withTitle, std::optional<QPoint> place)
{
    // The full path: the program's directory is not on PATH.
    const QList<QByteArray> tool{toolFile, "-inter", "0.5", entry};
    if (terminal.isEmpty())
        return {tool, report.Variables(), false};

    const TerminalOptions *known = FindKnownTerminal(terminal);
    QList<QByteArray> argv{terminal};
    if (withTitle && (!known || known->takesTitle))
        argv += {"-T", entry};
    if (known)
        argv += known->beforeCommand;
    if (known && known->takesPlace && place)
        argv += {"-geometry", '+' + QByteArray::number(place->x()) + '+' + QByteArray::number(place->y())};
    argv += {"-e", "/bin/sh", "-c", ToolInTerminal, "sh", report.fifo, report.token};
    return {argv + tool, {}, true};
}
