// Every refusal names what actually failed. strace makes each system call of
// a kind fail with EIO in turn, the first, the second and so on to the last
// the tool makes, and every answer must be true: an I/O error is reported as
// one, never as a change of the file, and the file is whole and alone in its
// folder (after the next run, where a failed removal left the old file).

#include "tool_runs.h"

#include "toolsupport/files.h"
#include "toolsupport/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <ostream>

namespace {

using namespace clitest;
using toolsupport::ListDir;
using toolsupport::Outcome;
using toolsupport::ReadFile;
using toolsupport::SameBytes;
using toolsupport::TempDir;
using Names = std::vector<std::string>;

// The calls of one kind, and what some of them must say when they fail, by
// their number among the tool's own calls of that kind ("<F>" the file's
// path, "<D>" its folder's, "<HIDDEN>" what is left beside it). The others must say "Input/output error" and nothing
// that was not seen.
struct FailingCalls
{
    std::string name;
    std::string calls;  // strace's set
    std::map<int, std::string> says;
};

void PrintTo(const FailingCalls &calls, std::ostream *out)
{
    *out << calls.name;
}

const std::string kWarning = "mp4box: warning: ";

const std::vector<FailingCalls> kFailingCalls = {
    {"Stat", "%%stat", {}},
    {"Read", "read,pread64,readv,preadv,preadv2", {}},
    {"Write", "write,pwrite64,writev,pwritev,pwritev2", {}},
    {"Fsync",
     "fsync,fdatasync",
     {{1, "mp4box: <F>: cannot write the new file to disk: Input/output error; nothing was changed"},
      {2, kWarning + "<F> was rewritten, but its folder could not be flushed to disk: Input/output error"}}},
    {"Link", "link,linkat", {{1, "mp4box: <F>: cannot give the new file a name in <D>: Input/output error; nothing was changed"}}},
    {"Rename",
     "rename,renameat,renameat2",
     {{1, "mp4box: <F>: cannot put the new file in place of <F>: Input/output error; nothing was changed"}}},
    {"Unlink",
     "unlink,unlinkat",
     {{1, kWarning + "the old file could not be removed: it is left as <D>/<HIDDEN> (Input/output error); the next run "
                     "of mp4box in this folder removes it"}}},
};

class InjectedErrors : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!StraceCanTrace())
            GTEST_SKIP() << "needs strace, able to trace";
    }

    // One call the tool makes: strace counts each system call on its own.
    struct OwnCall
    {
        std::string name;
        int ordinal;  // among the calls of that name
    };

    // The tool's own calls of the set, in order: the dynamic loader's come
    // first, and fail before the tool exists.
    std::vector<OwnCall> ToolsOwnCalls(const std::string &calls)
    {
        const fs::path log = log_dir_ / "count.log";
        fs::copy_file(SmallClip(), file_, fs::copy_options::overwrite_existing);
        const Outcome outcome =
            toolsupport::Run({{"strace", "-y", "-o", log, "-e", "trace=" + calls, "--", kTool, "-inter", "0.5", file_}});
        EXPECT_EQ(outcome.Describe(), "exit 0") << outcome.err;
        std::vector<OwnCall> own;
        std::map<std::string, int> made;
        for (const std::string &line : Lines(ReadFile(log))) {
            if (line.starts_with("+++") || line.starts_with("---"))
                continue;
            const std::string name = line.substr(0, line.find('('));
            const int ordinal = ++made[name];
            if (line.find(".so") == std::string::npos && line.find("/lib/") == std::string::npos)
                own.push_back({name, ordinal});
        }
        return own;
    }

    std::string Expand(std::string text, const std::string &hidden) const
    {
        for (const auto &[placeholder, value] : std::map<std::string, std::string>{
                 {"<HIDDEN>", hidden}, {"<F>", file_.string()}, {"<D>", dir_.path().string()}}) {
            for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
                text.replace(at, placeholder.size(), value);
        }
        return text;
    }

    TempDir dir_{"mp4box-eio"};
    TempDir log_dir_{"mp4box-eio-log"};
    const fs::path file_ = dir_ / "clip.mp4";
};

class FailingCall : public InjectedErrors, public testing::WithParamInterface<FailingCalls>
{
};

