#include "toolsupport/layout.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace toolsupport {
namespace {

constexpr std::size_t kMaxProblems = 20;  // per check: enough to diagnose, short enough to read

[[noreturn]] void Malformed(const std::string &what)
{
    throw std::runtime_error("layout judge: " + what);
}

bool IsPadding(const std::string &type)
{
    return type == "free" || type == "skip" || type == "wide";
}

class File
{
public:
    explicit File(const fs::path &path) : path_(path), fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        struct stat st {};
        if (fd_ < 0 || fstat(fd_, &st) != 0)
            Malformed("cannot open " + path.string() + ": " + std::strerror(errno));
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~File() { close(fd_); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    std::uint64_t size() const { return size_; }

    void Read(std::uint64_t offset, void *into, std::size_t length) const
    {
        if (offset > size_ || length > size_ - offset)
            Malformed(path_.string() + ": read past the end at " + std::to_string(offset));
        auto *out = static_cast<char *>(into);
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
    Cursor(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::size_t left() const { return size_ - at_; }
    void Skip(std::size_t n)
    {
        Need(n);
        at_ += n;
    }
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
        if (entry_size != 0 && count > left() / entry_size)
            Malformed("table entry count " + std::to_string(count) + " exceeds its box");
    }

private:
    void Need(std::size_t n) const
    {
        if (n > left())
            Malformed("box content ends early");
    }
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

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
    if (available < 8)
        Malformed("box header overruns its parent at " + std::to_string(at));
    Cursor cursor(data, static_cast<std::size_t>(std::min<std::uint64_t>(available, 16)));
    Node node;
    node.begin = static_cast<std::size_t>(at);
    node.size = cursor.U32();
    node.type.assign(reinterpret_cast<const char *>(data + 4), 4);
    cursor.Skip(4);
    node.header = 8;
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
    Node node = DecodeHeader(data + at, limit - at, at);
    if (node.size == 0)
        node.size = limit - at;
    if (node.size < node.header || node.size > limit - at)
        Malformed("box '" + node.type + "' at " + std::to_string(at) + " overruns its parent");
    return node;
}

std::vector<Node> Children(const std::vector<std::uint8_t> &bytes, const Node &parent)
{
    std::vector<Node> children;
    for (std::size_t at = parent.payload(); at < parent.end();) {
        children.push_back(Header(bytes.data(), at, parent.end()));
        at = children.back().end();
    }
    return children;
}

const Node *Find(const std::vector<Node> &nodes, const std::string &type)
{
    for (const auto &node : nodes)
        if (node.type == type)
            return &node;
    return nullptr;
}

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
    if (const Node *stsz = Find(stbl, "stsz")) {
        Cursor cursor = FullBox(bytes, *stsz);
        std::uint32_t fixed = cursor.U32();
        std::uint32_t count = cursor.U32();
        if (fixed != 0)
            return std::vector<std::uint64_t>(count, fixed);
        cursor.NeedEntries(count, 4);
        for (std::uint32_t i = 0; i < count; ++i)
            sizes.push_back(cursor.U32());
        return sizes;
    }
    const Node &stz2 = Require(stbl, "stz2");
    Cursor cursor = FullBox(bytes, stz2);
    cursor.Skip(3);
    std::uint32_t field_bits = cursor.U8();
    std::uint32_t count = cursor.U32();
    if (field_bits != 4 && field_bits != 8 && field_bits != 16)
        Malformed("stz2 field size " + std::to_string(field_bits));
    cursor.NeedEntries((std::uint64_t{count} * field_bits + 7) / 8, 1);
    for (std::uint32_t i = 0; i < count; ++i) {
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

std::vector<std::uint64_t> DecodeTimes(const std::vector<std::uint8_t> &bytes, const Node &stts, std::size_t samples)
{
    Cursor cursor = FullBox(bytes, stts);
    std::uint32_t entries = cursor.U32();
    cursor.NeedEntries(entries, 8);
    std::vector<std::uint64_t> times{0};
    for (std::uint32_t e = 0; e < entries; ++e) {
        std::uint32_t count = cursor.U32();
        std::uint32_t delta = cursor.U32();
        if (count > samples + 1 - times.size())
            Malformed("stts describes more samples than stsz");
        for (std::uint32_t i = 0; i < count; ++i)
            times.push_back(times.back() + delta);
    }
    if (times.size() != samples + 1)
        Malformed("stts and stsz disagree on the sample count");
    return times;
}

std::vector<Chunk> Chunks(const std::vector<std::uint8_t> &bytes, const std::vector<Node> &stbl, Track &track)
{
    const Node *offsets_box = Find(stbl, "stco");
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
    struct Run { std::uint32_t first_chunk, samples, description; };
    std::vector<Run> runs(entries);
    for (auto &run : runs)
        run = {stsc.U32(), stsc.U32(), stsc.U32()};

    std::uint64_t sample = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        std::uint64_t first = runs[r].first_chunk;
        std::uint64_t next = r + 1 < runs.size() ? runs[r + 1].first_chunk : std::uint64_t{chunk_count} + 1;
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
    if ((runs.empty() ? 0 : runs.front().first_chunk) != (chunk_count ? 1u : 0u) ||
        sample != track.sample_sizes.size())
        Malformed("stsc and stco do not cover the samples exactly");
    return chunks;
}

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
        if (Cursor(bytes.data() + saiz[i].payload() + 3, 1).U8() & 1)
            sizes.Skip(8);  // aux_info_type and its parameter
        const std::uint32_t default_size = sizes.U8();
        const std::uint32_t count = sizes.U32();
        if (count != samples)
            Malformed("saiz covers " + std::to_string(count) + " of " + std::to_string(samples) + " samples");
        sizes.NeedEntries(default_size ? 0 : count, 1);
        for (std::uint32_t s = 0; s < count; ++s)
            info.sample_sizes.push_back(default_size ? default_size : sizes.U8());

        Cursor offsets = FullBox(bytes, saio[i], &version);
        if (Cursor(bytes.data() + saio[i].payload() + 3, 1).U8() & 1)
            offsets.Skip(8);
        const std::uint32_t entries = offsets.U32();
        const int width = version == 0 ? 4 : 8;
        offsets.NeedEntries(entries, static_cast<std::uint64_t>(width));
        for (std::uint32_t e = 0; e < entries; ++e)
            info.offsets.push_back(offsets.Uint(width));
        all.push_back(std::move(info));
    }
    return all;
}

Track ReadTrack(const std::vector<std::uint8_t> &bytes, const Node &trak)
{
    Track track;
    std::vector<Node> trak_children = Children(bytes, trak);
    std::uint32_t version = 0;
    Cursor tkhd = FullBox(bytes, Require(trak_children, "tkhd"), &version);
    tkhd.Skip(version == 1 ? 16 : 8);
    track.track_id = tkhd.U32();

    std::vector<Node> mdia = Children(bytes, Require(trak_children, "mdia"));
    Cursor mdhd = FullBox(bytes, Require(mdia, "mdhd"), &version);
    mdhd.Skip(version == 1 ? 16 : 8);
    track.timescale = mdhd.U32();
    if (track.timescale == 0)
        Malformed("mdhd timescale 0");

    std::vector<Node> minf = Children(bytes, Require(mdia, "minf"));
    std::vector<Node> stbl = Children(bytes, Require(minf, "stbl"));
    track.description_count = FullBox(bytes, Require(stbl, "stsd")).U32();
    track.sample_sizes = SampleSizes(bytes, stbl);
    track.decode_times = DecodeTimes(bytes, Require(stbl, "stts"), track.sample_sizes.size());
    track.chunks = Chunks(bytes, stbl, track);
    track.auxiliary_info = AuxiliaryInfoOf(bytes, stbl, track.sample_sizes.size());
    return track;
}

std::vector<TopLevelBox> TopLevel(const File &file)
{
    std::vector<TopLevelBox> boxes;
    for (std::uint64_t at = 0; at < file.size();) {
        const std::uint64_t left = file.size() - at;
        std::uint8_t header[16] = {};
        file.Read(at, header, static_cast<std::size_t>(std::min<std::uint64_t>(16, left)));
        const Node node = DecodeHeader(header, left, at);
        TopLevelBox box{node.type, at, node.size == 0 ? left : node.size, static_cast<std::uint32_t>(node.header)};
        if (box.size < box.header_size || box.size > left)
            Malformed("top-level box '" + box.type + "' overruns the file");
        boxes.push_back(box);
        at += box.size;
    }
    return boxes;
}

const TopLevelBox *FindTop(const Movie &movie, const std::string &type)
{
    for (const auto &box : movie.top_level)
        if (box.type == type)
            return &box;
    return nullptr;
}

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
    return static_cast<unsigned __int128>(a) * tb < static_cast<unsigned __int128>(b) * ta;
}

// Sum of durations (in `timescale` units) within `inter_ms`, exactly enough for a judge.
bool WithinBound(std::uint64_t duration, std::uint32_t timescale, double inter_ms)
{
    return static_cast<long double>(duration) * 1000.0L <= static_cast<long double>(inter_ms) * timescale;
}

struct PlacedChunk
{
    std::size_t track = 0;
    const Chunk *chunk = nullptr;
    std::uint64_t bytes = 0;
};

class Problems
{
public:
    void Add(const std::string &problem)
    {
        if (list_.size() < kMaxProblems)
            list_.push_back(problem);
        else if (list_.size() == kMaxProblems)
            list_.push_back("... and more");
    }
    std::vector<std::string> Take() { return std::move(list_); }

private:
    std::vector<std::string> list_;
};

std::string Where(std::size_t track, std::size_t chunk)
{
    return "track " + std::to_string(track + 1) + " chunk " + std::to_string(chunk + 1);
}

void CheckTopLevel(const Movie &movie, Problems &problems)
{
    const auto &top = movie.top_level;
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
    if (moov_at > mdat_at)
        problems.Add("moov comes after mdat");
    for (std::size_t i = mdat_at + 1; i < top.size(); ++i)
        if (top[i].type == "ftyp" || top[i].type == "moov")
            problems.Add("'" + top[i].type + "' comes after mdat");
    if (mdat_at != top.size() && top[mdat_at].header_size == 16 && top[mdat_at].size <= 0xffffffffull)
        problems.Add("mdat has a 64-bit size it does not need");
}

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
        expected = p.chunk->offset + p.bytes;
    }
    if (expected != mdat->offset + mdat->size)
        problems.Add("chunks end at " + std::to_string(expected) + ", mdat ends at " +
                     std::to_string(mdat->offset + mdat->size));
}

