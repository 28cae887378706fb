#pragma once

// Big-endian field access. ByteReader never reads past the bytes it was
// given, whether it holds them whole or reads them a piece at a time; FieldIo runs one field list per box in either direction, so a box's
// layout is written down once for reading and writing.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mp4 {

class Source;

// An unsigned integer of `Word`'s size, most significant byte first: one
// load and a byte swap.
template <class Word>
Word LoadBigEndianWord(const std::uint8_t *bytes)
{
    Word value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (sizeof value == 8)
            value = __builtin_bswap64(value);
        else if constexpr (sizeof value == 4)
            value = __builtin_bswap32(value);
        else
            value = __builtin_bswap16(value);
    }
    return value;
}

// An unsigned integer of `width` bytes (0 to 8), most significant first, as
// boxes store them. Table entries are read by the million, at the widths
// that have a word.
inline std::uint64_t LoadBigEndian(const std::uint8_t *bytes, int width)
{
    switch (width) {
    case 2:
        return LoadBigEndianWord<std::uint16_t>(bytes);
    case 4:
        return LoadBigEndianWord<std::uint32_t>(bytes);
    case 8:
        return LoadBigEndianWord<std::uint64_t>(bytes);
    default:
        break;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

inline void StoreBigEndian(std::uint8_t *bytes, int width, std::uint64_t value)
{
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<std::uint8_t>(value);
}

// Bytes shared by the tables that point into them: a box body read once, of
// which a table keeps its entries where they lie.
using SharedBytes = std::shared_ptr<const std::uint8_t[]>;

inline SharedBytes ToSharedBytes(std::vector<std::uint8_t> bytes)
{
    const auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return SharedBytes(owner, owner->data());
}

class ByteReader
{
public:
    // `context` names what is read, for error messages (e.g. "the 'stsz' box").
    ByteReader(std::span<const std::uint8_t> bytes, std::string context)
        : bytes_(bytes), context_(std::move(context)) {}
    // Reads `size` bytes of `owner`, which TakeShared hands out parts of.
    ByteReader(SharedBytes owner, std::size_t size, std::string context)
        : bytes_(owner.get(), size), owner_(std::move(owner)), context_(std::move(context)) {}
    // Reads the `size` bytes of `source` from `offset` on a piece at a time,
    // for tables too long to hold whole: what Take returns lasts until the
    // next read, and Skip passes over bytes without reading them.
    ByteReader(const Source &source, std::uint64_t offset, std::uint64_t size, std::string context);

    std::uint64_t Remaining() const { return bytes_.size() - position_ + unread_; }
    const std::string &Context() const { return context_; }

    std::uint64_t UInt(int byte_count);  // 0 to 8 bytes
    std::uint8_t U8() { return static_cast<std::uint8_t>(UInt(1)); }
    std::uint16_t U16() { return static_cast<std::uint16_t>(UInt(2)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(UInt(4)); }
    std::uint64_t U64() { return UInt(8); }
    std::span<const std::uint8_t> Take(std::size_t length);
    // Like Take, but the bytes outlive the reader: a part of its owner, or a copy.
    SharedBytes TakeShared(std::size_t length);
    void Skip(std::uint64_t length);

    // Throws Malformed unless `count` entries of `entry_bits` bits each fit in
    // what is left. Call it before sizing anything by `count`.
    void CheckCount(std::uint64_t count, std::uint64_t entry_bits) const;

private:
    // Reads on from where the piece ends, keeping its unread bytes, so that
    // at least `length` bytes are in it.
    void ReadPiece(std::size_t length);
    [[noreturn]] void TooShort() const;

    std::span<const std::uint8_t> bytes_;  // all of them, or the piece read last
    SharedBytes owner_;  // null when the bytes belong to the caller
    std::size_t position_ = 0;
    std::string context_;
    // When reading a piece at a time: the bytes after the piece, where they start.
    const Source *source_ = nullptr;
    std::uint64_t unread_offset_ = 0;
    std::uint64_t unread_ = 0;
    std::unique_ptr<std::uint8_t[]> piece_;
    std::size_t piece_capacity_ = 0;
};

class ByteWriter
{
public:
    virtual ~ByteWriter() = default;
    virtual void Put(const void *data, std::size_t length) = 0;
    void UInt(std::uint64_t value, int byte_count);
    void U8(std::uint8_t value) { UInt(value, 1); }
    void U16(std::uint16_t value) { UInt(value, 2); }
    void U32(std::uint32_t value) { UInt(value, 4); }
    void U64(std::uint64_t value) { UInt(value, 8); }
};

class VectorWriter final : public ByteWriter
{
public:
    void Put(const void *data, std::size_t length) override;
    std::vector<std::uint8_t> bytes;
};

// Measures what a field list would write.
class CountingWriter final : public ByteWriter
{
public:
    void Put(const void *, std::size_t length) override { count += length; }
    std::uint64_t count = 0;
};

class FieldIo
{
public:
    explicit FieldIo(ByteReader &reader) : reader_(&reader) {}
    explicit FieldIo(ByteWriter &writer) : writer_(&writer) {}

    bool Reading() const { return reader_ != nullptr; }
    ByteReader &Reader() { return *reader_; }

    template <class T>
    void UInt(T &value, int byte_count)
    {
        if (reader_)
            value = static_cast<T>(reader_->UInt(byte_count));
        else
            writer_->UInt(static_cast<std::uint64_t>(value), byte_count);
    }
    void U8(std::uint8_t &value) { UInt(value, 1); }
    void U16(std::uint16_t &value) { UInt(value, 2); }
    void U32(std::uint32_t &value) { UInt(value, 4); }
    void U64(std::uint64_t &value) { UInt(value, 8); }
    // A 32-bit field on disk held in a 64-bit value, or a 64-bit one.
    void U32or64(std::uint64_t &value, bool wide) { UInt(value, wide ? 8 : 4); }
    // Two 4-bit fields sharing a byte, high first.
    void Nibbles(std::uint8_t &high, std::uint8_t &low);
    // `length` raw bytes; on writing, `bytes` as they are.
    void Bytes(std::vector<std::uint8_t> &bytes, std::size_t length)
    {
        if (reader_) {
            const auto taken = reader_->Take(length);
            bytes.assign(taken.begin(), taken.end());
        } else {
            writer_->Put(bytes.data(), bytes.size());
        }
    }
    // Bytes held elsewhere, on writing only.
    void Write(std::span<const std::uint8_t> bytes) { writer_->Put(bytes.data(), bytes.size()); }
    void FullBox(std::uint8_t &version, std::uint32_t &flags)
    {
        U8(version);
        UInt(flags, 3);
    }

    // A table preceded by its entry count (a `Count` on disk). On reading the
    // count is checked against the bytes left, at `min_entry_bits` per entry,
    // before the table is sized.
    template <class Count, class Entry, class EntryFields>
    void Table(std::vector<Entry> &entries, std::uint64_t min_entry_bits, EntryFields &&entry_fields)
    {
        std::uint64_t count = entries.size();
        EntryCount<Count>(count, min_entry_bits);
        if (reader_)
            entries.resize(static_cast<std::size_t>(count));
        for (Entry &entry : entries)
            entry_fields(entry);
    }
    // The count of such a table alone, for tables whose entries are read one
    // at a time.
    template <class Count>
    void EntryCount(std::uint64_t &count, std::uint64_t min_entry_bits)
    {
        if (!reader_ && count > std::numeric_limits<Count>::max())
            TooManyEntries();
        UInt(count, sizeof(Count));
        if (reader_)
            reader_->CheckCount(count, min_entry_bits);
    }

private:
    [[noreturn]] static void TooManyEntries();

    ByteReader *reader_ = nullptr;
    ByteWriter *writer_ = nullptr;
};

}  // namespace mp4
