/*
 * Sets QT_QPA_PLATFORM to "xcb;wayland" only when DISPLAY is set and the user named no platform.
 * It remembers whether it did, so that ForgetPlatformRequest unsets only a value it set itself.
 */
#include "Platform.h"

#include <QByteArray>
#include <QByteArrayView>

namespace {
const char *const PlatformVariable = "QT_QPA_PLATFORM";
bool platformRequested = false;

bool PlatformArgument(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        // Qt takes --platform as -platform.
        const QByteArrayView argument(argv[i]);
        if (argument == "-platform" || argument == "--platform")
            return true;
    }
    return false;
}
} // namespace

void PreferXwayland(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty(PlatformVariable) ||
        PlatformArgument(argc, argv))
        return;
    // Qt tries the plugins of the list in turn.
    platformRequested = qputenv(PlatformVariable, QByteArrayLiteral("xcb;wayland"));
}

void ForgetPlatformRequest()
{
    // The flag holds qputenv's success, and clearing it makes a second call do nothing.
    if (platformRequested)
        qunsetenv(PlatformVariable);
    platformRequested = false;
}
