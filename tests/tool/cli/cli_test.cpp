// The real mp4box, run as a process on real MP4 files made by ffmpeg: its
// command line, its refusals, and rewriting in place when things go wrong.

#include "param_names.h"
#include "tool_runs.h"

#include "toolsupport/files.h"
#include "toolsupport/process.h"
#include "toolsupport/without_tmpfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <thread>

namespace {

using namespace clitest;
using toolsupport::ListDir;
using toolsupport::Outcome;
using toolsupport::Process;
using toolsupport::ReadFile;
using toolsupport::SameBytes;
using toolsupport::TempDir;
using Names = std::vector<std::string>;

// A copy of the small clip, as the file to rewrite.
class OneFile : public testing::Test
{
protected:
    void SetUp() override { fs::copy_file(original_, file_); }

    // Replaces the placeholder "F" with the file's path.
    std::vector<std::string> WithFile(std::vector<std::string> arguments) const
    {
        for (std::string &argument : arguments)
            if (argument == "F")
                argument = file_;
        return arguments;
    }

    void ExpectUntouched() const
    {
        EXPECT_TRUE(SameBytes(original_, file_));
        EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
    }

    // Exit 1, one line saying why and that nothing changed, and nothing changed.
    void ExpectRefused(const Outcome &outcome, const std::string &reason) const
    {
        EXPECT_EQ(outcome.Describe(), "exit 1") << outcome.err;
        ASSERT_EQ(Lines(outcome.err).size(), 1u) << outcome.err;
        EXPECT_NE(outcome.err.find(reason), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("nothing was changed"), std::string::npos) << outcome.err;
        ExpectUntouched();
    }

    TempDir dir_{"mp4box-cli"};
    const fs::path original_ = SmallClip();
    const fs::path file_ = dir_ / "clip.mp4";
};

// ---- The command line -------------------------------------------------------

class UsageErrors : public OneFile, public testing::WithParamInterface<std::vector<std::string>>
{
};

TEST_P(UsageErrors, ExitWithCodeTwoAndOneLineAndTouchNothing)
{
    const Outcome outcome = RunTool(WithFile(GetParam()));
    EXPECT_EQ(outcome.Describe(), "exit 2");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(Lines(outcome.err).size(), 1u) << outcome.err;
    ExpectUntouched();
}

INSTANTIATE_TEST_SUITE_P(CommandLine, UsageErrors,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-inter", "0.5"},
                                         std::vector<std::string>{"F", "-inter"},
                                         std::vector<std::string>{"-inter", "-1", "F"},
                                         std::vector<std::string>{"-inter", "abc", "F"},
                                         std::vector<std::string>{"-inter", "1e3", "F"},
                                         std::vector<std::string>{"-inter", "86400001", "F"},
                                         std::vector<std::string>{"F", "-out"},
                                         std::vector<std::string>{"-x", "F"},
                                         std::vector<std::string>{"F", "F"},
                                         std::vector<std::string>{"-inter", "5", "-inter", "6", "F"}),
                         [](const auto &info) { return CommandLineName(info.index, info.param); });

struct ValidLine
{
    std::vector<std::string> arguments;
    double inter_ms;  // what the layout must show
};

class ValidLines : public OneFile, public testing::WithParamInterface<ValidLine>
{
};

TEST_P(ValidLines, RewriteTheFileLosslesslyWithTheirChunkLength)
{
    const Outcome outcome = RunTool(WithFile(GetParam().arguments));
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(RewriteProblems(original_, file_, GetParam().inter_ms), "");
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
}

INSTANTIATE_TEST_SUITE_P(CommandLine, ValidLines,
                         testing::Values(ValidLine{{"-inter", "0.5", "F"}, 0.5}, ValidLine{{"F"}, 500},
                                         ValidLine{{"F", "-inter", "0"}, 0}, ValidLine{{"-inter", "250.5", "F"}, 250.5}),
                         [](const auto &info) { return CommandLineName(info.index, info.param.arguments); });

