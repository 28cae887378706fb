/*
 * Reads, and for some boxes writes, the boxes the engine handles. Most describe their layout once
 * in Fields, which FieldIo runs in either direction; on reading, each count is checked against the
 * bytes left before anything is sized. Large tables keep their entries packed in shared buffers or
 * as narrow as they fit, and the builders collect values from fragments one at a time, hand a
 * finished table over with Finish and start again empty. The free functions at the end read a
 * box's body from a Source, whole or a piece at a time.
 */
#include "tables.h"

#include "rewrite.h"
#include "source.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace mp4 {

namespace {

// Sizes in bytes that 'iloc' allows for its variable-width fields.
void CheckFieldWidth(std::uint8_t width, ByteReader &reader)
{
    if (width != 0 && width != 4 && width != 8)
        throw Error(ErrorKind::Malformed, reader.Context() + " uses a field width of "
                                              + std::to_string(width) + " bytes");
}

}  // namespace

// Version 1 widens both times and the duration to 64 bits; nothing after the duration is parsed.
void TrackHeader::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    io.U32or64(creation_time, version == 1);
    io.U32or64(modification_time, version == 1);
    io.U32(track_id);
    io.U32(reserved);
    io.U32or64(duration, version == 1);
}

void MediaHeader::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    io.U32or64(creation_time, version == 1);
    io.U32or64(modification_time, version == 1);
    io.U32(timescale);
    io.U32or64(duration, version == 1);
}

void SampleDescriptions::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    io.U32(entry_count);
    // Only the count is kept; the check refuses a count the remaining bytes could not hold before
    // any caller trusts it.
    if (io.Reading())
        io.Reader().CheckCount(entry_count, 8 * 8);  // each entry is a box, 8 bytes at least
}

void TimeToSample::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    io.Table<std::uint32_t>(entries, 8 * 8, [&](Entry &entry) {
        io.U32(entry.sample_count);
        io.U32(entry.sample_delta);
    });
}

void SampleSizeBox::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    io.U32(table.constant_size);
    io.U32(table.sample_count);
    // A nonzero constant means no entries follow and packed stays null.
    if (table.constant_size != 0)
        return;
    if (io.Reading()) {
        io.Reader().CheckCount(table.sample_count, 4 * 8);
        table.field_bits = 32;
        // The entries stay in the reader's buffer, 4 bytes each, shared rather than copied.
        table.packed = io.Reader().TakeShared(4 * std::size_t{table.sample_count});
        return;
    }
    // Only 32-bit entries match the 'stsz' layout, so a table read from 'stz2' cannot be written
    // back this way.
    if (table.sample_count > 0 && (!table.packed || table.field_bits != 32))
        throw std::logic_error("mp4 engine: 'stsz' is written from 32-bit entries only");
    if (table.sample_count > 0)
        io.Write({table.packed.get(), 4 * std::size_t{table.sample_count}});
}

void CompactSampleSizeBox::Read(ByteReader &reader)
{
    // After version and flags come 3 reserved bytes, then the entry width in bits.
    reader.U32();  // version and flags
    reader.Skip(3);
    const std::uint8_t field_bits = reader.U8();
    if (field_bits != 4 && field_bits != 8 && field_bits != 16)
        throw Error(ErrorKind::Malformed, reader.Context() + " has entries of "
                                              + std::to_string(field_bits) + " bits");
    table.sample_count = reader.U32();
    reader.CheckCount(table.sample_count, field_bits);
    table.field_bits = field_bits;
    // Bits round up to whole bytes: 5 samples of 4 bits are 20 bits, so 3 bytes.
    table.packed = reader.TakeShared((std::size_t{table.sample_count} * field_bits + 7) / 8);
}