void CheckChunkDurations(const Movie &movie, double inter_ms, Problems &problems)
{
    for (std::size_t t = 0; t < movie.tracks.size(); ++t) {
        const Track &track = movie.tracks[t];
        for (std::size_t c = 0; c < track.chunks.size(); ++c) {
            const Chunk &chunk = track.chunks[c];
            const Chunk *next = c + 1 < track.chunks.size() ? &track.chunks[c + 1] : nullptr;
            const bool same_description_follows = next && next->description_index == chunk.description_index;
            if (inter_ms == 0) {
                if (same_description_follows)
                    problems.Add(Where(t, c) + ": split although -inter 0 keeps a run of one description whole");
                continue;
            }
            const std::uint64_t duration = track.ChunkDuration(chunk);
            if (chunk.sample_count > 1 && !WithinBound(duration, track.timescale, inter_ms))
                problems.Add(Where(t, c) + ": lasts " + std::to_string(duration) + "/" +
                             std::to_string(track.timescale) + " s, beyond the bound");
            if (same_description_follows && next->sample_count > 0) {
                const std::uint64_t with_next = duration + track.decode_times[next->first_sample + 1] -
                                                track.decode_times[next->first_sample];
                if (WithinBound(with_next, track.timescale, inter_ms))
                    problems.Add(Where(t, c) + ": could have taken the next sample within the bound");
            }
        }
    }
}

