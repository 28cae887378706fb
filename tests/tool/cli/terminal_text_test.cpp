// A reason printed to a terminal breaks at spaces, within the terminal's
// width, and the first lines, which show paths, after slashes too: the rules
// on their own, then the real mp4box on a pseudo-terminal of a set width.

#include "terminal_text.h"
#include "tool_runs.h"

#include "toolsupport/files.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using mp4box::WrappedAtSpaces;
using mp4box::WrappedAtSpacesAndSlashes;
namespace fs = std::filesystem;

using Wrap = std::string (*)(std::string_view text, std::size_t columns);

struct Wrapping
{
    const char *name;
    std::string text;
    std::size_t columns;
    std::string wrapped;
    Wrap wrap = WrappedAtSpaces;
};

class Wrapped : public testing::TestWithParam<Wrapping>
{
};

TEST_P(Wrapped, WithinTheWidth)
{
    EXPECT_EQ(GetParam().wrap(GetParam().text, GetParam().columns), GetParam().wrapped);
}

std::string WrappingName(const testing::TestParamInfo<Wrapping> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    AtSpaces, Wrapped,
    testing::Values(
        Wrapping{"FitsAsItIs", "not an MP4 file", 20, "not an MP4 file"},
        Wrapping{"ExactlyTheWidthStaysOneLine", "not an MP4 file", 15, "not an MP4 file"},
        Wrapping{"OneOverBreaksAtTheLastSpace", "not an MP4 file", 14, "not an MP4\nfile"},
        Wrapping{"EveryLineFilledAsFarAsItGoes", "it does not start with an ISO base media box", 12,
                 "it does not\nstart with\nan ISO base\nmedia box"},
        Wrapping{"AWordLongerThanALineStandsAlone", "mp4box: /home/ann/Videos/holiday.mp4: empty", 10,
                 "mp4box:\n/home/ann/Videos/holiday.mp4:\nempty"},
        // "é" is two bytes but one column.
        Wrapping{"LettersCountedNotBytes", "caf\xc3\xa9 caf\xc3\xa9", 9, "caf\xc3\xa9 caf\xc3\xa9"},
        Wrapping{"SpacesInARowKept", "a  b", 4, "a  b"},
        Wrapping{"NoWidthLeavesItAlone", "a b c", 0, "a b c"}),
    WrappingName);

INSTANTIATE_TEST_SUITE_P(
    AtSpacesAndSlashes, Wrapped,
    testing::Values(
        Wrapping{"FitsAsItIs", "mp4box: /v/a.mp4", 16, "mp4box: /v/a.mp4", WrappedAtSpacesAndSlashes},
        // The slash stays at the end of its line; nothing is added or lost.
        Wrapping{"BreaksAfterTheLastSlashThatFits", "mp4box: /home/ann/Videos/holiday.mp4", 20,
                 "mp4box: /home/ann/\nVideos/holiday.mp4", WrappedAtSpacesAndSlashes},
        Wrapping{"SlashExactlyAtTheEdge", "mp4box: /home/ann/Videos/holiday.mp4", 18,
                 "mp4box: /home/ann/\nVideos/holiday.mp4", WrappedAtSpacesAndSlashes},
        Wrapping{"BlanksInANameBreakThere", "  writing /media/card/Ferie i S\xc3\xb8nderjylland.mp4", 24,
                 "  writing /media/card/\nFerie i\nS\xc3\xb8nderjylland.mp4", WrappedAtSpacesAndSlashes},
        Wrapping{"AFolderLongerThanALineStandsAlone", "mp4box: /a/averyveryverylongfoldername/b.mp4", 12,
                 "mp4box: /a/\naveryveryverylongfoldername/\nb.mp4", WrappedAtSpacesAndSlashes},
        Wrapping{"NoWidthLeavesItAlone", "mp4box: /a/b/c.mp4", 0, "mp4box: /a/b/c.mp4", WrappedAtSpacesAndSlashes}),
    WrappingName);

// What a program writes to a terminal of the given width, read from the
// terminal's other side until the program ends; its exit status too.
struct OnTerminal
{
    std::string shown;
    int status = -1;
};

OnTerminal RunOnTerminal(const std::vector<std::string> &arguments, unsigned short columns)
{
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    OnTerminal run;
    if (pid < 0)
        return run;
    char buffer[4096];
    for (;;) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 30'000) <= 0)
            break;
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got > 0)
            run.shown.append(buffer, std::size_t(got));
        else if (got == 0 || errno != EINTR)
            break;  // EIO once the program and its terminal have ended
    }
    close(terminal);
    waitpid(pid, &run.status, 0);
    return run;
}

