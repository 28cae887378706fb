// The option parser on its own: which command lines mean what, and which are refused.

#include "options.h"
#include "param_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using mp4box::Action;
using mp4box::CommandLine;
using mp4box::ParseCommandLine;
using mp4box::UsageError;

// A single call through which every test parses, so each row goes through ParseCommandLine the
// same way; a refused line surfaces as the UsageError that InvalidLines catches.
CommandLine Parse(const std::vector<std::string_view> &arguments)
{
    return ParseCommandLine(arguments);
}

// One accepted command line and what it must parse to. input is empty for Help and Version rows,
// because those touch no file. keep_dates defaults to true, so only the -newdate rows need to set
// it.
struct ValidLine
{
    std::vector<std::string_view> arguments;
    Action action;
    std::string input;
    std::optional<std::string> output;
    // In milliseconds as written on the line: "-inter 0.5" gives 0.5, and a line without -inter
    // gives the default 500.
    double interleave_ms;
    bool keep_dates = true;
};

class ValidLines : public testing::TestWithParam<ValidLine>
{
};

// Every parsed field is compared, so a row fails if its action is right but any other field is
// not, such as an output set where none was given.
TEST_P(ValidLines, ParseToTheirMeaning)
{
    const ValidLine &expected = GetParam();
    const CommandLine line = Parse(expected.arguments);
    EXPECT_EQ(line.action, expected.action);
    EXPECT_EQ(line.input, expected.input);
    EXPECT_EQ(line.output, expected.output);
    // EXPECT_DOUBLE_EQ tolerates a few units in the last place, so the check does not hinge on how
    // the parser turns digits such as ".5" or "007" into a double.
    EXPECT_DOUBLE_EQ(line.interleave_ms, expected.interleave_ms);
    EXPECT_EQ(line.keep_dates, expected.keep_dates);
}

// Cases are named from their index and arguments through clitest::CommandLineName. The last row
// shows that -h wins over -version when both are given.
INSTANTIATE_TEST_SUITE_P(
    Options, ValidLines,
    testing::Values(
        // What the program passes, and the default.
        ValidLine{{"-inter", "0.5", "/v/a b.mp4"}, Action::Rewrite, "/v/a b.mp4", std::nullopt, 0.5},
        ValidLine{{"a.mp4"}, Action::Rewrite, "a.mp4", std::nullopt, 500},
        // Options before or after the input, in any order.
        ValidLine{{"a.mp4", "-inter", "0"}, Action::Rewrite, "a.mp4", std::nullopt, 0},
        ValidLine{{"-out", "b.mp4", "a.mp4", "-inter", "250"}, Action::Rewrite, "a.mp4", "b.mp4", 250},
        ValidLine{{"a.mp4", "-out", "b.mp4"}, Action::Rewrite, "a.mp4", "b.mp4", 500},
        // The rewrite keeps the input's dates unless told otherwise.
        ValidLine{{"-newdate", "a.mp4"}, Action::Rewrite, "a.mp4", std::nullopt, 500, false},
        ValidLine{{"a.mp4", "-out", "b.mp4", "-newdate"}, Action::Rewrite, "a.mp4", "b.mp4", 500, false},
        // Decimal forms, meant literally.
        ValidLine{{"-inter", ".5", "a"}, Action::Rewrite, "a", std::nullopt, 0.5},
        ValidLine{{"-inter", "5.", "a"}, Action::Rewrite, "a", std::nullopt, 5},
        ValidLine{{"-inter", "0.000", "a"}, Action::Rewrite, "a", std::nullopt, 0},
        ValidLine{{"-inter", "007", "a"}, Action::Rewrite, "a", std::nullopt, 7},
        ValidLine{{"-inter", "86400000", "a"}, Action::Rewrite, "a", std::nullopt, 86400000},
        // A file name that merely looks odd is still the input.
        ValidLine{{"-"}, Action::Rewrite, "-", std::nullopt, 500},
        ValidLine{{"-inter", "1", "0.5"}, Action::Rewrite, "0.5", std::nullopt, 1},
        // Help and version touch no file, whatever else is on the line.
        ValidLine{{"-h"}, Action::Help, "", std::nullopt, 500},
        ValidLine{{"a.mp4", "-help"}, Action::Help, "", std::nullopt, 500},
        ValidLine{{"-version"}, Action::Version, "", std::nullopt, 500},
        ValidLine{{"-version", "-h"}, Action::Help, "", std::nullopt, 500}),
    [](const auto &info) { return clitest::CommandLineName(info.index, info.param.arguments); });

// A refused command line and a piece its message must contain. The check is a substring search, so
// message_part can be just the quoted argument, such as "'1e3'".
struct InvalidLine
{
    std::vector<std::string_view> arguments;
    std::string message_part;  // the message must point at the fault
};