TEST_P(FailingCall, SaysWhatFailedAndLeavesTheFileWhole)
{
    const FailingCalls &failing = GetParam();
    const std::vector<OwnCall> own = ToolsOwnCalls(failing.calls);
    ASSERT_FALSE(own.empty());
    std::map<int, int> said;  // by number among the tool's calls
    for (std::size_t index = 0; index < own.size(); ++index) {
        const int call = static_cast<int>(index) + 1;
        SCOPED_TRACE(failing.name + " call " + std::to_string(call) + " of " + std::to_string(own.size()) + ": " +
                     own[index].name + " " + std::to_string(own[index].ordinal));
        fs::copy_file(SmallClip(), file_, fs::copy_options::overwrite_existing);
        const Outcome outcome = toolsupport::Run(
            {{"strace", "-o", log_dir_ / "inject.log", "-e", "trace=" + failing.calls, "-e",
              "inject=" + own[index].name + ":error=EIO:when=" + std::to_string(own[index].ordinal), "--", kTool, "-inter", "0.5",
              file_}});
        ASSERT_NE(ReadFile(log_dir_ / "inject.log").find("(INJECTED)"), std::string::npos);
        const Names lines = Lines(outcome.err);
        EXPECT_EQ(outcome.err.find(": the file changed"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("newer"), std::string::npos) << outcome.err;
        Names left;
        for (const std::string &name : ListDir(dir_.path()))
            if (name != "clip.mp4")
                left.push_back(name);

        if (const auto says = failing.says.find(call); says != failing.says.end()) {
            ++said[call];
            EXPECT_EQ(lines, Names{Expand(says->second, left.empty() ? "" : left[0])});
        }
        if (outcome.Succeeded()) {
            EXPECT_EQ(RewriteProblems(SmallClip(), file_, 0.5), "");
            for (const std::string &line : lines)
                EXPECT_TRUE(line.starts_with(kWarning) && line.ends_with("Input/output error") ||
                            line.find("(Input/output error)") != std::string::npos)
                    << line;
        } else {
            EXPECT_EQ(outcome.Describe(), "exit 1");
            ASSERT_EQ(lines.size(), 1u) << outcome.err;
            EXPECT_TRUE(lines[0].ends_with(": Input/output error; nothing was changed")) << lines[0];
            EXPECT_TRUE(SameBytes(SmallClip(), file_));
        }
        // Anything left beside the file is named, and the next run clears it.
        for (const std::string &name : left)
            EXPECT_NE(outcome.err.find((dir_ / name).string()), std::string::npos) << name << "\n" << outcome.err;
        if (!left.empty()) {
            const Outcome next = RunTool({"-inter", "0.5", file_});
            EXPECT_EQ(next.Describe(), "exit 0") << next.err;
        }
        EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
    }
    EXPECT_EQ(said.size(), failing.says.size()) << "a call with a set message was never made";
}

INSTANTIATE_TEST_SUITE_P(Tool, FailingCall, testing::ValuesIn(kFailingCalls),
                         [](const auto &info) { return info.param.name; });

// The check of what the exchange moved out fails, and so does the undoing
// of the exchange: the file moved out was never seen, so it is not called
// newer, and the next run, which finds it is the file that was read, clears it.
TEST_F(InjectedErrors, AFailedUndoOfTheExchangeNamesTheFileMovedOutForWhatItIs)
{
    const fs::path log = log_dir_ / "count.log";
    fs::copy_file(SmallClip(), file_);
    ASSERT_TRUE(toolsupport::Run({{"strace", "-o", log, "-e", "trace=newfstatat,renameat2", "--", kTool, "-inter",
                                   "0.5", file_}})
                    .Succeeded());
    // The first stat after the exchange is the check of what it moved out.
    int stats = 0;
    int check = 0;
    bool exchanged = false;
    for (const std::string &line : Lines(ReadFile(log))) {
        exchanged = exchanged || line.find("RENAME_EXCHANGE") != std::string::npos;
        if (line.starts_with("newfstatat(")) {
            ++stats;
            if (exchanged && check == 0)
                check = stats;
        }
    }
    ASSERT_NE(check, 0) << ReadFile(log);

    fs::copy_file(SmallClip(), file_, fs::copy_options::overwrite_existing);
    const Outcome outcome = toolsupport::Run(
        {{"strace", "-o", log, "-e", "trace=newfstatat,renameat2", "-e",
          "inject=newfstatat:error=EIO:when=" + std::to_string(check), "-e", "inject=renameat2:error=EIO:when=2", "--",
          kTool, "-inter", "0.5", file_}});
    EXPECT_EQ(outcome.Describe(), "exit 1");
    Names left;
    for (const std::string &name : ListDir(dir_.path()))
        if (name != "clip.mp4")
            left.push_back(name);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(SameBytes(SmallClip(), dir_ / left[0]));
    EXPECT_EQ(Lines(outcome.err),
              Names{"mp4box: " + file_.string() +
                    ": the file could not be checked after the new version took its name, and could not be given its "
                    "name back: it is " + (dir_ / left[0]).string() + ": Input/output error"});

    const Outcome next = RunTool({"-inter", "0.5", file_});
    EXPECT_EQ(next.Describe(), "exit 0") << next.err;
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
    EXPECT_EQ(RewriteProblems(SmallClip(), file_, 0.5), "");
}

// A folder the user may write into and search, but not read: the folder is
// what cannot be opened.
TEST(FolderPermissions, AFolderThatCannotBeReadIsNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the tool as an ordinary user";
    TempDir home("mp4box-wx");
    const OrdinaryUser user = TheOrdinaryUser();
    const fs::path folder = home / "box";
    fs::create_directory(folder);
    const fs::path file = folder / "clip.mp4";
    fs::copy_file(SmallClip(), file);
    for (const fs::path &path : {home.path(), folder, file})
        ASSERT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0300), 0);
    if (!OrdinaryUserCanWrite(folder))
        GTEST_SKIP() << "the ordinary user cannot reach " << folder << " (is $TMPDIR private?)";

    const Outcome outcome = OrdinaryUsersTool().Run({"-inter", "0.5", file});
    chmod(folder.c_str(), 0700);
    EXPECT_EQ(outcome.Describe(), "exit 1");
    EXPECT_EQ(Lines(outcome.err),
              Names{"mp4box: " + file.string() + ": cannot open the folder " + folder.string() +
                    ": Permission denied; nothing was changed"});
    EXPECT_TRUE(SameBytes(SmallClip(), file));
    EXPECT_EQ(ListDir(folder), Names{"clip.mp4"});
}

}  // namespace
