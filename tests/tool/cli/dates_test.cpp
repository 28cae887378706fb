// The dates a rewrite keeps: the real mp4box in place, with -out, on a file
// left alone, with -newdate, on dates far from today, as root and as an
// ordinary user; where the dates cannot be set; and a kill at each step of
// putting the new file in place, which must never show new bytes with a new date.

#include "tool_runs.h"

#include "toolsupport/files.h"
#include "toolsupport/process.h"
#include "toolsupport/without_tmpfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <ostream>
#include <thread>

// Found by gtest's lookup only beside timespec, in the global namespace.
static bool operator==(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static std::ostream &operator<<(std::ostream &out, const timespec &time)
{
    char nanoseconds[16];
    std::snprintf(nanoseconds, sizeof nanoseconds, ".%09ld", time.tv_nsec);
    return out << time.tv_sec << nanoseconds;
}

namespace {

using namespace clitest;
using toolsupport::ListDir;
using toolsupport::Outcome;
using toolsupport::SameBytes;
using toolsupport::TempDir;
using Names = std::vector<std::string>;

struct Dates
{
    timespec access;
    timespec modification;
};

bool operator==(const Dates &a, const Dates &b)
{
    return a.access == b.access && a.modification == b.modification;
}

std::ostream &operator<<(std::ostream &out, const Dates &dates)
{
    return out << "access " << dates.access << ", modification " << dates.modification;
}

struct stat StatusOf(const fs::path &file)
{
    struct stat status;
    if (lstat(file.c_str(), &status) != 0)
        throw std::runtime_error("lstat " + file.string() + ": " + std::strerror(errno));
    return status;
}

Dates DatesOf(const fs::path &file)
{
    const struct stat status = StatusOf(file);
    return {status.st_atim, status.st_mtim};
}

void SetDates(const fs::path &file, const Dates &dates)
{
    const timespec times[2] = {dates.access, dates.modification};
    if (utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat " + file.string() + ": " + std::strerror(errno));
    ASSERT_EQ(DatesOf(file), dates) << "the file system of " << file << " does not keep such dates";
}

timespec Now()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

bool NotBefore(const timespec &a, const timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// 2019-05-01 12:34:56 and a day later, on whole seconds, and with odd nanoseconds.
constexpr Dates kMay2019 = {{1556800496, 0}, {1556714096, 0}};
constexpr Dates kOddNanoseconds = {{1556800496, 987654321}, {1556714096, 123456789}};

// The small clip, as `name` in `dir`, with `dates`.
fs::path DatedClip(const TempDir &dir, const Dates &dates, const std::string &name = "clip.mp4")
{
    const fs::path file = dir / name;
    fs::copy_file(SmallClip(), file);
    SetDates(file, dates);
    return file;
}

// ---- The table ------------------------------------------------------------------

enum class Where {
    InPlace,
    OutToANewFile,
    OutToAHardLinkOfTheInput,
    LeftAlone,  // a file already in the layout, rewritten in place
};

enum class Who {
    Root,
    UserOnOwnFile,
    // A file in the user's folder that belongs to someone else and that the
    // user may read: written with -out, since in place its owner could not be kept.
    UserOnAnothersFile,
};

struct DatesCase
{
    std::string name;
    Where where;
    Who who;
    Dates dates;
    bool new_date = false;  // -newdate
};

void PrintTo(const DatesCase &row, std::ostream *out)
{
    *out << row.name;
}

class DatesKept : public testing::TestWithParam<DatesCase>
{
protected:
    void SetUp() override
    {
        if (GetParam().who == Who::Root)
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to act as an ordinary user and give files away";
        const OrdinaryUser user = TheOrdinaryUser();
        ASSERT_EQ(chown(dir_.path().c_str(), user.uid, user.gid), 0);
        if (!OrdinaryUserCanWrite(dir_.path()))
            GTEST_SKIP() << "the ordinary user cannot reach " << dir_.path() << " (is $TMPDIR private?)";
    }

    Outcome RunAs(Who who, const std::vector<std::string> &arguments) const
    {
        return who == Who::Root ? RunTool(arguments) : tool_.Run(arguments);
    }

    TempDir dir_{"mp4box-dates"};
    OrdinaryUsersTool tool_;
};

TEST_P(DatesKept, ByTheRewrite)
{
    const DatesCase &row = GetParam();
    const fs::path input = dir_ / "clip.mp4";
    fs::copy_file(SmallClip(), input);
    if (row.where == Where::LeftAlone)
        ASSERT_EQ(RunTool({"-inter", "0.5", input}).Describe(), "exit 0");
    const fs::path unchanged = dir_ / "unchanged.copy";
    fs::copy_file(input, unchanged);

    fs::path output = input;
    std::vector<std::string> arguments = {"-inter", "0.5", input};
    if (row.where == Where::OutToANewFile)
        output = dir_ / "out.mp4";
    if (row.where == Where::OutToAHardLinkOfTheInput) {
        output = dir_ / "other.mp4";
        fs::create_hard_link(input, output);
    }
    if (output != input)
        arguments.insert(arguments.end(), {"-out", output});
    if (row.new_date)
        arguments.push_back("-newdate");
    if (row.who != Who::Root) {
        const OrdinaryUser user = TheOrdinaryUser();
        const uid_t owner = row.who == Who::UserOnOwnFile ? user.uid : UnusedUid(user.uid);
        ASSERT_EQ(chown(input.c_str(), owner, user.gid), 0);
        ASSERT_EQ(chmod(input.c_str(), 0644), 0);
    }
    SetDates(input, row.dates);
    const struct stat before = StatusOf(input);

    const timespec started = Now();
    const Outcome outcome = RunAs(row.who, arguments);
    const timespec ended = Now();
    // Taken before anything here reads the files, which would set their access times.
    const Dates output_after = DatesOf(output);
    const struct stat input_after = StatusOf(input);
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(outcome.err, "");

    if (row.new_date)
        EXPECT_TRUE(NotBefore(output_after.modification, started) && NotBefore(ended, output_after.modification))
            << output_after;
    else
        EXPECT_EQ(output_after, row.dates);
    if (row.where == Where::LeftAlone) {
        // Not touched at all: not even its change time.
        EXPECT_EQ(input_after.st_ino, before.st_ino);
        EXPECT_EQ(input_after.st_ctim, before.st_ctim);
    }
    if (output != input) {
        // Reading another's file sets its access time as any reader's would
        // (relatime): only its owner or root may read it without.
        EXPECT_EQ(input_after.st_mtim, row.dates.modification);
        if (row.who != Who::UserOnAnothersFile)
            EXPECT_EQ(input_after.st_atim, row.dates.access);
    }
    if (output != input || row.where == Where::LeftAlone)
        EXPECT_TRUE(SameBytes(unchanged, input));
    EXPECT_EQ(RewriteProblems(SmallClip(), output, 0.5), "");
    fs::remove(unchanged);
    Names names = {"clip.mp4"};
    if (output != input)
        names.push_back(output.filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(ListDir(dir_.path()), names);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, DatesKept,
    testing::Values(
        DatesCase{"InPlace", Where::InPlace, Who::Root, kMay2019},
        DatesCase{"OutToANewFile", Where::OutToANewFile, Who::Root, kMay2019},
        DatesCase{"OutToAHardLinkOfTheInput", Where::OutToAHardLinkOfTheInput, Who::Root, kMay2019},
        DatesCase{"LeftAlone", Where::LeftAlone, Who::Root, kMay2019},
        DatesCase{"NewDateGivesTheTimeOfTheRewrite", Where::InPlace, Who::Root, kMay2019, true},
        DatesCase{"NewDateWithOut", Where::OutToANewFile, Who::Root, kMay2019, true},
        // 1960-06-28 and the last nanosecond before 1970.
        DatesCase{"Before1970", Where::InPlace, Who::Root, {{-1, 999999999}, {-300000000, 250000000}}},
        // 2100-01-01 and a day later.
        DatesCase{"In2100", Where::InPlace, Who::Root, {{4102531200, 1}, {4102444800, 500000000}}},
        DatesCase{"OddNanoseconds", Where::InPlace, Who::Root, kOddNanoseconds},
        DatesCase{"UsersOwnFileInPlace", Where::InPlace, Who::UserOnOwnFile, {{1556800496, 3}, {1556714096, 7}}},
        DatesCase{"UsersOwnFileLeftAlone", Where::LeftAlone, Who::UserOnOwnFile, kMay2019},
        DatesCase{"AnothersFileInTheUsersFolderWithOut", Where::OutToANewFile, Who::UserOnAnothersFile,
                  {{1556800496, 11}, {1556714096, 13}}}),
    [](const auto &info) { return info.param.name; });

// ---- Where the dates cannot be set ------------------------------------------------

// A file system may refuse the dates (EPERM on a file the user may write but
// does not own): the kernel's answer is injected.
TEST(DatesNotKept, TheRewriteStillHappensAndOneLineSaysWhy)
{
    if (!StraceCanTrace())
        GTEST_SKIP() << "needs strace, able to trace";
    TempDir dir("mp4box-dates-refused");
    const fs::path file = DatedClip(dir, kMay2019);

    toolsupport::Command command;
    command.argv = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=utimensat", "-e",
                    "inject=utimensat:error=EPERM", kTool, "-inter", "0.5", file};
    const Outcome outcome = toolsupport::Run(command);
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(outcome.err, "mp4box: warning: " + fs::canonical(file).string() +
                               " was rewritten, but the date of the input could not be kept: " +
                               std::strerror(EPERM) + "\n");
    EXPECT_TRUE(Lines(outcome.out).back().starts_with("mp4box: done: ")) << outcome.out;
    EXPECT_EQ(RewriteProblems(SmallClip(), file, 0.5), "");
    EXPECT_EQ(ListDir(dir.path()), Names{"clip.mp4"});
}

// -out onto a file system that keeps whole seconds only (ext4 with 128-byte
// inodes, as old cards and sticks may be formatted): the nearest date is
// kept and the line says why it is not the same.
TEST(DatesNotKept, OnAFileSystemOfWholeSecondsTheRewriteHappensAndOneLineSaysWhy)
{
    if (!CanUseOwnMounts())
        GTEST_SKIP() << "needs root and unshare -m";
    TempDir dir("mp4box-dates-seconds");
    TempDir report("mp4box-dates-seconds-report");
    const fs::path input = DatedClip(dir, kOddNanoseconds);
    fs::create_directory(dir / "card");
    const fs::path image = report / "card.img";
    toolsupport::RunOrThrow({"truncate", "-s", "16M", image});
    toolsupport::RunOrThrow({"mkfs.ext4", "-q", "-F", "-I", "128", image});

    // The mount lives only in the shell's own mount namespace, so the shell reports what it saw.
    const Outcome shell = RunInOwnMounts("mount -o loop \"$1\" \"$2\" || exit 90\n"
                                         "\"$3\" -inter 0.5 \"$4\" -out \"$2/out.mp4\" >/dev/null 2>\"$5/err\"\n"
                                         "echo $? >\"$5/exit\"\n"
                                         "stat -c '%X %Y' \"$2/out.mp4\" >\"$5/dates\"\n"
                                         "cp \"$2/out.mp4\" \"$5/out.mp4\"\n",
                                         {image, dir / "card", kTool, input, report.path()});
    if (shell.exit_code == 90)
        GTEST_SKIP() << "cannot mount an ext4 image: " << shell.err;
    ASSERT_EQ(shell.Describe(), "exit 0") << shell.err;
    EXPECT_EQ(toolsupport::ReadFile(report / "exit"), "0\n") << toolsupport::ReadFile(report / "err");
    EXPECT_EQ(toolsupport::ReadFile(report / "err"),
              "mp4box: warning: " + fs::canonical(dir / "card").string() +
                  "/out.mp4 was rewritten, but the date of the input could not be kept: its file system stores "
                  "dates less exactly\n");
    EXPECT_EQ(toolsupport::ReadFile(report / "dates"), "1556800496 1556714096\n");
    EXPECT_EQ(RewriteProblems(SmallClip(), report / "out.mp4", 0.5), "");
    EXPECT_EQ(DatesOf(input), kOddNanoseconds);
}

// ---- A kill at each step of the commit ------------------------------------------

struct CommitStep
{
    std::string name;
    std::string call;  // killed as it enters this call...
    int occurrence;    // ...for this time
    bool unnamed;      // with O_TMPFILE, or on the fallback path without
};

void PrintTo(const CommitStep &row, std::ostream *out)
{
    *out << row.name;
}

class KilledAt : public testing::TestWithParam<CommitStep>
{
};

// Whatever survives, under the file's name or a hidden one, is the old file
// with its old dates or the new one with the old dates. The trace filter
// holds the calls of the commit only: utimensat, fsync (the new file's, then
// the folder's), linkat, renameat2 and unlinkat.
TEST_P(KilledAt, LeavesNoNewBytesWithANewDate)
{
    if (!StraceCanTrace())
        GTEST_SKIP() << "needs strace, able to trace";
    const CommitStep &step = GetParam();
    TempDir dir("mp4box-dates-kill");
    TempDir report("mp4box-dates-kill-trace");
    const fs::path file = DatedClip(dir, kOddNanoseconds);

    toolsupport::Command command;
    command.argv = {"strace", "-qq", "-o", report / "trace", "-e",
                    "trace=utimensat,fsync,linkat,renameat2,unlinkat", "-e",
                    "inject=" + step.call + ":signal=SIGKILL:when=" + std::to_string(step.occurrence),
                    kTool, "-inter", "0.5", file};
    Outcome outcome;
    std::thread thread([&] {
        if (!step.unnamed)
            toolsupport::RefuseUnnamedTemporaryFiles();  // and so for the tool this thread starts
        outcome = toolsupport::Run(command);
    });
    thread.join();
    const std::string trace = toolsupport::ReadFile(report / "trace");
    ASSERT_NE(trace.find("+++ killed by SIGKILL"), std::string::npos) << "never reached: " << trace;

    const Names names = ListDir(dir.path());
    ASSERT_NE(std::find(names.begin(), names.end(), "clip.mp4"), names.end()) << trace;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        // On the fallback path the writer's own hidden file is dated by its
        // writes until the dates are set; it is a leftover of the writer,
        // not the result, and never takes the file's name.
        const bool writers_file = !step.unnamed && step.call == "utimensat" && name != "clip.mp4";
        if (!writers_file)
            EXPECT_EQ(DatesOf(dir / name), kOddNanoseconds);
        if (!SameBytes(SmallClip(), dir / name))
            EXPECT_EQ(RewriteProblems(SmallClip(), dir / name, 0.5), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dates, KilledAt,
    testing::Values(CommitStep{"SettingTheDates", "utimensat", 1, true},
                    CommitStep{"FlushingTheNewFile", "fsync", 1, true},
                    CommitStep{"LinkingTheNewFile", "linkat", 1, true},
                    CommitStep{"Exchanging", "renameat2", 1, true},
                    CommitStep{"RemovingTheOldFile", "unlinkat", 1, true},
                    CommitStep{"FlushingTheFolder", "fsync", 2, true},
                    CommitStep{"FallbackSettingTheDates", "utimensat", 1, false},
                    CommitStep{"FallbackFlushingTheNewFile", "fsync", 1, false},
                    CommitStep{"FallbackExchanging", "renameat2", 1, false},
                    CommitStep{"FallbackRemovingTheOldFile", "unlinkat", 1, false},
                    CommitStep{"FallbackFlushingTheFolder", "fsync", 2, false}),
    [](const auto &info) { return info.param.name; });

}  // namespace
