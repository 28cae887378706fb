/*
 * Reads an ISO base media file (MP4 or QuickTime) into a Movie and judges a rewrite of such a file
 * against its original. ReadMovie walks the top-level boxes straight from the file and loads moov
 * whole. It decodes each track's sample tables into per-sample sizes, decode times, composition
 * offsets, sync flags and chunks, appends the samples of any movie fragments, and gathers item
 * extents from 'iloc' boxes; any structural fault throws std::runtime_error through Malformed.
 * CheckLayout judges the rewritten file alone, while CheckSamplesKept, CheckPresentationKept,
 * CheckBoxesKept and CheckItemsKept compare it with the original. Each check returns readable
 * problem strings through its own capped Problems list, CheckRewrite runs all five, and Describe
 * joins their lines.
 */
#include "toolsupport/layout.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace toolsupport {
namespace {

// A Problems list keeps this many entries, then a single closing "... and more" line, so it never
// holds more than 21.
constexpr std::size_t kMaxProblems = 20;  // per check: enough to diagnose, short enough to read

// Every structural fault in an input file ends the whole read with an exception, so callers never
// get a partly decoded Movie; [[noreturn]] lets functions such as ReadMoov and track_of end on
// this call without a return value.
[[noreturn]] void Malformed(const std::string &what)
{
    throw std::runtime_error("layout judge: " + what);
}

// These filler types are judged apart from real boxes: CheckTopLevel reports them at the top
// level, CompareTrees drops them before comparing children, and CheckBoxesKept leaves them out of
// the expected top-level order.
bool IsPadding(const std::string &type)
{
    return type == "free" || type == "skip" || type == "wide";
}

// A read-only descriptor whose size is fixed by fstat at open; every read is checked against that
// size, so bytes appended to the file later are never seen. Copying is deleted because the
// destructor closes the descriptor.
class File
{
public:
    // open runs in the initializer list; a failure is only recorded as a negative fd_ and is
    // reported in the body, together with strerror(errno) of whichever call failed.
    explicit File(const fs::path &path) : path_(path), fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        struct stat st {};
        if (fd_ < 0 || fstat(fd_, &st) != 0)
            Malformed("cannot open " + path.string() + ": " + std::strerror(errno));
        // Taken once here; Read and the callers' bounds checks all use this value.
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    // Runs only for a fully constructed object, and construction throws whenever open fails, so
    // fd_ here is a descriptor that open returned.
    ~File() { close(fd_); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    std::uint64_t size() const { return size_; }

    // The bounds test subtracts instead of adding offset and length, so it cannot overflow; with
    // size 100, offset 90 and length 20, 20 > 10 throws before any byte is read.
    void Read(std::uint64_t offset, void *into, std::size_t length) const
    {
        if (offset > size_ || length > size_ - offset)
            Malformed(path_.string() + ": read past the end at " + std::to_string(offset));
        auto *out = static_cast<char *>(into);
        // pread may return fewer bytes than asked, so it loops until the range is filled; EINTR is
        // retried, while a zero return (the file ended early) or any other error throws.
        while (length > 0) {
            ssize_t n = pread(fd_, out, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                Malformed(path_.string() + ": read failed at " + std::to_string(offset));
            out += n;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::size_t>(n);
        }
    }

    // The whole range is returned in a new buffer of exactly `length` bytes, with the same bounds
    // rule as the pointer overload.
    std::vector<std::uint8_t> Read(std::uint64_t offset, std::uint64_t length) const
    {
        std::vector<std::uint8_t> bytes(length);
        Read(offset, bytes.data(), bytes.size());
        return bytes;
    }

private:
    fs::path path_;
    int fd_;
    std::uint64_t size_ = 0;
};

// A bounded big-endian cursor over bytes in memory.
class Cursor
{
public:
    // The cursor does not own `data`; the bytes must outlive it. Reading starts at position 0 and
    // only moves forward.
    Cursor(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    // Bytes still unread; Need and NeedEntries measure everything against this.
    std::size_t left() const { return size_ - at_; }
    void Skip(std::size_t n)
    {
        Need(n);
        at_ += n;
    }
    // Reads `bytes` bytes most significant first: 0x01 0x02 gives 0x0102 = 258. A width of 0 reads
    // nothing and yields 0, which the 'iloc' reader relies on for fields whose declared size is
    // zero.
    std::uint64_t Uint(int bytes)
    {
        Need(static_cast<std::size_t>(bytes));
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | data_[at_++];
        return value;
    }
    std::uint32_t U8() { return static_cast<std::uint32_t>(Uint(1)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Uint(4)); }
    std::uint64_t U64() { return Uint(8); }
    // Checks that `count` entries of `entry_size` bytes fit before reserving room for them.
    void NeedEntries(std::uint64_t count, std::uint64_t entry_size) const
    {
        // Checks count * entry_size <= left() by dividing rather than multiplying, so a huge count
        // cannot overflow: with 10 bytes left and 4-byte entries, a count of 3 exceeds 10 / 4 = 2
        // and throws. An entry size of 0 always passes, which callers use to skip the check when
        // no table follows.
        if (entry_size != 0 && count > left() / entry_size)
            Malformed("table entry count " + std::to_string(count) + " exceeds its box");
    }

private:
    // Every read goes through this test, so no cursor reads past the size it was given.
    void Need(std::size_t n) const
    {
        if (n > left())
            Malformed("box content ends early");
    }
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A decoded box header; begin, size and header are positions within the buffer the box was decoded
// from (moov, moof or meta bytes), so they are file offsets only for buffers that start at offset
// 0 of the file.
struct Node
{
    std::string type;
    std::size_t begin = 0;   // of the header, within the buffer
    std::size_t size = 0;    // header included
    std::size_t header = 0;

    std::size_t payload() const { return begin + header; }
    std::size_t end() const { return begin + size; }
};

// A box header: type, size (header included; 0 means "to the end") and header length.
Node DecodeHeader(const std::uint8_t *data, std::uint64_t available, std::uint64_t at)
{
    // A header needs at least the 32-bit size and the 4-byte type; `at` only serves the messages
    // and node.begin, while `data` already points at the header.
    if (available < 8)
        Malformed("box header overruns its parent at " + std::to_string(at));
    // The cursor is capped at 16 bytes, the longest header, so decoding never reads past a 64-bit
    // size even when the parent has more bytes.
    Cursor cursor(data, static_cast<std::size_t>(std::min<std::uint64_t>(available, 16)));
    Node node;
    node.begin = static_cast<std::size_t>(at);
    node.size = cursor.U32();
    node.type.assign(reinterpret_cast<const char *>(data + 4), 4);
    cursor.Skip(4);
    node.header = 8;
    // A size of 1 means a 64-bit size follows the type and the header grows to 16 bytes; a size of
    // 0 is left as 0 for the caller to resolve.
    if (node.size == 1) {
        if (available < 16)
            Malformed("box header overruns its parent at " + std::to_string(at));
        node.size = cursor.U64();
        node.header = 16;
    }
    return node;
}

// Decodes a box header at `at` of an in-memory buffer; `limit` is where the parent ends.
Node Header(const std::uint8_t *data, std::uint64_t at, std::uint64_t limit)
{
    // Callers must keep at < limit; at == limit leaves 0 bytes and DecodeHeader throws.
    Node node = DecodeHeader(data + at, limit - at, at);
    // A size of 0 takes the rest of the parent: a box at 40 in a parent ending at 100 gets size
    // 60.
    if (node.size == 0)
        node.size = limit - at;
    // Rejecting sizes smaller than the header guarantees every box is at least 8 bytes, which
    // keeps the sibling walks in Children and TopLevel moving forward.
    if (node.size < node.header || node.size > limit - at)
        Malformed("box '" + node.type + "' at " + std::to_string(at) + " overruns its parent");
    return node;
}

// Walks sibling headers from the parent's payload to its end, each header starting where the
// previous box ends; an empty payload gives no children, and a child that overruns the parent
// throws.
std::vector<Node> Children(const std::vector<std::uint8_t> &bytes, const Node &parent)
{
    std::vector<Node> children;
    for (std::size_t at = parent.payload(); at < parent.end();) {
        children.push_back(Header(bytes.data(), at, parent.end()));
        at = children.back().end();
    }
    return children;
}

// The ISO 'meta' box starts with a version and flags (zeros) before its
// children; QuickTime's has none.
Node MetaBody(const std::vector<std::uint8_t> &bytes, Node box)
{
    // A payload whose first four bytes are all zero is taken as the version and flags of an ISO
    // 'meta' and skipped by widening the header; any other box comes back unchanged. The node is
    // taken by value, so the caller's copy keeps its header length.
    if (box.type == "meta" && box.size >= box.header + 4 &&
        std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(box.payload()),
                    bytes.begin() + static_cast<std::ptrdiff_t>(box.payload() + 4), [](std::uint8_t b) { return b == 0; }))
        box.header += 4;
    return box;
}

// Returns the first box of that type in the order given, or null when there is none.
const Node *Find(const std::vector<Node> &nodes, const std::string &type)
{
    for (const auto &node : nodes)
        if (node.type == type)
            return &node;
    return nullptr;
}

// Like Find, but a missing box is a malformed file.
const Node &Require(const std::vector<Node> &nodes, const std::string &type)
{
    const Node *node = Find(nodes, type);
    if (!node)
        Malformed("missing '" + type + "' box");
    return *node;
}

// Version and flags read, the rest of a full box's payload.
Cursor FullBox(const std::vector<std::uint8_t> &bytes, const Node &node, std::uint32_t *version = nullptr)
{
    // The cursor covers only the payload; the version byte is returned on request and the three
    // flag bytes are skipped, so callers that need flags read them again from payload + 1 (all
    // three) or payload + 3 (the lowest byte).
    Cursor cursor(bytes.data() + node.payload(), node.size - node.header);
    std::uint32_t v = cursor.U8();
    cursor.Skip(3);
    if (version)
        *version = v;
    return cursor;
}

std::vector<std::uint64_t> SampleSizes(const std::vector<std::uint8_t> &bytes, const std::vector<Node> &stbl)
{
    std::vector<std::uint64_t> sizes;
    // 'stsz' is preferred; only when it is absent must 'stz2' exist.
    if (const Node *stsz = Find(stbl, "stsz")) {
        Cursor cursor = FullBox(bytes, *stsz);
        std::uint32_t fixed = cursor.U32();
        std::uint32_t count = cursor.U32();
        // A nonzero fixed size means every sample has that size and no per-sample table follows,
        // so nothing more is read.
        if (fixed != 0)
            return std::vector<std::uint64_t>(count, fixed);
        cursor.NeedEntries(count, 4);
        for (std::uint32_t i = 0; i < count; ++i)
            sizes.push_back(cursor.U32());
        return sizes;
    }
    const Node &stz2 = Require(stbl, "stz2");
    Cursor cursor = FullBox(bytes, stz2);
    // The three bytes skipped here precede the field size in 'stz2'.
    cursor.Skip(3);
    std::uint32_t field_bits = cursor.U8();
    std::uint32_t count = cursor.U32();
    if (field_bits != 4 && field_bits != 8 && field_bits != 16)
        Malformed("stz2 field size " + std::to_string(field_bits));
    // The table takes count * bits / 8 bytes rounded up, checked as 1-byte entries: 5 samples of 4
    // bits need (20 + 7) / 8 = 3 bytes.
    cursor.NeedEntries((std::uint64_t{count} * field_bits + 7) / 8, 1);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Two 4-bit sizes share a byte, high nibble first; the inner ++i consumes the second
        // sample, and with an odd count the final low nibble is ignored.
        if (field_bits == 4) {
            std::uint32_t pair = cursor.U8();
            sizes.push_back(pair >> 4);
            if (++i < count)
                sizes.push_back(pair & 0xf);
        } else {
            sizes.push_back(cursor.Uint(static_cast<int>(field_bits / 8)));
        }
    }
    return sizes;
}

// Builds samples + 1 entries: times[s] is where sample s starts and the last entry is where the
// final sample ends, in media ticks. Entries (3 samples of 10) and (1 of 5) give 0, 10, 20, 30,
// 35.
std::vector<std::uint64_t> DecodeTimes(const std::vector<std::uint8_t> &bytes, const Node &stts, std::size_t samples)
{
    Cursor cursor = FullBox(bytes, stts);
    std::uint32_t entries = cursor.U32();
    cursor.NeedEntries(entries, 8);
    std::vector<std::uint64_t> times{0};
    for (std::uint32_t e = 0; e < entries; ++e) {
        std::uint32_t count = cursor.U32();
        std::uint32_t delta = cursor.U32();
        // samples + 1 - times.size() is how many samples are still undescribed, so an entry that
        // would go beyond stsz's count throws before anything is pushed.
        if (count > samples + 1 - times.size())
            Malformed("stts describes more samples than stsz");
        for (std::uint32_t i = 0; i < count; ++i)
            times.push_back(times.back() + delta);
    }
    // Too few samples are caught here; together with the check above, stts must describe exactly
    // stsz's count.
    if (times.size() != samples + 1)
        Malformed("stts and stsz disagree on the sample count");
    return times;
}

// Precondition: track.sample_sizes and track.description_count are already set, since the stsc
// runs are checked against both.
std::vector<Chunk> Chunks(const std::vector<std::uint8_t> &bytes, const std::vector<Node> &stbl, Track &track)
{
    const Node *offsets_box = Find(stbl, "stco");
    // With no 'stco', 'co64' must exist; the choice is kept so CheckOffsetWidth can judge it.
    track.uses_co64 = offsets_box == nullptr;
    if (!offsets_box)
        offsets_box = &Require(stbl, "co64");
    Cursor offsets = FullBox(bytes, *offsets_box);
    std::uint32_t chunk_count = offsets.U32();
    const int offset_bytes = track.uses_co64 ? 8 : 4;
    offsets.NeedEntries(chunk_count, static_cast<std::uint64_t>(offset_bytes));
    std::vector<Chunk> chunks(chunk_count);
    for (auto &chunk : chunks)
        chunk.offset = offsets.Uint(offset_bytes);

    Cursor stsc = FullBox(bytes, Require(stbl, "stsc"));
    std::uint32_t entries = stsc.U32();
    stsc.NeedEntries(entries, 12);
    // Each stsc entry covers chunks from its 1-based first_chunk up to the chunk before the next
    // entry's first_chunk; the last runs through chunk_count.
    struct Run { std::uint32_t first_chunk, samples, description; };
    std::vector<Run> runs(entries);
    for (auto &run : runs)
        run = {stsc.U32(), stsc.U32(), stsc.U32()};

    std::uint64_t sample = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        std::uint64_t first = runs[r].first_chunk;
        // For chunk_count 5 and runs (1, 2 samples) and (4, 3 samples), chunks 1 to 3 get first
        // samples 0, 2, 4 and chunks 4 to 5 get 6 and 9, covering 12 samples.
        std::uint64_t next = r + 1 < runs.size() ? runs[r + 1].first_chunk : std::uint64_t{chunk_count} + 1;
        // first_chunk must rise strictly and stay within 1..chunk_count, so every chunk is
        // assigned by exactly one run.
        if (first < 1 || next <= first || next > std::uint64_t{chunk_count} + 1)
            Malformed("stsc first_chunk values out of order or range");
        if (runs[r].description < 1 || runs[r].description > track.description_count)
            Malformed("stsc sample description index out of range");
        for (std::uint64_t c = first; c < next; ++c) {
            Chunk &chunk = chunks[c - 1];
            chunk.first_sample = static_cast<std::uint32_t>(sample);
            chunk.sample_count = runs[r].samples;
            chunk.description_index = runs[r].description;
            sample += runs[r].samples;
        }
    }
    // The first run must start at chunk 1 (no runs at all only when there are no chunks), and the
    // runs must add up to stsz's sample count; together these leave no chunk unassigned and no
    // sample uncovered.
    if ((runs.empty() ? 0 : runs.front().first_chunk) != (chunk_count ? 1u : 0u) ||
        sample != track.sample_sizes.size())
        Malformed("stsc and stco do not cover the samples exactly");
    return chunks;
}

// Pairs the nth 'saiz' with the nth 'saio' in their order within stbl; each pair gives one
// AuxiliaryInfo with a size per sample and the saio offsets as stored.
std::vector<AuxiliaryInfo> AuxiliaryInfoOf(const std::vector<std::uint8_t> &bytes, const std::vector<Node> &stbl,
                                           std::size_t samples)
{
    std::vector<Node> saiz, saio;
    for (const Node &node : stbl) {
        if (node.type == "saiz")
            saiz.push_back(node);
        if (node.type == "saio")
            saio.push_back(node);
    }
    if (saiz.size() != saio.size())
        Malformed("saiz and saio boxes do not pair up");
    std::vector<AuxiliaryInfo> all;
    for (std::size_t i = 0; i < saiz.size(); ++i) {
        AuxiliaryInfo info;
        std::uint32_t version = 0;
        Cursor sizes = FullBox(bytes, saiz[i]);
        // The lowest bit of the flags (payload + 3) marks the optional type fields, which sit
        // before the default size.
        if (Cursor(bytes.data() + saiz[i].payload() + 3, 1).U8() & 1)
            sizes.Skip(8);  // aux_info_type and its parameter
        const std::uint32_t default_size = sizes.U8();
        const std::uint32_t count = sizes.U32();
        // saiz must give a size for every sample of the track, neither more nor fewer.
        if (count != samples)
            Malformed("saiz covers " + std::to_string(count) + " of " + std::to_string(samples) + " samples");
        // A nonzero default size means no table follows, so the entry check is turned off with a
        // count of 0.
        sizes.NeedEntries(default_size ? 0 : count, 1);
        for (std::uint32_t s = 0; s < count; ++s)
            info.sample_sizes.push_back(default_size ? default_size : sizes.U8());

        Cursor offsets = FullBox(bytes, saio[i], &version);
        if (Cursor(bytes.data() + saio[i].payload() + 3, 1).U8() & 1)
            offsets.Skip(8);
        const std::uint32_t entries = offsets.U32();
        // saio version 0 stores 32-bit offsets, any other version 64-bit; how many entries there
        // are is judged later by AuxiliaryBytes, which accepts one or one per chunk.
        const int width = version == 0 ? 4 : 8;
        offsets.NeedEntries(entries, static_cast<std::uint64_t>(width));
        for (std::uint32_t e = 0; e < entries; ++e)
            info.offsets.push_back(offsets.Uint(width));
        all.push_back(std::move(info));
    }
    return all;
}

Track ReadTrack(const std::vector<std::uint8_t> &bytes, const Node &trak, std::uint32_t movie_timescale)
{
    Track track;
    std::vector<Node> trak_children = Children(bytes, trak);
    std::uint32_t version = 0;
    Cursor tkhd = FullBox(bytes, Require(trak_children, "tkhd"), &version);
    // The two time fields before the track ID are 8 bytes each in version 1 and 4 bytes each
    // otherwise; mdhd below has the same layout before its timescale.
    tkhd.Skip(version == 1 ? 16 : 8);
    track.track_id = tkhd.U32();

    std::vector<Node> mdia = Children(bytes, Require(trak_children, "mdia"));
    Cursor mdhd = FullBox(bytes, Require(mdia, "mdhd"), &version);
    mdhd.Skip(version == 1 ? 16 : 8);
    track.timescale = mdhd.U32();
    // A zero timescale is rejected here because later code divides and scales by it.
    if (track.timescale == 0)
        Malformed("mdhd timescale 0");

    std::vector<Node> minf = Children(bytes, Require(mdia, "minf"));
    std::vector<Node> stbl = Children(bytes, Require(minf, "stbl"));
    // The stsd entry count comes first and bounds the description indexes stsc may use. The order
    // below matters: sizes give the sample count that stts and stsc are checked against.
    track.description_count = FullBox(bytes, Require(stbl, "stsd")).U32();
    track.sample_sizes = SampleSizes(bytes, stbl);
    track.decode_times = DecodeTimes(bytes, Require(stbl, "stts"), track.sample_sizes.size());
    track.chunks = Chunks(bytes, stbl, track);
    track.auxiliary_info = AuxiliaryInfoOf(bytes, stbl, track.sample_sizes.size());
    const std::size_t samples = track.sample_sizes.size();
    track.composition_offsets.assign(samples, 0);
    // Without 'ctts' every composition offset stays 0; version 1 values are signed, version 0
    // values unsigned. Entries beyond the sample count are dropped, and missing ones leave zeros.
    if (const Node *ctts = Find(stbl, "ctts")) {
        std::uint32_t ctts_version = 0;
        Cursor cursor = FullBox(bytes, *ctts, &ctts_version);
        const std::uint32_t entries = cursor.U32();
        cursor.NeedEntries(entries, 8);
        std::size_t s = 0;
        for (std::uint32_t e = 0; e < entries; ++e) {
            const std::uint32_t count = cursor.U32();
            const std::uint32_t value = cursor.U32();
            for (std::uint32_t i = 0; i < count && s < samples; ++i)
                track.composition_offsets[s++] =
                    ctts_version == 1 ? std::int64_t{static_cast<std::int32_t>(value)} : std::int64_t{value};
        }
    }
    track.sync.assign(samples, true);
    // Without 'stss' every sample is a sync sample; with it only the listed 1-based numbers are,
    // and numbers outside 1..samples are ignored.
    if (const Node *stss = Find(stbl, "stss")) {
        track.sync.assign(samples, false);
        Cursor cursor = FullBox(bytes, *stss);
        const std::uint32_t entries = cursor.U32();
        cursor.NeedEntries(entries, 4);
        for (std::uint32_t e = 0; e < entries; ++e) {
            const std::uint32_t number = cursor.U32();
            if (number >= 1 && number <= samples)
                track.sync[number - 1] = true;
        }
    }
    track.movie_timescale = movie_timescale;
    if (const Node *edts = Find(trak_children, "edts"))
        if (const Node *elst = Find(Children(bytes, *edts), "elst")) {
            std::uint32_t elst_version = 0;
            Cursor cursor = FullBox(bytes, *elst, &elst_version);
            const std::uint32_t entries = cursor.U32();
            const int width = elst_version == 1 ? 8 : 4;
            cursor.NeedEntries(entries, static_cast<std::uint64_t>(2 * width + 4));
            // The edits optional is engaged even for an elst with no entries, which Presentation
            // treats as showing nothing rather than as the whole media.
            track.edits.emplace();
            for (std::uint32_t e = 0; e < entries; ++e) {
                Edit edit;
                edit.duration = cursor.Uint(width);
                const std::uint64_t time = cursor.Uint(width);
                // Version 0 media times are sign-extended from 32 bits, so 0xffffffff becomes -1,
                // which Presentation takes as an edit that shows no media.
                edit.media_time = width == 8 ? static_cast<std::int64_t>(time)
                                             : std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(time))};
                cursor.U32();  // rate
                track.edits->push_back(edit);
            }
        }
    return track;
}

