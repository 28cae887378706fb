/*
 * Parses the argument list into a CommandLine and rejects with UsageError any list it cannot run
 * as given: a repeated option, an unknown dash option, an empty name, a second input or a missing
 * value. The -inter value must be a plain decimal from 0 to kMaxInterleaveMs. Errors are caught
 * during the scan, so -h or -version wins over the rest only once the whole list has parsed;
 * "mp4box -h a b" still fails on its second input.
 */
#include "options.h"

#include <charconv>
#include <cmath>

namespace mp4box {
namespace {

constexpr std::string_view kHelp =
    "Usage: mp4box [option] input [option]\n"
    "\n"
    " -inter time_in_ms    interleaves file data (track chunks of time_in_ms)\n"
    "                      Interleaving is 0.5s by default\n"
    "                      a value of 0 disables interleaving\n"
    " -out file            writes the result to file instead of overwriting the input\n"
    " -h, -help            prints this help\n"
    " -version             prints the version\n"
    "\n"
    "By default input (MP4,3GP) file is overwritten\n"
    "\n"
    " -newdate             gives the result the time of the rewrite as its date\n"
    "                      (by default it keeps the input's modification and access times)\n";

// Examples: "1.5", "5." and ".5" pass; "." fails for want of a digit; "1e3", "-1", " 1" and
// "1.2.3" fail on their first disallowed character; "" fails.
bool IsDecimal(std::string_view text)
{
    // Digits with at most one point and at least one digit: no sign, exponent,
    // blanks, hex, "inf" or "nan", which from_chars would otherwise accept.
    bool seen_digit = false;
    bool seen_point = false;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            seen_digit = true;
        else if (c == '.' && !seen_point)
            seen_point = true;
        else
            return false;
    }
    return seen_digit;
}

double ParseInterleave(std::string_view text)
{
    // Built once, so every rejection quotes the same range and the text as given.
    const std::string hint = "-inter takes milliseconds from 0 to 86400000, not '" + std::string(text) + "'";
    if (!IsDecimal(text))
        throw UsageError(hint);
    double value = 0;
    // IsDecimal has already ruled out signs, so the value is never negative; the range check still
    // runs. Example: "86400001" passes IsDecimal but fails the upper bound, and "250" gives 250.0.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value > kMaxInterleaveMs)
        throw UsageError(hint);
    return value;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> arguments)
{
    CommandLine line;
    bool inter_given = false;
    bool newdate_given = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> input;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // Takes the next argument by advancing i, so an option's value is never read as an option
        // itself. "-out -inter" makes "-inter" the output name. The last argument has no value to
        // take, so it throws.
        auto value = [&]() -> std::string_view {
            if (i + 1 == arguments.size())
                throw UsageError(std::string(argument) + " needs a value");
            return arguments[++i];
        };
        if (argument == "-inter") {
            // interleave_ms has a default, so a separate flag is needed to spot a second -inter.
            // -out uses its optional instead.
            if (inter_given)
                throw UsageError("-inter given twice");
            inter_given = true;
            line.interleave_ms = ParseInterleave(value());
        } else if (argument == "-out") {
            if (line.output)
                throw UsageError("-out given twice");
            const std::string_view file = value();
            if (file.empty())
                throw UsageError("-out needs a file name");
            line.output = std::string(file);
        } else if (argument == "-newdate") {
            if (newdate_given)
                throw UsageError("-newdate given twice");
            newdate_given = true;
            line.keep_dates = false;
        } else if (argument == "-h" || argument == "-help") {
            help = true;
        } else if (argument == "-version") {
            version = true;
        } else if (argument.size() > 1 && argument.front() == '-') {
            throw UsageError("unknown option '" + std::string(argument) + "'");
        } else if (argument.empty()) {
            throw UsageError("the input file name is empty");
        } else if (input) {
            throw UsageError("one input file only, got '" + *input + "' and '" + std::string(argument) + "'");
        } else {
            input = std::string(argument);
        }
    }

    // Asking for help or the version touches no file, so it wins over the rest.
    if (help) {
        line.action = Action::Help;
    } else if (version) {
        line.action = Action::Version;
    } else {
        // An input is required only for a rewrite, so "mp4box -version" needs none.
        if (!input)
            throw UsageError("no input file given");
        line.input = std::move(*input);
    }
    return line;
}

std::string_view HelpText()
{
    return kHelp;
}

}  // namespace mp4box
