/*
 * Catches the stop signals and, on one, unlinks the recorded temporary file, writes the prepared
 * message and ends the process by that same signal. After DeferStops() the handler only records
 * the stop for StopRequested(). Every global the handler reads is written under a Blocker, so a
 * signal never finds it half updated. Install() clears both stop flags.
 */
#include "signal_cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace mp4box::signal_cleanup {
namespace {

constexpr std::array kHandled = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Written only while the handled signals are blocked, read only by the handler.
std::array<char, 512> g_message{};
// The number of bytes of g_message the handler writes; 0 writes none.
std::size_t g_message_size = 0;
std::array<char, NAME_MAX + 1> g_temp_name{};
int g_temp_dir_fd = -1;
// Set only after the name and directory are stored, under a Blocker, so the handler unlinks only a
// complete name.
volatile sig_atomic_t g_has_temp = 0;
volatile sig_atomic_t g_stops_deferred = 0;
volatile sig_atomic_t g_stop_requested = 0;

sigset_t HandledSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kHandled)
        sigaddset(&set, signal);
    return set;
}

void OnSignal(int signal)
{
    if (g_stops_deferred) {
        g_stop_requested = 1;
        return;
    }
    if (g_has_temp)
        unlinkat(g_temp_dir_fd, g_temp_name.data(), 0);
    if (g_message_size > 0)
        (void)!write(STDERR_FILENO, g_message.data(), g_message_size);
    // End the way the signal would have, so that a shell sees it.
    struct sigaction fallback = {};
    // Restoring the default action and unblocking this signal lets raise() end the process by the
    // signal itself; sa_mask holds the signal back while the handler runs. _exit(128 + signal),
    // which is 130 for SIGINT, runs only if raise returns.
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
}

}  // namespace

void Install()
{
    {
        Blocker blocker;
        g_stops_deferred = 0;
        g_stop_requested = 0;
    }
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;  // a deferred stop returns into the work
    action.sa_mask = HandledSet();  // one cleanup at a time
    for (int signal : kHandled)
        sigaction(signal, &action, nullptr);

    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, nullptr);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void SetMessage(std::string_view message)
{
    Blocker blocker;
    // A message over 512 bytes is cut to 512, and its last byte becomes a line break.
    g_message_size = std::min(message.size(), g_message.size());
    std::copy_n(message.data(), g_message_size, g_message.data());
    if (g_message_size == g_message.size())
        g_message.back() = '\n';  // cut short, still one whole line
}

void SetTempName(int dir_fd, std::string_view name)
{
    Blocker blocker;
    // One byte is kept for the terminating NUL, so a longer name is cut to NAME_MAX bytes.
    const std::size_t size = std::min(name.size(), g_temp_name.size() - 1);
    std::copy_n(name.data(), size, g_temp_name.data());
    g_temp_name[size] = '\0';
    g_temp_dir_fd = dir_fd;
    g_has_temp = 1;
}

void ClearTempName()
{
    Blocker blocker;
    g_has_temp = 0;
}

void DeferStops()
{
    g_stops_deferred = 1;
}

bool StopRequested()
{
    return g_stop_requested != 0;
}

Blocker::Blocker()
{
    const sigset_t set = HandledSet();
    sigprocmask(SIG_BLOCK, &set, &previous_);
}

Blocker::~Blocker()
{
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace mp4box::signal_cleanup
