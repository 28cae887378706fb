// mp4box: rewrites an MP4 file in place into an interleaved layout with moov first.

#include "launch_report.h"
#include "options.h"
#include "rewrite_command.h"
#include "signal_cleanup.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Exit code 1 covers a launch that ClaimLaunch refuses and a rewrite that ends Refused or Failed.
// Exit code 2 is only for a command line that does not parse.
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

struct Ending
{
    int status = 0;
    mp4box::Outcome outcome = mp4box::Outcome::Failed;
    std::string last_line;
};

Ending Run(int argc, char **argv)
{
    mp4box::signal_cleanup::Install();

    // argv + 1 drops the program name, as ParseCommandLine expects. The views point into argv,
    // which lives until the program ends.
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    mp4box::CommandLine line;
    try {
        line = mp4box::ParseCommandLine(arguments);
    } catch (const mp4box::UsageError &error) {
        const std::string reason = std::string("mp4box: ") + error.what() + " (mp4box -h shows the usage)";
        std::fprintf(stderr, "%s\n", reason.c_str());
        return {kExitUsage, mp4box::Outcome::Failed, reason};
    }

    switch (line.action) {
    case mp4box::Action::Help:
        // HelpText is a string_view, so it is written by its size rather than as a C string.
        std::fwrite(mp4box::HelpText().data(), 1, mp4box::HelpText().size(), stdout);
        return {0, mp4box::Outcome::LeftAlone, "mp4box: printed the help"};
    case mp4box::Action::Version:
        std::printf("mp4box %s\n", MP4BOX_VERSION);
        return {0, mp4box::Outcome::LeftAlone, std::string("mp4box ") + MP4BOX_VERSION};
    case mp4box::Action::Rewrite:
        break;
    }
    mp4box::RewriteResult result = mp4box::RunRewrite(line, mp4box::launch_report::ReportProgress);
    // Leaving the file alone counts as success. Refused and Failed both exit with kExitRefused.
    const bool done = result.outcome == mp4box::Outcome::Rewritten || result.outcome == mp4box::Outcome::LeftAlone;
    return {done ? 0 : kExitRefused, result.outcome, std::move(result.last_line)};
}

}  // namespace

int main(int argc, char **argv)
{
    // A refusal here ends the program before parsing, and ReportEnded is never called.
    if (const std::optional<std::string> refusal = mp4box::launch_report::ClaimLaunch()) {
        std::fprintf(stderr, "%s\n", refusal->c_str());
        return kExitRefused;
    }
    const Ending ending = Run(argc, argv);
    mp4box::launch_report::ReportEnded(mp4box::OutcomeName(ending.outcome), ending.status, ending.last_line);
    // The exit status is whatever HoldOnFailure returns for the run's status.
    return mp4box::launch_report::HoldOnFailure(ending.status);
}
