// What a killed mp4box leaves beside the file, and what the next run in the
// folder does with it. strace kills the tool (SIGKILL, injected at the entry
// of a system call, so the call is never made) at each step of putting the
// new file in place; the next run must leave the folder holding the file
// alone, and the file whole. A newer save moved out by the exchange is never
// removed, and a tool still at work keeps its files.

#include "tool_runs.h"

#include "toolsupport/files.h"
#include "toolsupport/process.h"
#include "toolsupport/without_tmpfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <thread>
#include <tuple>

namespace {

using namespace clitest;
using toolsupport::ListDir;
using toolsupport::Outcome;
using toolsupport::Process;
using toolsupport::ReadFile;
using toolsupport::SameBytes;
using toolsupport::TempDir;
using Names = std::vector<std::string>;

// Where the new file is made: unnamed (O_TMPFILE), or under a hidden name
// from the start, as on camera cards (vfat, exFAT).
enum class Naming { Unnamed, Named };

std::string NamingName(Naming naming)
{
    return naming == Naming::Unnamed ? "Unnamed" : "Named";
}

// Starts `argv` (strace and the tool) as a process; with Naming::Named, in a
// thread that refuses O_TMPFILE, so that the tool does too.
std::unique_ptr<Process> Start(const std::vector<std::string> &argv, Naming naming)
{
    toolsupport::Command command;
    command.argv = argv;
    if (naming == Naming::Unnamed)
        return std::make_unique<Process>(command);
    std::unique_ptr<Process> process;
    std::thread thread([&] {
        toolsupport::RefuseUnnamedTemporaryFiles();
        process = std::make_unique<Process>(command);
    });
    thread.join();
    return process;
}

std::vector<std::string> Traced(const fs::path &log, std::vector<std::string> strace_options, const fs::path &file)
{
    std::vector<std::string> argv = {"strace", "-o", log};
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
    argv.insert(argv.end(), {"--", kTool, "-inter", "0.5", file});
    return argv;
}

Names Hidden(const fs::path &folder)
{
    Names hidden;
    for (const std::string &name : ListDir(folder))
        if (name.starts_with("."))
            hidden.push_back(name);
    return hidden;
}

// Whether `file` holds either `original` or a whole rewrite of it.
std::string Whole(const fs::path &original, const fs::path &file)
{
    if (SameBytes(original, file))
        return "";
    return RewriteProblems(original, file, 0.5);
}

// A step of putting the new file in place: the kill comes as the tool enters
// the `when`th call of `call`.
struct KillStep
{
    std::string name;
    Naming naming;
    std::string call;
    int when;
    bool leaves_a_file;  // what the kill leaves beside the file
};

void PrintTo(const KillStep &step, std::ostream *out)
{
    *out << NamingName(step.naming) << "_" << step.name;
}

const std::vector<KillStep> kKillSteps = {
    {"NewFileFsync", Naming::Unnamed, "fsync", 1, false},
    {"Link", Naming::Unnamed, "linkat", 1, false},
    {"Exchange", Naming::Unnamed, "renameat2", 1, true},
    {"RemoveOld", Naming::Unnamed, "unlinkat", 1, true},
    {"FolderFsync", Naming::Unnamed, "fsync", 2, false},
    {"NewFileFsync", Naming::Named, "fsync", 1, true},
    {"NameTheDraft", Naming::Named, "renameat2", 1, true},
    {"Exchange", Naming::Named, "renameat2", 2, true},
    {"RemoveOld", Naming::Named, "unlinkat", 1, true},
    {"FolderFsync", Naming::Named, "fsync", 2, false},
};

class Leftovers : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!StraceCanTrace())
            GTEST_SKIP() << "needs strace, able to trace";
        fs::copy_file(original_, file_);
    }

    // Runs the tool on `file` and kills it at `step`.
    void KillAt(const KillStep &step, const fs::path &file)
    {
        const fs::path log = log_dir_ / "kill.log";
        const auto strace =
            Start(Traced(log, {"-e", "trace=fsync,linkat,renameat2,unlinkat", "-e",
                               "inject=" + step.call + ":signal=SIGKILL:when=" + std::to_string(step.when)},
                         file),
                  step.naming);
        const Outcome outcome = strace->Wait();
        const std::string trace = ReadFile(log);
        ASSERT_NE(trace.find("+++ killed by SIGKILL +++"), std::string::npos) << outcome.Describe() << "\n" << trace;
    }

    TempDir dir_{"mp4box-leftover"};
    TempDir log_dir_{"mp4box-leftover-log"};
    const fs::path original_ = SmallClip();
    const fs::path file_ = dir_ / "clip.mp4";
};

