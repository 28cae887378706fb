#pragma once

// The engine's input and output over bytes held in memory, for its unit
// tests and the fuzzer: hand-built files need no disk.

#include "source.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace toolsupport {

class MemorySource final : public mp4::Source
{
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    // Throws mp4::Error(Io) past the end, as a file that ended early does.
    void ReadAt(std::uint64_t offset, void *buffer, std::size_t length) const override;

private:
    std::span<const std::uint8_t> bytes_;
};

class MemorySink final : public mp4::Sink
{
public:
    void WriteAt(std::uint64_t offset, const void *data, std::size_t length) override;
    const std::vector<std::uint8_t> &Bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace toolsupport