// The defaults of a track's fragments.
struct TrackDefaults
{
    // Filled in trex order: sample description index, duration, size, flags; tfhd fields override
    // them per track fragment.
    std::uint32_t description = 0, duration = 0, size = 0, flags = 0;
};

// Appends the samples of every movie fragment to the tracks, each run of
// samples a chunk, and notes the tracks' start times.
void ReadFragments(const File &file, const std::vector<std::uint8_t> &moov, const Node &mvex, Movie &movie)
{
    // Keyed by track ID; a second 'trex' for the same ID replaces the first.
    std::map<std::uint32_t, TrackDefaults> defaults;
    for (const Node &trex : Children(moov, mvex)) {
        if (trex.type != "trex")
            continue;
        Cursor cursor = FullBox(moov, trex);
        const std::uint32_t id = cursor.U32();
        defaults[id] = {cursor.U32(), cursor.U32(), cursor.U32(), cursor.U32()};
    }
    // Returns a reference into movie.tracks, which stays valid because no track is added while
    // fragments are read.
    auto track_of = [&movie](std::uint32_t id) -> Track & {
        for (Track &track : movie.tracks)
            if (track.track_id == id)
                return track;
        Malformed("a fragment of unknown track " + std::to_string(id));
    };
    for (const TopLevelBox &box : movie.top_level) {
        if (box.type != "moof")
            continue;
        // Fragments are taken in file order from the top-level list, each 'moof' read into its own
        // buffer.
        ++movie.fragments;
        const std::vector<std::uint8_t> moof = file.Read(box.offset, box.size);
        // Without explicit offsets, a track fragment's data starts where the previous one's ended;
        // the first starts at the moof itself.
        std::uint64_t previous_end = box.offset;
        for (const Node &traf : Children(moof, Header(moof.data(), 0, moof.size()))) {
            if (traf.type != "traf")
                continue;
            const std::vector<Node> parts = Children(moof, traf);
            std::uint32_t tfhd_flags = 0;
            Cursor tfhd = FullBox(moof, Require(parts, "tfhd"));
            // tfhd is looked up a second time only to read its three flag bytes, which FullBox
            // skips.
            tfhd_flags = static_cast<std::uint32_t>(Cursor(moof.data() + Require(parts, "tfhd").payload() + 1, 3).Uint(3));
            const std::uint32_t id = tfhd.U32();
            Track &track = track_of(id);
            // at throws std::out_of_range, not the judge's runtime_error, when no 'trex' gave
            // defaults for this track.
            TrackDefaults d = defaults.at(id);
            // Flag 0x20000 makes the moof's start the base; an explicit base offset (0x1) wins
            // over both. The optional tfhd fields are read in flag order 0x1, 0x2, 0x8, 0x10,
            // 0x20.
            std::uint64_t base = (tfhd_flags & 0x20000) ? box.offset : previous_end;
            if (tfhd_flags & 0x1)
                base = tfhd.U64();
            if (tfhd_flags & 0x2)
                d.description = tfhd.U32();
            if (tfhd_flags & 0x8)
                d.duration = tfhd.U32();
            if (tfhd_flags & 0x10)
                d.size = tfhd.U32();
            if (tfhd_flags & 0x20)
                d.flags = tfhd.U32();
            if (const Node *tfdt = Find(parts, "tfdt")) {
                std::uint32_t version = 0;
                Cursor cursor = FullBox(moof, *tfdt, &version);
                const std::uint64_t time = cursor.Uint(version == 1 ? 8 : 4);
                // tfdt restarts the timeline: with no samples yet it replaces the whole table (the
                // {0} from an empty stts), otherwise it moves the end time of the last sample,
                // which is the start of the next.
                if (track.sample_sizes.empty())
                    track.decode_times = {time};
                else
                    track.decode_times.back() = time;  // the decode time of the next sample
            }
            std::uint64_t run_end = base;
            for (const Node &trun : parts) {
                if (trun.type != "trun")
                    continue;
                std::uint32_t version = 0;
                Cursor cursor = FullBox(moof, trun, &version);
                const std::uint32_t flags =
                    static_cast<std::uint32_t>(Cursor(moof.data() + trun.payload() + 1, 3).Uint(3));
                const std::uint32_t count = cursor.U32();
                // A run without a data offset continues where the previous run of this track
                // fragment ended; the first starts at the base.
                std::uint64_t at = run_end;
                if (flags & 0x1)
                    at = base + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(cursor.U32())));
                const bool first_flags = flags & 0x4;
                const std::uint32_t first_sample_flags = first_flags ? cursor.U32() : 0;
                // Each of the four per-sample flags adds one 32-bit field: flags 0x300 (duration
                // and size) give 8 bytes per sample.
                const int per_sample = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) +
                                       ((flags & 0x800) ? 4 : 0);
                cursor.NeedEntries(per_sample ? count : 0, static_cast<std::uint64_t>(per_sample));
                // A run with no samples adds no chunk and leaves run_end where it was.
                if (count == 0)
                    continue;
                // Each non-empty run becomes one chunk whose first sample is the track's current
                // sample count.
                track.chunks.push_back({at, static_cast<std::uint32_t>(track.sample_sizes.size()), count, d.description});
                for (std::uint32_t i = 0; i < count; ++i) {
                    const std::uint32_t duration = (flags & 0x100) ? cursor.U32() : d.duration;
                    const std::uint32_t size = (flags & 0x200) ? cursor.U32() : d.size;
                    std::uint32_t sample_flags = (flags & 0x400) ? cursor.U32() : d.flags;
                    const std::uint32_t offset = (flags & 0x800) ? cursor.U32() : 0;
                    // The first-sample flags replace the flags of sample 0 only, whether or not
                    // per-sample flags are present.
                    if (i == 0 && first_flags)
                        sample_flags = first_sample_flags;
                    track.sample_sizes.push_back(size);
                    track.decode_times.push_back(track.decode_times.back() + duration);
                    track.composition_offsets.push_back(version == 0 ? std::int64_t{offset}
                                                                     : std::int64_t{static_cast<std::int32_t>(offset)});
                    // A sample is sync when the non-sync bit 0x10000 of its flags is clear.
                    track.sync.push_back(!(sample_flags & 0x10000));
                    at += size;
                }
                run_end = at;
            }
            previous_end = run_end;
        }
    }
}