void CheckChunkOrder(const Movie &movie, const std::vector<PlacedChunk> &placed, double inter_ms, Problems &problems)
{
    for (std::size_t i = 1; i < placed.size(); ++i) {
        const PlacedChunk &a = placed[i - 1];
        const PlacedChunk &b = placed[i];
        const Track &ta = movie.tracks[a.track];
        const Track &tb = movie.tracks[b.track];
        const std::uint64_t start_a = ta.decode_times[a.chunk->first_sample];
        const std::uint64_t start_b = tb.decode_times[b.chunk->first_sample];
        bool in_order;
        if (inter_ms == 0) {
            in_order = a.track < b.track || (a.track == b.track && a.chunk < b.chunk);
        } else if (EarlierSeconds(start_a, ta.timescale, start_b, tb.timescale)) {
            in_order = true;
        } else if (EarlierSeconds(start_b, tb.timescale, start_a, ta.timescale)) {
            in_order = false;
        } else {
            in_order = a.track < b.track || (a.track == b.track && a.chunk < b.chunk);
        }
        if (!in_order)
            problems.Add("chunk of track " + std::to_string(b.track + 1) + " starting at " + std::to_string(start_b) +
                         "/" + std::to_string(tb.timescale) + " s is stored after one of track " +
                         std::to_string(a.track + 1) + " starting at " + std::to_string(start_a) + "/" +
                         std::to_string(ta.timescale) + " s");
    }
}

