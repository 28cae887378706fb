// The atomic-file helper on its own: the target is either wholly old or wholly
// new, and no temporary file outlives a failure or a signal.

#include "atomic_file.h"
#include "signal_cleanup.h"

#include "toolsupport/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace {

namespace fs = std::filesystem;
using mp4box::AtomicFile;
using mp4box::FileAttributes;
using toolsupport::ListDir;
using toolsupport::ReadFile;
using toolsupport::TempDir;
using toolsupport::WriteFile;
using Names = std::vector<std::string>;

void WriteAll(int fd, const std::string &bytes)
{
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

struct stat StatOf(const fs::path &path)
{
    struct stat status = {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

// The attributes of a file of the caller's own.
FileAttributes Own(mode_t mode)
{
    return FileAttributes{mode, getuid(), getgid(), {}};
}

class BothNamings : public testing::TestWithParam<AtomicFile::Naming>
{
protected:
    TempDir dir_{"atomic-file"};
    fs::path target_ = dir_ / "clip.mp4";
};

TEST_P(BothNamings, CommitPutsTheNewVersionInPlaceWithTheGivenAttributes)
{
    WriteFile(target_, "old");
    const ino_t old_inode = StatOf(target_).st_ino;
    // Root may give the file to anyone; others keep their own ids.
    const bool root = geteuid() == 0;
    const FileAttributes attributes{04750, root ? 1234 : getuid(), root ? 5678 : getgid(), {}};

    {
        AtomicFile file(target_, attributes, GetParam());
        WriteAll(file.fd(), "new");
        ASSERT_TRUE(file.Commit());
    }

    EXPECT_EQ(ReadFile(target_), "new");
    const struct stat after = StatOf(target_);
    EXPECT_NE(after.st_ino, old_inode);
    EXPECT_EQ(after.st_mode & 07777, 04750u);
    EXPECT_EQ(after.st_uid, attributes.owner);
    EXPECT_EQ(after.st_gid, attributes.group);
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
}

TEST_P(BothNamings, DroppingWithoutCommitLeavesTheTargetAndNoTemporaryFile)
{
    WriteFile(target_, "old");
    {
        AtomicFile file(target_, Own(0600), GetParam());
        WriteAll(file.fd(), "half of the new");
        // Unnamed where the file system allows (every one this runs on does).
        EXPECT_EQ(file.named(), GetParam() == AtomicFile::Naming::AlwaysNamed);
        EXPECT_EQ(ListDir(dir_.path()).size(), file.named() ? 2u : 1u);
    }
    EXPECT_EQ(ReadFile(target_), "old");
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
}

TEST_P(BothNamings, CommitCreatesAMissingTargetWithTheModeUnderTheUmask)
{
    const mode_t mask = umask(027);
    {
        AtomicFile file(target_, std::nullopt, GetParam());
        WriteAll(file.fd(), "new");
        ASSERT_TRUE(file.Commit());
    }
    umask(mask);
    EXPECT_EQ(ReadFile(target_), "new");
    EXPECT_EQ(StatOf(target_).st_mode & 07777, 0640u);
}

TEST_P(BothNamings, TwoAtOnceOnOneTargetNeverShareATemporaryFile)
{
    WriteFile(target_, "old");
    AtomicFile first(target_, Own(0600), GetParam());
    AtomicFile second(target_, Own(0600), GetParam());
    WriteAll(first.fd(), "first");
    WriteAll(second.fd(), "second");
    ASSERT_TRUE(first.Commit());
    EXPECT_EQ(ReadFile(target_), "first");
    ASSERT_TRUE(second.Commit());
    EXPECT_EQ(ReadFile(target_), "second");
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
}

TEST_P(BothNamings, AttributesThatCannotBeKeptRefuseBeforeWritingAndLeaveNothing)
{
    WriteFile(target_, "old");
    FileAttributes attributes = Own(0600);
    attributes.extended = {{"unknown.namespace", "x"}};  // no file system takes it
    try {
        AtomicFile file(target_, attributes, GetParam());
        FAIL() << "accepted";
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find("extended attribute unknown.namespace of " + target_.string()),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(ReadFile(target_), "old");
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
}

TEST_P(BothNamings, AMissingFolderIsRefusedByName)
{
    try {
        AtomicFile file(dir_ / "no-such-folder" / "clip.mp4", std::nullopt, GetParam());
        FAIL() << "accepted";
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find("no-such-folder"), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(AtomicFile, BothNamings,
                         testing::Values(AtomicFile::Naming::UnnamedIfPossible, AtomicFile::Naming::AlwaysNamed),
                         [](const auto &info) {
                             return info.param == AtomicFile::Naming::AlwaysNamed ? "Named" : "Unnamed";
                         });

// A named temporary file must go when a signal ends the process, since
// nothing else would ever remove it. Runs in a child, which the signal ends.
class StoppedBySignal : public testing::TestWithParam<int>
{
};

TEST_P(StoppedBySignal, RemovesTheNamedTemporaryFileAndKeepsTheTarget)
{
    TempDir dir("atomic-file-signal");
    const fs::path target = dir / "clip.mp4";
    WriteFile(target, "old");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mp4box::signal_cleanup::Install();
        AtomicFile file(target, std::nullopt, AtomicFile::Naming::AlwaysNamed);
        (void)!write(file.fd(), "half", 4);
        (void)!write(ready[1], "r", 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ListDir(dir.path()).size(), 2u) << "no named temporary file while writing";

    kill(child, GetParam());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << "status " << status;
    EXPECT_EQ(ListDir(dir.path()), Names{"clip.mp4"});
    EXPECT_EQ(ReadFile(target), "old");
}

// Once the new version is in place the change cannot be undone: a stop
// signal then only is noted, and the process goes on to say what happened.
TEST_P(StoppedBySignal, AfterTheCommitIsOnlyNoted)
{
    TempDir dir("atomic-file-late-signal");
    const fs::path target = dir / "clip.mp4";
    WriteFile(target, "old");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mp4box::signal_cleanup::Install();
        AtomicFile file(target, Own(0600));
        (void)!write(file.fd(), "new", 3);
        const bool committed = file.Commit();
        const bool noted_before = mp4box::signal_cleanup::StopRequested();
        raise(GetParam());
        _exit(committed && !noted_before && mp4box::signal_cleanup::StopRequested() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(ListDir(dir.path()), Names{"clip.mp4"});
}

INSTANTIATE_TEST_SUITE_P(AtomicFile, StoppedBySignal, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
