#include "Application.h"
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

// A display that is named but cannot be reached makes Qt end with a fatal
// message and a core dump. While starting, Qt's messages are held back: a
// fatal one ends the program with one plain line, the others are passed on
// once the application stands.
QList<std::pair<QtMsgType, QString>> heldMessages;

void HoldStartupMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtFatalMsg) {
        heldMessages.append({type, message});
        return;
    }
    const char *display = std::getenv("DISPLAY");
    std::fprintf(stderr, "quenlow: cannot open the display %s; start it from a desktop session.\n",
                 display ? display : "");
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

    const QtMessageHandler defaultHandler = qInstallMessageHandler(HoldStartupMessage);
    TApplication Application(argc, argv);
    qInstallMessageHandler(defaultHandler);
    PassOnHeldMessages();
    // Owned by the application window, which deletes it at the end.
    auto *Form1 = new TForm1(Application.Window());
    Application.Run(Form1);
    return 0;
}
