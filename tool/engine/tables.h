#pragma once

// Typed views of the few boxes the engine reads or rewrites. Each has one
// field list, Fields(), used for reading and, where the box is written, for
// writing. Reading only needs the fields up to the ones used.

#include "box.h"
#include "fields.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mp4 {

class Source;

struct TrackHeader  // 'tkhd', up to the duration
{
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::uint64_t creation_time = 0;
    std::uint64_t modification_time = 0;
    std::uint32_t track_id = 0;
    std::uint32_t reserved = 0;
    std::uint64_t duration = 0;  // in the movie's timescale
    void Fields(FieldIo &io);
};

struct MediaHeader  // 'mdhd', up to the duration
{
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::uint64_t creation_time = 0;
    std::uint64_t modification_time = 0;
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;
    void Fields(FieldIo &io);
};

// 'mvhd' has the same fields up to its duration.
using MovieHeader = MediaHeader;

struct SampleDescriptions  // 'stsd', its entry count only
{
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::uint32_t entry_count = 0;
    void Fields(FieldIo &io);
};

struct TimeToSample  // 'stts'
{
    struct Entry
    {
        std::uint32_t sample_count = 0;
        std::uint32_t sample_delta = 0;
    };
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::vector<Entry> entries;
    FourCC Type() const { return MakeFourCC("stts"); }
    void Fields(FieldIo &io);
};

// 'stsz' or 'stz2'. The entries stay as the box stores them, big-endian
// and `field_bits` wide, so that a table of 4-bit entries takes no more
// memory than its box; they are shared, as the tables and a box written from
// them hold the same entries.
struct SampleSizes
{
    std::uint32_t constant_size = 0;
    std::uint32_t sample_count = 0;
    std::uint8_t field_bits = 32;  // 4, 8, 16 or 32
    SharedBytes packed;  // null when every sample has `constant_size`

    std::uint32_t SizeOf(std::uint32_t sample) const
    {
        return packed ? Entry(packed.get(), sample) : constant_size;
    }
    // The bytes of `count` samples from `first` on. Inline: the walks ask
    // it for every chunk, most of one sample where chunks are short.
    std::uint64_t SizeOf(std::uint32_t first, std::uint32_t count) const
    {
        if (!packed)
            return std::uint64_t{constant_size} * count;
        return count == 1 ? Entry(packed.get(), first) : SumOf(first, count);
    }

private:
    std::uint64_t SumOf(std::uint32_t first, std::uint32_t count) const;
    std::uint32_t Entry(const std::uint8_t *bytes, std::uint32_t sample) const
    {
        switch (field_bits) {
        case 4:
            return (bytes[sample / 2] >> (sample % 2 ? 0 : 4)) & 0x0F;
        case 8:
            return bytes[sample];
        case 16:
            return static_cast<std::uint32_t>(LoadBigEndian(bytes + 2 * std::size_t{sample}, 2));
        default:
            return static_cast<std::uint32_t>(LoadBigEndian(bytes + 4 * std::size_t{sample}, 4));
        }
    }
};

// Sample sizes collected one at a time (from movie fragments): held as one
// constant while every size is the same, as 32-bit entries from the first
// that differs.
class SampleSizesBuilder
{
public:
    void Append(std::uint32_t size);
    std::uint32_t Count() const { return count_; }
    SampleSizes Finish();

private:
    void PutEntry(std::uint32_t size);

    std::uint32_t count_ = 0;
    std::uint32_t constant_ = 0;
    std::vector<std::uint8_t> entries_;  // empty while all sizes equal `constant_`
};

struct SampleSizeBox  // 'stsz'
{
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    SampleSizes table;
    FourCC Type() const { return MakeFourCC("stsz"); }
    void Fields(FieldIo &io);
};

struct CompactSampleSizeBox  // 'stz2'; read only, its entries of 4 to 16 bits do not fit the field list
{
    SampleSizes table;
    void Read(ByteReader &reader);
};

struct SampleToChunk  // 'stsc'
{
    struct Entry
    {
        std::uint32_t first_chunk = 0;  // 1-based
        std::uint32_t samples_per_chunk = 0;
        std::uint32_t description_index = 0;  // 1-based
        bool operator==(const Entry &) const = default;
    };
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::vector<Entry> entries;
    FourCC Type() const { return MakeFourCC("stsc"); }
    void Fields(FieldIo &io);
};

