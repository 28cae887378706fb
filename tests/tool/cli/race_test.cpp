// Races with whoever else works in the input's folder while mp4box rewrites
// a file there, made deterministic: strace holds the tool (run by root) at a
// system call, and meanwhile an ordinary user swaps the folder for a link to
// a folder of root's, saves a newer file over the input, writes into it with
// `cp`, or removes it. Root's file must never be replaced by the user's, and
// a newer file must never be lost.

#include "tool_runs.h"

#include "toolsupport/files.h"
#include "toolsupport/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
using toolsupport::TempDir;
using Names = std::vector<std::string>;

// Long enough for the user's change to land while the tool is held.
constexpr const char *kHoldMicroseconds = "3000000";

// What the descriptor `fd` of `pid` names, or nothing.
fs::path NamedBy(pid_t pid, unsigned long fd)
{
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
}

bool HasHiddenTempFile(const fs::path &folder)
{
    const Names names = ListDir(folder);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string &name) { return name.rfind(".clip.mp4.mp4box-", 0) == 0; });
}

// Where strace holds the tool.
struct Hold
{
    std::string name;
    // strace's filter and injections, for the input `file`.
    std::function<std::vector<std::string>(const fs::path &file)> strace_arguments;
    std::set<long> held_in;         // the system calls it is held in
    bool on_the_input = false;      // ... with the input's descriptor first: the loader reads other files
    bool temp_file_named = false;   // the new version has its hidden name by then
    bool exchange_refused = false;  // the file system "cannot" exchange: the plain rename instead
};

std::string Delay(const std::string &calls)
{
    return "inject=" + calls + ":delay_enter=" + kHoldMicroseconds + ":when=1";
}

// Its first read of the input, after the lock, before the new file exists.
const Hold kAtReads{"AtReads",
                    [](const fs::path &file) {
                        return std::vector<std::string>{"-P", file, "-e", "trace=pread64", "-e", Delay("pread64")};
                    },
                    {SYS_pread64},
                    true};

// glibc's renameat and renameat2(..., 0) both make the renameat system call.
const Hold kAtReplace{"AtReplace",
                      [](const fs::path &) {
                          return std::vector<std::string>{"-e", "trace=rename,renameat,renameat2", "-e",
                                                          Delay("rename,renameat,renameat2")};
                      },
                      {SYS_rename, SYS_renameat, SYS_renameat2},
                      false,
                      true};

// As on exFAT, NFS or CIFS: the check then a plain rename. Held when it
// reads the input's extended attributes (after the lock, before the file is
// read), since a filter on the input's path would miss the renames.
const Hold kWithoutExchange{"WithoutExchange",
                            [](const fs::path &) {
                                return std::vector<std::string>{"-e", "trace=flistxattr,rename,renameat,renameat2",
                                                                "-e", Delay("flistxattr"),
                                                                "-e", "inject=renameat2:error=EINVAL:when=1"};
                            },
                            {SYS_flistxattr},
                            false,
                            false,
                            true};

// Held at the exchange and again when it is undone, so that the name can be
// taken away in between: the newer file cannot get its name back.
const Hold kAtExchangeAndPutBack{"AtExchangeAndPutBack",
                                 [](const fs::path &) {
                                     return std::vector<std::string>{
                                         "-e", "trace=renameat2", "-e",
                                         std::string("inject=renameat2:delay_enter=") + kHoldMicroseconds + ":when=1..2"};
                                 },
                                 {SYS_renameat2},
                                 false,
                                 true};

// The user's folder, with the user's clip in a folder of its own, and a
// folder only root may enter holding root's clip of the same name.
struct Scene
{
    TempDir home{"mp4box-race-user"};
    fs::path folder = home / "box";
    fs::path file = folder / "clip.mp4";
    fs::path newer = home / "newer.mp4";  // what the user saves over the clip
    TempDir root_only{"mp4box-race-root"};
    fs::path roots_file = root_only / "clip.mp4";
};

enum class Result { Rewritten, RewrittenInMovedFolder, RefusedNewerKept, RefusedRemoved };

struct Change
{
    std::string name;
    std::string script;  // sh, as the user, in the user's folder
    Result result;
};

void PrintTo(const Change &change, std::ostream *out)
{
    *out << change.name;
}