// Each track's offset table is as narrow as its own offsets allow.
void CheckOffsetWidth(const Movie &movie, Problems &problems)
{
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

std::uint32_t DescriptionOf(const Track &track, std::size_t sample, std::size_t &chunk_hint)
{
    while (sample >= std::size_t{track.chunks[chunk_hint].first_sample} + track.chunks[chunk_hint].sample_count)
        ++chunk_hint;
    return track.chunks[chunk_hint].description_index;
}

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

bool IsSampleTableContainer(const std::string &type)
{
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

// Boxes a rewrite must change: they say where the media data lies.
bool LocatesMediaData(const std::string &type)
{
    return type == "stsc" || type == "stco" || type == "co64" || type == "saio";
}

std::string KindOf(const std::string &type)
{
    return type == "co64" ? "stco" : type;  // either offset table may replace the other
}

void CompareTrees(const std::vector<std::uint8_t> &old_bytes, const Node &old_box,
                  const std::vector<std::uint8_t> &new_bytes, const Node &new_box, const std::string &path,
                  Problems &problems)
{
    auto kept = [](std::vector<Node> nodes) {
        std::erase_if(nodes, [](const Node &n) { return IsPadding(n.type); });
        return nodes;
    };
    const std::vector<Node> old_children = kept(Children(old_bytes, old_box));
    const std::vector<Node> new_children = kept(Children(new_bytes, new_box));
    std::string old_types, new_types;
    for (const auto &n : old_children)
        old_types += KindOf(n.type) + " ";
    for (const auto &n : new_children)
        new_types += KindOf(n.type) + " ";
    if (old_types != new_types) {
        problems.Add(path + ": children changed from [ " + old_types + "] to [ " + new_types + "]");
        return;
    }
    for (std::size_t i = 0; i < old_children.size(); ++i) {
        const Node &o = old_children[i];
        const Node &n = new_children[i];
        const std::string child_path = path + "/" + o.type + "[" + std::to_string(i) + "]";
        if (LocatesMediaData(o.type))
            continue;
        if (IsSampleTableContainer(o.type)) {
            // Their sizes may change; their contents are compared child by child.
            CompareTrees(old_bytes, o, new_bytes, n, child_path, problems);
        } else if (o.size != n.size ||
                   !std::equal(old_bytes.begin() + static_cast<std::ptrdiff_t>(o.begin),
                               old_bytes.begin() + static_cast<std::ptrdiff_t>(o.end()),
                               new_bytes.begin() + static_cast<std::ptrdiff_t>(n.begin))) {
            problems.Add(child_path + ": bytes changed");
        }
    }
}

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
    const Node root = Header(moov.data(), 0, moov.size());
    const Node *meta = Find(Children(moov, root), "meta");
    if (!meta)
        return {};
    Node body = *meta;
    body.header += 4;  // version and flags
    const std::vector<Node> children = Children(moov, body);
    const Node *keys = Find(children, "keys");
    const Node *ilst = Find(children, "ilst");
    if (!keys || !ilst)
        return {};
    Cursor cursor = FullBox(moov, *keys);
    const std::uint32_t count = cursor.U32();
    std::uint32_t index = 0;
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
        if ((std::uint32_t{type[0]} << 24 | std::uint32_t{type[1]} << 16 | std::uint32_t{type[2]} << 8 | type[3]) != index)
            continue;
        const Node &data = Require(Children(moov, item), "data");
        OffsetValue found;
        found.at = data.payload() + 8;
        found.width = static_cast<int>(data.end() - found.at);
        found.value = Cursor(moov.data() + found.at, data.end() - found.at).Uint(found.width);
        return found;
    }
    return {};
}

