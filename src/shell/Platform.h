#pragma once

// Quenlow runs on X11, through Xwayland on a Wayland desktop: there it can centre
// its window, its fixed dialog-frame title bar is drawn by the window manager,
// and its terminals run through Xwayland too. When DISPLAY is set and the user
// has chosen no platform (no QT_QPA_PLATFORM, no -platform argument), this asks
// Qt for xcb, with Wayland only as the fallback should the X display not
// answer. Call it before the QApplication is made, and ForgetPlatformRequest
// once it stands, so that the programs Quenlow starts get the user's
// environment unchanged.
void PreferXwayland(int argc, char **argv);
void ForgetPlatformRequest();
