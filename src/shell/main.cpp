#include "Application.h"
#include "Unit1.h"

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
} // namespace

int main(int argc, char **argv)
{
    if (!DisplayAvailable()) {
        std::fputs("quenlow: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                   "start it from a desktop session.\n",
                   stderr);
        return 1;
    }

    TApplication Application(argc, argv);
    // Owned by the application window, which deletes it at the end.
    auto *Form1 = new TForm1(Application.Window());
    Application.Run(Form1);
    return 0;
}
