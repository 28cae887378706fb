// Opening and locking the input: only regular files, links resolved, and a
// second run that waits for the first and then works on what it wrote.

#include "locked_input.h"

#include "toolsupport/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <future>
#include <string>

namespace {

namespace fs = std::filesystem;
using mp4box::LockedInput;
using mp4box::OpenLocked;
using toolsupport::TempDir;
using toolsupport::WriteFile;

std::string RefusalOf(const fs::path &path)
{
    try {
        OpenLocked(path, {});
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "accepted";
}

TEST(OpenLocked, RefusesWhatIsNotARegularFileWithoutBlocking)
{
    TempDir dir("locked-input");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: opening it plainly would hang
    EXPECT_EQ(RefusalOf(dir / "fifo"), "not a regular file but a FIFO");
    EXPECT_EQ(RefusalOf(dir.path()), "not a regular file but a directory");
    if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        EXPECT_EQ(RefusalOf(dir / "null"), "not a regular file but a character device");
    EXPECT_EQ(RefusalOf(dir / "missing.mp4"), "cannot open the file: No such file or directory");
    fs::create_symlink("missing.mp4", dir / "dangling.mp4");
    EXPECT_EQ(RefusalOf(dir / "dangling.mp4"), "cannot open the file: No such file or directory");
}

TEST(OpenLocked, ResolvesASymbolicLinkToTheFileItPointsTo)
{
    TempDir dir("locked-input");
    fs::create_directory(dir / "real");
    WriteFile(dir / "real" / "clip.mp4", "bytes");
    fs::create_symlink("real/clip.mp4", dir / "link.mp4");

    const LockedInput input = OpenLocked(dir / "link.mp4", {});
    EXPECT_EQ(input.place.path, fs::canonical(dir / "real" / "clip.mp4"));
    EXPECT_EQ(input.place.name, "clip.mp4");
    EXPECT_TRUE(S_ISREG(input.status.st_mode));
    EXPECT_EQ(input.status.st_size, 5);
}

TEST(OpenLocked, WaitsForTheHolderAndThenLocksTheFileThatReplacedTheOld)
{
    TempDir dir("locked-input");
    const fs::path path = dir / "clip.mp4";
    WriteFile(path, "old");
    const int holder = open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    std::promise<void> waiting;
    auto opened = std::async(std::launch::async, [&] {
        return OpenLocked(path, [&] { waiting.set_value(); });
    });
    waiting.get_future().wait();  // the second run is now blocked on the lock

    // The first run puts its new file in place, then ends.
    WriteFile(dir / "new", "new!");
    fs::rename(dir / "new", path);
    struct stat replacement;
    ASSERT_EQ(stat(path.c_str(), &replacement), 0);
    close(holder);

    const LockedInput input = opened.get();
    EXPECT_EQ(input.status.st_ino, replacement.st_ino);
    EXPECT_EQ(input.status.st_size, 4);
    // ... and it holds that file's lock.
    const int other = open(path.c_str(), O_RDONLY);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

}  // namespace