class KilledAtEachStep : public Leftovers, public testing::WithParamInterface<KillStep>
{
};

TEST_P(KilledAtEachStep, TheNextRunLeavesTheFileAloneInItsFolderAndWhole)
{
    const KillStep &step = GetParam();
    KillAt(step, file_);
    EXPECT_EQ(Whole(original_, file_), "") << "the kill left the file broken";
    const Names left = Hidden(dir_.path());
    EXPECT_EQ(left.size(), step.leaves_a_file ? 1u : 0u) << testing::PrintToString(left);

    const Outcome next = RunTool({"-inter", "0.5", file_});
    ASSERT_EQ(next.Describe(), "exit 0") << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
    EXPECT_EQ(RewriteProblems(original_, file_, 0.5), "");
    for (const std::string &name : left) {
        EXPECT_NE(next.out.find("  cleared " + (dir_ / name).string() + ", left by an interrupted mp4box\n"),
                  std::string::npos)
            << next.out;
        EXPECT_NE(Lines(next.out).back().find("; cleared 1 file left by an interrupted mp4box"), std::string::npos)
            << next.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Tool, KilledAtEachStep, testing::ValuesIn(kKillSteps), [](const auto &info) {
    return NamingName(info.param.naming) + "_" + info.param.name;
});

// Killed after the exchange, before the old file went; then the name is
// saved over. The old file is then the last copy of what was read: kept,
// and named for what it is.
TEST_F(Leftovers, TheOldFileIsKeptWhereTheFileNoLongerHoldsTheRewrite)
{
    KillAt({"RemoveOld", Naming::Unnamed, "unlinkat", 1, true}, file_);
    const Names left = Hidden(dir_.path());
    ASSERT_EQ(left.size(), 1u);
    const fs::path old_file = dir_ / left[0];
    ASSERT_TRUE(SameBytes(original_, old_file));
    fs::copy_file(OtherClip(), dir_ / ".clip.part");
    fs::rename(dir_ / ".clip.part", file_);

    const Outcome next = RunTool({"-inter", "0.5", file_});
    EXPECT_EQ(next.Describe(), "exit 0") << next.err;
    EXPECT_EQ(Lines(next.err), Names{"mp4box: warning: kept " + old_file.string() +
                                     ": the file an interrupted mp4box read, but " + file_.string() +
                                     " no longer holds what it wrote; rename it to keep it, or remove it"});
    EXPECT_TRUE(SameBytes(original_, old_file));
    EXPECT_EQ(ListDir(dir_.path()), (Names{left[0], "clip.mp4"}));
}

// A name too long to be kept whole in the hidden name: the leftover of the
// old file is tied to its own file by the hash of the whole name, not to a
// sibling that starts the same, and a run on the sibling clears it.
TEST_F(Leftovers, ALeftoverOfANameTooLongToKeepWholeIsTiedToItsOwnFile)
{
    const std::string stem(200, 'a');
    const fs::path one = dir_ / (stem + "-one.mp4");
    const fs::path two = dir_ / (stem + "-two.mp4");
    fs::rename(file_, one);
    fs::copy_file(original_, two);
    KillAt({"RemoveOld", Naming::Unnamed, "unlinkat", 1, true}, one);
    const Names left = Hidden(dir_.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].find("-one.mp4"), std::string::npos) << left[0] << ": kept whole";
    EXPECT_EQ(RewriteProblems(original_, one, 0.5), "");

    const Outcome next = RunTool({"-inter", "0.5", two});
    ASSERT_EQ(next.Describe(), "exit 0") << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_NE(next.out.find("  cleared " + (dir_ / left[0]).string()), std::string::npos) << next.out;
    EXPECT_EQ(ListDir(dir_.path()), (Names{one.filename(), two.filename()}));
    EXPECT_EQ(RewriteProblems(original_, one, 0.5), "");
    EXPECT_EQ(RewriteProblems(original_, two, 0.5), "");
}

