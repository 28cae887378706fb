// startup_wait NAME PROGRAM [ARGS...]
// Starts PROGRAM, waits until a viewable window titled NAME exists on the
// display, prints the milliseconds from the start to that moment, and ends
// the program again.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Uses the monotonic clock, so a change to the wall clock during the wait cannot distort the
// result; for example, 2 s and 500000 ns give 2000.5 ms.
double NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Windows that exist but are not mapped do not count. The title is compared byte for byte with
// name, and the string XFetchName returns is freed before returning.
bool IsViewableWithName(Display *display, Window window, const char *name)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return false;
    char *title = nullptr;
    if (!XFetchName(display, window, &title) || !title)
        return false;
    const bool match = std::strcmp(title, name) == 0;
    XFree(title);
    return match;
}

// Searches depth first from window and stops at the first match. Windows down to depth 4 below the
// start are checked, but children are only queried up to depth 3. The children list is freed after
// the loop.
bool FindViewable(Display *display, Window window, const char *name, int depth = 0)
{
    if (IsViewableWithName(display, window, name))
        return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (depth > 3 || !XQueryTree(display, window, &root, &parent, &children, &count))
        return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i)
        found = FindViewable(display, children[i], name, depth + 1);
    if (children)
        XFree(children);
    return found;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_wait NAME PROGRAM [ARGS...]\n");
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "startup_wait: cannot open the display\n");
        return 1;
    }
    // Taken before the fork, so the time includes creating the process and the exec.
    const double start = NowMs();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[2], argv + 2);
        // Reached only when exec fails; _exit ends the child at once with 127 without running the
        // parent's exit handlers.
        _exit(127);
    }
    const Window root = DefaultRootWindow(display);
    int status = 0;
    while (!FindViewable(display, root, argv[1])) {
        // WNOHANG makes this a non-blocking check. A child that has exited, including one whose
        // exec failed, ends the wait instead of letting the loop poll forever.
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "startup_wait: %s ended before showing a window\n", argv[2]);
            return 1;
        }
        usleep(1000);
    }
    std::printf("%.1f\n", NowMs() - start);
    // The program is asked to end and then reaped with a blocking wait, so no zombie is left
    // behind.
    kill(child, SIGTERM);
    waitpid(child, &status, 0);
    XCloseDisplay(display);
    return 0;
}
