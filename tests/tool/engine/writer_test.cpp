// The output stream copies input pieces in any order, whichever way it reads them.

#include "source.h"
#include "writer.h"

#include <gtest/gtest.h>

#include <random>

namespace mp4 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies in the kernel's stead, but stops short of the end the way a
// copy_file_range that becomes unavailable does.
class PartlyCopyingSink final : public Sink
{
public:
    void WriteAt(std::uint64_t offset, const void *data, std::size_t length) override
    {
        memory.WriteAt(offset, data, length);
    }
    std::uint64_t CopyFrom(const Source &source, std::uint64_t from, std::uint64_t to, std::uint64_t length) override
    {
        const std::uint64_t copied = length / 2;
        Bytes bytes(static_cast<std::size_t>(copied));
        source.ReadAt(from, bytes.data(), bytes.size());
        memory.WriteAt(to, bytes.data(), bytes.size());
        return copied;
    }
    MemorySink memory;
};

struct Piece
{
    std::uint64_t offset;
    std::uint64_t length;
};

// Forward steps, small steps back, far jumps both ways, pieces longer than
// the read-ahead window and long enough for a kernel copy.
const std::vector<Piece> kPieces = {
    {1000, 10},     {5000, 300},    {900, 50},       {6000, 200'000}, {250'000, 1},   {3'000'000, 4096},
    {10, 700'000},  {2'000'000, 5}, {1'999'000, 20}, {20, 3'000'000}, {5'000'000, 0}, {5'999'000, 1000},
    {4'000'000, 8}, {3'990'000, 9}, {1'000'000, 1'500'000},
};

Bytes Expected(const Bytes &input)
{
    Bytes expected;
    for (const Piece &piece : kPieces)
        expected.insert(expected.end(), input.begin() + static_cast<std::ptrdiff_t>(piece.offset),
                        input.begin() + static_cast<std::ptrdiff_t>(piece.offset + piece.length));
    return expected;
}

void CopyAll(const Bytes &input, Sink &sink)
{
    const MemorySource source(input);
    OutputStream out(source, sink, 0, {});
    for (const Piece &piece : kPieces)
        out.Copy(piece.offset, piece.length);
    out.Finish();
    EXPECT_EQ(out.Position(), Expected(input).size());
}

Bytes RandomBytes(std::size_t size)
{
    std::mt19937 generator(7);
    Bytes bytes(size);
    for (std::uint8_t &byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

TEST(OutputStream, CopiesPiecesInAnyOrder)
{
    const Bytes input = RandomBytes(6'000'000);
    MemorySink sink;
    CopyAll(input, sink);
    EXPECT_EQ(sink.Bytes(), Expected(input));
}

TEST(OutputStream, FinishesWhatAKernelCopyLeftUndone)
{
    const Bytes input = RandomBytes(6'000'000);
    PartlyCopyingSink sink;
    CopyAll(input, sink);
    EXPECT_EQ(sink.memory.Bytes(), Expected(input));
}

}  // namespace
}  // namespace mp4