std::uint64_t SampleSizes::SumOf(std::uint32_t first, std::uint32_t count) const
{
    const std::uint8_t *bytes = packed.get();
    std::uint64_t total = 0;
    // end is a 32-bit sum, so first plus count must stay within the table.
    const std::uint32_t end = first + count;
    // One loop per width, so that the width is not asked for every sample.
    switch (field_bits) {
    case 4:
    case 8:
        // Widths 4 and 8 go through Entry, which takes the high nibble for even samples and the
        // low one for odd.
        for (std::uint32_t s = first; s < end; ++s)
            total += Entry(bytes, s);
        break;
    case 16:
        for (std::uint32_t s = first; s < end; ++s)
            total += LoadBigEndian(bytes + 2 * std::size_t{s}, 2);
        break;
    default:
        for (std::uint32_t s = first; s < end; ++s)
            total += LoadBigEndian(bytes + 4 * std::size_t{s}, 4);
        break;
    }
    return total;
}

void SampleSizesBuilder::Append(std::uint32_t size)
{
    // Size 0 cannot be the constant: in 'stsz' it means sizes follow.
    if (entries_.empty() && size != 0 && (count_ == 0 || size == constant_)) {
        constant_ = size;
        ++count_;
        return;
    }
    if (entries_.empty()) {
        // Room for every sample so far plus this one.
        entries_.reserve(4 * (std::size_t{count_} + 1));
        for (std::uint32_t s = 0; s < count_; ++s)
            PutEntry(constant_);
    }
    PutEntry(size);
    ++count_;
}

void SampleSizesBuilder::PutEntry(std::uint32_t size)
{
    entries_.resize(entries_.size() + 4);
    StoreBigEndian(entries_.data() + entries_.size() - 4, 4, size);
}

SampleSizes SampleSizesBuilder::Finish()
{
    SampleSizes sizes;
    sizes.sample_count = count_;
    // With no samples, the result has neither a constant nor entries.
    if (entries_.empty() && count_ > 0) {
        sizes.constant_size = constant_;
    } else if (count_ > 0) {
        sizes.packed = ToSharedBytes(std::move(entries_));
    }
    *this = {};
    return sizes;
}

void SampleToChunk::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    io.Table<std::uint32_t>(entries, 12 * 8, [&](Entry &entry) {
        io.U32(entry.first_chunk);
        io.U32(entry.samples_per_chunk);
        io.U32(entry.description_index);
    });
}

void ChunkOffsetsBuilder::Append(std::uint64_t offset)
{
    // The first offset above 32 bits converts every earlier entry to 8 bytes, once; every later
    // one is then stored in 8.
    if (!wide_ && offset > 0xFFFFFFFFu)
        Widen();
    const int width = wide_ ? 8 : 4;
    entries_.resize(entries_.size() + width);
    StoreBigEndian(entries_.data() + entries_.size() - width, width, offset);
    ++count_;
}

void ChunkOffsetsBuilder::Widen()
{
    // Three 4-byte entries, 12 bytes, become 24 bytes with the same values.
    std::vector<std::uint8_t> wide(8 * count_);
    for (std::size_t c = 0; c < count_; ++c)
        StoreBigEndian(wide.data() + 8 * c, 8, LoadBigEndian(entries_.data() + 4 * c, 4));
    entries_ = std::move(wide);
    wide_ = true;
}

ChunkOffsets ChunkOffsetsBuilder::Finish()
{
    // The collected bytes move into the shared buffer without a copy.
    ChunkOffsets offsets(ToSharedBytes(std::move(entries_)), count_, wide_);
    *this = {};
    return offsets;
}

void DataReferences::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    // The entries are read straight from the reader, so this field list only reads.
    ByteReader &reader = io.Reader();
    // An entry is a full box: size, type, version and flags, then its own data.
    io.Table<std::uint32_t>(entries, 12 * 8, [&](Entry &entry) {
        const std::uint32_t size = reader.U32();
        entry.type = reader.U32();
        entry.flags = reader.U32() & 0xFFFFFF;
        // The 12 bytes already taken belong to the entry, so a smaller size cannot be right; the
        // rest of the entry is skipped.
        if (size < 12)
            throw Error(ErrorKind::Malformed, reader.Context() + " has an entry of " + std::to_string(size) + " bytes");
        reader.Skip(size - 12);
    });
}

void NarrowValues::Append(std::uint64_t value)
{
    // Widening first makes sure the vector the value goes into exists; at width 0 only the count
    // grows.
    WidenFor(value);
    if (width_ == 4)
        narrow_.push_back(static_cast<std::uint32_t>(value));
    else if (width_ == 8)
        wide_.push_back(value);
    ++count_;
}

