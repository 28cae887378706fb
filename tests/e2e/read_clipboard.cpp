// Prints the text on the clipboard as UTF-8, as a program that pastes it
// would get it: how the tests read a field they copied with Ctrl+C.
//
//   read_clipboard
//
// Exits 1 when nobody holds the clipboard or its holder did not answer.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <cstdio>

int main()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "read_clipboard: cannot open the display\n");
        return 1;
    }
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom into = XInternAtom(display, "READ_CLIPBOARD", False);
    if (XGetSelectionOwner(display, clipboard) == None) {
        std::fprintf(stderr, "read_clipboard: the clipboard is empty\n");
        return 1;
    }
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(display, clipboard, utf8, into, window, CurrentTime);
    XFlush(display);

    for (int waited = 0; waited < 100; ++waited) {
        XEvent event;
        if (!XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
            pollfd ready{ConnectionNumber(display), POLLIN, 0};
            poll(&ready, 1, 100);
            continue;
        }
        if (event.xselection.property == None)
            break;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char *data = nullptr;
        const bool read = XGetWindowProperty(display, window, into, 0, 1 << 20, True, AnyPropertyType, &type,
                                             &format, &count, &after, &data) == Success;
        if (read && data)
            std::fwrite(data, 1, count, stdout);
        XFree(data);
        XCloseDisplay(display);
        return read ? 0 : 1;
    }
    std::fprintf(stderr, "read_clipboard: the clipboard's holder did not answer\n");
    return 1;
}