// 'stco' or 'co64'. The offsets stay as the box stores them, big-endian and
// 4 or 8 bytes wide, in the buffer the box was read into (or the one they
// were collected in): a movie of short chunks has millions, and they take no
// more memory than their box. Copies share the buffer.
class ChunkOffsets
{
public:
    ChunkOffsets() = default;
    // `count` entries from `entries` on, which keeps the buffer it points into alive.
    ChunkOffsets(SharedBytes entries, std::size_t count, bool wide)
        : entries_(std::move(entries)), count_(count), wide_(wide) {}

    std::size_t Count() const { return count_; }
    bool Wide() const { return wide_; }  // 8-byte entries, as in 'co64'
    std::uint64_t At(std::size_t chunk) const
    {
        const std::uint8_t *bytes = entries_.get();
        return wide_ ? LoadBigEndian(bytes + 8 * chunk, 8) : LoadBigEndian(bytes + 4 * chunk, 4);
    }

private:
    SharedBytes entries_;
    std::size_t count_ = 0;
    bool wide_ = false;
};

// Chunk offsets collected one at a time (from movie fragments): 4-byte
// entries while every offset fits 32 bits, 8-byte ones from the first that
// does not on.
class ChunkOffsetsBuilder
{
public:
    void Append(std::uint64_t offset);
    std::size_t Count() const { return count_; }
    ChunkOffsets Finish();

private:
    void Widen();

    std::size_t count_ = 0;
    bool wide_ = false;
    std::vector<std::uint8_t> entries_;
};

struct DataReferences  // 'dref'
{
    struct Entry
    {
        FourCC type = 0;
        std::uint32_t flags = 0;
        bool SelfContained() const { return flags & 1; }
    };
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::vector<Entry> entries;
    void Fields(FieldIo &io);  // reading only: entries are boxes of their own sizes
};

// Unsigned values held as narrow as they fit: nothing while every one is 0,
// 32 bits each while every one fits, 64 bits from the first that does not.
// An 'iloc' may list millions of extents, most of them with small numbers.
class NarrowValues
{
public:
    std::size_t Count() const { return count_; }
    std::uint64_t At(std::size_t i) const
    {
        switch (width_) {
        case 0:
            return 0;
        case 4:
            return narrow_[i];
        default:
            return wide_[i];
        }
    }
    void Append(std::uint64_t value);
    void Set(std::size_t i, std::uint64_t value);
    // Room for `count` values in all, taken once they need any.
    void Reserve(std::size_t count);

private:
    void WidenFor(std::uint64_t value);

    std::size_t count_ = 0;
    std::size_t reserved_ = 0;
    std::uint8_t width_ = 0;  // in bytes: 0, 4 or 8
    std::vector<std::uint32_t> narrow_;
    std::vector<std::uint64_t> wide_;
};

// 'iloc'. The extents of all items lie item after item in one column per
// field, each as narrow as its values fit: a box of millions of extents
// takes about as much memory as it takes bytes.
struct ItemLocations
{
    struct Item
    {
        std::uint64_t base_offset = 0;
        std::uint32_t id = 0;
        std::uint32_t first_extent = 0;  // in the columns
        std::uint16_t data_reference_index = 0;
        std::uint16_t extent_count = 0;
        std::uint8_t construction_method = 0;  // 0: file offset, 1: 'idat', 2: another item
    };
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::uint8_t offset_size = 0;  // in bytes: 0, 4 or 8
    std::uint8_t length_size = 0;
    std::uint8_t base_offset_size = 0;
    std::uint8_t index_size = 0;  // the low nibble of the same byte in version 0
    std::vector<Item> items;
    NarrowValues extent_indexes;  // all 0 unless version >= 1 and index_size != 0
    NarrowValues extent_offsets;
    NarrowValues extent_lengths;

    // Extent `e` of `item`.
    std::uint64_t OffsetOf(const Item &item, std::size_t e) const { return extent_offsets.At(item.first_extent + e); }
    std::uint64_t LengthOf(const Item &item, std::size_t e) const { return extent_lengths.At(item.first_extent + e); }
    FourCC Type() const { return MakeFourCC("iloc"); }
    void Fields(FieldIo &io);
};

struct AuxInfoOffsets  // 'saio'
{
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::uint32_t aux_info_type = 0;
    std::uint32_t aux_info_type_parameter = 0;
    std::vector<std::uint64_t> offsets;
    void Fields(FieldIo &io);
};