// Reads only the headers straight from the file, so top-level boxes of any size cost no memory;
// near the end fewer than 16 bytes may be left and the rest of `header` stays zero.
std::vector<TopLevelBox> TopLevel(const File &file)
{
    std::vector<TopLevelBox> boxes;
    for (std::uint64_t at = 0; at < file.size();) {
        const std::uint64_t left = file.size() - at;
        std::uint8_t header[16] = {};
        file.Read(at, header, static_cast<std::size_t>(std::min<std::uint64_t>(16, left)));
        // Passing `left` lets DecodeHeader refuse a 64-bit header that would run past the end of
        // the file.
        const Node node = DecodeHeader(header, left, at);
        // A size of 0 runs to the end of the file: a box at 992 in a 1000-byte file gets size 8.
        TopLevelBox box{node.type, at, node.size == 0 ? left : node.size, static_cast<std::uint32_t>(node.header)};
        if (box.size < box.header_size || box.size > left)
            Malformed("top-level box '" + box.type + "' overruns the file");
        boxes.push_back(box);
        at += box.size;
    }
    return boxes;
}

// Returns the first box of that type only; CheckTopLevel reports files with more than one mdat.
const TopLevelBox *FindTop(const Movie &movie, const std::string &type)
{
    for (const auto &box : movie.top_level)
        if (box.type == type)
            return &box;
    return nullptr;
}

