#pragma once

// Random-access input and output for the engine: a file descriptor's, or
// any other (the tests hold theirs in memory).

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mp4 {

class Source
{
public:
    virtual ~Source() = default;
    virtual std::uint64_t Size() const = 0;
    // Fills `buffer` with `length` bytes from `offset`; throws Error(Io) when
    // they cannot all be read.
    virtual void ReadAt(std::uint64_t offset, void *buffer, std::size_t length) const = 0;
    // The descriptor behind the bytes, for in-kernel copies; -1 when there is none.
    virtual int Fd() const { return -1; }
};

// A regular file read with pread; its size is taken once, when constructed.
class FdSource final : public Source
{
public:
    explicit FdSource(int fd);
    std::uint64_t Size() const override { return size_; }
    void ReadAt(std::uint64_t offset, void *buffer, std::size_t length) const override;
    int Fd() const override { return fd_; }

private:
    void PreadAll(std::uint64_t offset, std::uint8_t *bytes, std::size_t length) const;

    int fd_;
    std::uint64_t size_;
    // Box headers and small tables are read a few bytes at a time, one after
    // the other (a fragmented file has millions): they come from a block read ahead.
    mutable std::unique_ptr<std::uint8_t[]> block_;
    mutable std::uint64_t block_offset_ = 0;
    mutable std::size_t block_size_ = 0;
};

class Sink
{
public:
    virtual ~Sink() = default;
    // Throws Error(Io) when the bytes cannot all be written.
    virtual void WriteAt(std::uint64_t offset, const void *data, std::size_t length) = 0;
    // Copies bytes from `source` without passing them through user space and
    // returns how many it copied. Fewer than `length` (often 0) means the rest
    // must be copied with ReadAt/WriteAt.
    virtual std::uint64_t CopyFrom(const Source &source, std::uint64_t from, std::uint64_t to,
                                   std::uint64_t length);
    // The shortest run worth offering to CopyFrom. On ext4 a kernel copy of
    // less costs more than reading and writing the bytes, and each one
    // flushes what is buffered before it.
    virtual std::uint64_t ShortestCopy() const { return 512u << 10; }
};

// Writes with pwrite, and copies with copy_file_range while the kernel allows it.
// The file is expected to grow front to back: each finished stretch is handed
// to the disk at once, so that a final fsync only waits for the last one.
class FdSink final : public Sink
{
public:
    explicit FdSink(int fd) : fd_(fd) {}
    void WriteAt(std::uint64_t offset, const void *data, std::size_t length) override;
    std::uint64_t CopyFrom(const Source &source, std::uint64_t from, std::uint64_t to,
                           std::uint64_t length) override;

private:
    // Starts writeback of what lies before `end` once a whole stretch is due.
    void StartWriteback(std::uint64_t end);

    int fd_;
    bool kernel_copy_works_ = true;
    std::uint64_t writeback_started_ = 0;  // the output before this is on its way to disk
};

}  // namespace mp4
