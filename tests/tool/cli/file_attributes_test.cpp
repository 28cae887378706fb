// Reading a file's attributes and giving them to another: the extended
// attributes end up exactly the same, whatever the other file had before.

#include "file_attributes.h"

#include "toolsupport/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using mp4box::ApplyAttributes;
using mp4box::ExtendedAttribute;
using mp4box::FileAttributes;
using mp4box::ReadAttributes;
using toolsupport::TempDir;
using toolsupport::WriteFile;
using Extended = std::vector<ExtendedAttribute>;

// Each test gets a fresh folder holding two small files, source and copy; every case is skipped
// where that folder's file system refuses user extended attributes.
class FileAttributesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        WriteFile(source_, "source");
        WriteFile(copy_, "copy");
        // A zero-length value is enough to learn whether the file system takes the user namespace
        // at all.
        if (lsetxattr(source_.c_str(), "user.probe", "", 0, 0) != 0)
            GTEST_SKIP() << "the file system of " << dir_.path() << " takes no user extended attributes";
        // Removed again because the first test compares the whole sorted list, where a leftover
        // user.probe would show up.
        lremovexattr(source_.c_str(), "user.probe");
    }

    // The value's size comes from the string, so embedded NUL bytes and empty values are stored as
    // given; flag 0 creates or replaces.
    static void Set(const fs::path &file, const std::string &name, const std::string &value)
    {
        if (lsetxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
            throw std::runtime_error("setxattr " + name + ": " + std::strerror(errno));
    }

    static FileAttributes Read(const fs::path &file)
    {
        struct stat status;
        if (lstat(file.c_str(), &status) != 0)
            throw std::runtime_error("lstat " + file.string());
        return ReadAttributes(status, file);
    }

    // Declared before source_ and copy_, which are built from it, because members initialize in
    // declaration order.
    TempDir dir_{"file-attributes"};
    fs::path source_ = dir_ / "source";
    fs::path copy_ = dir_ / "copy";
};

TEST_F(FileAttributesTest, ReadsEveryExtendedAttributeSortedByName)
{
    // Set out of name order, with a NUL byte, an empty value and a long one, so the expected list
    // checks both the sorting and the exact bytes.
    Set(source_, "user.b", std::string("\0\xff", 2));
    Set(source_, "user.a", "");
    Set(source_, "user.c", std::string(2000, 'x'));
    EXPECT_EQ(Read(source_).extended,
              (Extended{{"user.a", ""}, {"user.b", std::string("\0\xff", 2)}, {"user.c", std::string(2000, 'x')}}));

    const int fd = open(source_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(fstat(fd, &status), 0);
    // The second argument here is a name only, not this file's path, yet the result must equal
    // what reading by path gives.
    EXPECT_EQ(ReadAttributes(status, "shown name", fd).extended, Read(source_).extended);
    close(fd);
}

TEST_F(FileAttributesTest, ApplyingMakesTheExtendedAttributesEqual)
{
    // Against the copy, one value is equal, one differs, one is missing and one is extra, so
    // applying must keep, replace, add and remove.
    Set(source_, "user.same", "1");
    Set(source_, "user.differs", "new");
    Set(source_, "user.added", "y");
    Set(copy_, "user.same", "1");
    Set(copy_, "user.differs", "old");
    Set(copy_, "user.extra", "only the copy has it");
    ASSERT_EQ(chmod(source_.c_str(), 0604), 0);  // the copy's mode differs
    const FileAttributes wanted = Read(source_);

    const int fd = open(copy_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ApplyAttributes(fd, wanted, source_);
    close(fd);

    // Read back by path after the descriptor is closed, so the check sees what the kernel now
    // holds for the copy.
    const FileAttributes got = Read(copy_);
    EXPECT_EQ(got.extended, wanted.extended);
    EXPECT_EQ(got.mode, wanted.mode);
    EXPECT_EQ(got.owner, wanted.owner);
    EXPECT_EQ(got.group, wanted.group);
}

}  // namespace
