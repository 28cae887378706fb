#pragma once

// What the tool does when it is told to stop (Ctrl-C, its terminal window
// closed, kill): remove a named temporary file if one exists, say so, and end;
// or, once the file has been replaced, note it and let the tool finish.
// Everything the handler touches is set up beforehand, because a handler may
// only make async-signal-safe calls.

#include <csignal>
#include <string_view>

namespace mp4box::signal_cleanup {

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT. Ignores SIGXFSZ, so that going
// over RLIMIT_FSIZE makes write() fail with EFBIG instead of killing the tool
// halfway, and SIGPIPE, so that a closed terminal does not either. Stops end
// the tool until DeferStops().
void Install();

// The line written to stderr when a signal ends the tool; empty for none.
void SetMessage(std::string_view message);

// The named temporary file to unlink if a signal comes; only one at a time.
// Call with the handled signals blocked (see Blocker), so that no signal can
// fall between creating the file and recording it.
void SetTempName(int dir_fd, std::string_view name);
void ClearTempName();

// From now on a stop signal only is noted: the file has been replaced, and
// what is left (flushing the folder, saying so) must still happen. Call with
// the handled signals blocked, together with the step that cannot be undone.
void DeferStops();
// True when a stop signal came after DeferStops().
bool StopRequested();

// Holds the handled signals back while it lives.
class Blocker
{
public:
    Blocker();
    ~Blocker();
    Blocker(const Blocker &) = delete;
    Blocker &operator=(const Blocker &) = delete;

private:
    sigset_t previous_;
};

}  // namespace mp4box::signal_cleanup