void PrintTo(const Hold &hold, std::ostream *out)
{
    *out << hold.name;
}

const std::vector<Change> kChanges = {
    {"Nothing", "true", Result::Rewritten},
    {"FolderSwappedForALinkToRoots", "mv box box.old && ln -s \"$1\" box", Result::RewrittenInMovedFolder},
    {"NewerFileSavedOverIt", "cp newer.mp4 box/.clip.part && mv -f box/.clip.part box/clip.mp4", Result::RefusedNewerKept},
    {"WrittenInPlaceByCp", "cp newer.mp4 box/clip.mp4", Result::RefusedNewerKept},
    {"Removed", "rm box/clip.mp4", Result::RefusedRemoved},
};

class RaceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to run the tool as root and the change as an ordinary user";
        const OrdinaryUser user = TheOrdinaryUser();
        ASSERT_EQ(chown(scene_.home.path().c_str(), user.uid, user.gid), 0);
        fs::create_directory(scene_.folder);
        fs::copy_file(SmallClip(), scene_.file);
        fs::copy_file(OtherClip(), scene_.newer);
        for (const fs::path &path : {scene_.folder, scene_.file, scene_.newer})
            ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
        fs::copy_file(OtherClip(), scene_.roots_file);
        if (!toolsupport::Run(AsOrdinaryUser({"test", "-w", scene_.home.path()})).Succeeded())
            GTEST_SKIP() << "the ordinary user cannot reach " << scene_.home.path() << " (is $TMPDIR private?)";
    }

    // Runs the tool under strace, makes the change while it is held, then
    // calls `after_change`, if given, with the tool's pid, and returns how the
    // tool ended.
    Outcome RunWithChange(const Hold &hold, const Change &change,
                          const std::function<void(pid_t)> &after_change = nullptr)
    {
        const fs::path log = log_dir_ / "strace.log";
        const fs::path input = fs::canonical(scene_.file);
        toolsupport::Command command;
        command.argv = {"strace", "-o", log};
        const std::vector<std::string> filter = hold.strace_arguments(input);
        command.argv.insert(command.argv.end(), filter.begin(), filter.end());
        command.argv.insert(command.argv.end(), {"--", kTool, scene_.file});
        Process strace(command);

        // strace stops the tool briefly at every system call; only the held
        // one lasts, so it must be seen twice.
        pid_t tool = 0;
        const auto in_held_call = [&] {
            const Call call = StoppedIn(tool);
            return hold.held_in.count(call.number) > 0 &&
                   (!hold.on_the_input || NamedBy(tool, call.first_argument) == input);
        };
        const auto held = [&] {
            return (!hold.temp_file_named || HasHiddenTempFile(scene_.folder)) && in_held_call();
        };
        bool was_held = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!was_held && !strace.Finished() && std::chrono::steady_clock::now() < deadline) {
            // strace forks short-lived children of its own to probe the kernel first.
            tool = TracedChild(strace.pid());
            if (tool != 0 && held()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                was_held = held();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(was_held) << "the tool was never held " << hold.name;

        toolsupport::Command as_user = AsOrdinaryUser({"sh", "-c", change.script, "sh", scene_.root_only.path()});
        as_user.cwd = scene_.home.path();
        const Outcome changed = toolsupport::Run(as_user);
        EXPECT_TRUE(changed.Succeeded()) << changed.Describe() << changed.err;
        // The input may have another name now, or none.
        EXPECT_TRUE(hold.held_in.count(StoppedIn(tool).number) > 0) << "the change came after the tool went on";
        if (after_change)
            after_change(tool);

        const Outcome outcome = strace.Wait();
        strace_log_ = ReadFile(log);
        EXPECT_NE(strace_log_.find("(DELAYED)"), std::string::npos) << strace_log_;
        return outcome;
    }

    Scene scene_;
    TempDir log_dir_{"mp4box-race-log"};
    std::string strace_log_;
};

class Race : public RaceTest, public testing::WithParamInterface<std::tuple<Hold, Change>>
{
};