void NarrowValues::Set(std::size_t i, std::uint64_t value)
{
    // `i` must be below Count; at width 0 a value of 0 stores nothing.
    WidenFor(value);
    if (width_ == 4)
        narrow_[i] = static_cast<std::uint32_t>(value);
    else if (width_ == 8)
        wide_[i] = value;
}

void NarrowValues::Reserve(std::size_t count)
{
    // Remembered for the first widening, which reserves this much before it fills the earlier
    // entries.
    reserved_ = count;
    if (width_ == 4)
        narrow_.reserve(count);
    else if (width_ == 8)
        wide_.reserve(count);
}

// Values 0, 0, 5 fill narrow_ with two zeros when the 5 arrives, and Append then adds it; a later
// value above 32 bits copies narrow_ into wide_ and frees it.
void NarrowValues::WidenFor(std::uint64_t value)
{
    if (value == 0 || (width_ == 4 && value <= 0xFFFFFFFFu) || width_ == 8)
        return;
    // Either the reserved count or one more than is held, whichever is larger.
    const std::size_t room = std::max(reserved_, count_ + 1);
    if (value <= 0xFFFFFFFFu) {  // the first value that is not 0
        narrow_.reserve(room);
        narrow_.assign(count_, 0);
        width_ = 4;
        return;
    }
    wide_.reserve(room);
    wide_.assign(count_, 0);
    for (std::size_t i = 0; i < narrow_.size(); ++i)
        wide_[i] = narrow_[i];
    narrow_ = {};
    width_ = 8;
}

namespace {

// One field of an extent, in its column: appended on reading.
void ExtentField(FieldIo &io, NarrowValues &column, std::size_t at, int width)
{
    // On reading, values are appended in order, so `at` is not used; on writing, the value at `at`
    // goes out in `width` bytes.
    if (io.Reading()) {
        std::uint64_t value = 0;
        io.UInt(value, width);
        column.Append(value);
    } else {
        std::uint64_t value = column.At(at);
        io.UInt(value, width);
    }
}

}  // namespace

void ItemLocations::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    // Versions above 2 are refused on reading only.
    if (io.Reading() && version > 2)
        throw Error(ErrorKind::Unsupported, io.Reader().Context() + " has unknown version " + std::to_string(version));
    // Each byte carries two 4-bit sizes.
    io.Nibbles(offset_size, length_size);
    io.Nibbles(base_offset_size, index_size);
    if (io.Reading()) {
        for (const std::uint8_t width : {offset_size, length_size, base_offset_size})
            CheckFieldWidth(width, io.Reader());
        // In version 0 the index nibble is reserved, so it is not checked.
        if (version >= 1)
            CheckFieldWidth(index_size, io.Reader());
    }
    const bool has_method = version >= 1;
    const int extent_index_size = version >= 1 ? index_size : 0;
    // The fewest bits an item takes: id 2 bytes, the method 2 in version 1 and up, data reference
    // 2, the base offset, and the extent count 2. Version 1 with a 4-byte base offset gives 96
    // bits.
    const std::uint64_t item_bits = (2 + (has_method ? 2 : 0) + 2 + base_offset_size + 2) * 8;
    // Version 1 with 4-byte offsets and lengths and no index gives 64 bits per extent.
    const std::uint64_t extent_bits = static_cast<std::uint64_t>(extent_index_size + offset_size + length_size) * 8;
    // With every extent field of width 0 there is nothing to divide by and nothing to reserve.
    if (io.Reading() && extent_bits > 0) {
        // At most this many. A column is never wider than its field, so
        // this reserves no more than the box's size, and only what the
        // extents fill is used.
        const std::size_t most = io.Reader().Remaining() * 8 / extent_bits;
        extent_indexes.Reserve(most);
        extent_offsets.Reserve(most);
        extent_lengths.Reserve(most);
    }
    auto item_fields = [&](Item &item) {
        io.UInt(item.id, version < 2 ? 2 : 4);
        if (has_method) {
            // Only the low nibble is kept; the 12 reserved bits are written as 0 when the method
            // fits 4 bits.
            std::uint16_t method = item.construction_method;
            io.U16(method);  // 12 reserved bits, then the method
            item.construction_method = static_cast<std::uint8_t>(method & 0x0F);
        }
        io.U16(item.data_reference_index);
        io.UInt(item.base_offset, base_offset_size);
        io.U16(item.extent_count);
        // On reading, each item's extents start where the columns end, so items' extents lie back
        // to back; the limit keeps first_extent in its 32 bits.
        if (io.Reading()) {
            io.Reader().CheckCount(item.extent_count, extent_bits);
            if (extent_offsets.Count() + item.extent_count > std::numeric_limits<std::uint32_t>::max())
                throw Error(ErrorKind::Unsupported, io.Reader().Context() + " lists more than 2^32 extents");
            item.first_extent = static_cast<std::uint32_t>(extent_offsets.Count());
        }
        // On writing, first_extent and extent_count pick the rows of the columns that are written.
        for (std::size_t e = item.first_extent; e < std::size_t{item.first_extent} + item.extent_count; ++e) {
            ExtentField(io, extent_indexes, e, extent_index_size);
            ExtentField(io, extent_offsets, e, offset_size);
            ExtentField(io, extent_lengths, e, length_size);
        }
    };
    // Version 2 counts items in 32 bits and has 4-byte ids, hence 16 more bits per item.
    if (version < 2)
        io.Table<std::uint16_t>(items, item_bits, item_fields);
    else
        io.Table<std::uint32_t>(items, item_bits + 16, item_fields);
}