// The first 'moov' is read whole into memory; a file with none is malformed.
std::vector<std::uint8_t> ReadMoov(const File &file, const std::vector<TopLevelBox> &top)
{
    for (const auto &box : top)
        if (box.type == "moov")
            return file.Read(box.offset, box.size);
    Malformed("no moov box");
}

// a/ta < b/tb, exactly.
bool EarlierSeconds(std::uint64_t a, std::uint32_t ta, std::uint64_t b, std::uint32_t tb)
{
    // Cross-multiplies in 128 bits, so no product of a 64-bit time and a 32-bit timescale
    // overflows: 1/2 s against 2/3 s compares 1 * 3 = 3 with 2 * 2 = 4 and answers true.
    return static_cast<unsigned __int128>(a) * tb < static_cast<unsigned __int128>(b) * ta;
}

// Sum of durations (in `timescale` units) within `inter_ms`, exactly enough for a judge.
bool WithinBound(std::uint64_t duration, std::uint32_t timescale, double inter_ms)
{
    // Tests duration / timescale * 1000 <= inter_ms without dividing: 3000 ticks at 1000 per
    // second give 3000000 against 500 * 1000 = 500000 for a 500 ms bound, which fails.
    return static_cast<long double>(duration) * 1000.0L <= static_cast<long double>(inter_ms) * timescale;
}

// One chunk of one track as it sits in the file; chunk points into that track's chunk vector and
// bytes caches Track::ChunkBytes.
struct PlacedChunk
{
    std::size_t track = 0;
    const Chunk *chunk = nullptr;
    std::uint64_t bytes = 0;
};

class Problems
{
public:
    // After the 20th problem one "... and more" line is added and everything later is dropped, so
    // one check's flood stays readable.
    void Add(const std::string &problem)
    {
        if (list_.size() < kMaxProblems)
            list_.push_back(problem);
        else if (list_.size() == kMaxProblems)
            list_.push_back("... and more");
    }
    // Moves the list out; each Problems is meant to be taken once.
    std::vector<std::string> Take() { return std::move(list_); }

private:
    std::vector<std::string> list_;
};

// Numbers tracks and chunks from 1 in messages.
std::string Where(std::size_t track, std::size_t chunk)
{
    return "track " + std::to_string(track + 1) + " chunk " + std::to_string(chunk + 1);
}

void CheckTopLevel(const Movie &movie, Problems &problems)
{
    const auto &top = movie.top_level;
    // Both indexes start at top.size(), meaning "none"; the loop leaves each on the last box of
    // its type.
    std::size_t mdats = 0, moov_at = top.size(), mdat_at = top.size();
    for (std::size_t i = 0; i < top.size(); ++i) {
        if (top[i].type == "mdat") {
            ++mdats;
            mdat_at = i;
        }
        if (top[i].type == "moov")
            moov_at = i;
        if (top[i].type == "ftyp" && i != 0)
            problems.Add("ftyp is not the first box");
        if (IsPadding(top[i].type))
            problems.Add("top-level padding box '" + top[i].type + "' kept");
    }
    if (mdats != 1)
        problems.Add(std::to_string(mdats) + " mdat boxes instead of one");
    // When there is no mdat, mdat_at equals top.size() and this cannot fire, and the loop below
    // starts past the end.
    if (moov_at > mdat_at)
        problems.Add("moov comes after mdat");
    for (std::size_t i = mdat_at + 1; i < top.size(); ++i)
        if (top[i].type == "ftyp" || top[i].type == "moov")
            problems.Add("'" + top[i].type + "' comes after mdat");
    // A 16-byte header on an mdat whose size fits in 32 bits is reported as wider than needed.
    if (mdat_at != top.size() && top[mdat_at].header_size == 16 && top[mdat_at].size <= 0xffffffffull)
        problems.Add("mdat has a 64-bit size it does not need");
}

// Precondition: `placed` is in file order. The first chunk must start at the mdat payload and each
// next one where the previous ended; a gap or an overlap is reported at the chunk that breaks the
// chain.
void CheckPlacement(const Movie &movie, const std::vector<PlacedChunk> &placed, Problems &problems)
{
    const TopLevelBox *mdat = FindTop(movie, "mdat");
    if (!mdat)
        return;
    std::uint64_t expected = mdat->offset + mdat->header_size;
    for (const auto &p : placed) {
        if (p.chunk->offset != expected) {
            problems.Add("chunk at " + std::to_string(p.chunk->offset) + " of track " + std::to_string(p.track + 1) +
                         " does not follow the previous chunk's end " + std::to_string(expected));
        }
        // The chain continues from the chunk just seen even after a problem, so one misplaced
        // chunk is reported once, not for every chunk after it.
        expected = p.chunk->offset + p.bytes;
    }
    // Items outside the samples follow them, overlapping ones merged.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> items;
    // Only item extents starting at or after the end of the samples take part; after sorting they
    // extend the end while each starts no later than it. With samples ending at 500 and items
    // [500,600), [550,700) and [800,900), the end becomes 700 and the gap before 800 stops the
    // walk.
    for (const auto &[offset, length] : movie.item_extents)
        if (offset >= expected && length > 0)
            items.emplace_back(offset, offset + length);
    std::sort(items.begin(), items.end());
    for (const auto &[begin, end] : items) {
        if (begin > expected)
            break;
        expected = std::max(expected, end);
    }
    if (expected != mdat->offset + mdat->size)
        problems.Add("chunks and items end at " + std::to_string(expected) + ", mdat ends at " +
                     std::to_string(mdat->offset + mdat->size));
}

// Judges how each track was cut into chunks against the interleave bound inter_ms.
void CheckChunkDurations(const Movie &movie, double inter_ms, Problems &problems)
{
    for (std::size_t t = 0; t < movie.tracks.size(); ++t) {
        const Track &track = movie.tracks[t];
        for (std::size_t c = 0; c < track.chunks.size(); ++c) {
            const Chunk &chunk = track.chunks[c];
            const Chunk *next = c + 1 < track.chunks.size() ? &track.chunks[c + 1] : nullptr;
            const bool same_description_follows = next && next->description_index == chunk.description_index;
            // With a bound of 0, a run of samples sharing one description must stay one chunk, so
            // any split between two chunks of the same description is reported.
            if (inter_ms == 0) {
                if (same_description_follows)
                    problems.Add(Where(t, c) + ": split although -inter 0 keeps a run of one description whole");
                continue;
            }
            const std::uint64_t duration = track.ChunkDuration(chunk);
            // A chunk of one sample may last longer than the bound, since it cannot be split
            // further.
            if (chunk.sample_count > 1 && !WithinBound(duration, track.timescale, inter_ms))
                problems.Add(Where(t, c) + ": lasts " + std::to_string(duration) + "/" +
                             std::to_string(track.timescale) + " s, beyond the bound");
            // A chunk is also reported when the next chunk of the same description could have
            // given it one more sample: with timescale 1000 and a 500 ms bound, a chunk of 400
            // ticks followed by a 100-tick sample gives 500, which fits.
            if (same_description_follows && next->sample_count > 0) {
                const std::uint64_t with_next = duration + track.decode_times[next->first_sample + 1] -
                                                track.decode_times[next->first_sample];
                if (WithinBound(with_next, track.timescale, inter_ms))
                    problems.Add(Where(t, c) + ": could have taken the next sample within the bound");
            }
        }
    }
}

// Whether the layout promises `a` before `b`: by start time in seconds
// (ties: moov order), or with a bound of 0 track after track.
bool PromisedBefore(const Movie &movie, const PlacedChunk &a, const PlacedChunk &b, double inter_ms)
{
    // Precondition: each chunk holds at least one decode time at first_sample, which the samples +
    // 1 entries of decode_times ensure.
    const Track &ta = movie.tracks[a.track];
    const Track &tb = movie.tracks[b.track];
    const std::uint64_t start_a = ta.decode_times[a.chunk->first_sample];
    const std::uint64_t start_b = tb.decode_times[b.chunk->first_sample];
    if (inter_ms != 0) {
        if (EarlierSeconds(start_a, ta.timescale, start_b, tb.timescale))
            return true;
        if (EarlierSeconds(start_b, tb.timescale, start_a, ta.timescale))
            return false;
    }
    // Equal start times, or a bound of 0, fall back to track order, then to chunk order, which the
    // chunk addresses give within one track's vector.
    return a.track < b.track || (a.track == b.track && a.chunk < b.chunk);
}

