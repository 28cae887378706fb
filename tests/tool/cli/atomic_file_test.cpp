// The atomic-file helper on its own: the target is either wholly old or wholly
// new, and no temporary file outlives a failure or a signal.

#include "atomic_file.h"
#include "file_identity.h"
#include "signal_cleanup.h"

#include "toolsupport/files.h"
#include "toolsupport/without_tmpfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using mp4box::AtomicFile;
using mp4box::FileAttributes;
using mp4box::FolderEntry;
using mp4box::FileChanged;
using toolsupport::ListDir;
using toolsupport::RefuseUnnamedTemporaryFiles;
using toolsupport::UnnamedTemporaryFilesWork;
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

FolderEntry At(const fs::path &target)
{
    return mp4box::OpenFolderOf(target, "cannot open the folder of " + target.string());
}

// The attributes of a file of the caller's own.
FileAttributes Own(mode_t mode)
{
    return FileAttributes{mode, getuid(), getgid(), {}};
}

// Where the new version is made: in a folder that takes unnamed temporary
// files (every one this runs on), or where the kernel refuses them, as on
// vfat, and a hidden named file stands in.
enum class Unnamed { Taken, Refused };

std::string NameOf(Unnamed unnamed)
{
    return unnamed == Unnamed::Refused ? "WhereUnnamedRefused" : "WhereUnnamedTaken";
}

// Runs `body` in a thread of its own that meets `unnamed` in `folder`.
void RunWhere(Unnamed unnamed, const fs::path &folder, const std::function<void()> &body)
{
    std::thread thread([&] {
        try {
            if (unnamed == Unnamed::Refused)
                RefuseUnnamedTemporaryFiles();
            ASSERT_EQ(UnnamedTemporaryFilesWork(folder), unnamed == Unnamed::Taken) << NameOf(unnamed);
            body();
        } catch (const std::exception &error) {
            ADD_FAILURE() << "threw: " << error.what();
        }
    });
    thread.join();
}

class BothNamings : public testing::TestWithParam<Unnamed>
{
protected:
    void Run(const std::function<void()> &body) { RunWhere(GetParam(), dir_.path(), body); }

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

    Run([&] {
        AtomicFile file(At(target_), attributes);
        WriteAll(file.fd(), "new");
        ASSERT_TRUE(file.Commit().empty());
    });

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
    Run([&] {
        AtomicFile file(At(target_), Own(0600));
        WriteAll(file.fd(), "half of the new");
        // A hidden file beside the target only where unnamed ones are refused.
        EXPECT_EQ(ListDir(dir_.path()).size(), GetParam() == Unnamed::Refused ? 2u : 1u);
    });
    EXPECT_EQ(ReadFile(target_), "old");
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
}

TEST_P(BothNamings, CommitCreatesAMissingTargetWithTheModeUnderTheUmask)
{
    const mode_t mask = umask(027);
    Run([&] {
        AtomicFile file(At(target_), std::nullopt);
        WriteAll(file.fd(), "new");
        ASSERT_TRUE(file.Commit().empty());
    });
    umask(mask);
    EXPECT_EQ(ReadFile(target_), "new");
    EXPECT_EQ(StatOf(target_).st_mode & 07777, 0640u);
}

TEST_P(BothNamings, TwoAtOnceOnOneTargetNeverShareATemporaryFile)
{
    WriteFile(target_, "old");
    Run([&] {
        AtomicFile first(At(target_), Own(0600));
        AtomicFile second(At(target_), Own(0600));
        WriteAll(first.fd(), "first");
        WriteAll(second.fd(), "second");
        ASSERT_TRUE(first.Commit().empty());
        EXPECT_EQ(ReadFile(target_), "first");
        ASSERT_TRUE(second.Commit().empty());
        EXPECT_EQ(ReadFile(target_), "second");
    });
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
}

TEST_P(BothNamings, AttributesThatCannotBeKeptRefuseBeforeWritingAndLeaveNothing)
{
    WriteFile(target_, "old");
    FileAttributes attributes = Own(0600);
    attributes.extended = {{"unknown.namespace", "x"}};  // no file system takes it
    Run([&] {
        try {
            AtomicFile file(At(target_), attributes);
            FAIL() << "accepted";
        } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string(error.what()).find("extended attribute unknown.namespace of " + target_.string()),
                      std::string::npos)
                << error.what();
        }
    });
    EXPECT_EQ(ReadFile(target_), "old");
    EXPECT_EQ(ListDir(dir_.path()), Names{"clip.mp4"});
}