void AuxInfoOffsets::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    // Flag bit 0 adds the type and its parameter.
    if (flags & 1) {
        io.U32(aux_info_type);
        io.U32(aux_info_type_parameter);
    }
    // Offsets are 32 bits in version 0 and 64 in any other.
    io.Table<std::uint32_t>(offsets, version == 0 ? 32 : 64,
                            [&](std::uint64_t &offset) { io.U32or64(offset, version != 0); });
}

void CompositionOffsets::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    io.Table<std::uint32_t>(entries, 8 * 8, [&](Entry &entry) {
        io.U32(entry.sample_count);
        io.U32(entry.sample_offset);
    });
}

void SyncSamples::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    io.Table<std::uint32_t>(samples, 4 * 8, [&](std::uint32_t &sample) { io.U32(sample); });
}

void SampleDependencies::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    // Reading takes every byte left, one per sample; writing puts out what the vector holds.
    io.Bytes(samples, io.Reading() ? io.Reader().Remaining() : samples.size());
}

void SampleToGroup::Fields(FieldIo &io)
{
    // The count starts from the entries for writing; reading replaces it and sizes the entries to
    // match.
    std::uint64_t count = entries.size();
    HeadFields(io, count);
    if (io.Reading())
        entries.resize(static_cast<std::size_t>(count));
    for (Entry &entry : entries)
        EntryFields(io, entry);
}

void SampleToGroup::HeadFields(FieldIo &io, std::uint64_t &count)
{
    io.FullBox(version, flags);
    io.U32(grouping_type);
    if (version == 1)
        io.U32(grouping_type_parameter);
    // Each entry is two 32-bit fields, 64 bits.
    io.EntryCount<std::uint32_t>(count, 8 * 8);
}

void SampleToGroup::EntryFields(FieldIo &io, Entry &entry)
{
    io.U32(entry.sample_count);
    io.U32(entry.group_description_index);
}

void SampleGroupDescriptions::HeadFields(FieldIo &io, std::uint64_t &count)
{
    io.FullBox(version, flags);
    io.U32(grouping_type);
    // Version 0 entries have a length only their grouping type knows.
    if (io.Reading() && version == 0)
        throw Error(ErrorKind::Unsupported, io.Reader().Context() + " is of version 0, whose entries cannot be taken apart");
    io.U32(default_length);
    if (version >= 2)
        io.U32(default_description_index);
    // The count goes out in 4 bytes, so a larger one cannot be written.
    if (!io.Reading() && count > 0xFFFFFFFFu)
        throw Error(ErrorKind::Unsupported, "more group descriptions than one 'sgpd' can count");
    io.UInt(count, 4);
    if (io.Reading())
        io.Reader().CheckCount(count, default_length == 0 ? 32 : std::uint64_t{default_length} * 8);
}

