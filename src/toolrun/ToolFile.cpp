#include "toolrun/ToolFile.h"

#include "shell/Exception.h"
#include "toolrun/Resource.h"
#include "toolrun/ToolPlace.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr std::size_t CopyBlockSize = 61440;
constexpr mode_t ToolFileMode = 0755;
// A new image is written under this prefix and six characters of mkostemp's.
constexpr char NewImagePrefix[] = ".mp4box-";
constexpr char LockFileName[] = ".mp4box.lock";

// strerror's text as it goes into a message: no trailing blanks, line breaks or full stops.
QString SystemErrorText(int error)
{
    QString text = QString::fromLocal8Bit(std::strerror(error));
    while (!text.isEmpty() && (text.back().isSpace() || text.back() == u'.'))
        text.chop(1);
    return text;
}

[[noreturn]] void ThrowCannotCreate(const QByteArray &path, int error)
{
    throw Exception(QStringLiteral("Cannot create file \"%1\". %2")
                        .arg(QString::fromLocal8Bit(path), SystemErrorText(error)));
}

// The new tool image, written under a unique hidden name beside the tool file
// and renamed over it once complete: a terminal about to run the tool file
// finds the old image or the new one, whole, never a part of one. Removed
// again on every path that does not get that far.
class NewImage
{
public:
    explicit NewImage(const QByteArray &toolFile)
        : toolFile_(toolFile), path_(toolFile.left(toolFile.lastIndexOf('/') + 1) + NewImagePrefix + "XXXXXX")
    {
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
        if (fd_ < 0)
            ThrowCannotCreate(toolFile_, errno);
    }
    ~NewImage()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!committed_)
            ::unlink(path_.constData());
    }
    NewImage(const NewImage &) = delete;
    NewImage &operator=(const NewImage &) = delete;

    int fd() const { return fd_; }

    // Makes it runnable and puts it in the tool file's place; its identity there.
    FileIdentity Commit()
    {
        struct stat written {};
        const bool closed = ::fchmod(fd_, ToolFileMode) == 0 && ::fstat(fd_, &written) == 0
            && ::close(std::exchange(fd_, -1)) == 0;
        if (!closed || ::rename(path_.constData(), toolFile_.constData()) != 0)
            ThrowCannotCreate(toolFile_, errno);
        committed_ = true;
        // The rename changed its change time. Should another file be in its
        // place already, the identity from before will not match it.
        struct stat placed {};
        if (::lstat(toolFile_.constData(), &placed) == 0 && placed.st_dev == written.st_dev
            && placed.st_ino == written.st_ino)
            return IdentityOf(placed);
        return IdentityOf(written);
    }

private:
    QByteArray toolFile_;
    QByteArray path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Writes the whole block, or reports how the file fell short.