TEST_P(BothNamings, GoesToTheFolderHeldOpenWhateverBecomesOfItsPath)
{
    // The folder is renamed, and a link to another folder takes its name.
    fs::create_directory(dir_ / "mine");
    fs::create_directory(dir_ / "other");
    WriteFile(dir_ / "mine" / "clip.mp4", "old");
    WriteFile(dir_ / "other" / "clip.mp4", "other's");
    Run([&] {
        AtomicFile file(At(dir_ / "mine" / "clip.mp4"), Own(0600));
        WriteAll(file.fd(), "new");
        fs::rename(dir_ / "mine", dir_ / "moved");
        fs::create_directory_symlink("other", dir_ / "mine");
        ASSERT_TRUE(file.Commit().empty());
    });
    EXPECT_EQ(ReadFile(dir_ / "moved" / "clip.mp4"), "new");
    EXPECT_EQ(ListDir(dir_ / "moved"), Names{"clip.mp4"});
    EXPECT_EQ(ReadFile(dir_ / "other" / "clip.mp4"), "other's");
    EXPECT_EQ(ListDir(dir_ / "other"), Names{"clip.mp4"});
}

// What happens to the replaced file's name while its new version is written.
struct NameChange
{
    std::string name;
    std::function<void(const fs::path &)> change;
    bool refused;
};

void PrintTo(const NameChange &row, std::ostream *out)
{
    *out << row.name;
}

class ReplacedFile : public testing::TestWithParam<std::tuple<NameChange, Unnamed>>
{
protected:
    TempDir dir_{"atomic-file-replaced"};
    fs::path target_ = dir_ / "clip.mp4";
};

TEST_P(ReplacedFile, IsReplacedOnlyWhileItIsTheFileThatWasRead)
{
    // Named, not bound: clang 14 cannot capture a structured binding in a lambda.
    const auto &row = std::get<0>(GetParam());
    const auto unnamed = std::get<1>(GetParam());
    WriteFile(target_, "old");
    const struct stat read = StatOf(target_);
    std::string left;
    RunWhere(unnamed, dir_.path(), [&] {
        try {
            AtomicFile file(At(target_), Own(0600), read);
            WriteAll(file.fd(), "new");
            row.change(target_);
            left = fs::exists(target_) ? ReadFile(target_) : "(none)";
            ASSERT_TRUE(file.Commit().empty());
            EXPECT_FALSE(row.refused) << "replaced what changed";
            EXPECT_EQ(ReadFile(target_), "new");
        } catch (const FileChanged &error) {
            EXPECT_TRUE(row.refused) << error.what();
            EXPECT_EQ(std::string(error.what()), "the file changed while it was being rewritten");
            EXPECT_EQ(fs::exists(target_) ? ReadFile(target_) : "(none)", left);
        }
    });
    EXPECT_EQ(ListDir(dir_.path()), fs::exists(target_) ? Names{"clip.mp4"} : Names{});
}

INSTANTIATE_TEST_SUITE_P(
    AtomicFile, ReplacedFile,
    testing::Combine(testing::Values(NameChange{"Untouched", [](const fs::path &) {}, false},
                                     NameChange{"NewFileSavedOverIt",
                                                [](const fs::path &target) {
                                                    WriteFile(target.string() + ".part", "newer");
                                                    fs::rename(target.string() + ".part", target);
                                                },
                                                true},
                                     // Longer, so that even a clock too coarse to tell the writes apart sees it.
                                     NameChange{"WrittenInPlace", [](const fs::path &target) { WriteFile(target, "newer"); },
                                                true},
                                     NameChange{"Removed", [](const fs::path &target) { fs::remove(target); }, true}),
                     testing::Values(Unnamed::Taken, Unnamed::Refused)),
    [](const auto &info) { return std::get<0>(info.param).name + "_" + NameOf(std::get<1>(info.param)); });

INSTANTIATE_TEST_SUITE_P(AtomicFile, BothNamings, testing::Values(Unnamed::Taken, Unnamed::Refused),
                         [](const auto &info) { return NameOf(info.param); });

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
        RefuseUnnamedTemporaryFiles();  // a named temporary file, as on vfat
        AtomicFile file(At(target), std::nullopt);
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
        AtomicFile file(At(target), Own(0600));
        (void)!write(file.fd(), "new", 3);
        const bool committed = file.Commit().empty();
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