// Only neighbours in file order are compared, and each pair out of the promised order gives one
// problem.
void CheckChunkOrder(const Movie &movie, const std::vector<PlacedChunk> &placed, double inter_ms, Problems &problems)
{
    for (std::size_t i = 1; i < placed.size(); ++i) {
        const PlacedChunk &a = placed[i - 1];
        const PlacedChunk &b = placed[i];
        if (PromisedBefore(movie, a, b, inter_ms))
            continue;
        const Track &ta = movie.tracks[a.track];
        const Track &tb = movie.tracks[b.track];
        problems.Add("chunk of track " + std::to_string(b.track + 1) + " starting at "
                     + std::to_string(tb.decode_times[b.chunk->first_sample]) + "/" + std::to_string(tb.timescale)
                     + " s is stored after one of track " + std::to_string(a.track + 1) + " starting at "
                     + std::to_string(ta.decode_times[a.chunk->first_sample]) + "/" + std::to_string(ta.timescale)
                     + " s");
    }
}

// Each track's offset table is as narrow as its own offsets allow.
void CheckOffsetWidth(const Movie &movie, Problems &problems)
{
    // A track must use stco when every chunk offset fits in 32 bits and co64 only when one does
    // not.
    for (std::size_t t = 0; t < movie.tracks.size(); ++t) {
        bool needs_64 = false;
        for (const auto &chunk : movie.tracks[t].chunks)
            needs_64 = needs_64 || chunk.offset > 0xffffffffull;
        if (movie.tracks[t].uses_co64 && !needs_64)
            problems.Add("track " + std::to_string(t + 1) + " uses co64 though every offset fits in 32 bits");
        if (!movie.tracks[t].uses_co64 && needs_64)
            problems.Add("track " + std::to_string(t + 1) + " uses stco though some offset needs 64 bits");
    }
}

// Precondition: samples are asked for in rising order and chunk_hint is kept between calls, so the
// walk over chunks costs one pass per track; a sample must lie in some chunk.
std::uint32_t DescriptionOf(const Track &track, std::size_t sample, std::size_t &chunk_hint)
{
    while (sample >= std::size_t{track.chunks[chunk_hint].first_sample} + track.chunks[chunk_hint].sample_count)
        ++chunk_hint;
    return track.chunks[chunk_hint].description_index;
}

// Samples of a chunk lie back to back from the chunk offset, so each offset is the chunk offset
// plus the sizes before it in that chunk.
std::vector<std::uint64_t> SampleOffsets(const Track &track)
{
    std::vector<std::uint64_t> offsets(track.sample_sizes.size());
    for (const auto &chunk : track.chunks) {
        std::uint64_t at = chunk.offset;
        for (std::uint32_t i = 0; i < chunk.sample_count; ++i) {
            offsets[chunk.first_sample + i] = at;
            at += track.sample_sizes[chunk.first_sample + i];
        }
    }
    return offsets;
}

// Compares in pieces of at most 1 MiB so huge samples or boxes need little memory, and stops at
// the first piece that differs; a length of 0 is equal without reading.
bool SameRange(const File &a, std::uint64_t at_a, const File &b, std::uint64_t at_b, std::uint64_t length)
{
    std::vector<char> buf_a, buf_b;
    while (length > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20));
        buf_a.resize(piece);
        buf_b.resize(piece);
        a.Read(at_a, buf_a.data(), piece);
        b.Read(at_b, buf_b.data(), piece);
        if (buf_a != buf_b)
            return false;
        at_a += piece;
        at_b += piece;
        length -= piece;
    }
    return true;
}

// All samples' auxiliary information, in sample order, from where saio says.
std::vector<char> AuxiliaryBytes(const File &file, const Track &track, const AuxiliaryInfo &info)
{
    std::vector<char> bytes;
    auto append = [&](std::uint64_t offset, std::uint64_t length) {
        const std::size_t at = bytes.size();
        bytes.resize(at + length);
        file.Read(offset, bytes.data() + at, length);
    };
    // One saio entry means all samples' information lies back to back from that offset; one per
    // chunk means each chunk's share starts at its own offset.
    if (info.offsets.size() == 1) {
        std::uint64_t total = 0;
        for (std::uint64_t size : info.sample_sizes)
            total += size;
        append(info.offsets[0], total);
    } else if (info.offsets.size() == track.chunks.size()) {
        for (std::size_t c = 0; c < track.chunks.size(); ++c) {
            std::uint64_t length = 0;
            for (std::uint32_t i = 0; i < track.chunks[c].sample_count; ++i)
                length += info.sample_sizes[track.chunks[c].first_sample + i];
            append(info.offsets[c], length);
        }
    } else {
        Malformed("saio has neither one entry nor one per chunk");
    }
    return bytes;
}

