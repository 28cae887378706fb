#pragma once

// The command line of mp4box: `mp4box [option] input [option]`.

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mp4box {

// A command line that cannot be run as given; the tool exits with code 2.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class Action { Rewrite, Help, Version };

struct CommandLine
{
    Action action = Action::Rewrite;
    std::string input;
    std::optional<std::string> output;  // -out; the input is rewritten in place when absent
    double interleave_ms = 500.0;       // -inter
    bool keep_dates = true;             // false with -newdate: the result gets the time of the rewrite
};

// Largest -inter accepted: one day. Chunks longer than that are no interleave at all.
inline constexpr double kMaxInterleaveMs = 86'400'000.0;

// `arguments` excludes the program name. Throws UsageError.
CommandLine ParseCommandLine(std::span<const std::string_view> arguments);

// The text printed by -h / -help.
std::string_view HelpText();

}  // namespace mp4box