struct CompositionOffsets  // 'ctts'; version 1 offsets are signed
{
    struct Entry
    {
        std::uint32_t sample_count = 0;
        std::uint32_t sample_offset = 0;  // two's complement in version 1
    };
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::vector<Entry> entries;
    FourCC Type() const { return MakeFourCC("ctts"); }
    void Fields(FieldIo &io);
};

struct SyncSamples  // 'stss'
{
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::vector<std::uint32_t> samples;  // 1-based
    FourCC Type() const { return MakeFourCC("stss"); }
    void Fields(FieldIo &io);
};

struct SampleDependencies  // 'sdtp': one byte per sample, as many as the box holds
{
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> samples;
    FourCC Type() const { return MakeFourCC("sdtp"); }
    void Fields(FieldIo &io);
};

struct SampleToGroup  // 'sbgp'
{
    struct Entry
    {
        std::uint32_t sample_count = 0;
        std::uint32_t group_description_index = 0;  // 0: no group; from 0x10001 on: the fragment's own
    };
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::uint32_t grouping_type = 0;
    std::uint32_t grouping_type_parameter = 0;  // version 1
    std::vector<Entry> entries;
    FourCC Type() const { return MakeFourCC("sbgp"); }
    void Fields(FieldIo &io);
    // The fields before the entries, and their count: for reading the
    // entries one at a time.
    void HeadFields(FieldIo &io, std::uint64_t &count);
    static void EntryFields(FieldIo &io, Entry &entry);
};

// Group description entries back to back in one buffer, so that millions of
// short entries take little more than their bytes: while every entry has the
// same length, no more than that. Entries of one length as read stay in the
// box's body; the first one appended copies them out.
class GroupEntries
{
public:
    std::size_t Count() const { return count_; }
    std::span<const std::uint8_t> At(std::size_t index) const
    {
        const std::uint8_t *bytes = read_ ? read_.get() : bytes_.data();
        if (ends_.empty())
            return {bytes + index * length_, length_};
        const std::size_t start = index == 0 ? 0 : ends_[index - 1];
        return {bytes + start, ends_[index] - start};
    }
    // `count` entries of `length` bytes each, kept where they are.
    void Keep(SharedBytes entries, std::size_t count, std::size_t length);
    // Copies `entry` in.
    void Append(std::span<const std::uint8_t> entry);
    // Room for `count` more entries of `bytes` in all, so that one large
    // fragment's entries go in without the table doubling on the way.
    void Reserve(std::size_t count, std::size_t bytes);

private:
    SharedBytes read_;  // the entries as read, until one is appended
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint32_t> ends_;  // per entry, from the first whose length differs
    std::size_t count_ = 0;
    std::size_t length_ = 0;  // of every entry, while ends_ is empty
};

struct SampleGroupDescriptions  // 'sgpd', version 1 or 2 (entries of known length)
{
    std::uint8_t version = 1;
    std::uint32_t flags = 0;
    std::uint32_t grouping_type = 0;
    std::uint32_t default_length = 0;  // 0: each entry has its own length
    std::uint32_t default_description_index = 0;  // version 2
    GroupEntries entries;
    FourCC Type() const { return MakeFourCC("sgpd"); }
    void Fields(FieldIo &io);
    // The fields before the entries, and their count (checked against the
    // bytes left): for reading the entries one at a time.
    void HeadFields(FieldIo &io, std::uint64_t &count);
};

struct SubSamples  // 'subs'
{
    struct SubSample
    {
        std::uint32_t size = 0;  // 16 bits in version 0
        std::uint8_t priority = 0;
        std::uint8_t discardable = 0;
        std::uint32_t codec_parameters = 0;
    };
    struct Entry
    {
        std::uint32_t sample_delta = 0;  // from the previous entry's sample; the first from sample 0
        std::vector<SubSample> subsamples;
    };
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::vector<Entry> entries;
    FourCC Type() const { return MakeFourCC("subs"); }
    void Fields(FieldIo &io);
};

struct EditList  // 'elst'
{
    struct Entry
    {
        std::uint64_t segment_duration = 0;  // in the movie's timescale
        std::int64_t media_time = 0;         // -1: an empty edit
        std::uint32_t media_rate = 0x10000;  // 16.16
    };
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::vector<Entry> entries;
    FourCC Type() const { return MakeFourCC("elst"); }
    void Fields(FieldIo &io);
};