std::size_t CodePoints(const std::string &text)
{
    std::size_t count = 0;
    for (const char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

TEST(RefusalOnTerminal, WrapsAtSpacesToTheTerminalsWidth)
{
    toolsupport::TempDir dir;
    const std::string file = (dir / "Ferie i Sønderjylland.mp4").string();
    toolsupport::WriteFile(file, "These are notes, not a video.\n");

    constexpr unsigned short kColumns = 40;
    const OnTerminal run = RunOnTerminal({clitest::kTool, "-inter", "0.5", file}, kColumns);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.shown;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.shown;

    // The terminal turns each "\n" into "\r\n". The refusal follows the line
    // that tells the chunk length, the last the tool printed before it.
    const std::string reason = "mp4box: " + file +
                               ": not an MP4 file: it does not start with an ISO base media box; nothing was changed";
    std::string joined;
    std::size_t reasonLines = 0;
    bool inReason = false;
    for (std::string line : clitest::Lines(run.shown)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!inReason) {
            inReason = line.rfind("  interleaving", 0) == 0;
            continue;
        }
        if (line.empty())
            continue;
        ++reasonLines;
        joined += (joined.empty() ? "" : " ") + line;
        // Only a word longer than a line may pass the edge, on a line of its own.
        if (line.find(' ') != std::string::npos)
            EXPECT_LE(CodePoints(line), kColumns) << line;
    }
    EXPECT_EQ(joined, reason) << run.shown;
    EXPECT_GE(reasonLines, 3u) << run.shown;
}

// ---- The first lines: the file's path, and where the tool writes ---------------

struct HeaderCase
{
    std::string name;
    unsigned short columns;
    std::string folders;  // under the scratch folder, where the clip lies
    bool out;             // -out to a second, long path
    bool through_link;    // the input named by a symbolic link
};

void PrintTo(const HeaderCase &row, std::ostream *out)
{
    *out << row.name;
}

class HeaderOnTerminal : public testing::TestWithParam<HeaderCase>
{
};

// Each line the tool prints first, as a person reads it: a wrapped line
// goes on after a slash or a blank, so a line that starts with blanks
// starts a new one.
std::vector<std::string> Unwrapped(const std::vector<std::string> &shown)
{
    std::vector<std::string> lines;
    for (const std::string &line : shown) {
        if (lines.empty() || line.starts_with("  "))
            lines.push_back(line);
        else
            lines.back() += (lines.back().ends_with("/") ? "" : " ") + line;
    }
    return lines;
}

TEST_P(HeaderOnTerminal, WrapsAfterSlashesAndAtBlanksWithinTheWidth)
{
    const HeaderCase &row = GetParam();
    toolsupport::TempDir dir("mp4box-header");
    const fs::path folder = dir / row.folders;
    fs::create_directories(folder);
    const fs::path file = folder / "Ferie i S\xc3\xb8nderjylland dag 1.mp4";
    fs::copy_file(clitest::SmallClip(), file);
    std::vector<std::string> arguments = {clitest::kTool, "-inter", "0.5"};
    std::vector<std::string> expected;
    if (row.through_link) {
        const fs::path link = dir / "link.mp4";
        fs::create_symlink(file, link);
        arguments.push_back(link);
        expected = {"mp4box: " + link.string(), "  rewriting " + fs::canonical(file).string() + ", where the link points"};
    } else {
        arguments.push_back(file);
        expected = {"mp4box: " + file.string()};
    }
    if (row.out) {
        const fs::path output = dir / "exported for the family" / "summer 2026" / "the first day.mp4";
        fs::create_directories(output.parent_path());
        arguments.insert(arguments.end(), {"-out", output});
        expected.push_back("  writing " + fs::canonical(output.parent_path()).string() + "/" +
                           output.filename().string());
    }

    const OnTerminal run = RunOnTerminal(arguments, row.columns);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.shown;
    ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.shown;

    std::vector<std::string> shown;
    for (std::string line : clitest::Lines(run.shown)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("  interleaving"))
            break;
        shown.push_back(line);
        // Only a name longer than a line may pass the edge, on a line of its own.
        const bool breakable = line.find(' ') != std::string::npos || line.find('/') + 1 < line.size();
        if (breakable)
            EXPECT_LE(CodePoints(line), row.columns) << line;
    }
    EXPECT_GT(shown.size(), expected.size()) << "nothing was wrapped:\n" << run.shown;
    EXPECT_EQ(Unwrapped(shown), expected) << run.shown;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderOnTerminal,
    testing::Values(HeaderCase{"DeepFolders", 40, "Videos/2026/Summer holiday in the mountains/day-one", false, false},
                    HeaderCase{"NarrowTerminal", 24, "Videos/2026/sommer", false, false},
                    HeaderCase{"WritingToAnotherPlace", 44, "Videos/2026", true, false},
                    HeaderCase{"ThroughASymbolicLink", 36, "Videos/2026/Summer holiday", false, true}),
    [](const testing::TestParamInfo<HeaderCase> &info) { return info.param.name; });

}  // namespace
