// Stopping mp4box while it rewrites a file of over 200 MB: whenever it is
// killed, the file is byte for byte what it was and nothing is left beside it.
// One process for all cases, so the big file is made once.

#include "tool_runs.h"

#include "toolsupport/files.h"
#include "toolsupport/media.h"
#include "toolsupport/process.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>

namespace {

using namespace clitest;
using toolsupport::ListDir;
using toolsupport::Outcome;
using toolsupport::Process;
using toolsupport::SameBytes;
using toolsupport::TempDir;
using Names = std::vector<std::string>;

// Bytes the process has written so far (its wchar), or nothing once it is gone.
std::optional<std::uint64_t> BytesWritten(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "wchar:")
            return value;
    }
    return std::nullopt;
}

// True while the process is inside fsync(), flushing its new file to disk.
bool InFsync(pid_t pid)
{
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return call >> number && number == SYS_fsync;
}

// A moment during the rewrite, seen from outside the tool.
struct Moment
{
    std::string name;
    std::function<bool(pid_t)> reached;
};

Moment AfterWriting(std::uint64_t bytes)
{
    return {"after " + std::to_string(bytes) + " bytes written",
            [bytes](pid_t pid) { return BytesWritten(pid).value_or(0) >= bytes; }};
}

class BigFile : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        store_ = new TempDir("mp4box-big");
        const fs::path clip = *store_ / "clip.mp4";
        // High quality 720p: 4 s make about 6.6 MB, played 32 times about 210 MB, moov at the end.
        toolsupport::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=4", "-f", "lavfi", "-i",
                             "sine=frequency=440:sample_rate=44100:duration=4", "-c:v", "libx264", "-preset",
                             "ultrafast", "-qp", "5", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k"},
                            clip);
        original_ = new fs::path(*store_ / "original.mp4");
        toolsupport::MakeLooped(clip, 31, *original_);
        fs::remove(clip);
        size_ = fs::file_size(*original_);
    }

    static void TearDownTestSuite()
    {
        delete original_;
        delete store_;
    }

    void SetUp() override
    {
        ASSERT_GE(size_, 200u * 1000 * 1000);
        fs::copy_file(*original_, file_);
    }

    // Starts the tool on the file and sends `signal` at `moment`, unless it
    // finishes before.
    Outcome RunAndSignalAt(const Moment &moment, int signal)
    {
        Process tool(ToolCommand({"-inter", "0.5", file_}));
        while (!tool.Finished()) {
            if (moment.reached(tool.pid())) {
                tool.Signal(signal);
                break;
            }
            usleep(100);
        }
        return tool.Wait();
    }

    static TempDir *store_;
    static fs::path *original_;
    static std::uint64_t size_;
    TempDir dir_{"mp4box-kill"};
    const fs::path file_ = dir_ / "big.mp4";
};

TempDir *BigFile::store_ = nullptr;
fs::path *BigFile::original_ = nullptr;
std::uint64_t BigFile::size_ = 0;

TEST_F(BigFile, SigkillAtAnyPointLeavesTheFileByteIdenticalAndNothingBehind)
{
    // From its first line of output, through every tenth of the data, to
    // flushing the new file to disk just before the rename. A run that ends
    // before the kill comes has put a whole new file in place: it must be valid.
    std::vector<Moment> moments = {AfterWriting(1)};
    for (int twentieth = 1; twentieth < 20; twentieth += 2)
        moments.push_back(AfterWriting(size_ * twentieth / 20));
    moments.push_back({"in fsync", InFsync});

    int killed_with_file_intact = 0;
    for (const Moment &moment : moments) {
        SCOPED_TRACE("kill " + moment.name);
        const Outcome outcome = RunAndSignalAt(moment, SIGKILL);
        const bool intact = SameBytes(*original_, file_);
        std::printf("kill %s of %llu: %s, file %s\n", moment.name.c_str(), static_cast<unsigned long long>(size_),
                    outcome.Describe().c_str(), intact ? "intact" : "rewritten");
        EXPECT_EQ(ListDir(dir_.path()), Names{"big.mp4"});
        if (intact) {
            killed_with_file_intact += outcome.signal == SIGKILL;
            continue;
        }
        EXPECT_TRUE(outcome.Succeeded()) << "changed by a kill: " << outcome.Describe() << outcome.err;
        EXPECT_EQ(RewriteProblems(*original_, file_, 0.5), "");
        fs::remove(file_);
        fs::copy_file(*original_, file_);
    }
    EXPECT_GE(killed_with_file_intact, 10);
}

class StopSignals : public BigFile, public testing::WithParamInterface<int>
{
};

TEST_P(StopSignals, HalfwayEndTheToolWithAReasonAndTheFileUnchanged)
{
    const Outcome outcome = RunAndSignalAt(AfterWriting(size_ / 2), GetParam());
    EXPECT_EQ(outcome.signal, GetParam()) << outcome.Describe();
    EXPECT_NE(outcome.err.find("stopped by a signal; nothing was changed"), std::string::npos) << outcome.err;
    EXPECT_TRUE(SameBytes(*original_, file_));
    EXPECT_EQ(ListDir(dir_.path()), Names{"big.mp4"});
}

INSTANTIATE_TEST_SUITE_P(BigFile, StopSignals, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(BigFile, RewritesLosslessly)
{
    const Outcome outcome = RunTool({"-inter", "0.5", file_});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(RewriteProblems(*original_, file_, 0.5), "");
    EXPECT_EQ(ListDir(dir_.path()), Names{"big.mp4"});
}

}  // namespace
