// The output stream copies input pieces in any order, whichever way it reads them.

#include "source.h"
#include "writer.h"

#include "toolsupport/memory_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <unistd.h>

namespace mp4 {
namespace {

using toolsupport::MemorySink;
using toolsupport::MemorySource;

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

// Serves bytes from memory and notes every read.
class ReadNotingSource final : public Source
{
public:
    explicit ReadNotingSource(const Bytes &bytes) : memory_(bytes) {}
    std::uint64_t Size() const override { return memory_.Size(); }
    void ReadAt(std::uint64_t offset, void *buffer, std::size_t length) const override
    {
        reads.push_back({offset, length});
        memory_.ReadAt(offset, buffer, length);
    }
    mutable std::vector<Piece> reads;

private:
    MemorySource memory_;
};

// Copies whole runs in the kernel's stead, without reading through the Source.
class WhollyCopyingSink final : public Sink
{
public:
    explicit WhollyCopyingSink(const Bytes &input) : input_(input) {}
    void WriteAt(std::uint64_t offset, const void *data, std::size_t length) override
    {
        memory.WriteAt(offset, data, length);
    }
    std::uint64_t CopyFrom(const Source &, std::uint64_t from, std::uint64_t to, std::uint64_t length) override
    {
        memory.WriteAt(to, input_.data() + from, static_cast<std::size_t>(length));
        return length;
    }
    MemorySink memory;

private:
    const Bytes &input_;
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

void CopyAll(const Source &source, Sink &sink, const std::vector<Piece> &pieces = kPieces)
{
    OutputStream out(source, sink, 0, {});
    std::uint64_t total = 0;
    for (const Piece &piece : pieces) {
        out.Copy(piece.offset, piece.length);
        total += piece.length;
    }
    out.Finish();
    EXPECT_EQ(out.Position(), total);
}

void CopyAll(const Bytes &input, Sink &sink)
{
    CopyAll(MemorySource(input), sink);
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

TEST(OutputStream, ReadsNothingBesideAWholeKernelCopy)
{
    const Bytes input = RandomBytes(3'000'000);
    const ReadNotingSource source(input);
    WhollyCopyingSink sink(input);
    const std::vector<Piece> runs = {{0, 1'000'000}, {2'000'000, 600'000}};
    CopyAll(source, sink, runs);
    EXPECT_TRUE(source.reads.empty()) << source.reads.size() << " reads, the first at " << source.reads[0].offset;
    Bytes expected(input.begin(), input.begin() + 1'000'000);
    expected.insert(expected.end(), input.begin() + 2'000'000, input.begin() + 2'600'000);
    EXPECT_EQ(sink.memory.Bytes(), expected);
}

// Two tracks stored far apart in the input, taken in turns a frame at a time:
// each is read ahead on its own, not again at every turn.
TEST(OutputStream, ReadsAheadForTracksThatLieApart)
{
    const Bytes input = RandomBytes(8'000'000);
    const ReadNotingSource source(input);
    std::vector<Piece> turns;
    Bytes expected;
    for (std::uint64_t frame = 0; frame < 200; ++frame)
        for (const Piece piece : {Piece{frame * 1000, 1000}, Piece{5'000'000 + frame * 100, 100}}) {
            turns.push_back(piece);
            expected.insert(expected.end(), input.begin() + static_cast<std::ptrdiff_t>(piece.offset),
                            input.begin() + static_cast<std::ptrdiff_t>(piece.offset + piece.length));
        }
    MemorySink sink;
    CopyAll(source, sink, turns);
    EXPECT_EQ(sink.Bytes(), expected);
    EXPECT_LE(source.reads.size(), 2u);
}

// A file sink hands finished stretches to the disk while it grows; what lands
// in the file is still every byte in its place, however it was written.
TEST(FdSink, WritesAndCopiesEveryByteInPlace)
{
    const Bytes input = RandomBytes(24'000'000);
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> in_file(std::tmpfile(), &std::fclose);
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> out_file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(in_file && out_file);
    ASSERT_EQ(::pwrite(fileno(in_file.get()), input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));

    // Long runs (kernel copies) between stretches of small pieces, to the end of the input.
    std::vector<Piece> pieces;
    for (std::uint64_t offset = 0; offset < input.size();) {
        const std::uint64_t length = std::min<std::uint64_t>(pieces.size() % 50 == 49 ? 3'000'000 : 9'000,
                                                             input.size() - offset);
        pieces.push_back({offset, length});
        offset += length;
    }
    const FdSource source(fileno(in_file.get()));
    FdSink sink(fileno(out_file.get()));
    CopyAll(source, sink, pieces);

    Bytes output(input.size() + 1);
    EXPECT_EQ(::pread(fileno(out_file.get()), output.data(), output.size(), 0), static_cast<ssize_t>(input.size()));
    output.pop_back();
    EXPECT_TRUE(output == input);
}

}  // namespace
}  // namespace mp4