// A newer file saved over the name while the tool was held before the
// exchange; the exchange moves it out, and the tool is killed before it can
// put it back. The next run puts it back, as the killed run would have, or,
// where the name has changed hands since, keeps it and says where it is.
enum class AfterTheKill { NothingChanges, TheNameIsSavedOverAgain };

class NewerSaveThenKill : public Leftovers, public testing::WithParamInterface<std::tuple<Naming, AfterTheKill>>
{
};

TEST_P(NewerSaveThenKill, TheNextRunNeverRemovesTheNewerFile)
{
    const auto [naming, after] = GetParam();
    const fs::path newer = log_dir_ / "newer.mp4";
    fs::copy_file(OtherClip(), newer);
    const std::string newer_sha = toolsupport::Sha256(newer);
    const std::string exchange = naming == Naming::Unnamed ? "1" : "2";
    const auto strace = Start(Traced(log_dir_ / "held.log",
                                     {"-e", "trace=renameat2", "-e",
                                      "inject=renameat2:delay_enter=2000000:delay_exit=3000000:when=" + exchange},
                                     file_),
                              naming);

    const auto wait_for = [&](const std::function<bool()> &reached) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!reached() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return reached();
    };
    pid_t tool = 0;
    const auto before_exchange = [&] {
        tool = TracedChild(strace->pid());
        return tool != 0 && StoppedIn(tool).number == SYS_renameat2 && Hidden(dir_.path()).size() == 1;
    };
    // strace stops the tool briefly at every renameat2; only the delayed one lasts.
    const auto held_before_exchange = [&] {
        if (!before_exchange())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return before_exchange();
    };
    ASSERT_TRUE(wait_for(held_before_exchange)) << "the tool was never held before the exchange";
    fs::copy_file(newer, dir_ / ".clip.part");
    fs::rename(dir_ / ".clip.part", file_);
    struct stat saved;
    ASSERT_EQ(stat(file_.c_str(), &saved), 0);
    // The exchange has put the new version under the name; the tool is held after it.
    const auto exchanged = [&] {
        struct stat now;
        return stat(file_.c_str(), &now) == 0 && now.st_ino != saved.st_ino;
    };
    ASSERT_TRUE(wait_for(exchanged)) << "the exchange never came";
    ASSERT_EQ(kill(tool, SIGKILL), 0);
    strace->Wait();

    const Names left = Hidden(dir_.path());
    ASSERT_EQ(left.size(), 1u);
    const fs::path moved_out = dir_ / left[0];
    ASSERT_EQ(toolsupport::Sha256(moved_out), newer_sha);
    if (after == AfterTheKill::TheNameIsSavedOverAgain) {
        fs::copy_file(original_, dir_ / ".clip.part");
        fs::rename(dir_ / ".clip.part", file_);
    }

    const Outcome next = RunTool({"-inter", "0.5", file_});
    EXPECT_EQ(next.Describe(), "exit 0") << next.err;
    if (after == AfterTheKill::NothingChanges) {
        EXPECT_EQ(next.err, "");
        EXPECT_NE(next.out.find("  put back " + file_.string() +
                                ", the newer file an interrupted mp4box had moved out\n  cleared " +
                                moved_out.string() + ", left by an interrupted mp4box\n"),
                  std::string::npos)
            << next.out;
        EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
        EXPECT_EQ(RewriteProblems(newer, file_, 0.5), "");
    } else {
        EXPECT_EQ(toolsupport::Sha256(moved_out), newer_sha);
        EXPECT_EQ(ListDir(dir_.path()), (Names{left[0], "clip.mp4"}));
        EXPECT_EQ(Lines(next.err),
                  Names{"mp4box: warning: kept " + moved_out.string() +
                        ": left by an interrupted mp4box, but not a file it made or read unchanged; it may be a "
                        "newer save of " + file_.string() + ": rename it to keep it, or remove it"});
        EXPECT_EQ(RewriteProblems(original_, file_, 0.5), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Tool, NewerSaveThenKill,
                         testing::Combine(testing::Values(Naming::Unnamed, Naming::Named),
                                          testing::Values(AfterTheKill::NothingChanges,
                                                          AfterTheKill::TheNameIsSavedOverAgain)),
                         [](const auto &info) {
                             return NamingName(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == AfterTheKill::NothingChanges ? "_PutBack"
                                                                                             : "_SavedOverAgain");
                         });

// Where a tool is held while another run sweeps the folder.
struct HeldAt
{
    std::string name;
    std::string call;
    int when_unnamed;
    int when_named;
};

void PrintTo(const HeldAt &hold, std::ostream *out)
{
    *out << hold.name;
}

const std::vector<HeldAt> kHolds = {
    {"Writing", "pwrite64", 1, 1},     // unnamed, or a draft
    {"AfterItsLink", "renameat2", 1, 2},  // the new version under its linked name
    {"AfterTheExchange", "unlinkat", 1, 1},  // the old file under the hidden name
};

class WhileAnotherToolWorks : public Leftovers, public testing::WithParamInterface<std::tuple<Naming, HeldAt>>
{
};

TEST_P(WhileAnotherToolWorks, ASweepClearsOnlyTheLeftoversOfKilledRuns)
{
    const auto &[naming, hold] = GetParam();
    const fs::path other = dir_ / "other.mp4";
    fs::copy_file(original_, other);
    const int when = naming == Naming::Unnamed ? hold.when_unnamed : hold.when_named;
    const auto strace = Start(Traced(log_dir_ / "held.log",
                                     {"-e", "trace=" + hold.call, "-e",
                                      "inject=" + hold.call + ":delay_enter=5000000:when=" + std::to_string(when)},
                                     file_),
                              naming);
    const long held_call = hold.call == "pwrite64" ? SYS_pwrite64 : hold.call == "renameat2" ? SYS_renameat2 : SYS_unlinkat;
    const auto held = [&] {
        const pid_t tool = TracedChild(strace->pid());
        return tool != 0 && StoppedIn(tool).number == held_call;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!held() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(held()) << "the tool was never held";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(held());

    // What the held tool has beside the file: its new version, or the old file.
    const Names held_files = Hidden(dir_.path());
    // Then a leftover of a killed run on another file of the folder.
    KillAt({"Exchange", Naming::Unnamed, "renameat2", 1, true}, other);
    Names killed_left = Hidden(dir_.path());
    for (const std::string &name : held_files)
        killed_left.erase(std::find(killed_left.begin(), killed_left.end(), name));
    ASSERT_EQ(killed_left.size(), 1u);
    std::map<std::string, std::string> held_sha;
    for (const std::string &name : held_files)
        held_sha[name] = toolsupport::Sha256(dir_ / name);

    const Outcome sweeper = RunTool({"-inter", "0.5", other});
    EXPECT_EQ(sweeper.Describe(), "exit 0") << sweeper.err;
    EXPECT_EQ(sweeper.err, "");
    EXPECT_NE(sweeper.out.find("  cleared " + (dir_ / killed_left[0]).string()), std::string::npos) << sweeper.out;
    EXPECT_TRUE(held()) << "the sweep came after the held tool went on";
    for (const auto &[name, sha] : held_sha)
        EXPECT_EQ(toolsupport::Sha256(dir_ / name), sha) << name << " was touched";

    const Outcome held_tool = strace->Wait();
    EXPECT_EQ(held_tool.Describe(), "exit 0") << held_tool.err;
    EXPECT_EQ(ListDir(dir_.path()), (Names{"clip.mp4", "other.mp4"}));
    EXPECT_EQ(RewriteProblems(original_, file_, 0.5), "");
    EXPECT_EQ(RewriteProblems(original_, other, 0.5), "");
}

INSTANTIATE_TEST_SUITE_P(Tool, WhileAnotherToolWorks,
                         testing::Combine(testing::Values(Naming::Unnamed, Naming::Named), testing::ValuesIn(kHolds)),
                         [](const auto &info) {
                             return NamingName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