TEST_F(OneFile, HelpAndVersionPrintAndTouchNothing)
{
    for (const std::string option : {"-h", "-help"}) {
        const Outcome outcome = RunTool({option, file_});
        EXPECT_EQ(outcome.Describe(), "exit 0");
        EXPECT_EQ(outcome.out.rfind("Usage: mp4box [option] input [option]\n", 0), 0u) << outcome.out;
        EXPECT_NE(outcome.out.find("By default input (MP4,3GP) file is overwritten"), std::string::npos);
    }
    const Outcome version = RunTool({"-version"});
    EXPECT_EQ(version.Describe(), "exit 0");
    EXPECT_EQ(version.out.rfind("mp4box ", 0), 0u) << version.out;
    ExpectUntouched();
}

TEST_F(OneFile, TellsThePersonWatchingTheFileAndASummary)
{
    const Outcome outcome = RunTool({"-inter", "0.5", file_});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    const std::vector<std::string> lines = Lines(outcome.out);
    ASSERT_GE(lines.size(), 2u) << outcome.out;
    EXPECT_EQ(lines.front(), "mp4box: " + file_.string());
    // Not a terminal: a few plain progress lines rather than a redrawn bar.
    EXPECT_EQ(outcome.out.find('\r'), std::string::npos);
    EXPECT_LE(lines.size(), 10u) << outcome.out;
    const std::string size = std::to_string(fs::file_size(original_));
    EXPECT_EQ(lines.back().rfind("mp4box: done: 2 tracks, ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(" " + size + " -> " + std::to_string(fs::file_size(file_)) + " bytes"),
              std::string::npos)
        << lines.back();
    EXPECT_NE(lines.back().find("moov first: yes (was no)"), std::string::npos) << lines.back();
}

// ---- Refusals that belong to the command line ------------------------------

struct Refusal
{
    std::string name;
    // Prepares the folder; returns the arguments.
    std::function<std::vector<std::string>(const fs::path &dir, const fs::path &file)> setup;
    std::string reason;
};

class Refusals : public OneFile, public testing::WithParamInterface<Refusal>
{
};

TEST_P(Refusals, ExitWithCodeOneAndLeaveEverythingAsItWas)
{
    const std::vector<std::string> arguments = GetParam().setup(dir_.path(), file_);
    if (arguments.empty())
        GTEST_SKIP() << "needs root";
    const Names before = ListDir(dir_.path());
    const Outcome outcome = RunTool(arguments);
    EXPECT_EQ(outcome.Describe(), "exit 1") << outcome.err;
    ASSERT_EQ(Lines(outcome.err).size(), 1u) << outcome.err;
    EXPECT_NE(outcome.err.find(GetParam().reason), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("nothing was changed"), std::string::npos) << outcome.err;
    EXPECT_EQ(ListDir(dir_.path()), before);
    EXPECT_TRUE(SameBytes(original_, file_));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Refusals,
    testing::Values(
        Refusal{"MissingFile", [](const fs::path &dir, const fs::path &) { return std::vector<std::string>{dir / "missing.mp4"}; },
                "No such file or directory"},
        Refusal{"BrokenLink",
                [](const fs::path &dir, const fs::path &) {
                    fs::create_symlink("missing.mp4", dir / "link.mp4");
                    return std::vector<std::string>{dir / "link.mp4"};
                },
                "No such file or directory"},
        Refusal{"Device",
                [](const fs::path &dir, const fs::path &) {
                    if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                        return std::vector<std::string>{};
                    return std::vector<std::string>{dir / "null"};
                },
                "not a regular file but a character device"},
        Refusal{"OutputIsAFolder",
                [](const fs::path &dir, const fs::path &file) {
                    fs::create_directory(dir / "sub");
                    return std::vector<std::string>{file, "-out", dir / "sub"};
                },
                "is a directory"},
        Refusal{"OutputFolderMissing",
                [](const fs::path &dir, const fs::path &file) {
                    return std::vector<std::string>{file, "-out", dir / "nowhere" / "out.mp4"};
                },
                "No such file or directory"}),
    [](const auto &info) { return info.param.name; });

// ---- -out --------------------------------------------------------------------

TEST_F(OneFile, OutWritesANewFileAndLeavesTheInput)
{
    TempDir elsewhere("mp4box-out");
    const Outcome outcome = RunTool({file_, "-out", elsewhere / "out.mp4", "-inter", "0"});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    ExpectUntouched();
    EXPECT_EQ(RewriteProblems(original_, elsewhere / "out.mp4", 0), "");
    EXPECT_EQ(ListDir(elsewhere.path()), Names{"out.mp4"});
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fs::status(elsewhere / "out.mp4").permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(OneFile, OutOverAnExistingFileKeepsItsPermissions)
{
    toolsupport::WriteFile(dir_ / "out.mp4", "older output");
    fs::permissions(dir_ / "out.mp4", static_cast<fs::perms>(0604));
    const Outcome outcome = RunTool({"-out", dir_ / "out.mp4", file_});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_TRUE(SameBytes(original_, file_));
    EXPECT_EQ(RewriteProblems(original_, dir_ / "out.mp4"), "");
    EXPECT_EQ(fs::status(dir_ / "out.mp4").permissions(), static_cast<fs::perms>(0604));
    EXPECT_EQ(ListDir(dir_.path()), (Names{"clip.mp4", "out.mp4"}));
}

TEST_F(OneFile, OutNamingTheInputRewritesItInPlace)
{
    const Outcome outcome = RunTool({file_, "-out", "./clip.mp4"}, dir_.path());
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(RewriteProblems(original_, file_), "");
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
}

// ---- Rewriting in place ------------------------------------------------------

class Permissions : public OneFile, public testing::WithParamInterface<mode_t>
{
};

TEST_P(Permissions, AndOwnerAreKept)
{
    const bool root = geteuid() == 0;
    ASSERT_EQ(chmod(file_.c_str(), GetParam()), 0);
    if (root)
        ASSERT_EQ(chown(file_.c_str(), 1234, 5678), 0);
    // chown clears set-id bits; set the mode again after it.
    ASSERT_EQ(chmod(file_.c_str(), GetParam()), 0);

    const Outcome outcome = RunTool({"-inter", "0.5", file_});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(RewriteProblems(original_, file_, 0.5), "");
    struct stat after;
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, GetParam());
    if (root) {
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 5678u);
    }
}

