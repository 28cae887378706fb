#include "Application.h"
#include "Drop.h"
#include "Platform.h"
#include "Unit1.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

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

// The arguments that Qt left in argv, as the bytes they were given with:
// Qt takes out the options it understands and moves the rest up, the strings
// themselves unchanged. QCoreApplication::arguments() would decode them, and
// lose every byte of a name that is not UTF-8.
QList<QByteArray> ArgumentsLeftByQt(const std::vector<char *> &given, int argc, char **argv)
{
    const std::set<char *> left(argv + 1, argv + argc);
    QList<QByteArray> arguments;
    for (char *argument : given) {
        if (left.contains(argument))
            arguments.append(QByteArray(argument));
    }
    return arguments;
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

    const std::vector<char *> given(argv + 1, argv + argc);
    PreferXwayland(argc, argv);
    const QtMessageHandler defaultHandler = qInstallMessageHandler(HoldStartupMessage);
    TApplication Application(argc, argv);
    ForgetPlatformRequest();
    qInstallMessageHandler(defaultHandler);
    PassOnHeldMessages();
    // Owned by the application window, which deletes it at the end.
    auto *Form1 = new TForm1(Application.Window());
    // Folders and files named on the command line are listed as a drop is,
    // once the loop runs: an error in listing them is reported as any other.
    if (const QList<QByteArray> arguments = ArgumentsLeftByQt(given, argc, argv); !arguments.isEmpty())
        QTimer::singleShot(0, Form1, [Form1, arguments] { Form1->ListDropped(TakeArguments(arguments)); });
    Application.Run(Form1);
    return 0;
}
