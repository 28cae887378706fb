// ping_window WINDOW OUT: how long a window's program takes to answer, again
// and again, until SIGTERM or SIGINT.
//
// Sends the window a _NET_WM_PING, as a window manager does to learn whether
// a program still answers, and waits for the program to send it back to the
// root window. Qt answers it from its event loop, so a round trip is how long
// the loop was busy. One ping is out at a time; the next goes 20 ms after the
// previous one was sent, or at once when its answer came later than that. A
// window that hangs shows as one long round trip, not as many.
//
// Writes each round trip in milliseconds to OUT, one a line, as it comes.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr long kIntervalNs = 20'000'000;
// Ours are told apart from a window manager's pings by their number, in the
// place of the time stamp: a real one is the server's clock in milliseconds.
constexpr unsigned long kFirstSerial = 0x70000000UL;

volatile std::sig_atomic_t stopped = 0;

void Stop(int) { stopped = 1; }

long long NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

void SendPing(Display *display, Window window, Atom protocols, Atom ping, unsigned long serial)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = static_cast<long>(serial);
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: ping_window WINDOW OUT\n");
        return 2;
    }
    const Window window = std::strtoul(argv[1], nullptr, 0);
    std::FILE *out = std::fopen(argv[2], "w");
    Display *display = XOpenDisplay(nullptr);
    if (!out || !display || !window) {
        std::fprintf(stderr, "ping_window: cannot open %s, the display, or window %s\n", argv[2], argv[1]);
        return 1;
    }
    std::signal(SIGTERM, Stop);
    std::signal(SIGINT, Stop);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    const Window root = DefaultRootWindow(display);
    // The answer goes to the root window, for whoever selects there what its
    // sender names: Qt names structure notify and substructure redirect, others
    // substructure notify. The window manager holds the redirect; we take both
    // notifies.
    XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);

    unsigned long serial = kFirstSerial;
    long long sentAt = NowNs();
    SendPing(display, window, protocols, ping, serial);
    long long nextAt = sentAt + kIntervalNs;
    bool outstanding = true;
    while (!stopped) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != ClientMessage || event.xclient.message_type != protocols
                || static_cast<Atom>(event.xclient.data.l[0]) != ping
                || static_cast<unsigned long>(event.xclient.data.l[1]) != serial || !outstanding)
                continue;
            const long long answeredAt = NowNs();
            std::fprintf(out, "%.3f\n", (answeredAt - sentAt) / 1e6);
            std::fflush(out);
            outstanding = false;
            if (nextAt < answeredAt)
                nextAt = answeredAt;
        }
        const long long now = NowNs();
        if (!outstanding && now >= nextAt) {
            sentAt = now;
            nextAt = now + kIntervalNs;
            SendPing(display, window, protocols, ping, ++serial);
            outstanding = true;
            continue;
        }
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        const int waitMs = outstanding ? 100 : static_cast<int>((nextAt - now) / 1'000'000) + 1;
        if (poll(&connection, 1, waitMs) < 0 && errno != EINTR)
            break;
    }
    // A ping still out when we are stopped counts as at least this long.
    if (outstanding)
        std::fprintf(out, "%.3f\n", (NowNs() - sentAt) / 1e6);
    std::fclose(out);
    XCloseDisplay(display);
    return 0;
}