INSTANTIATE_TEST_SUITE_P(InPlace, Permissions, testing::Values(0640, 0600, 0755, 0444, 02750),
                         [](const auto &info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Mode%04o", static_cast<unsigned>(info.param));
                             return std::string(name);
                         });

TEST(InPlace, ASymbolicLinkIsKeptAndTheFileItPointsToRewritten)
{
    TempDir dir("mp4box-link");
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "links");
    fs::create_directories(dir / "cwd");
    fs::copy_file(SmallClip(), dir / "real" / "clip.mp4");
    fs::create_symlink("../real/clip.mp4", dir / "links" / "clip.mp4");

    const Outcome outcome = RunTool({"-inter", "0.5", dir / "links" / "clip.mp4"}, dir / "cwd");
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    ASSERT_TRUE(fs::is_symlink(dir / "links" / "clip.mp4"));
    EXPECT_EQ(fs::read_symlink(dir / "links" / "clip.mp4"), "../real/clip.mp4");
    EXPECT_EQ(RewriteProblems(SmallClip(), dir / "real" / "clip.mp4", 0.5), "");
    EXPECT_EQ(ListDir(dir / "real"), Names{"clip.mp4"});
    EXPECT_EQ(ListDir(dir / "links"), Names{"clip.mp4"});
    EXPECT_EQ(ListDir(dir / "cwd"), Names{});
}

// ---- A file already in the layout --------------------------------------------

const std::string kLeftAlone = "; already in this layout, left alone";

