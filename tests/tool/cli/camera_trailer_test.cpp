// A 360 camera's trailer (Insta360): no box, found from the end of the file
// by its tag. The real mp4box keeps it at the end byte for byte, and refuses,
// naming it, a trailer whose length does not lead to where the boxes end.

#include "tool_runs.h"

#include "toolsupport/files.h"
#include "toolsupport/media.h"
#include "toolsupport/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>

namespace {

using namespace clitest;
using toolsupport::Outcome;
using toolsupport::ReadFile;
using toolsupport::SameBytes;
using toolsupport::TempDir;

std::string LittleEndian(std::uint64_t value, int width)
{
    std::string bytes;
    for (int i = 0; i < width; ++i)
        bytes += static_cast<char>(value >> (8 * i));
    return bytes;
}

std::string Double(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return LittleEndian(bits, 8);
}

// Records, each followed by its id and length, read from the end: exposure
// times (0x400, 16 bytes each), then video time stamps (0x600, 8 bytes each),
// whose header starts the last 78 bytes. Then 32 bytes, the trailer's whole
// length plus `length_error`, the version (3) and the tag.
std::string TrailerBytes(std::int64_t length_error = 0)
{
    std::string exposures;
    for (std::uint64_t i = 0; i < 200; ++i)
        exposures += LittleEndian(1000 + 33 * i, 8) + Double(1.0 / static_cast<double>(100 + i));
    std::string stamps;
    for (std::uint64_t i = 0; i < 100; ++i)
        stamps += LittleEndian(500 + 40 * i, 8);
    const std::string records = exposures + LittleEndian(0x400, 2) + LittleEndian(exposures.size(), 4) + stamps +
                                LittleEndian(0x600, 2) + LittleEndian(stamps.size(), 4) + std::string(32, '\0');
    const std::string tag = "8db42d694ccc418790edff439fe026bf";
    const std::uint64_t length = records.size() + 8 + tag.size();
    return records + LittleEndian(static_cast<std::uint64_t>(static_cast<std::int64_t>(length) + length_error), 4) +
           LittleEndian(3, 4) + tag;
}

void Append(const fs::path &file, const std::string &bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << bytes;
    if (!out.flush())
        throw std::runtime_error("cannot append to " + file.string());
}

bool EndsWith(const fs::path &file, const std::string &end)
{
    const std::string bytes = ReadFile(file);
    return bytes.size() >= end.size() && bytes.compare(bytes.size() - end.size(), end.size(), end) == 0;
}

// exiftool's lines for the trailer, or empty when it is not installed or
// finds none; the lines about the file itself (its name, size, dates) are no part of it.
std::string ExiftoolTrailerLines(const fs::path &file)
{
    toolsupport::Command command;
    command.argv = {"exiftool", "-ee", "-a", "-G1", file};
    Outcome outcome;
    try {
        outcome = toolsupport::Run(command);
    } catch (const std::runtime_error &) {
        return "";
    }
    std::string lines;
    for (const std::string &line : Lines(outcome.out))
        if (line.starts_with("[Insta360]"))
            lines += line + "\n";
    return lines;
}

class CameraTrailer : public testing::Test
{
protected:
    void SetUp() override
    {
        fs::copy_file(SmallClip(), original_);
        Append(original_, TrailerBytes());
        fs::copy_file(original_, file_);
    }

    TempDir dir_{"mp4box-camera-trailer"};
    const fs::path original_ = dir_ / "original.insv";
    const fs::path file_ = dir_ / "VID_20260501_120000_00_001.insv";
};

TEST_F(CameraTrailer, EndsTheRewrittenFileByteForByte)
{
    const std::string before = ExiftoolTrailerLines(original_);
    const Outcome outcome = RunTool({"-inter", "0.5", file_});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_TRUE(Lines(outcome.out).back().ends_with("moov first: yes (was no)")) << outcome.out;
    ASSERT_TRUE(EndsWith(file_, TrailerBytes()));
    // The layout judge reads boxes only: it judges what comes before the
    // trailer, which the input had without it. ffmpeg reads both whole.
    const fs::path boxes = dir_ / "boxes.mp4";
    toolsupport::WriteFile(boxes, ReadFile(file_).substr(0, fs::file_size(file_) - TrailerBytes().size()));
    EXPECT_EQ(RewriteProblems(SmallClip(), boxes, 0.5), "");
    EXPECT_EQ(toolsupport::FrameMd5(file_), toolsupport::FrameMd5(original_));
    if (before.empty())
        std::printf("exiftool reads no Insta360 trailer here: its judgement is left out\n");
    else
        EXPECT_EQ(ExiftoolTrailerLines(file_), before);

    // What the tool wrote is in its layout, the trailer included.
    const fs::path once = dir_ / "once.insv";
    fs::copy_file(file_, once);
    const Outcome again = RunTool({"-inter", "0.5", file_});
    ASSERT_EQ(again.Describe(), "exit 0") << again.err;
    EXPECT_TRUE(Lines(again.out).back().ends_with("already in this layout, left alone")) << again.out;
    EXPECT_TRUE(SameBytes(once, file_));
}

TEST(CameraTrailerJudge, ExiftoolReadsTheFixturesTrailer)
{
    TempDir dir("mp4box-camera-trailer-judge");
    const fs::path file = dir / "clip.insv";
    fs::copy_file(SmallClip(), file);
    Append(file, TrailerBytes());
    const std::string lines = ExiftoolTrailerLines(file);
    if (lines.empty())
        GTEST_SKIP() << "exiftool (libimage-exiftool-perl) is missing or reads no Insta360 trailer";
    // 200 exposure records and 100 time stamps, read from the end.
    EXPECT_NE(lines.find("Exposure Time"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Video Time Stamp"), std::string::npos) << lines;
}

class WrongLength : public CameraTrailer, public testing::WithParamInterface<std::int64_t>
{
};

TEST_P(WrongLength, IsRefusedNamingTheTrailer)
{
    const std::string broken = TrailerBytes(GetParam());
    fs::remove(file_);
    fs::copy_file(SmallClip(), file_);
    Append(file_, broken);
    fs::copy_file(file_, original_, fs::copy_options::overwrite_existing);

    const Outcome outcome = RunTool({"-inter", "0.5", file_});
    EXPECT_EQ(outcome.Describe(), "exit 1");
    const std::string bytes = std::to_string(static_cast<std::int64_t>(TrailerBytes().size()) + GetParam()) + " bytes";
    EXPECT_EQ(outcome.err, "mp4box: " + file_.string() +
                               ": the 360 camera trailer at the end of the file (tag 8db42d694ccc418790edff439fe026bf) "
                               "gives its length as " + bytes + ", but the file's boxes do not end " + bytes +
                               " before its end; nothing was changed\n");
    EXPECT_TRUE(SameBytes(original_, file_));
}

INSTANTIATE_TEST_SUITE_P(CameraTrailer, WrongLength, testing::Values(-1, 1, -4000, 64),
                         [](const auto &info) {
                             return (info.param < 0 ? "Short" : "Long") + std::to_string(std::abs(info.param));
                         });

}  // namespace
