#include "toolrun/ToolFile.h"

#include "shell/Exception.h"
#include "toolrun/Resource.h"
#include "toolrun/ToolPlace.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

// Owns an open file descriptor; closes it when it goes out of scope.
class FileHandle
{
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { ::close(fd_); }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Creates the tool file, or truncates it, and makes sure it can run.
int CreateToolFile(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, ToolFileMode);
    if (fd < 0)
        ThrowCannotCreate(path, errno);
    // An existing file keeps its mode when truncated, and umask may have cut
    // the new one's: either way it has to be runnable by us.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || (status.st_mode & 07777) != ToolFileMode) {
        if (::fchmod(fd, ToolFileMode) != 0) {
            const int error = errno;
            ::close(fd);
            ThrowCannotCreate(path, error);
        }
    }
    return fd;
}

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

QByteArray ToolFilePath()
{
    const ToolPlace place = FindToolPlace(CurrentToolPlaceSetting());
    if (place.error != 0)
        ThrowCannotCreate(place.toolFile, place.error);
    return place.toolFile;
}

void DeployTool()
{
    const QByteArray path = ToolFilePath();
    ResourceStream image("mp4box");
    const FileHandle file(CreateToolFile(path));

    std::size_t left = image.Size();
    const std::size_t bufferSize = std::min(left, CopyBlockSize);
    const auto buffer = std::make_unique<char[]>(bufferSize);
    while (left > 0) {
        const std::size_t block = std::min(left, bufferSize);
        image.ReadBuffer(buffer.get(), block);
        WriteBuffer(file.get(), buffer.get(), block);
        left -= block;
    }
}

void RemoveTool()
{
    try {
        ::unlink(ToolFilePath().constData());
    } catch (const Exception &) {
        // No place for the tool file: none was written.
    }
}