struct SecondRun
{
    std::string name;
    std::vector<std::string> arguments;  // run in the file's folder; "F" is the file
    bool left_alone;
};

class SecondRuns : public OneFile, public testing::WithParamInterface<SecondRun>
{
};

// After a rewrite at 0.5 ms, a run that would write the same bytes leaves the
// file as it is: the same inode and modification time. Another layout is written.
TEST_P(SecondRuns, LeaveAFileInItsLayoutAlone)
{
    ASSERT_EQ(RunTool({"-inter", "0.5", file_}).Describe(), "exit 0");
    const std::string bytes = ReadFile(file_);
    struct stat before, after;
    ASSERT_EQ(stat(file_.c_str(), &before), 0);

    const Outcome outcome = RunTool(WithFile(GetParam().arguments), dir_.path());
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    const std::string summary = Lines(outcome.out).back();
    EXPECT_EQ(summary.ends_with(kLeftAlone), GetParam().left_alone) << summary;
    EXPECT_EQ(after.st_ino == before.st_ino, GetParam().left_alone);
    if (GetParam().left_alone) {
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(ReadFile(file_), bytes);
    } else {
        EXPECT_EQ(RewriteProblems(original_, file_, 500), "");
    }
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
}

INSTANTIATE_TEST_SUITE_P(InPlace, SecondRuns,
                         testing::Values(SecondRun{"SameBound", {"-inter", "0.5", "F"}, true},
                                         // Every sample is a chunk of its own at either bound.
                                         SecondRun{"BoundGivingTheSameLayout", {"-inter", "0.3", "F"}, true},
                                         SecondRun{"OutNamingTheFile", {"F", "-inter", "0.5", "-out", "./clip.mp4"}, true},
                                         SecondRun{"OtherLayout", {"-inter", "500", "F"}, false}),
                         [](const auto &info) { return info.param.name; });

TEST_F(OneFile, OutToAnotherFileIsWrittenEvenInTheSameLayout)
{
    ASSERT_EQ(RunTool({"-inter", "0.5", file_}).Describe(), "exit 0");
    const Outcome outcome = RunTool({file_, "-inter", "0.5", "-out", dir_ / "copy.mp4"});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(outcome.out.find(kLeftAlone), std::string::npos) << outcome.out;
    EXPECT_TRUE(SameBytes(file_, dir_ / "copy.mp4"));
    EXPECT_EQ(ListDir(dir_.path()), (Names{"clip.mp4", "copy.mp4"}));
}

TEST_F(OneFile, LeavingAFileAloneCreatesNothing)
{
    if (!CanUseOwnMounts())
        GTEST_SKIP() << "needs root and unshare -m";
    ASSERT_EQ(RunTool({"-inter", "0.5", file_}).Describe(), "exit 0");
    // In a read-only folder, any attempt at a new file would fail the run.
    const Outcome outcome =
        RunInOwnMounts("mount --bind -o ro \"$1\" \"$1\" || exit 90; exec \"$2\" -inter 0.5 \"$1/clip.mp4\"",
                       {dir_.path(), kTool});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_TRUE(Lines(outcome.out).back().ends_with(kLeftAlone)) << outcome.out;
}

// ---- Faults ------------------------------------------------------------------

TEST_F(OneFile, AReadOnlyFolderIsRefused)
{
    if (!CanUseOwnMounts())
        GTEST_SKIP() << "needs root and unshare -m";
    // Root ignores permission bits, so make the folder read-only by a mount.
    const Outcome outcome =
        RunInOwnMounts("mount --bind -o ro \"$1\" \"$1\" || exit 90; exec \"$2\" -inter 0.5 \"$1/clip.mp4\"",
                       {dir_.path(), kTool});
    ExpectRefused(outcome, "Read-only file system");
}