std::vector<std::uint8_t> Masked(std::vector<std::uint8_t> bytes, const OffsetValue &offset)
{
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset.at), offset.width, 0);
    return bytes;
}

}  // namespace

std::uint64_t Track::ChunkDuration(const Chunk &chunk) const
{
    return decode_times[chunk.first_sample + chunk.sample_count] - decode_times[chunk.first_sample];
}

std::uint64_t Track::ChunkBytes(const Chunk &chunk) const
{
    std::uint64_t bytes = 0;
    for (std::uint32_t i = 0; i < chunk.sample_count; ++i)
        bytes += sample_sizes[chunk.first_sample + i];
    return bytes;
}

Movie ReadMovie(const fs::path &path)
{
    File file(path);
    Movie movie;
    movie.file_size = file.size();
    movie.top_level = TopLevel(file);
    const std::vector<std::uint8_t> moov = ReadMoov(file, movie.top_level);
    const Node root = Header(moov.data(), 0, moov.size());
    for (const Node &child : Children(moov, root))
        if (child.type == "trak")
            movie.tracks.push_back(ReadTrack(moov, child));
    for (const auto &track : movie.tracks)
        for (const auto &chunk : track.chunks)
            if (chunk.offset > movie.file_size || track.ChunkBytes(chunk) > movie.file_size - chunk.offset)
                Malformed(path.string() + ": a chunk lies outside the file");
    return movie;
}

