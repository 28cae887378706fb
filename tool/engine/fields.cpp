#include "fields.h"

#include "rewrite.h"
#include "source.h"

#include <algorithm>
#include <stdexcept>

namespace mp4 {

namespace {

// What a reader of a table too long to hold whole reads at a time.
constexpr std::size_t kPieceSize = 64u << 10;

}  // namespace

ByteReader::ByteReader(const Source &source, std::uint64_t offset, std::uint64_t size, std::string context)
    : context_(std::move(context)), source_(&source), unread_offset_(offset), unread_(size)
{
}

std::uint64_t ByteReader::UInt(int byte_count)
{
    return LoadBigEndian(Take(static_cast<std::size_t>(byte_count)).data(), byte_count);
}

std::span<const std::uint8_t> ByteReader::Take(std::size_t length)
{
    if (length > bytes_.size() - position_) {
        if (length > Remaining())
            TooShort();
        ReadPiece(length);
    }
    const auto taken = bytes_.subspan(position_, length);
    position_ += length;
    return taken;
}

void ByteReader::Skip(std::uint64_t length)
{
    const std::size_t in_piece = bytes_.size() - position_;
    if (length <= in_piece) {
        position_ += static_cast<std::size_t>(length);
        return;
    }
    if (length > Remaining())
        TooShort();
    const std::uint64_t beyond = length - in_piece;
    unread_offset_ += beyond;
    unread_ -= beyond;
    bytes_ = {};
    position_ = 0;
}

void ByteReader::ReadPiece(std::size_t length)
{
    const std::span<const std::uint8_t> kept = bytes_.subspan(position_);
    // An entry longer than a piece is read whole: it is about to be copied anyway.
    const std::size_t capacity = std::max(kPieceSize, length);
    if (capacity > piece_capacity_) {
        auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        std::copy(kept.begin(), kept.end(), larger.get());
        piece_ = std::move(larger);
        piece_capacity_ = capacity;
    } else {
        std::copy(kept.begin(), kept.end(), piece_.get());  // to the front: the two may overlap only forwards
    }
    const auto read = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - kept.size(), unread_));
    source_->ReadAt(unread_offset_, piece_.get() + kept.size(), read);
    unread_offset_ += read;
    unread_ -= read;
    bytes_ = {piece_.get(), kept.size() + read};
    position_ = 0;
}

void ByteReader::TooShort() const
{
    throw Error(ErrorKind::Malformed, context_ + " is too short");
}

SharedBytes ByteReader::TakeShared(std::size_t length)
{
    const std::span<const std::uint8_t> bytes = Take(length);
    if (owner_)
        return SharedBytes(owner_, bytes.data());
    std::shared_ptr<std::uint8_t[]> copy = std::make_shared_for_overwrite<std::uint8_t[]>(length);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

void ByteReader::CheckCount(std::uint64_t count, std::uint64_t entry_bits) const
{
    // Both factors are below 2^32 where it matters; the division keeps it exact otherwise.
    const std::uint64_t bits_left = static_cast<std::uint64_t>(Remaining()) * 8;
    // Entries without bytes ('iloc' extents of no width) would all be the
    // same, and any number of them fits in no bytes: more than one is refused.
    if (entry_bits == 0 && count > 1)
        throw Error(ErrorKind::Malformed, context_ + " claims " + std::to_string(count)
                                              + " entries that take no bytes each");
    if (entry_bits != 0 && count > bits_left / entry_bits)
        throw Error(ErrorKind::Malformed, context_ + " claims " + std::to_string(count)
                                              + " entries but has room for fewer");
}

void ByteWriter::UInt(std::uint64_t value, int byte_count)
{
    std::uint8_t bytes[8];
    StoreBigEndian(bytes, byte_count, value);
    Put(bytes, static_cast<std::size_t>(byte_count));
}

void VectorWriter::Put(const void *data, std::size_t length)
{
    const auto *begin = static_cast<const std::uint8_t *>(data);
    bytes.insert(bytes.end(), begin, begin + length);
}

void FieldIo::Nibbles(std::uint8_t &high, std::uint8_t &low)
{
    std::uint8_t both = static_cast<std::uint8_t>((high << 4) | (low & 0x0F));
    U8(both);
    high = static_cast<std::uint8_t>(both >> 4);
    low = static_cast<std::uint8_t>(both & 0x0F);
}

void FieldIo::TooManyEntries()
{
    throw Error(ErrorKind::Unsupported, "a table has more entries than its box can count");
}

}  // namespace mp4
