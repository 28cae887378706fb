// mp4box: rewrites an MP4 file in place into an interleaved layout with moov first.

#include "launch_report.h"
#include "options.h"
#include "rewrite_command.h"
#include "signal_cleanup.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

int Run(int argc, char **argv)
{
    mp4box::signal_cleanup::Install();

    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    mp4box::CommandLine line;
    try {
        line = mp4box::ParseCommandLine(arguments);
    } catch (const mp4box::UsageError &error) {
        std::fprintf(stderr, "mp4box: %s (mp4box -h shows the usage)\n", error.what());
        return kExitUsage;
    }

    switch (line.action) {
    case mp4box::Action::Help:
        std::fwrite(mp4box::HelpText().data(), 1, mp4box::HelpText().size(), stdout);
        return 0;
    case mp4box::Action::Version:
        std::printf("mp4box %s\n", MP4BOX_VERSION);
        return 0;
    case mp4box::Action::Rewrite:
        break;
    }
    return mp4box::RunRewrite(line) ? 0 : kExitRefused;
}

}  // namespace

int main(int argc, char **argv)
{
    mp4box::launch_report::ReportStarted();
    return mp4box::launch_report::HoldOnFailure(Run(argc, argv));
}