TEST_P(Race, NeverReplacesRootsFileNorLosesANewerOne)
{
    const auto &[hold, change] = GetParam();
    const std::string roots_sha = toolsupport::Sha256(scene_.roots_file);
    const std::string newer_sha = toolsupport::Sha256(scene_.newer);

    const Outcome outcome = RunWithChange(hold, change);

    // Root's file is root's, whatever happened.
    EXPECT_EQ(toolsupport::Sha256(scene_.roots_file), roots_sha);
    struct stat roots;
    ASSERT_EQ(stat(scene_.roots_file.c_str(), &roots), 0);
    EXPECT_EQ(roots.st_uid, 0u);
    EXPECT_EQ(ListDir(scene_.root_only.path()), Names{"clip.mp4"});

    const std::string refusal =
        "mp4box: " + scene_.file.string() + ": the file changed while it was being rewritten; nothing was changed";
    const fs::path moved_folder = scene_.home / "box.old";
    switch (change.result) {
    case Result::Rewritten:
    case Result::RewrittenInMovedFolder: {
        const fs::path folder = change.result == Result::Rewritten ? scene_.folder : moved_folder;
        ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
        EXPECT_EQ(RewriteProblems(SmallClip(), folder / "clip.mp4"), "");
        EXPECT_EQ(ListDir(folder), Names{"clip.mp4"});
        break;
    }
    case Result::RefusedNewerKept:
        EXPECT_EQ(outcome.Describe(), "exit 1");
        EXPECT_EQ(Lines(outcome.err), Names{refusal});
        EXPECT_EQ(toolsupport::Sha256(scene_.file), newer_sha);
        EXPECT_EQ(ListDir(scene_.folder), Names{"clip.mp4"});
        break;
    case Result::RefusedRemoved:
        EXPECT_EQ(outcome.Describe(), "exit 1");
        EXPECT_EQ(Lines(outcome.err), Names{refusal});
        EXPECT_EQ(ListDir(scene_.folder), Names{});
        break;
    }

    // Refused runs stop at the check, before any rename.
    if (hold.exchange_refused && outcome.Succeeded()) {
        EXPECT_NE(strace_log_.find("RENAME_EXCHANGE) = -1 EINVAL (Invalid argument) (INJECTED)"), std::string::npos)
            << strace_log_;
        EXPECT_NE(strace_log_.find("renameat("), std::string::npos) << "no plain rename after the refused exchange\n"
                                                                    << strace_log_;
    }
}

INSTANTIATE_TEST_SUITE_P(Tool, Race,
                         testing::Combine(testing::Values(kAtReads, kAtReplace, kWithoutExchange),
                                          testing::ValuesIn(kChanges)),
                         [](const auto &info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

}  // namespace

namespace {

// Should the newer file not get its name back, the tool must say where it
// is, and must not say that nothing was changed: the name is the rewrite's.
TEST_F(RaceTest, ANewerFileThatCannotGetItsNameBackIsNamed)
{
    const std::string newer_sha = toolsupport::Sha256(scene_.newer);
    const Change saved_over = kChanges[2];
    ASSERT_EQ(saved_over.name, "NewerFileSavedOverIt");
    const auto take_the_name_away = [&](pid_t tool) {
        struct stat newer;
        ASSERT_EQ(stat(scene_.file.c_str(), &newer), 0);
        // The exchange has put the rewrite under the name, and the tool waits to undo it.
        const auto exchanged = [&] {
            struct stat now;
            return stat(scene_.file.c_str(), &now) == 0 && now.st_ino != newer.st_ino &&
                   StoppedIn(tool).number == SYS_renameat2;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!exchanged() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(exchanged()) << "the tool never came to undo the exchange";
        ASSERT_TRUE(fs::remove(scene_.file));
    };

    const Outcome outcome = RunWithChange(kAtExchangeAndPutBack, saved_over, take_the_name_away);

    EXPECT_FALSE(outcome.Succeeded());
    const Names names = ListDir(scene_.folder);
    ASSERT_EQ(names.size(), 1u) << outcome.err;
    const fs::path kept = scene_.folder / names[0];
    EXPECT_EQ(toolsupport::Sha256(kept), newer_sha);
    EXPECT_EQ(Lines(outcome.err),
              Names{"mp4box: " + scene_.file.string() +
                    ": the file changed while it was being rewritten, and the newer file could not be given its "
                    "name back: it is " + kept.string() + ": No such file or directory"});
}

}  // namespace