struct TrackExtends  // 'trex'
{
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::uint32_t track_id = 0;
    std::uint32_t default_description_index = 0;
    std::uint32_t default_duration = 0;
    std::uint32_t default_size = 0;
    std::uint32_t default_flags = 0;
    void Fields(FieldIo &io);
};

struct TrackFragmentHeader  // 'tfhd'
{
    static constexpr std::uint32_t kBaseDataOffset = 0x1, kDescriptionIndex = 0x2, kDefaultDuration = 0x8,
                                   kDefaultSize = 0x10, kDefaultFlags = 0x20, kDefaultBaseIsMoof = 0x20000;
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::uint32_t track_id = 0;
    std::uint64_t base_data_offset = 0;
    std::uint32_t description_index = 0;
    std::uint32_t default_duration = 0;
    std::uint32_t default_size = 0;
    std::uint32_t default_flags = 0;
    void Fields(FieldIo &io);
};

struct TrackFragmentDecodeTime  // 'tfdt'
{
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::uint64_t decode_time = 0;
    void Fields(FieldIo &io);
};

struct TrackRun  // 'trun'
{
    static constexpr std::uint32_t kDataOffset = 0x1, kFirstSampleFlags = 0x4, kDuration = 0x100, kSize = 0x200,
                                   kFlags = 0x400, kCompositionOffset = 0x800;
    struct Entry
    {
        std::uint32_t duration = 0;
        std::uint32_t size = 0;
        std::uint32_t flags = 0;
        std::uint32_t composition_offset = 0;  // two's complement in version 1
    };
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::uint32_t sample_count = 0;
    std::uint32_t data_offset = 0;  // two's complement
    std::uint32_t first_sample_flags = 0;
    std::vector<Entry> entries;  // empty when no field is given per sample
    void Fields(FieldIo &io);
};

// The tables that place a track's samples, as read from 'stbl' or made
// from movie fragments.
struct SampleTables
{
    std::uint32_t description_count = 0;
    TimeToSample times;
    SampleSizes sizes;
    SampleToChunk chunks;
    ChunkOffsets offsets;
};

// A reader of `box`'s body, read into memory that is not zeroed first:
// tables of millions of entries keep them where they were read (TakeShared).
ByteReader PayloadReader(const Source &source, const Box &box);
// A reader of `box`'s body a piece at a time, for tables read once, entry by
// entry, that need not be held whole.
ByteReader PieceReader(const Source &source, const Box &box);

// Reads `box`'s body into a table through its field list.
template <class Table>
Table ReadTable(const Source &source, const Box &box)
{
    ByteReader reader = PayloadReader(source, box);
    FieldIo io(reader);
    Table table;
    table.Fields(io);
    return table;
}

SampleSizes ReadSampleSizes(const Source &source, const Box &box);    // 'stsz' or 'stz2'
ChunkOffsets ReadChunkOffsets(const Source &source, const Box &box);  // 'stco' or 'co64'

// A table written through its field list in place of a box's input bytes.
template <class Table>
class TablePayload final : public Payload
{
public:
    explicit TablePayload(Table table) : table_(std::move(table)) {}
    FourCC Type() const override { return table_.Type(); }
    std::uint64_t Size() const override
    {
        // Measured once: sizes are asked for at every level of the tree.
        if (size_ == kUnknown) {
            CountingWriter counter;
            Write(counter);
            size_ = counter.count;
        }
        return size_;
    }
    void Write(ByteWriter &out) const override
    {
        FieldIo io(out);
        table_.Fields(io);
    }
    const Table &Get() const { return table_; }
    // For changes; the size is measured again afterwards.
    Table &Edit()
    {
        size_ = kUnknown;
        return table_;
    }

private:
    static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
    mutable Table table_;  // the field list takes references for both directions
    mutable std::uint64_t size_ = kUnknown;
};

}  // namespace mp4

namespace mp4 {

// A box body held in memory: input bytes with a few fields changed.
class BytesPayload final : public Payload
{
public:
    BytesPayload(FourCC type, std::vector<std::uint8_t> bytes) : type_(type), bytes_(std::move(bytes)) {}
    FourCC Type() const override { return type_; }
    std::uint64_t Size() const override { return bytes_.size(); }
    void Write(ByteWriter &out) const override { out.Put(bytes_.data(), bytes_.size()); }
    std::vector<std::uint8_t> &Edit() { return bytes_; }

private:
    FourCC type_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace mp4
