#include "toolrun/ToolFile.h"

#include "shell/Exception.h"
#include "toolrun/Resource.h"
#include "toolrun/ToolPlace.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr std::size_t CopyBlockSize = 61440;
constexpr mode_t ToolFileMode = 0755;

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

// A tool of an earlier press may still be running from the file. The system
// refuses to open a running program for writing ("Text file busy"), which is
// how that is found out; a file that is not there is no obstacle.
void CheckNotInUse(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != ENOENT)
        ThrowCannotCreate(path, errno);
}

// The new tool image, written under a unique hidden name beside the tool file
// and renamed over it once complete: a terminal about to run the tool file
// finds the old image or the new one, whole, never a part of one. Removed
// again on every path that does not get that far.
class NewImage
{
public:
    explicit NewImage(const QByteArray &toolFile)
        : toolFile_(toolFile), path_(toolFile.left(toolFile.lastIndexOf('/') + 1) + ".mp4box-XXXXXX")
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

    // Makes it runnable and puts it in the tool file's place.
    void Commit()
    {
        const bool closed = ::fchmod(fd_, ToolFileMode) == 0 && ::close(std::exchange(fd_, -1)) == 0;
        if (!closed || ::rename(path_.constData(), toolFile_.constData()) != 0)
            ThrowCannotCreate(toolFile_, errno);
        committed_ = true;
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

} // namespace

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

void DeployTool()
{
    const QByteArray path = ToolFilePath(ToolPlaceUse::MakeReady);
    ResourceStream image("mp4box");
    CheckNotInUse(path);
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
    file.Commit();
}

void RemoveTool()
{
    try {
        ::unlink(ToolFilePath().constData());
    } catch (const Exception &) {
        // No place for the tool file: none was written.
    }
}