// CompareTrees descends into these instead of comparing their bytes, since their sizes change when
// the tables inside them change.
bool IsSampleTableContainer(const std::string &type)
{
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

// Boxes a rewrite must change: they say where the media data lies.
bool LocatesMediaData(const std::string &type)
{
    // CompareTrees skips them; what they describe is checked through the sample bytes and the item
    // extents instead.
    return type == "stsc" || type == "stco" || type == "co64" || type == "saio" || type == "iloc";
}

std::string KindOf(const std::string &type)
{
    // Lets CompareTrees accept a child list where one offset table replaced the other.
    return type == "co64" ? "stco" : type;  // either offset table may replace the other
}

// Boxes that flattening movie fragments rewrites: the sample tables, which
// the samples are compared through, the edit list, which the start times
// are, and 'mvex', which goes.
bool RebuiltByFlattening(const std::string &type)
{
    // CompareTrees drops these types from both child lists when the original was fragmented; the
    // samples and presentation checks judge their content.
    return type == "stts" || type == "ctts" || type == "stss" || type == "stsz" || type == "stz2" ||
           type == "sdtp" || type == "sbgp" || type == "sgpd" || type == "subs" || type == "edts" || type == "mvex";
}

// Where a movie, track or media header keeps its duration, which flattening sets.
std::pair<std::size_t, std::size_t> DurationField(const std::vector<std::uint8_t> &bytes, const Node &box)
{
    // A first payload byte of 1 (version 1) means 64-bit time fields; the duration follows the
    // version and flags, the two time fields and then either the track ID and a reserved word
    // (tkhd) or the timescale. An mdhd of version 0 with payload at 100 keeps a 4-byte duration at
    // 116.
    const bool wide = bytes[box.payload()] == 1;
    const std::size_t at = box.payload() + (wide ? 20 : 12) + (box.type == "tkhd" ? 8 : 4);
    return {at, wide ? 8 : 4};
}

// Boxes of unequal size always differ; flattening only rewrites durations, never a header's size.
bool SameBytes(const std::vector<std::uint8_t> &old_bytes, const Node &o, const std::vector<std::uint8_t> &new_bytes,
               const Node &n, bool flattened)
{
    if (o.size != n.size)
        return false;
    auto old_begin = old_bytes.begin() + static_cast<std::ptrdiff_t>(o.begin);
    auto new_begin = new_bytes.begin() + static_cast<std::ptrdiff_t>(n.begin);
    // Except for the three header types after flattening, the whole box must match byte for byte.
    if (!flattened || (o.type != "mvhd" && o.type != "tkhd" && o.type != "mdhd"))
        return std::equal(old_begin, old_begin + static_cast<std::ptrdiff_t>(o.size), new_begin);
    const auto [old_at, width] = DurationField(old_bytes, o);
    const auto new_at = DurationField(new_bytes, n).first;
    // The bytes before and after the duration field must match; the field itself may change.
    return std::equal(old_begin, old_bytes.begin() + static_cast<std::ptrdiff_t>(old_at), new_begin) &&
           std::equal(old_bytes.begin() + static_cast<std::ptrdiff_t>(old_at + width),
                      old_begin + static_cast<std::ptrdiff_t>(o.size),
                      new_bytes.begin() + static_cast<std::ptrdiff_t>(new_at + width));
}

// Compares two boxes by their children: padding (and, after flattening, rebuilt tables) is dropped
// first, and the lists of kinds must match before any child is compared.
void CompareTrees(const std::vector<std::uint8_t> &old_bytes, const Node &old_box,
                  const std::vector<std::uint8_t> &new_bytes, const Node &new_box, const std::string &path,
                  Problems &problems, bool flattened = false)
{
    auto kept = [flattened](std::vector<Node> nodes) {
        std::erase_if(nodes, [flattened](const Node &n) {
            return IsPadding(n.type) || (flattened && RebuiltByFlattening(n.type));
        });
        return nodes;
    };
    // A 'meta' box's children follow its version and flags.
    const std::vector<Node> old_children = kept(Children(old_bytes, MetaBody(old_bytes, old_box)));
    const std::vector<Node> new_children = kept(Children(new_bytes, MetaBody(new_bytes, new_box)));
    std::string old_types, new_types;
    for (const auto &n : old_children)
        old_types += KindOf(n.type) + " ";
    for (const auto &n : new_children)
        new_types += KindOf(n.type) + " ";
    // A changed child list is reported once and not descended into, since the children no longer
    // line up.
    if (old_types != new_types) {
        problems.Add(path + ": children changed from [ " + old_types + "] to [ " + new_types + "]");
        return;
    }
    for (std::size_t i = 0; i < old_children.size(); ++i) {
        const Node &o = old_children[i];
        const Node &n = new_children[i];
        // Paths count among kept children only, such as moov/trak[1]/mdia[0].
        const std::string child_path = path + "/" + o.type + "[" + std::to_string(i) + "]";
        if (LocatesMediaData(o.type))
            continue;
        if (IsSampleTableContainer(o.type) || o.type == "meta") {
            // Their sizes may change; their contents are compared child by child.
            CompareTrees(old_bytes, o, new_bytes, n, child_path, problems, flattened);
        } else if (!SameBytes(old_bytes, o, new_bytes, n, flattened)) {
            problems.Add(child_path + ": bytes changed");
        }
    }
}

// Top-level boxes of the fragmented layout; CheckBoxesKept leaves them out of the expected order,
// so a rewrite must not keep them.
bool IsFragmentBox(const std::string &type)
{
    return type == "moof" || type == "sidx" || type == "ssix" || type == "mfra" || type == "styp" ||
           type == "prft" || type == "emsg";
}

// An absolute offset recorded in metadata, and where its value sits in moov.
struct OffsetValue
{
    std::size_t at = 0;  // in the moov bytes
    int width = 0;       // 0: there is none
    std::uint64_t value = 0;
};

// The 'mdta' key "auxiliary.tracks.offset" of moov/meta, which names the
// file offset of an 'axte' box.
OffsetValue AuxiliaryTracksOffset(const std::vector<std::uint8_t> &moov)
{
    // Returns an OffsetValue of width 0 whenever the key, its value or the meta that should hold
    // them is missing.
    const Node root = Header(moov.data(), 0, moov.size());
    const Node *meta = Find(Children(moov, root), "meta");
    if (!meta)
        return {};
    const std::vector<Node> children = Children(moov, MetaBody(moov, *meta));
    const Node *keys = Find(children, "keys");
    const Node *ilst = Find(children, "ilst");
    if (!keys || !ilst)
        return {};
    Cursor cursor = FullBox(moov, *keys);
    const std::uint32_t count = cursor.U32();
    std::uint32_t index = 0;
    // Key indexes count from 1, and the loop stops at the first key whose namespace and name
    // match; each entry's size counts its 8 bytes of size and namespace, so the name takes the
    // rest.
    for (std::uint32_t k = 1; k <= count && index == 0; ++k) {
        const std::uint32_t size = cursor.U32();
        const std::uint64_t name_space = cursor.Uint(4);
        std::string name(size - 8, '\0');
        for (char &c : name)
            c = static_cast<char>(cursor.U8());
        if (name_space == 0x6d647461 && name == "auxiliary.tracks.offset")
            index = k;
    }
    if (index == 0)
        return {};
    for (const Node &item : Children(moov, *ilst)) {
        const std::uint8_t *type = moov.data() + item.begin + 4;
        // An 'ilst' item's box type, read as a 32-bit number, is the index of its key.
        if ((std::uint32_t{type[0]} << 24 | std::uint32_t{type[1]} << 16 | std::uint32_t{type[2]} << 8 | type[3]) != index)
            continue;
        const Node &data = Require(Children(moov, item), "data");
        OffsetValue found;
        // The value starts 8 bytes into the 'data' payload and takes the rest of that box; `at` is
        // where Masked will zero it.
        found.at = data.payload() + 8;
        found.width = static_cast<int>(data.end() - found.at);
        found.value = Cursor(moov.data() + found.at, data.end() - found.at).Uint(found.width);
        return found;
    }
    return {};
}

// One 'iloc' entry; with method 0 the extents are file offsets already joined with the item's base
// offset.
struct Item
{
    std::uint32_t id = 0;
    std::uint32_t method = 0;  // 0: at file offsets
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // absolute offset (method 0), length
};

struct ItemLocations
{
    std::vector<Item> items;
};

// Reads versions 0 to 2: the field widths come from nibbles of the first two bytes (offset and
// length, then base and index), and the index width stays 0 in version 0. Item counts and IDs are
// 16-bit before version 2 and 32-bit in it.
ItemLocations ReadItemLocations(const std::vector<std::uint8_t> &bytes, const Node &iloc)
{
    std::uint32_t version = 0;
    Cursor cursor = FullBox(bytes, iloc, &version);
    if (version > 2)
        Malformed("iloc version " + std::to_string(version));
    const std::uint32_t sizes = cursor.U8();
    const std::uint32_t more = cursor.U8();
    const int offset_size = static_cast<int>(sizes >> 4), length_size = static_cast<int>(sizes & 15);
    // Widths of 0 read nothing and give 0, so a zero base size makes every base 0: a first byte of
    // 0x44 gives 4-byte offsets and lengths.
    const int base_size = static_cast<int>(more >> 4), index_size = version >= 1 ? static_cast<int>(more & 15) : 0;
    const std::uint64_t count = version < 2 ? cursor.Uint(2) : cursor.U32();
    // 6 bytes is the least one item can take (ID, data reference index, extent count), so this
    // only bounds the count loosely.
    cursor.NeedEntries(count, 6);
    ItemLocations table;
    for (std::uint64_t i = 0; i < count; ++i) {
        Item item;
        item.id = static_cast<std::uint32_t>(cursor.Uint(version < 2 ? 2 : 4));
        // The construction method is the low four bits of a 16-bit field present from version 1
        // on; version 0 items stay at method 0.
        if (version >= 1)
            item.method = static_cast<std::uint32_t>(cursor.Uint(2) & 15);
        cursor.Uint(2);  // data reference index
        const std::uint64_t base = cursor.Uint(base_size);
        const std::uint64_t extents = cursor.Uint(2);
        for (std::uint64_t e = 0; e < extents; ++e) {
            cursor.Uint(index_size);
            const std::uint64_t offset = cursor.Uint(offset_size);
            item.extents.emplace_back(base + offset, cursor.Uint(length_size));
        }
        table.items.push_back(std::move(item));
    }
    return table;
}

// Every 'iloc' of a top-level 'meta' and of moov's 'meta', in file order.
std::vector<ItemLocations> ItemLocationsOf(const File &file)
{
    // Reads each top-level 'meta' and moov's own 'meta', in file order, taking the first 'iloc' of
    // each, so both files of a comparison yield their tables in the same order.
    std::vector<ItemLocations> all;
    auto from_meta = [&all](const std::vector<std::uint8_t> &bytes, const Node &meta) {
        if (const Node *iloc = Find(Children(bytes, MetaBody(bytes, meta)), "iloc"))
            all.push_back(ReadItemLocations(bytes, *iloc));
    };
    for (const TopLevelBox &box : TopLevel(file)) {
        if (box.type == "meta") {
            const std::vector<std::uint8_t> bytes = file.Read(box.offset, box.size);
            from_meta(bytes, Header(bytes.data(), 0, bytes.size()));
        } else if (box.type == "moov") {
            const std::vector<std::uint8_t> bytes = file.Read(box.offset, box.size);
            const std::vector<Node> children = Children(bytes, Header(bytes.data(), 0, bytes.size()));
            if (const Node *meta = Find(children, "meta"))
                from_meta(bytes, *meta);
        }
    }
    return all;
}

// Zeroes the key's value in a copy of moov, so a legitimately moved offset does not count as a
// changed byte; a width of 0 changes nothing.
std::vector<std::uint8_t> Masked(std::vector<std::uint8_t> bytes, const OffsetValue &offset)
{
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset.at), offset.width, 0);
    return bytes;
}

}  // namespace

std::uint64_t Track::ChunkDuration(const Chunk &chunk) const
{
    // Uses the samples + 1 decode times: the end of the chunk's last sample minus the start of its
    // first, 0 for a chunk of no samples.
    return decode_times[chunk.first_sample + chunk.sample_count] - decode_times[chunk.first_sample];
}

std::uint64_t Track::ChunkBytes(const Chunk &chunk) const
{
    // Sum of the chunk's sample sizes; its samples lie back to back from its offset.
    std::uint64_t bytes = 0;
    for (std::uint32_t i = 0; i < chunk.sample_count; ++i)
        bytes += sample_sizes[chunk.first_sample + i];
    return bytes;
}

Movie ReadMovie(const fs::path &path)
{
    File file(path);
    Movie movie;
    // The steps below depend on their order: top-level boxes, then moov, then tracks, then
    // fragments, which need both.
    movie.file_size = file.size();
    movie.top_level = TopLevel(file);
    const std::vector<std::uint8_t> moov = ReadMoov(file, movie.top_level);
    const Node root = Header(moov.data(), 0, moov.size());
    const std::vector<Node> children = Children(moov, root);
    std::uint32_t mvhd_version = 0;
    Cursor mvhd = FullBox(moov, Require(children, "mvhd"), &mvhd_version);
    mvhd.Skip(mvhd_version == 1 ? 16 : 8);
    // A zero movie timescale is raised to 1 so Presentation can scale by it.
    const std::uint32_t movie_timescale = std::max<std::uint32_t>(mvhd.U32(), 1);
    for (const Node &child : children)
        if (child.type == "trak")
            movie.tracks.push_back(ReadTrack(moov, child, movie_timescale));
    // The presence of 'mvex' marks the movie as fragmented, which changes how Presentation treats
    // a final edit of duration 0.
    if (const Node *mvex = Find(children, "mvex")) {
        movie.fragmented = true;
        ReadFragments(file, moov, *mvex, movie);
    }
    // Only extents at file offsets (method 0) lie in the file, so only they go into item_extents
    // for CheckPlacement.
    for (const ItemLocations &table : ItemLocationsOf(file))
        for (const Item &item : table.items)
            if (item.method == 0)
                movie.item_extents.insert(movie.item_extents.end(), item.extents.begin(), item.extents.end());
    // Every chunk must lie inside the file, tested by subtraction so offset plus length cannot
    // overflow.
    for (const auto &track : movie.tracks)
        for (const auto &chunk : track.chunks)
            if (chunk.offset > movie.file_size || track.ChunkBytes(chunk) > movie.file_size - chunk.offset)
                Malformed(path.string() + ": a chunk lies outside the file");
    return movie;
}

