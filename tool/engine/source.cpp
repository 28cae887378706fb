#include "source.h"

#include "rewrite.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mp4 {

namespace {

Error SystemError(const std::string &what, int error)
{
    return Error(ErrorKind::Io, what + ": " + std::strerror(error));
}

Error InputEndedEarly()
{
    return Error(ErrorKind::Io, "cannot read the input: it ended early (was it changed meanwhile?)");
}

// Repeats `call(done)`, a pread or pwrite of the bytes from `done` on, until
// all `length` bytes have moved.
template <class Call>
void MoveAll(std::size_t length, const char *failure, Call call)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t moved = call(done);
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            throw SystemError(failure, errno);
        }
        if (moved == 0)
            throw InputEndedEarly();  // pread at the end of the file; pwrite does not return 0
        done += static_cast<std::size_t>(moved);
    }
}

// Errors after which copy_file_range cannot work for this pair of files at
// all, so copying falls back to read and write.
bool KernelCopyUnavailable(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF
        || error == EPERM || error == ETXTBSY;
}

// How much written output may wait in the page cache before its writeback is
// started; at most this much is left for the final fsync.
constexpr std::uint64_t kWritebackStretch = 8u << 20;

}  // namespace

FdSource::FdSource(int fd) : fd_(fd)
{
    struct stat status{};
    if (::fstat(fd, &status) != 0)
        throw SystemError("cannot examine the input", errno);
    size_ = static_cast<std::uint64_t>(status.st_size);
}

void FdSource::ReadAt(std::uint64_t offset, void *buffer, std::size_t length) const
{
    constexpr std::size_t kBlock = 64u << 10;
    constexpr std::size_t kSmallRead = 4u << 10;
    auto *bytes = static_cast<std::uint8_t *>(buffer);
    if (length > kSmallRead) {
        PreadAll(offset, bytes, length);
        return;
    }
    const bool in_block = offset >= block_offset_ && offset - block_offset_ <= block_size_
        && length <= block_size_ - (offset - block_offset_);
    if (!in_block) {
        if (!block_)
            block_.reset(new std::uint8_t[kBlock]);
        block_size_ = 0;  // empty until the read succeeds
        block_offset_ = offset;
        const std::uint64_t left = size_ > offset ? size_ - offset : 0;
        const auto size = static_cast<std::size_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(kBlock, left), length));
        PreadAll(offset, block_.get(), size);
        block_size_ = size;
    }
    std::copy_n(block_.get() + (offset - block_offset_), length, bytes);
}

void FdSource::PreadAll(std::uint64_t offset, std::uint8_t *bytes, std::size_t length) const
{
    MoveAll(length, "cannot read the input", [&](std::size_t done) {
        return ::pread(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
    });
}

std::uint64_t Sink::CopyFrom(const Source &, std::uint64_t, std::uint64_t, std::uint64_t)
{
    return 0;
}

void FdSink::WriteAt(std::uint64_t offset, const void *data, std::size_t length)
{
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    MoveAll(length, "cannot write the new file", [&](std::size_t done) {
        return ::pwrite(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
    });
    StartWriteback(offset + length);
}

void FdSink::StartWriteback(std::uint64_t end)
{
    if (end < writeback_started_ + kWritebackStretch)
        return;
    // Only starts the writing, without waiting for it. Failures are left to
    // the fsync that makes the file durable: it reports every write error.
    ::sync_file_range(fd_, static_cast<off_t>(writeback_started_), static_cast<off_t>(end - writeback_started_),
                      SYNC_FILE_RANGE_WRITE);
    writeback_started_ = end;
}

std::uint64_t FdSink::CopyFrom(const Source &source, std::uint64_t from, std::uint64_t to,
                               std::uint64_t length)
{
    if (!kernel_copy_works_ || source.Fd() < 0)
        return 0;
    // Bounded calls keep each one short, so progress and signals are seen.
    constexpr std::uint64_t kMaxCall = 64u << 20;
    auto in_offset = static_cast<off_t>(from);
    auto out_offset = static_cast<off_t>(to);
    std::uint64_t copied = 0;
    while (copied < length) {
        const auto request = static_cast<std::size_t>(std::min(length - copied, kMaxCall));
        const ssize_t done = ::copy_file_range(source.Fd(), &in_offset, fd_, &out_offset, request, 0);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            if (KernelCopyUnavailable(errno)) {
                kernel_copy_works_ = false;
                return copied;
            }
            throw SystemError("cannot write the new file", errno);
        }
        if (done == 0)
            throw InputEndedEarly();
        copied += static_cast<std::uint64_t>(done);
        StartWriteback(to + copied);
    }
    return copied;
}

}  // namespace mp4
