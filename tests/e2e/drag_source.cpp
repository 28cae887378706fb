// A drag source for the tests, as a file manager is one: it drops the
// text/uri-list read from stdin, byte for byte, onto a window by the XDND
// protocol (version 5), at a point of that window, and hands the list over
// when the window asks for it.
//
//   drag_source WINDOW X Y < uri-list
//
// WINDOW is the program's own client window, not the frame the window manager
// put around it. Exits 0 once the window has said it finished with the drop
// and taken it, 1 when it refused it or said nothing within 30 seconds.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

namespace {

constexpr long kVersion = 5;

struct Atoms
{
    Atom aware, enter, position, status, drop, finished, selection, copy, uriList, targets;
};

Atoms InternAtoms(Display *display)
{
    const auto atom = [display](const char *name) { return XInternAtom(display, name, False); };
    return {atom("XdndAware"),     atom("XdndEnter"),     atom("XdndPosition"), atom("XdndStatus"),
            atom("XdndDrop"),      atom("XdndFinished"),  atom("XdndSelection"), atom("XdndActionCopy"),
            atom("text/uri-list"), atom("TARGETS")};
}

void Send(Display *display, Window target, Atom type, long l0, long l1, long l2, long l3, long l4)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    const long data[] = {l0, l1, l2, l3, l4};
    std::copy(std::begin(data), std::end(data), event.xclient.data.l);
    XSendEvent(display, target, False, NoEventMask, &event);
    XFlush(display);
}

// The XDND version the window takes drops by; 0 when it takes none.
long AwareVersion(Display *display, Window window, const Atoms &atoms)
{
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    long version = 0;
    if (XGetWindowProperty(display, window, atoms.aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1)
        version = long(*reinterpret_cast<Atom *>(data));
    XFree(data);
    return version;
}

// A server timestamp, as the protocol wants one: the time of a property change on our window.
Time ServerTime(Display *display, Window window)
{
    XSelectInput(display, window, PropertyChangeMask);
    const Atom stamp = XInternAtom(display, "DRAG_SOURCE_TIME", False);
    XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    do
        XWindowEvent(display, window, PropertyChangeMask, &event);
    while (event.xproperty.atom != stamp);
    return event.xproperty.time;
}

// Answers a request for the dropped data: the uri-list, or the list of what can be had.
void AnswerSelectionRequest(Display *display, const XSelectionRequestEvent &request, const Atoms &atoms,
                            const std::string &uriList)
{
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = request.property == None ? request.target : request.property;
    if (request.target == atoms.uriList) {
        XChangeProperty(display, request.requestor, reply.xselection.property, atoms.uriList, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(uriList.data()), int(uriList.size()));
    } else if (request.target == atoms.targets) {
        const Atom offered[] = {atoms.targets, atoms.uriList};
        XChangeProperty(display, request.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(offered), 2);
    } else {
        reply.xselection.property = None;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
}

// The next event, or false when none came before the deadline.
bool NextEvent(Display *display, XEvent &event, std::chrono::steady_clock::time_point deadline)
{
    while (!XPending(display)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{ConnectionNumber(display), POLLIN, 0};
        poll(&ready, 1, int(left.count()));
    }
    XNextEvent(display, &event);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: drag_source WINDOW X Y < uri-list\n");
        return 2;
    }
    const Window target = std::strtoul(argv[1], nullptr, 0);
    const int x = std::atoi(argv[2]);
    const int y = std::atoi(argv[3]);
    const std::string uriList{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};

    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "drag_source: cannot open the display\n");
        return 1;
    }
    const Atoms atoms = InternAtoms(display);
    const Window root = DefaultRootWindow(display);
    const long theirs = AwareVersion(display, target, atoms);
    if (theirs == 0) {
        std::fprintf(stderr, "drag_source: window 0x%lx takes no drops (no XdndAware)\n", target);
        return 1;
    }
    const long version = std::min(theirs, kVersion);
    // Never mapped: it only speaks for the drag.
    const Window source = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    const Time time = ServerTime(display, source);
    XSetSelectionOwner(display, atoms.selection, source, time);

    int rootX = 0, rootY = 0;
    Window child;
    XTranslateCoordinates(display, target, root, x, y, &rootX, &rootY, &child);

    Send(display, target, atoms.enter, long(source), version << 24, long(atoms.uriList), 0, 0);
    Send(display, target, atoms.position, long(source), 0, (long(rootX) << 16) | rootY, long(time), long(atoms.copy));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool dropped = false;
    XEvent event;
    while (NextEvent(display, event, deadline)) {
        if (event.type == SelectionRequest) {
            AnswerSelectionRequest(display, event.xselectionrequest, atoms, uriList);
        } else if (event.type == ClientMessage && event.xclient.message_type == atoms.status && !dropped) {
            if (!(event.xclient.data.l[1] & 1)) {
                std::fprintf(stderr, "drag_source: the window does not take the drop\n");
                Send(display, target, XInternAtom(display, "XdndLeave", False), long(source), 0, 0, 0, 0);
                return 1;
            }
            Send(display, target, atoms.drop, long(source), 0, long(time), 0, 0);
            dropped = true;
        } else if (event.type == ClientMessage && event.xclient.message_type == atoms.finished) {
            const bool taken = version < 5 || (event.xclient.data.l[1] & 1);
            if (!taken)
                std::fprintf(stderr, "drag_source: the window finished without taking the drop\n");
            XCloseDisplay(display);
            return taken ? 0 : 1;
        }
    }
    std::fprintf(stderr, "drag_source: no answer from the window (%s)\n", dropped ? "after the drop" : "to the position");
    return 1;
}