// Judges the layout of one movie; the rewritten file is the usual input, and inter_ms is the
// interleave bound the chunks were cut to.
std::vector<std::string> CheckLayout(const Movie &movie, double inter_ms)
{
    Problems problems;
    CheckTopLevel(movie, problems);

    std::vector<PlacedChunk> placed;
    // Every chunk of every track takes part, including chunks of 0 bytes.
    for (std::size_t t = 0; t < movie.tracks.size(); ++t)
        for (const auto &chunk : movie.tracks[t].chunks)
            placed.push_back({t, &chunk, movie.tracks[t].ChunkBytes(chunk)});
    // File order. A chunk of 0 bytes lies where the next one starts, so it
    // goes before a chunk of bytes at its offset; among several such, the
    // file cannot show their order, so they take the promised one.
    std::stable_sort(placed.begin(), placed.end(), [&](const PlacedChunk &a, const PlacedChunk &b) {
        // Chunks at different offsets go in offset order; at the same offset a chunk of 0 bytes
        // goes first, as with one of 0 and one of 50 bytes at 100.
        if (a.chunk->offset != b.chunk->offset)
            return a.chunk->offset < b.chunk->offset;
        if ((a.bytes == 0) != (b.bytes == 0))
            return a.bytes == 0;
        // Two chunks of bytes at one offset compare equal both ways, so stable_sort leaves them in
        // track and chunk order and CheckPlacement reports the overlap.
        return a.bytes == 0 && PromisedBefore(movie, a, b, inter_ms);
    });

    // Each check gets its own allowance of lines, so one noisy fault cannot hide another.
    std::vector<std::string> all = problems.Take();
    // Each Problems is moved in and emptied, keeping the per-check caps while building one list.
    auto append = [&all](Problems &&more) {
        for (auto &p : more.Take())
            all.push_back(std::move(p));
    };
    Problems placement, durations, order, width;
    CheckPlacement(movie, placed, placement);
    CheckChunkDurations(movie, inter_ms, durations);
    CheckChunkOrder(movie, placed, inter_ms, order);
    CheckOffsetWidth(movie, width);
    append(std::move(placement));
    append(std::move(durations));
    append(std::move(order));
    append(std::move(width));
    return all;
}

// Compares samples track by track in moov order; tracks pair up by index, not by ID.
std::vector<std::string> CheckSamplesKept(const fs::path &original, const fs::path &rewritten)
{
    Problems problems;
    const Movie before = ReadMovie(original);
    const Movie after = ReadMovie(rewritten);
    if (before.tracks.size() != after.tracks.size()) {
        problems.Add("track count changed from " + std::to_string(before.tracks.size()) + " to " +
                     std::to_string(after.tracks.size()));
        return problems.Take();
    }
    const File old_file(original), new_file(rewritten);
    for (std::size_t t = 0; t < before.tracks.size(); ++t) {
        const Track &o = before.tracks[t];
        const Track &n = after.tracks[t];
        const std::string track = "track " + std::to_string(t + 1);
        // Differing sizes mean the sample indexes no longer line up, so the rest of that track is
        // skipped.
        if (o.sample_sizes != n.sample_sizes) {
            problems.Add(track + ": sample sizes changed");
            continue;
        }
        // Decode times are compared relative to the first sample, so a constant shift of the whole
        // track is allowed; only the first difference is reported.
        for (std::size_t s = 0; s < o.decode_times.size(); ++s)
            if (o.decode_times[s] - o.decode_times[0] != n.decode_times[s] - n.decode_times[0]) {
                problems.Add(track + " sample " + std::to_string(s + 1) + ": decode time changed from " +
                             std::to_string(o.decode_times[s] - o.decode_times[0]) + " to " +
                             std::to_string(n.decode_times[s] - n.decode_times[0]) + " (from the first sample)");
                break;
            }
        for (std::size_t s = 0; s < o.sample_sizes.size(); ++s) {
            if (o.composition_offsets[s] != n.composition_offsets[s])
                problems.Add(track + " sample " + std::to_string(s + 1) + ": composition offset changed");
            if (o.sync[s] != n.sync[s])
                problems.Add(track + " sample " + std::to_string(s + 1) + ": sync flag changed");
        }
        const std::vector<std::uint64_t> old_offsets = SampleOffsets(o);
        const std::vector<std::uint64_t> new_offsets = SampleOffsets(n);
        std::size_t old_hint = 0, new_hint = 0;
        for (std::size_t s = 0; s < o.sample_sizes.size(); ++s) {
            const std::string sample = track + " sample " + std::to_string(s + 1);
            // Each hint moves forward through its own track's chunks, which requires the rising
            // sample order of this loop.
            if (DescriptionOf(o, s, old_hint) != DescriptionOf(n, s, new_hint))
                problems.Add(sample + ": sample description changed");
            // Bytes are compared where each file's chunks place the sample, so a moved sample
            // passes if its bytes are the same.
            if (!SameRange(old_file, old_offsets[s], new_file, new_offsets[s], o.sample_sizes[s]))
                problems.Add(sample + ": bytes differ (was at " + std::to_string(old_offsets[s]) + ", now at " +
                             std::to_string(new_offsets[s]) + ")");
        }
        if (o.auxiliary_info.size() != n.auxiliary_info.size()) {
            problems.Add(track + ": saiz/saio pairs changed");
            continue;
        }
        for (std::size_t i = 0; i < o.auxiliary_info.size(); ++i) {
            // Both the per-sample sizes and all bytes read through saio must match; a stale saio
            // offset shows up here as different bytes.
            if (o.auxiliary_info[i].sample_sizes != n.auxiliary_info[i].sample_sizes ||
                AuxiliaryBytes(old_file, o, o.auxiliary_info[i]) != AuxiliaryBytes(new_file, n, n.auxiliary_info[i]))
                problems.Add(track + ": sample auxiliary information " + std::to_string(i + 1) +
                             " differs (saio stale or wrong)");
        }
    }
    return problems.Take();
}

// Maps a track's samples onto the movie timeline through its edit list, giving one span per sample
// shown by each edit, in edit order and then sample order; a sample split across edits appears
// once per edit.
std::vector<ShownSample> Presentation(const Movie &movie, const Track &track)
{
    using Wide = __int128;
    const std::size_t samples = track.sample_sizes.size();
    // With no edit list the whole media is shown once from time 0, and the single edit below runs
    // to the end.
    const std::vector<Edit> whole_media{{0, 0}};
    const bool edited = track.edits.has_value();
    const std::vector<Edit> &edits = edited ? *track.edits : whole_media;
    // Times are compared in units of 1 / (ts * mts) seconds, where media tick t is t * mts, so the
    // arithmetic stays exact in 128 bits.
    const Wide ts = track.timescale, mts = std::max<std::uint32_t>(track.movie_timescale, 1);
    std::vector<ShownSample> shown;
    Wide start = 0;  // of the edit, in movie ticks
    for (std::size_t k = 0; k < edits.size(); ++k) {
        const Edit &edit = edits[k];
        // In a fragmented movie a last edit of duration 0 runs to the end of the media, since its
        // length is unknown when moov is written.
        const bool to_the_end = !edited || (movie.fragmented && edit.duration == 0 && k + 1 == edits.size());
        // An edit with a negative media time shows nothing, and a zero-length edit shows nothing
        // unless it runs to the end; both still move the start by their duration below.
        if (edit.media_time >= 0 && (edit.duration > 0 || to_the_end)) {
            const Wide from = edit.media_time;  // media ticks
            // The edit ends at media time from + duration * ts / mts; compared times ts * mts.
            const Wide end_scaled = from * mts + Wide(edit.duration) * ts;
            for (std::size_t s = 0; s < samples; ++s) {
                // A sample is shown from its decode time plus composition offset for the length of
                // its decode duration.
                const Wide begin = Wide(static_cast<std::int64_t>(track.decode_times[s])) + track.composition_offsets[s];
                const Wide end = begin + Wide(track.decode_times[s + 1] - track.decode_times[s]);
                // Samples of no duration, those ending at or before the edit's start and, for a
                // bounded edit, those starting at or after its end are not shown by this edit.
                if (end <= from || end == begin || (!to_the_end && begin * mts >= end_scaled))
                    continue;
                // The span is clipped to the edit on both sides before conversion to seconds.
                const Wide shown_begin = std::max(begin, from) * mts;
                const Wide shown_end = to_the_end ? end * mts : std::min(end * mts, end_scaled);
                // Seconds on the movie timeline: where the edit starts, plus how far into the edit
                // the media time lies.
                auto seconds = [&](Wide media_scaled) {
                    return static_cast<double>(start) / static_cast<double>(mts) +
                           static_cast<double>(media_scaled - from * mts) / static_cast<double>(ts * mts);
                };
                shown.push_back({static_cast<std::uint32_t>(s), seconds(shown_begin), seconds(shown_end)});
            }
        }
        start += edit.duration;
    }
    return shown;
}

// True when every sample is shown by at least one edit; a track with no samples shows all of them.
bool ShowsEverySample(const Movie &movie, const Track &track)
{
    std::vector<bool> seen(track.sample_sizes.size());
    for (const ShownSample &piece : Presentation(movie, track))
        seen[piece.sample] = true;
    return std::find(seen.begin(), seen.end(), false) == seen.end();
}

