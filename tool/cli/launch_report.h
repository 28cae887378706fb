#pragma once

// What mp4box does for the program that starts it (Quenlow). The program asks
// through variables that it sets for the tool alone, so that run by hand the
// tool behaves as ever:
//   QUENLOW_LAUNCH_REPORT  path of a FIFO the program reads, in the report
//                          folder of the program's window;
//   QUENLOW_LAUNCH_TOKEN   the tool's launch there (32 hexadecimal digits);
//   QUENLOW_HOLD_ON_FAILURE=1  set when the tool runs in a terminal of the
//                          program's: a failure keeps that window open, with
//                          the reason in it, until Enter is pressed.
//
// Before it touches its file the tool claims its launch: it renames the
// marker launch-<token> in the report folder to run-<token>, and holds an
// exclusive flock on it while it runs. The program removes the marker of a
// launch it gives up, so exactly one of the two wins: a tool that comes too
// late leaves its file alone. The held lock tells the program that the pid
// the tool reports is still the tool's.
//
// The reports are lines, each written whole in one write of at most PIPE_BUF
// bytes, so that the lines of many tools never mix:
//   started <token> <pid>                  once the tool has claimed its launch:
//                                          from then on the program may delete
//                                          the tool file
//   progress <token> <percent>             now and then while it writes
//   ended <token> <outcome> <status> <last line>
//                                          before it exits or holds; outcome is
//                                          rewritten, left-alone, refused or failed
// A tool that ends without the last one was stopped (a closed terminal, a
// signal, a crash): the program sees its pid end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mp4box::launch_report {

// Takes the variables out of the environment, so that nothing the tool
// starts sees them, claims the launch and reports the start. Never waits for
// a reader that is gone. Returns why the tool must not run when the program
// asked for a claim and it failed; nothing when the tool may go on (also when
// it was not started by the program).
std::optional<std::string> ClaimLaunch();

// Reports how far the writing is, when the whole percent changed. Dropped
// rather than waited for when the FIFO is full.
void ReportProgress(std::uint64_t done, std::uint64_t total);

// Reports the end. `last_line` is cut, at a character boundary, so that the
// whole report fits one atomic write; line breaks in it become blanks.
void ReportEnded(std::string_view outcome, int status, std::string_view last_line);

// The longest start of `text` of at most `room` bytes that does not end
// inside a UTF-8 character.
std::string_view CutAtCharacter(std::string_view text, std::size_t room);

// Returns the tool's exit status, unless the program asked for a hold, the
// status is not 0, and stdin and stdout are a terminal: then it says how to
// close the window and replaces the tool by a shell that waits for a line and
// exits with the same status. The tool file is not in use while it waits.
int HoldOnFailure(int status);

}  // namespace mp4box::launch_report