TEST_F(OneFile, AFullDiskLeavesTheFileAndNothingElse)
{
    if (!CanUseOwnMounts())
        GTEST_SKIP() << "needs root and unshare -m";
    // A small tmpfs that holds the file but not a second copy. It lives only
    // in the shell's own mount namespace, so the shell reports what it saw.
    TempDir report("mp4box-full-report");
    fs::create_directory(dir_ / "disk");
    const std::uintmax_t size = fs::file_size(original_);
    const Outcome shell = RunInOwnMounts(
        "mount -t tmpfs -o size=$3 tmpfs \"$1\" || exit 90\n"
        "cp \"$2\" \"$1/clip.mp4\" || exit 91\n"
        "\"$4\" -inter 0.5 \"$1/clip.mp4\" >\"$5/out\" 2>\"$5/err\"\n"
        "echo $? >\"$5/exit\"\n"
        "cmp -s \"$2\" \"$1/clip.mp4\" && echo same >\"$5/cmp\"\n"
        "ls -A \"$1\" >\"$5/ls\"\n",
        {dir_ / "disk", original_, std::to_string(size + size / 2), kTool, report.path()});
    ASSERT_EQ(shell.Describe(), "exit 0") << shell.err;
    EXPECT_EQ(ReadFile(report / "exit"), "1\n");
    EXPECT_EQ(ReadFile(report / "cmp"), "same\n");
    EXPECT_EQ(ReadFile(report / "ls"), "clip.mp4\n");
    const std::string err = ReadFile(report / "err");
    EXPECT_EQ(Lines(err).size(), 1u) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_NE(err.find("nothing was changed"), std::string::npos) << err;
}

TEST_F(OneFile, AFileSizeLimitLeavesTheFileAndNothingElse)
{
    // prlimit leaves SIGXFSZ at its default, which would kill a tool that
    // did not ignore it; the write must fail with EFBIG instead.
    toolsupport::Command command;
    command.argv = {"prlimit", "--fsize=" + std::to_string(fs::file_size(original_) / 2), "--", kTool, "-inter",
                    "0.5", file_};
    ExpectRefused(toolsupport::Run(command), "File too large");
}

// Where the folder takes no unnamed temporary file (vfat, exFAT, older
// kernels) the tool writes a hidden named one, which must not outlive the
// run, whether it succeeds or is refused halfway.
struct HiddenTemporaryRun
{
    std::string name;
    std::vector<std::string> prefix;  // the tool runs under it; "HALF" stands for half the clip's size
    bool succeeds;
};

void PrintTo(const HiddenTemporaryRun &row, std::ostream *out)
{
    *out << row.name;
}

class WhereUnnamedTemporaryFilesAreRefused : public OneFile, public testing::WithParamInterface<HiddenTemporaryRun>
{
};

TEST_P(WhereUnnamedTemporaryFilesAreRefused, TheToolLeavesOnlyTheFile)
{
    toolsupport::Command command;
    for (std::string word : GetParam().prefix) {
        if (const auto half = word.find("HALF"); half != std::string::npos)
            word.replace(half, 4, std::to_string(fs::file_size(original_) / 2));
        command.argv.push_back(word);
    }
    command.argv.insert(command.argv.end(), {kTool, "-inter", "0.5", file_});
    Outcome outcome;
    std::thread thread([&] {
        toolsupport::RefuseUnnamedTemporaryFiles();  // and so for the tool this thread starts
        ASSERT_FALSE(toolsupport::UnnamedTemporaryFilesWork(dir_.path()));
        outcome = toolsupport::Run(command);
    });
    thread.join();
    if (GetParam().succeeds) {
        ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
        EXPECT_EQ(RewriteProblems(original_, file_, 0.5), "");
        EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
    } else {
        ExpectRefused(outcome, "File too large");
    }
}

INSTANTIATE_TEST_SUITE_P(
    InPlace, WhereUnnamedTemporaryFilesAreRefused,
    testing::Values(HiddenTemporaryRun{"Rewrite", {}, true},
                    HiddenTemporaryRun{"FileSizeLimit", {"prlimit", "--fsize=HALF", "--"}, false}),
    [](const auto &info) { return info.param.name; });

