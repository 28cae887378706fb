// Replays the fuzzer's seeds and every crasher it found through the engine in
// memory, with each -inter value: a file is either rewritten, stably, or
// refused with an mp4::Error; never a crash or another exception.

#include "engine_exercise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Case
{
    fs::path file;
    double interleave_ms = 0;
    bool seed = false;  // made by ffmpeg, so its fate is known
};

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const auto &[folder, seed] : {std::pair{FUZZ_SEEDS_DIR, true}, std::pair{FUZZ_REGRESSIONS_DIR, false}}) {
        std::vector<fs::path> files;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().filename() != "README.md")
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path &file : files)
            for (const double interleave : fuzz::kInterleaves)
                cases.push_back({file, interleave, seed});
    }
    return cases;
}

std::string CaseName(const testing::TestParamInfo<Case> &info)
{
    std::string name = info.param.file.parent_path().filename().string() + "_" + info.param.file.filename().string()
        + "_inter" + std::to_string(static_cast<int>(info.param.interleave_ms * 10));
    std::replace_if(name.begin(), name.end(), [](unsigned char c) { return !std::isalnum(c); }, '_');
    return name;
}

std::vector<std::uint8_t> ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public testing::TestWithParam<Case>
{
};

TEST_P(FuzzReplay, IsRewrittenStablyOrRefused)
{
    const Case &c = GetParam();
    const std::vector<std::uint8_t> bytes = ReadFile(c.file);
    ASSERT_FALSE(bytes.empty() && fs::file_size(c.file) != 0) << "cannot read " << c.file;

    const fuzz::Outcome outcome = fuzz::Exercise(bytes, c.interleave_ms);

    EXPECT_EQ(outcome.fault, "");
    if (!c.seed)
        return;
    // ffmpeg's files are all rewritable, fragmented ones included.
    EXPECT_TRUE(outcome.accepted) << outcome.refusal;
}

INSTANTIATE_TEST_SUITE_P(Files, FuzzReplay, testing::ValuesIn(Cases()), CaseName);

}  // namespace