void WriteBuffer(int fd, const char *data, std::size_t count)
{
    while (count > 0) {
        const ssize_t written = ::write(fd, data, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw Exception(QStringLiteral("Stream write error"));
        data += written;
        count -= std::size_t(written);
    }
}

// Reads exactly `count` bytes; false when the file ends or fails first.
bool ReadWhole(int fd, char *data, std::size_t count)
{
    while (count > 0) {
        const ssize_t read = ::read(fd, data, count);
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return false;
        data += read;
        count -= std::size_t(read);
    }
    return true;
}

// A file descriptor, closed when it goes.
class OpenFile
{
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

// The identity of the file at the tool file's path, when that already is the
// tool: a regular file of the caller's, runnable as written, holding the
// image byte for byte. Sizes are compared first, so an image of another size
// is not read at all. Nothing on disk changes.
std::optional<FileIdentity> ExistingImage(const QByteArray &path, ResourceStream &image)
{
    // Not followed: a link in the tool file's place is replaced, never its target used.
    const OpenFile file(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (file.fd() < 0 || ::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode)
        || status.st_uid != ::geteuid() || (status.st_mode & 07777) != ToolFileMode
        || std::uint64_t(status.st_size) != image.Size())
        return std::nullopt;

    std::size_t left = image.Size();
    const auto buffer = std::make_unique<char[]>(std::min(left, CopyBlockSize));
    while (left > 0) {
        const std::size_t block = std::min(left, CopyBlockSize);
        if (!ReadWhole(file.fd(), buffer.get(), block) || !image.NextBytesEqual(buffer.get(), block))
            return std::nullopt;
        left -= block;
    }
    return IdentityOf(status);
}

// Writes the image as a new tool file in the place of whatever is there.
FileIdentity WriteImage(const QByteArray &path, ResourceStream &image)
{
    NewImage file(path);
    std::size_t left = image.Size();
    const std::size_t bufferSize = std::min(left, CopyBlockSize);
    const auto buffer = std::make_unique<char[]>(bufferSize);
    while (left > 0) {
        const std::size_t block = std::min(left, bufferSize);
        image.ReadBuffer(buffer.get(), block);
        WriteBuffer(file.fd(), buffer.get(), block);
        left -= block;
    }
    return file.Commit();
}

// The identity of the file the path itself names (a link is not followed).
std::optional<FileIdentity> IdentityAt(const QByteArray &path)
{
    struct stat status {};
    if (::lstat(path.constData(), &status) != 0)
        return std::nullopt;
    return IdentityOf(status);
}

// Whether the name is one a new image is written under.
bool IsNewImageName(std::string_view name)
{
    const std::string_view prefix = NewImagePrefix;
    return name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix
        && std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Removes the new images, the caller's, that a write cut short by a kill
// left in the folder. Only while no other window may be writing one.
void RemoveLeftoverImages(const QByteArray &folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *entries = ::fdopendir(fd);
    if (!entries) {
        ::close(fd);
        return;
    }
    while (const dirent *entry = ::readdir(entries)) {
        struct stat status {};
        if (IsNewImageName(entry->d_name) && ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(status.st_mode) && status.st_uid == ::geteuid())
            ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(entries);
}

// Whether the file at the path is the tool as deployed: the image byte for
// byte, runnable, the caller's. False when there is no image to compare.
bool HoldsTheImage(const QByteArray &path)
{
    try {
        ResourceStream image("mp4box");
        return ExistingImage(path, image).has_value();
    } catch (const Exception &) {
        return false;
    }
}

} // namespace

FileIdentity IdentityOf(const struct stat &status)
{
    return {status.st_dev, status.st_ino, status.st_mode, status.st_size,
            std::int64_t(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec};
}

QByteArray ApplicationDirectory()
{
    char executable[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable);
    if (length <= 0)
        return QByteArray();
    const QByteArray path(executable, length);
    return path.left(path.lastIndexOf('/') + 1);
}

QByteArray ToolFilePath(ToolPlaceUse use)
{
    const ToolPlace place = FindToolPlace(CurrentToolPlaceSetting(), use);
    if (place.error != 0)
        ThrowCannotCreate(place.toolFile, place.error);
    return place.toolFile;
}

PlaceHold::PlaceHold(const QByteArray &folder) : folder_(folder)
{
    // Not followed, and only a file of the caller's: no one else's lock to share.
    const int fd = ::open(PathInFolder(folder, LockFileName).constData(),
                          O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat status {};
    if (fd < 0)
        return;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        RemoveLeftoverImages(folder);
    // A window that is just deleting its tool file holds the lock alone: this
    // one holds the place at its next deploy then, the file written anew.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

PlaceHold::~PlaceHold()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool PlaceHold::TakeAsLast()
{
    if (fd_ < 0)
        return false;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
        return true;
    // A failed change of a flock has let go of the shared one already.
    ::close(std::exchange(fd_, -1));
    return false;
}

DeployedTool::DeployedTool()
{
    const ToolPlace place = FindToolPlace(CurrentToolPlaceSetting(), ToolPlaceUse::MakeReady);
    if (place.error == 0)
        Hold(ParentFolder(place.toolFile));
}

void DeployedTool::Hold(const QByteArray &folder)
{
    for (const std::unique_ptr<PlaceHold> &hold : holds_) {
        if (hold->Folder() == folder)
            return;
    }
    auto hold = std::make_unique<PlaceHold>(folder);
    if (hold->IsHeld())
        holds_.push_back(std::move(hold));
}

void DeployedTool::Deploy()
{
    DeployAt(ToolFilePath(ToolPlaceUse::MakeReady));
}

void DeployedTool::EnsureBeforeStart()
{
    const QByteArray path = ToolFilePath(ToolPlaceUse::MakeReady);
    if (identity_ && path == path_ && IdentityAt(path) == identity_)
        return;
    DeployAt(path);
}

void DeployedTool::DeployAt(const QByteArray &path)
{
    Hold(ParentFolder(path));
    ResourceStream image("mp4box");
    std::optional<FileIdentity> identity = ExistingImage(path, image);
    if (!identity) {
        image.Rewind();
        identity = WriteImage(path, image);
    }
    path_ = path;
    identity_ = identity;
}

void DeployedTool::Remove()
{
    for (const std::unique_ptr<PlaceHold> &hold : holds_) {
        if (!hold->TakeAsLast())
            continue;
        RemoveLeftoverImages(hold->Folder());
        const QByteArray toolFile = PathInFolder(hold->Folder(), ToolFileName);
        if (HoldsTheImage(toolFile))
            ::unlink(toolFile.constData());
    }
    holds_.clear();
    identity_.reset();
}
