/*
 * Centres a top-level window, frame included, on the primary screen. CentreOnScreen places it at
 * once with the frame known then, and a CentreWhenExposed filter, a child of the window, centres
 * it again on the first exposure and then deletes itself.
 */
#include "Placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

void MoveToCentre(QWindow *window)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QSize outer = window->size().grownBy(window->frameMargins());
    window->setFramePosition(CentredOrigin(screen->geometry(), outer, screen->virtualGeometry()));
}

// Watches the window until its first exposure, centres it then and goes away.
class CentreWhenExposed : public QObject
{
public:
    explicit CentreWhenExposed(QWindow *window) : QObject(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = static_cast<QWindow *>(watched);
        if (event->type() == QEvent::Expose && window->isExposed()) {
            MoveToCentre(window);
            window->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }
};

} // namespace

QPoint CentredOrigin(const QRect &screen, const QSize &outer, const QRect &desktop)
{
    // Example: a screen at x 0 that is 1920 wide and an outer width of 1000 give left = 0 + 920 /
    // 2 = 460.
    const int left = screen.x() + (screen.width() - outer.width()) / 2;
    const int top = screen.y() + (screen.height() - outer.height()) / 2;
    // A window larger than the screen would get a negative offset; the clamp keeps its frame's
    // corner on the desktop.
    return {std::max(left, desktop.left()), std::max(top, desktop.top())};
}

void CentreOnScreen(QWidget *window)
{
    window->winId(); // creates the native window so that it can be placed
    MoveToCentre(window->windowHandle());
    new CentreWhenExposed(window->windowHandle());
}