// Tracks pair up by index and their spans by position; a span count that differs skips the track,
// and the first span showing another sample ends it.
std::vector<std::string> ComparePresentations(const Movie &before, const Movie &after)
{
    Problems problems;
    if (before.tracks.size() != after.tracks.size()) {
        problems.Add("track count changed");
        return problems.Take();
    }
    // Every time shown moves by the same amount, up to a tick.
    double least_shift = 0, most_shift = 0, tick = 0;
    bool any = false;
    for (std::size_t t = 0; t < before.tracks.size(); ++t) {
        const std::string track = "track " + std::to_string(t + 1);
        const std::vector<ShownSample> o = Presentation(before, before.tracks[t]);
        const std::vector<ShownSample> n = Presentation(after, after.tracks[t]);
        // The tolerance is the largest tick, from the smallest movie timescale among the rewritten
        // tracks: 600 per second gives 1/600 s.
        tick = std::max(tick, 1.0 / std::max<std::uint32_t>(after.tracks[t].movie_timescale, 1));
        if (o.size() != n.size()) {
            problems.Add(track + ": the edit lists show " + std::to_string(n.size()) + " spans of samples, not " +
                         std::to_string(o.size()));
            continue;
        }
        for (std::size_t i = 0; i < o.size(); ++i) {
            if (o[i].sample != n[i].sample) {
                problems.Add(track + ": shows sample " + std::to_string(n[i].sample + 1) + " where it showed " +
                             std::to_string(o[i].sample + 1));
                break;
            }
            // The starts and ends of every span in every track must all move by one amount; only
            // the spread between the least and the most shift is judged.
            for (const double shift : {n[i].from - o[i].from, n[i].to - o[i].to}) {
                least_shift = any ? std::min(least_shift, shift) : shift;
                most_shift = any ? std::max(most_shift, shift) : shift;
                any = true;
            }
        }
    }
    // The 1.001 factor absorbs double rounding: shifts of 0.5 s and 0.501 s spread by 0.001 s,
    // within a tick of 1/600 s.
    if (any && most_shift - least_shift > tick * 1.001)
        problems.Add("samples are shown from " + std::to_string(least_shift) + " s to " + std::to_string(most_shift) +
                     " s off their times, not all by one amount");
    return problems.Take();
}

std::vector<std::string> CheckPresentationKept(const fs::path &original, const fs::path &rewritten)
{
    return ComparePresentations(ReadMovie(original), ReadMovie(rewritten));
}

// Judges everything outside the samples: the order of top-level boxes, their bytes, the 'axte' box
// named from moov's metadata, and moov's tree.
std::vector<std::string> CheckBoxesKept(const fs::path &original, const fs::path &rewritten)
{
    Problems problems;
    const File old_file(original), new_file(rewritten);
    const std::vector<TopLevelBox> old_top = TopLevel(old_file);
    const std::vector<TopLevelBox> new_top = TopLevel(new_file);

    // ftyp, the kept boxes from before the last mdat, moov, mdat, the kept
    // boxes from after the last mdat.
    std::size_t last_mdat = 0;
    // Boxes after the last mdat of the original must still follow mdat; everything else kept goes
    // before moov. With no mdat, last_mdat stays 0.
    for (std::size_t i = 0; i < old_top.size(); ++i)
        if (old_top[i].type == "mdat")
            last_mdat = i;
    std::vector<const TopLevelBox *> expected;
    // Only the first ftyp is put first; the original's position of it is ignored.
    for (const auto &box : old_top)
        if (box.type == "ftyp") {
            expected.push_back(&box);
            break;
        }
    std::vector<const TopLevelBox *> tail;
    for (std::size_t i = 0; i < old_top.size(); ++i) {
        const TopLevelBox &box = old_top[i];
        if ((!expected.empty() && &box == expected.front()) || box.type == "moov" || box.type == "mdat" ||
            IsPadding(box.type) || IsFragmentBox(box.type))
            continue;
        (i > last_mdat ? tail : expected).push_back(&box);
    }
    // The markers carry only a type; they stand in the expected order for the single moov and mdat
    // a rewrite must write.
    const TopLevelBox moov_marker{"moov"}, mdat_marker{"mdat"};
    expected.push_back(&moov_marker);
    expected.push_back(&mdat_marker);
    expected.insert(expected.end(), tail.begin(), tail.end());
    std::string expected_types, actual_types;
    for (const auto *box : expected)
        expected_types += box->type + " ";
    for (const auto &box : new_top)
        actual_types += box.type + " ";
    if (expected_types != actual_types)
        problems.Add("top-level boxes are [ " + actual_types + "], expected [ " + expected_types + "]");

    const std::vector<std::uint8_t> old_moov = ReadMoov(old_file, old_top);
    const std::vector<std::uint8_t> new_moov = ReadMoov(new_file, new_top);
    const OffsetValue old_axte = AuxiliaryTracksOffset(old_moov);
    const OffsetValue new_axte = AuxiliaryTracksOffset(new_moov);
    // Bytes are compared only when the types line up, which makes new_top[i] the rewritten
    // counterpart of expected[i].
    for (std::size_t i = 0; expected_types == actual_types && i < expected.size(); ++i) {
        const TopLevelBox *old_box = expected[i];
        if (old_box == &moov_marker || old_box == &mdat_marker)
            continue;
        if (old_box->type == "meta") {
            // Its 'iloc' may change; the items' bytes are compared on their own.
            const std::vector<std::uint8_t> old_meta = old_file.Read(old_box->offset, old_box->size);
            const std::vector<std::uint8_t> new_meta = new_file.Read(new_top[i].offset, new_top[i].size);
            CompareTrees(old_meta, Header(old_meta.data(), 0, old_meta.size()), new_meta,
                         Header(new_meta.data(), 0, new_meta.size()), "meta", problems);
        } else if (old_box->size != new_top[i].size ||
                   !SameRange(old_file, old_box->offset, new_file, new_top[i].offset, old_box->size)) {
            problems.Add("top-level '" + new_top[i].type + "' box " + std::to_string(i + 1) + ": bytes changed");
        }
    }
    if (old_axte.width != new_axte.width)
        problems.Add("the auxiliary.tracks.offset key changed its width");
    // The key named an offset in the original; if an 'axte' box sat there, the rewritten key must
    // name an 'axte' box of the same bytes.
    if (old_axte.width) {
        // It named an 'axte' box, and must name one with the same bytes.
        auto at = [](const std::vector<TopLevelBox> &top, std::uint64_t offset) -> const TopLevelBox * {
            for (const auto &box : top)
                if (box.offset == offset && box.type == "axte")
                    return &box;
            return nullptr;
        };
        const TopLevelBox *old_box = at(old_top, old_axte.value);
        const TopLevelBox *new_box = at(new_top, new_axte.value);
        if (old_box && (!new_box || new_box->size != old_box->size ||
                        !SameRange(old_file, old_box->offset, new_file, new_box->offset, old_box->size)))
            problems.Add("the auxiliary.tracks.offset key points at " + std::to_string(new_axte.value) +
                         ", not at the 'axte' box it named");
    }

    const Node old_root = Header(old_moov.data(), 0, old_moov.size());
    // An original with 'mvex' was fragmented, so the rewrite may rebuild tables and change header
    // durations.
    const bool flattened = Find(Children(old_moov, old_root), "mvex") != nullptr;
    // The key's value is zeroed in both moov copies before comparing, since it legitimately
    // changes when boxes move.
    CompareTrees(Masked(old_moov, old_axte), old_root, Masked(new_moov, new_axte),
                 Header(new_moov.data(), 0, new_moov.size()), "moov", problems, flattened);
    return problems.Take();
}

// Pairs 'iloc' boxes by their order and items by their position; a changed ID, method or extent
// count is reported once per item.
std::vector<std::string> CheckItemsKept(const fs::path &original, const fs::path &rewritten)
{
    Problems problems;
    const File old_file(original), new_file(rewritten);
    const std::vector<ItemLocations> before = ItemLocationsOf(old_file);
    const std::vector<ItemLocations> after = ItemLocationsOf(new_file);
    if (before.size() != after.size()) {
        problems.Add("'iloc' boxes changed from " + std::to_string(before.size()) + " to " + std::to_string(after.size()));
        return problems.Take();
    }
    for (std::size_t b = 0; b < before.size(); ++b) {
        if (before[b].items.size() != after[b].items.size()) {
            problems.Add("'iloc' " + std::to_string(b + 1) + ": the number of items changed");
            continue;
        }
        for (std::size_t i = 0; i < before[b].items.size(); ++i) {
            const Item &o = before[b].items[i];
            const Item &n = after[b].items[i];
            const std::string item = "'iloc' " + std::to_string(b + 1) + " item " + std::to_string(o.id);
            if (o.id != n.id || o.method != n.method || o.extents.size() != n.extents.size()) {
                problems.Add(item + ": its entry changed");
                continue;
            }
            for (std::size_t e = 0; e < o.extents.size(); ++e) {
                const auto [old_at, old_length] = o.extents[e];
                const auto [new_at, new_length] = n.extents[e];
                // Extents of other methods do not lie at file offsets, so they must keep their
                // numbers; file extents may move if their bytes stay the same.
                if (o.method != 0) {
                    if (old_at != new_at || old_length != new_length)
                        problems.Add(item + ": an extent outside the file changed");
                } else if (old_length != new_length ||
                           !SameRange(old_file, old_at, new_file, new_at, old_length)) {
                    problems.Add(item + " extent " + std::to_string(e + 1) + ": bytes differ (was at " +
                                 std::to_string(old_at) + ", now at " + std::to_string(new_at) + ")");
                }
            }
        }
    }
    return problems.Take();
}

// Layout is judged on the rewritten file alone, and the four comparisons each reread both files;
// their problems follow in this order, each list capped on its own.
std::vector<std::string> CheckRewrite(const fs::path &original, const fs::path &rewritten, double inter_ms)
{
    std::vector<std::string> problems = CheckLayout(ReadMovie(rewritten), inter_ms);
    for (auto &p : CheckSamplesKept(original, rewritten))
        problems.push_back(std::move(p));
    for (auto &p : CheckPresentationKept(original, rewritten))
        problems.push_back(std::move(p));
    for (auto &p : CheckBoxesKept(original, rewritten))
        problems.push_back(std::move(p));
    for (auto &p : CheckItemsKept(original, rewritten))
        problems.push_back(std::move(p));
    return problems;
}

// One problem per line, each ending with a newline; an empty list gives an empty string.
std::string Describe(const std::vector<std::string> &problems)
{
    std::string text;
    for (const auto &p : problems)
        text += p + '\n';
    return text;
}

}  // namespace toolsupport
