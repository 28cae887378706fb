#include "Application.h"
#include "Platform.h"
#include "Unit1.h"

#include <QList>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {
// Qt aborts when its platform plugin cannot reach a display; say so plainly
// instead. An explicit QT_QPA_PLATFORM (offscreen, say) is left to Qt.
bool DisplayAvailable()
{
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

// When the platform cannot start (a display that cannot be reached, a missing
// platform plugin), Qt ends with a fatal message and a core dump. While
// starting, Qt's messages are held back: a fatal one ends the program with
// status 1 after Qt's own reasons, the earlier messages that led to it; the
// others are passed on once the application stands.
QList<std::pair<QtMsgType, QString>> heldMessages;

void HoldStartupMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtFatalMsg) {
        heldMessages.append({type, message});
        return;
    }
    std::fputs("quenlow: the window system could not be started:\n", stderr);
    for (const auto &held : std::as_const(heldMessages))
        std::fprintf(stderr, "%s\n", qUtf8Printable(held.second));
    std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    std::_Exit(1);
}

void PassOnHeldMessages()
{
    for (const auto &[type, message] : std::as_const(heldMessages))
        qt_message_output(type, QMessageLogContext(), message);
    heldMessages.clear();
}
} // namespace

int main(int argc, char **argv)
{
    if (!DisplayAvailable()) {
        std::fputs("quenlow: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                   "start it from a desktop session.\n",
                   stderr);
        return 1;
    }

    PreferXwayland(argc, argv);
    const QtMessageHandler defaultHandler = qInstallMessageHandler(HoldStartupMessage);
    TApplication Application(argc, argv);
    ForgetPlatformRequest();
    qInstallMessageHandler(defaultHandler);
    PassOnHeldMessages();
    // Owned by the application window, which deletes it at the end.
    auto *Form1 = new TForm1(Application.Window());
    Application.Run(Form1);
    return 0;
}