void SampleGroupDescriptions::Fields(FieldIo &io)
{
    std::uint64_t count = entries.Count();
    HeadFields(io, count);
    const bool own_lengths = default_length == 0;
    if (io.Reading()) {
        ByteReader &reader = io.Reader();
        if (!own_lengths) {
            // Entries of one length stay in the reader's buffer as one block, without a copy per
            // entry.
            entries.Keep(reader.TakeShared(static_cast<std::size_t>(count) * default_length),
                         static_cast<std::size_t>(count), default_length);
            return;
        }
        for (std::uint64_t i = 0; i < count; ++i)
            entries.Append(reader.Take(reader.U32()));
        return;
    }
    for (std::size_t i = 0; i < entries.Count(); ++i) {
        const std::span<const std::uint8_t> entry = entries.At(i);
        // Only entries without a default length carry their length before their bytes.
        if (own_lengths) {
            auto length = static_cast<std::uint32_t>(entry.size());
            io.U32(length);
        }
        io.Write(entry);
    }
}

void GroupEntries::Keep(SharedBytes entries, std::size_t count, std::size_t length)
{
    *this = {};
    read_ = std::move(entries);
    count_ = count;
    length_ = length;
}

namespace {

// Room for `more` elements past the end of `vector`: just that when it
// grows by a lot at once, half as much again at least when a little at a time.
template <class Element>
void MakeRoom(std::vector<Element> &vector, std::size_t more)
{
    // With size and capacity 100, 10 more reserve 150, and 200 more reserve 300.
    const std::size_t needed = vector.size() + more;
    if (needed > vector.capacity())
        vector.reserve(std::max(needed, vector.capacity() + vector.capacity() / 2));
}

}  // namespace

void GroupEntries::Reserve(std::size_t count, std::size_t bytes)
{
    // Counts the kept entries that the next Append copies into bytes_, so the room covers them as
    // well.
    const std::size_t held = read_ ? count_ * length_ : bytes_.size();
    MakeRoom(bytes_, held - bytes_.size() + bytes);
    if (!ends_.empty())
        MakeRoom(ends_, count);
}

void GroupEntries::Append(std::span<const std::uint8_t> entry)
{
    // The first Append copies the kept entries out and drops the shared block.
    if (read_) {
        bytes_.assign(read_.get(), read_.get() + count_ * length_);
        read_.reset();
    }
    // The ends are 32-bit, so the whole buffer must stay under 4 GiB.
    if (bytes_.size() + entry.size() > 0xFFFFFFFFu)
        throw Error(ErrorKind::Unsupported, "group descriptions of more than 4 GiB");
    // The first entry sets the common length.
    if (count_ == 0)
        length_ = entry.size();
    // Three 4-byte entries followed by a 6-byte one give ends 4, 8, 12 and then 18.
    if (ends_.empty() && entry.size() != length_) {
        ends_.reserve(count_ + 1);
        for (std::size_t i = 1; i <= count_; ++i)
            ends_.push_back(static_cast<std::uint32_t>(i * length_));
    }
    bytes_.insert(bytes_.end(), entry.begin(), entry.end());
    if (!ends_.empty())
        ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
    ++count_;
}

void SubSamples::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    const int size_bytes = version == 1 ? 4 : 2;
    // An entry takes at least its 4-byte delta and 2-byte count; each sub-sample takes its size
    // plus 6 bytes.
    io.Table<std::uint32_t>(entries, 6 * 8, [&](Entry &entry) {
        io.U32(entry.sample_delta);
        io.Table<std::uint16_t>(entry.subsamples, static_cast<std::uint64_t>(size_bytes + 6) * 8, [&](SubSample &sub) {
            io.UInt(sub.size, size_bytes);
            io.U8(sub.priority);
            io.U8(sub.discardable);
            io.U32(sub.codec_parameters);
        });
    });
}

