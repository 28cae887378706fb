#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

// Top-left corner that centres a window of the given outer size on screen:
// halves truncated toward zero, never left of or above the virtual desktop.
QPoint CentredOrigin(const QRect &screen, const QSize &outer, const QRect &desktop);

// Centres a top-level window, frame included, on the primary screen's full
// area. Call it before the window is first shown: the window manager adds its
// frame only when it maps the window, so the window is centred again for its
// real outer size when it is first exposed.
void CentreOnScreen(QWidget *window);
