// mp4box against the layout judge on random plain files: every sample and
// item must come out with its bytes, the layout must be the one promised,
// and a second run at the same bound must leave the tool's output alone.
//
// Seeded: a failure names the seed that makes its file again.
//   tool_differential_test                        15 files from seed 1 (CI)
//   tool_differential_test --cases=20000 --seed=random
//   tool_differential_test --seed=1234 --cases=1  one file again
// QUENLOW_DIFFERENTIAL_SEED and QUENLOW_DIFFERENTIAL_CASES do the same.

#include "random_movie.h"
#include "toolsupport/files.h"
#include "toolsupport/layout.h"
#include "toolsupport/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>

namespace fs = std::filesystem;
using namespace toolsupport;

namespace {

struct Settings
{
    std::uint64_t seed = 1;
    std::uint64_t cases = 15;
};

Settings g_settings;

// Whole tracks; one sample per chunk for most; chunks of a few samples; long chunks.
const double kInterleaves[] = {0, 1, 25, 500};

Outcome RunTool(const fs::path &input, double inter_ms)
{
    Command command;
    command.argv = {MP4BOX_PATH, "-inter", std::to_string(inter_ms), input.string()};
    return Run(command, std::chrono::seconds(60));
}

std::string Replay(std::uint64_t seed)
{
    return "tool_differential_test --seed=" + std::to_string(seed) + " --cases=1";
}

// One file at one bound. Returns false after the first failure, so that one
// fault shows once rather than for every file after it.
bool RewritesAndStays(const fs::path &folder, const corpus::RandomMovie &movie, double inter_ms)
{
    const fs::path original = folder / "original.mp4";
    const fs::path input = folder / "input.mp4";
    WriteFile(original, movie.bytes);
    WriteFile(input, movie.bytes);

    const Outcome first = RunTool(input, inter_ms);
    EXPECT_EQ(0, first.exit_code) << first.Describe() << "\n" << first.err;
    if (first.exit_code != 0)
        return false;
    std::vector<std::string> problems;
    try {
        problems = CheckRewrite(original, input, inter_ms);
    } catch (const std::exception &error) {
        problems.push_back(error.what());
    }
    EXPECT_EQ("", Describe(problems));
    if (!problems.empty())
        return false;

    const std::string output = ReadFile(input);
    const Outcome second = RunTool(input, inter_ms);
    EXPECT_EQ(0, second.exit_code) << second.Describe() << "\n" << second.err;
    EXPECT_NE(std::string::npos, second.out.find("already in this layout, left alone")) << second.out;
    const bool same = output == ReadFile(input);
    EXPECT_TRUE(same) << "a second run rewrote the tool's own output";
    return second.exit_code == 0 && same && !testing::Test::HasFailure();
}

TEST(RandomFiles, ComeOutWholeInTheirLayoutAndStayThere)
{
    TempDir folder("differential");
    std::cout << "seeds " << g_settings.seed << " to " << g_settings.seed + g_settings.cases - 1 << "\n";
    for (std::uint64_t seed = g_settings.seed; seed < g_settings.seed + g_settings.cases; ++seed) {
        const corpus::RandomMovie movie = corpus::MakeRandomMovie(seed);
        for (const double inter_ms : kInterleaves) {
            SCOPED_TRACE("-inter " + std::to_string(inter_ms) + ", " + movie.summary + "\n  again: " + Replay(seed));
            if (!RewritesAndStays(folder.path(), movie, inter_ms))
                return;
        }
    }
}

std::uint64_t ParseCount(const char *text, const char *what)
{
    char *end = nullptr;
    const std::uint64_t value = std::strtoull(text, &end, 10);
    if (*text == '\0' || *end != '\0') {
        std::cerr << "tool_differential_test: " << what << " must be a number, not " << text << "\n";
        std::exit(2);
    }
    return value;
}

void ApplySetting(const std::string &name, const char *value)
{
    if (name == "seed")
        g_settings.seed = std::strcmp(value, "random") == 0 ? std::random_device{}() : ParseCount(value, "the seed");
    else
        g_settings.cases = ParseCount(value, "the number of cases");
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (const char *name : {"seed", "cases"}) {
        const std::string variable = std::string("QUENLOW_DIFFERENTIAL_") + (name[0] == 's' ? "SEED" : "CASES");
        if (const char *value = std::getenv(variable.c_str()))
            ApplySetting(name, value);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        if (equals == std::string::npos || (name != "--seed" && name != "--cases")) {
            std::cerr << "usage: tool_differential_test [gtest options] [--seed=N|random] [--cases=N]\n";
            return 2;
        }
        ApplySetting(name.substr(2), argv[i] + equals + 1);
    }
    return RUN_ALL_TESTS();
}