// Starts every command at once and waits for all.
std::vector<Outcome> RunAtOnce(const std::vector<toolsupport::Command> &commands)
{
    std::vector<std::unique_ptr<Process>> processes;
    for (const toolsupport::Command &command : commands)
        processes.push_back(std::make_unique<Process>(command));
    std::vector<Outcome> outcomes;
    for (auto &process : processes)
        outcomes.push_back(process->Wait());
    return outcomes;
}

// Runs on one file take turns: exactly one of them saw the original (moov
// last); every later one waited and read the file the one before wrote.
void ExpectTookTurns(const std::vector<const Outcome *> &runs)
{
    int saw_original = 0;
    for (const Outcome *run : runs) {
        EXPECT_EQ(run->Describe(), "exit 0") << run->err;
        saw_original += !SaysMoovWasFirst(*run);
    }
    EXPECT_EQ(saw_original, 1);
}

TEST_F(OneFile, TwoToolsOnOneFileTakeTurns)
{
    const std::vector<Outcome> outcomes =
        RunAtOnce({ToolCommand({"-inter", "0.5", file_}), ToolCommand({"-inter", "0.5", file_})});
    ExpectTookTurns({&outcomes[0], &outcomes[1]});
    EXPECT_EQ(RewriteProblems(original_, file_, 0.5), "");
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
}

TEST(AtOnce, SameNamedFilesFromTwoFoldersWithOneWorkingDirectoryStayApart)
{
    TempDir dir("mp4box-same-name");
    for (const char *folder : {"a", "b", "cwd"})
        fs::create_directory(dir / folder);
    fs::copy_file(SmallClip(), dir / "a" / "clip.mp4");
    fs::copy_file(OtherClip(), dir / "b" / "clip.mp4");

    const std::vector<Outcome> outcomes = RunAtOnce({ToolCommand({"-inter", "0.5", dir / "a" / "clip.mp4"}, dir / "cwd"),
                                                     ToolCommand({"-inter", "0.5", dir / "b" / "clip.mp4"}, dir / "cwd")});
    for (const Outcome &outcome : outcomes)
        EXPECT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(RewriteProblems(SmallClip(), dir / "a" / "clip.mp4", 0.5), "");
    EXPECT_EQ(RewriteProblems(OtherClip(), dir / "b" / "clip.mp4", 0.5), "");
    EXPECT_EQ(ListDir(dir / "a"), Names{"clip.mp4"});
    EXPECT_EQ(ListDir(dir / "b"), Names{"clip.mp4"});
    EXPECT_EQ(ListDir(dir / "cwd"), Names{});
}

TEST(AtOnce, TwentyToolsOnFiveFilesLeaveEveryFileValid)
{
    TempDir dir("mp4box-twenty");
    std::vector<fs::path> originals, files;
    for (int i = 0; i < 5; ++i) {
        originals.push_back(i % 2 ? OtherClip() : SmallClip());
        files.push_back(dir / ("clip" + std::to_string(i) + ".mp4"));
        fs::copy_file(originals.back(), files.back());
    }
    std::vector<toolsupport::Command> commands;
    for (int i = 0; i < 20; ++i)
        commands.push_back(ToolCommand({"-inter", "0.5", files[i % 5]}, dir.path()));

    const std::vector<Outcome> outcomes = RunAtOnce(commands);
    for (int file = 0; file < 5; ++file) {
        SCOPED_TRACE(files[file]);
        std::vector<const Outcome *> runs;
        for (int i = file; i < 20; i += 5)
            runs.push_back(&outcomes[i]);
        ExpectTookTurns(runs);
        EXPECT_EQ(RewriteProblems(originals[file], files[file], 0.5), "");
    }
    EXPECT_EQ(ListDir(dir.path()), (Names{"clip0.mp4", "clip1.mp4", "clip2.mp4", "clip3.mp4", "clip4.mp4"}));
}

}  // namespace