class InvalidLines : public testing::TestWithParam<InvalidLine>
{
};

// Only UsageError is caught. A line that parses reaches FAIL, and any other exception escapes the
// try and fails the test as an error.
TEST_P(InvalidLines, AreUsageErrorsThatNameTheFault)
{
    const InvalidLine &line = GetParam();
    try {
        Parse(line.arguments);
        FAIL() << "accepted";
    } catch (const UsageError &error) {
        const std::string message = error.what();
        // Both checks run on the same text: it must contain the expected part and must be one line
        // with no newline anywhere.
        EXPECT_NE(message.find(line.message_part), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// The rows cover missing or doubled input, unknown or repeated options, and missing values. They
// also cover -inter text outside a plain unsigned decimal: signs, exponents, hex, inf or nan,
// spaces, units, and a fraction past 86400000. The 41-digit value is well formed, so its message
// must name the range instead.
INSTANTIATE_TEST_SUITE_P(
    Options, InvalidLines,
    testing::Values(InvalidLine{{}, "no input"},
                    InvalidLine{{"-inter", "0.5"}, "no input"},
                    InvalidLine{{"a", "b"}, "one input file only"},
                    InvalidLine{{"-x", "a"}, "unknown option '-x'"},
                    InvalidLine{{"a", "--inter", "5"}, "unknown option '--inter'"},
                    InvalidLine{{"a", "-inter"}, "-inter needs a value"},
                    InvalidLine{{"a", "-out"}, "-out needs a value"},
                    InvalidLine{{"a", "-out", ""}, "-out needs a file name"},
                    InvalidLine{{""}, "empty"},
                    InvalidLine{{"-inter", "-1", "a"}, "'-1'"},
                    InvalidLine{{"-inter", "+1", "a"}, "'+1'"},
                    InvalidLine{{"-inter", "", "a"}, "''"},
                    InvalidLine{{"-inter", ".", "a"}, "'.'"},
                    InvalidLine{{"-inter", "1.2.3", "a"}, "'1.2.3'"},
                    InvalidLine{{"-inter", "1e3", "a"}, "'1e3'"},
                    InvalidLine{{"-inter", "0x10", "a"}, "'0x10'"},
                    InvalidLine{{"-inter", "inf", "a"}, "'inf'"},
                    InvalidLine{{"-inter", "nan", "a"}, "'nan'"},
                    InvalidLine{{"-inter", " 5", "a"}, "' 5'"},
                    InvalidLine{{"-inter", "5ms", "a"}, "'5ms'"},
                    InvalidLine{{"-inter", "86400000.5", "a"}, "'86400000.5'"},
                    InvalidLine{{"-inter", std::string_view("99999999999999999999999999999999999999999"), "a"},
                                "from 0 to 86400000"},
                    InvalidLine{{"-inter", "1", "-inter", "2", "a"}, "-inter given twice"},
                    InvalidLine{{"-out", "b", "-out", "c", "a"}, "-out given twice"},
                    InvalidLine{{"-newdate", "a", "-newdate"}, "-newdate given twice"}),
    [](const auto &info) { return clitest::CommandLineName(info.index, info.param.arguments); });

// Each line is found by substring, so their order and the text between them are not checked here;
// the next test pins where the added option sits.
TEST(HelpText, CarriesTheUsageAndOptionLines)
{
    const std::string_view help = mp4box::HelpText();
    for (std::string_view line : {"Usage: mp4box [option] input [option]",
                                  " -inter time_in_ms    interleaves file data (track chunks of time_in_ms)",
                                  "Interleaving is 0.5s by default", "a value of 0 disables interleaving",
                                  "By default input (MP4,3GP) file is overwritten", " -out file", " -version"})
        EXPECT_NE(help.find(line), std::string_view::npos) << line;
}

// The lines of old stay as they were, in their order; the new option follows them.
TEST(HelpText, NamesTheDateOptionAfterTheLinesOfOld)
{
    const std::string_view help = mp4box::HelpText();
    const std::string_view old_end = "By default input (MP4,3GP) file is overwritten\n";
    // The first match of the last old line marks the boundary, and everything after it counts as
    // added text.
    const std::size_t end = help.find(old_end);
    ASSERT_NE(end, std::string_view::npos) << help;
    const std::string_view added = help.substr(end + old_end.size());
    // The added text must open with a blank line and then the -newdate line, so the old block ends
    // exactly as before.
    EXPECT_TRUE(added.starts_with("\n -newdate ")) << added;
    EXPECT_NE(added.find("modification and access times"), std::string_view::npos) << added;
    // -newdate must not appear anywhere before the boundary, which keeps the old lines as they
    // were.
    EXPECT_EQ(help.substr(0, end).find("-newdate"), std::string_view::npos) << help;
}

}  // namespace