std::vector<std::string> CheckLayout(const Movie &movie, double inter_ms)
{
    Problems problems;
    CheckTopLevel(movie, problems);

    std::vector<PlacedChunk> placed;
    for (std::size_t t = 0; t < movie.tracks.size(); ++t)
        for (const auto &chunk : movie.tracks[t].chunks)
            placed.push_back({t, &chunk, movie.tracks[t].ChunkBytes(chunk)});
    // File order; empty chunks cannot be placed, so they keep table order.
    std::stable_sort(placed.begin(), placed.end(), [](const PlacedChunk &a, const PlacedChunk &b) {
        return a.chunk->offset < b.chunk->offset;
    });

    // Each check gets its own allowance of lines, so one noisy fault cannot hide another.
    std::vector<std::string> all = problems.Take();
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
        if (o.sample_sizes != n.sample_sizes || o.decode_times != n.decode_times) {
            problems.Add(track + ": sample sizes or decode times changed");
            continue;
        }
        const std::vector<std::uint64_t> old_offsets = SampleOffsets(o);
        const std::vector<std::uint64_t> new_offsets = SampleOffsets(n);
        std::size_t old_hint = 0, new_hint = 0;
        for (std::size_t s = 0; s < o.sample_sizes.size(); ++s) {
            const std::string sample = track + " sample " + std::to_string(s + 1);
            if (DescriptionOf(o, s, old_hint) != DescriptionOf(n, s, new_hint))
                problems.Add(sample + ": sample description changed");
            if (!SameRange(old_file, old_offsets[s], new_file, new_offsets[s], o.sample_sizes[s]))
                problems.Add(sample + ": bytes differ (was at " + std::to_string(old_offsets[s]) + ", now at " +
                             std::to_string(new_offsets[s]) + ")");
        }
        if (o.auxiliary_info.size() != n.auxiliary_info.size()) {
            problems.Add(track + ": saiz/saio pairs changed");
            continue;
        }
        for (std::size_t i = 0; i < o.auxiliary_info.size(); ++i) {
            if (o.auxiliary_info[i].sample_sizes != n.auxiliary_info[i].sample_sizes ||
                AuxiliaryBytes(old_file, o, o.auxiliary_info[i]) != AuxiliaryBytes(new_file, n, n.auxiliary_info[i]))
                problems.Add(track + ": sample auxiliary information " + std::to_string(i + 1) +
                             " differs (saio stale or wrong)");
        }
    }
    return problems.Take();
}

std::vector<std::string> CheckBoxesKept(const fs::path &original, const fs::path &rewritten)
{
    Problems problems;
    const File old_file(original), new_file(rewritten);
    const std::vector<TopLevelBox> old_top = TopLevel(old_file);
    const std::vector<TopLevelBox> new_top = TopLevel(new_file);

    // ftyp, the kept boxes from before the last mdat, moov, mdat, the kept
    // boxes from after the last mdat.
    std::size_t last_mdat = 0;
    for (std::size_t i = 0; i < old_top.size(); ++i)
        if (old_top[i].type == "mdat")
            last_mdat = i;
    std::vector<const TopLevelBox *> expected;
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
    for (std::size_t i = 0; expected_types == actual_types && i < expected.size(); ++i) {
        const TopLevelBox *old_box = expected[i];
        if (old_box == &moov_marker || old_box == &mdat_marker)
            continue;
        if (old_box->size != new_top[i].size ||
            !SameRange(old_file, old_box->offset, new_file, new_top[i].offset, old_box->size))
            problems.Add("top-level '" + new_top[i].type + "' box " + std::to_string(i + 1) + ": bytes changed");
        if (old_axte.width && old_box->offset == old_axte.value && new_axte.value != new_top[i].offset)
            problems.Add("the auxiliary.tracks.offset key points at " + std::to_string(new_axte.value) +
                         ", not at the 'axte' box at " + std::to_string(new_top[i].offset));
    }
    if (old_axte.width != new_axte.width)
        problems.Add("the auxiliary.tracks.offset key changed its width");

    CompareTrees(Masked(old_moov, old_axte), Header(old_moov.data(), 0, old_moov.size()),
                 Masked(new_moov, new_axte), Header(new_moov.data(), 0, new_moov.size()), "moov", problems);
    return problems.Take();
}

std::vector<std::string> CheckRewrite(const fs::path &original, const fs::path &rewritten, double inter_ms)
{
    std::vector<std::string> problems = CheckLayout(ReadMovie(rewritten), inter_ms);
    for (auto &p : CheckSamplesKept(original, rewritten))
        problems.push_back(std::move(p));
    for (auto &p : CheckBoxesKept(original, rewritten))
        problems.push_back(std::move(p));
    return problems;
}

std::string Describe(const std::vector<std::string> &problems)
{
    std::string text;
    for (const auto &p : problems)
        text += p + '\n';
    return text;
}

}  // namespace toolsupport
