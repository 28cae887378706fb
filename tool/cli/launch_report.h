#pragma once

// What mp4box does for the program that starts it (Quenlow). The program asks
// through the environment it gives only the processes it starts, so that run
// by hand the tool behaves as ever:
//   QUENLOW_LAUNCH_REPORT  path of a FIFO the program reads, and
//   QUENLOW_LAUNCH_TOKEN   what to write there, one line, once the tool runs:
//                          from then on the program may delete the tool file;
//   QUENLOW_HOLD_ON_FAILURE=1  set when the tool runs in a terminal of the
//                          program's: a failure keeps that window open, with
//                          the reason in it, until Enter is pressed.

namespace mp4box::launch_report {

// Writes the token to the FIFO, never waiting: nothing happens when nobody
// reads it any more or it is not a FIFO. Takes the two variables out of the
// environment either way.
void ReportStarted();

// Returns the tool's exit status, unless the program asked for a hold, the
// status is not 0, and stdin and stdout are a terminal: then it says how to
// close the window and replaces the tool by a shell that waits for a line and
// exits with the same status. The tool file is not in use while it waits.
int HoldOnFailure(int status);

}  // namespace mp4box::launch_report