void EditList::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    // A version 1 entry is 8 + 8 + 4 bytes, a version 0 entry 4 + 4 + 4.
    io.Table<std::uint32_t>(entries, version == 1 ? 20 * 8 : 12 * 8, [&](Entry &entry) {
        io.U32or64(entry.segment_duration, version == 1);
        if (version == 1) {
            auto time = static_cast<std::uint64_t>(entry.media_time);
            io.U64(time);
            entry.media_time = static_cast<std::int64_t>(time);
        } else {
            // Through 32 signed bits, 0xFFFFFFFF reads as -1, an empty edit, and -1 writes as
            // 0xFFFFFFFF.
            auto time = static_cast<std::uint32_t>(entry.media_time);
            io.U32(time);
            entry.media_time = static_cast<std::int32_t>(time);
        }
        io.U32(entry.media_rate);
    });
}

void TrackExtends::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    io.U32(track_id);
    io.U32(default_description_index);
    io.U32(default_duration);
    io.U32(default_size);
    io.U32(default_flags);
}

void TrackFragmentHeader::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    io.U32(track_id);
    // Only the fields the flags name are present; the others keep their values.
    if (flags & kBaseDataOffset)
        io.U64(base_data_offset);
    if (flags & kDescriptionIndex)
        io.U32(description_index);
    if (flags & kDefaultDuration)
        io.U32(default_duration);
    if (flags & kDefaultSize)
        io.U32(default_size);
    if (flags & kDefaultFlags)
        io.U32(default_flags);
}

void TrackFragmentDecodeTime::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    io.U32or64(decode_time, version == 1);
}

void TrackRun::Fields(FieldIo &io)
{
    io.FullBox(version, flags);
    io.U32(sample_count);
    // data_offset and first_sample_flags are present only when their flags are set.
    if (flags & kDataOffset)
        io.U32(data_offset);
    if (flags & kFirstSampleFlags)
        io.U32(first_sample_flags);
    // Each per-sample field is 32 bits: duration and size give 2 fields, 64 bits per sample.
    const int fields = std::popcount(flags & (kDuration | kSize | kFlags | kCompositionOffset));
    if (fields == 0)
        return;
    // On writing, one row goes out per element of entries, whatever sample_count says.
    if (io.Reading()) {
        io.Reader().CheckCount(sample_count, static_cast<std::uint64_t>(fields) * 32);
        entries.resize(sample_count);
    }
    for (Entry &entry : entries) {
        if (flags & kDuration)
            io.U32(entry.duration);
        if (flags & kSize)
            io.U32(entry.size);
        if (flags & kFlags)
            io.U32(entry.flags);
        if (flags & kCompositionOffset)
            io.U32(entry.composition_offset);
    }
}

ByteReader PayloadReader(const Source &source, const Box &box)
{
    // The whole body is read with one ReadAt into a buffer that tables can then share.
    const auto size = static_cast<std::size_t>(box.PayloadSize());
    std::shared_ptr<std::uint8_t[]> bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    source.ReadAt(box.PayloadOffset(), bytes.get(), size);
    return ByteReader(std::move(bytes), size, box.Describe());
}

ByteReader PieceReader(const Source &source, const Box &box)
{
    // This reader fetches the body from the source as it goes instead of holding it all.
    return ByteReader(source, box.PayloadOffset(), box.PayloadSize(), box.Describe());
}

SampleSizes ReadSampleSizes(const Source &source, const Box &box)
{
    // Any other type is read as 'stz2'.
    if (box.type == MakeFourCC("stsz"))
        return ReadTable<SampleSizeBox>(source, box).table;
    ByteReader reader = PayloadReader(source, box);
    CompactSampleSizeBox compact;
    compact.Read(reader);
    return compact.table;
}

ChunkOffsets ReadChunkOffsets(const Source &source, const Box &box)
{
    ByteReader reader = PayloadReader(source, box);
    reader.U32();  // version and flags
    const std::uint32_t count = reader.U32();
    const bool wide = box.type == MakeFourCC("co64");
    const int width = wide ? 8 : 4;
    // CheckCount takes bits: 32 per 'stco' entry, 64 per 'co64' one.
    reader.CheckCount(count, 8 * width);
    // The offsets stay in the reader's buffer rather than being copied.
    return ChunkOffsets(reader.TakeShared(std::size_t{count} * width), count, wide);
}

}  // namespace mp4
