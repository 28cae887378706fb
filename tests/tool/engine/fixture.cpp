/*
 * Builds small MP4 files as byte vectors. Big-endian integer helpers and Cat feed MakeBox and
 * MakeFullBox, which wrap payloads in size-and-type headers. PlanMedia lays out every track's
 * chunks in the media data, giving chunk offsets relative to its start and the file order of
 * samples. BuildSparse builds 'moov' twice: once to learn its size, then again with absolute
 * offsets. Build fills that sparse image and writes each sample's SampleBytes in plan order after
 * the head.
 */
#include "fixture.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace fixture {

namespace {

// Writes the low `count` bytes of value, most significant first; e.g. 0x0102 with count 3 gives 00
// 01 02. Higher bytes are dropped, which is how BigEndian(flags, 3) yields a 24-bit field.
Bytes BigEndian(std::uint64_t value, int count)
{
    Bytes bytes(static_cast<std::size_t>(count));
    for (int i = count - 1; i >= 0; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
    return bytes;
}

// Copies exactly four chars, so type must have at least four.
Bytes Type(const char *type)
{
    return Bytes(type, type + 4);
}

// An empty chunk list means one chunk holding every sample; e.g. five sizes give {5}.
std::vector<std::uint32_t> ChunksOf(const Track &track)
{
    if (!track.chunks.empty())
        return track.chunks;
    return {static_cast<std::uint32_t>(track.sizes.size())};
}

// Each of stts, stsz, stsc and stco/co64 is replaced whole by the track's override when one is
// set; extra_stbl always goes last.
Bytes SampleTable(const Track &track, const std::vector<std::uint64_t> &chunk_offsets)
{
    Bytes descriptions;
    for (std::uint32_t i = 0; i < track.description_count; ++i)
        descriptions = Cat({descriptions, MakeBox("test", Cat({Zeros(6), U16(1), U32(i)}))});
    Bytes stsd = MakeFullBox("stsd", 0, 0, Cat({U32(track.description_count), descriptions}));

    Bytes times;
    std::uint32_t entries = 0;
    for (std::size_t s = 0; s < track.durations.size(); ++s) {
        // One stts entry per sample, with a count of 1; equal durations are not merged.
        times = Cat({times, U32(1), U32(track.durations[s])});
        ++entries;
    }
    Bytes stts = track.stts.value_or(MakeFullBox("stts", 0, 0, Cat({U32(entries), times})));

    Bytes sizes;
    for (const std::uint32_t size : track.sizes)
        sizes = Cat({sizes, U32(size)});
    Bytes stsz = track.stsz.value_or(
        MakeFullBox("stsz", 0, 0, Cat({U32(0), U32(static_cast<std::uint32_t>(track.sizes.size())), sizes})));

    const auto chunks = ChunksOf(track);
    Bytes runs;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        // When non-empty, chunk_descriptions needs one entry per chunk, since it is indexed by
        // chunk.
        const std::uint32_t description = track.chunk_descriptions.empty() ? 1 : track.chunk_descriptions[c];
        // stsc chunk numbers start at 1, and each chunk gets its own entry.
        runs = Cat({runs, U32(static_cast<std::uint32_t>(c + 1)), U32(chunks[c]), U32(description)});
    }
    Bytes stsc = track.stsc.value_or(MakeFullBox("stsc", 0, 0, Cat({U32(static_cast<std::uint32_t>(chunks.size())), runs})));

    Bytes offsets;
    for (const std::uint64_t offset : chunk_offsets)
        offsets = Cat({offsets, track.wide_offsets ? U64(offset) : U32(static_cast<std::uint32_t>(offset))});
    Bytes stco = track.stco.value_or(MakeFullBox(track.wide_offsets ? "co64" : "stco", 0, 0,
                                                 Cat({U32(static_cast<std::uint32_t>(chunk_offsets.size())), offsets})));

    return MakeBox("stbl", Cat({stsd, stts, stsz, stsc, stco, track.extra_stbl}));
}

Bytes TrackBox(const Track &track, const std::vector<std::uint64_t> &chunk_offsets)
{
    // The media duration is the sum of sample durations; mdhd keeps only its low 32 bits.
    const std::uint64_t duration = std::accumulate(track.durations.begin(), track.durations.end(), std::uint64_t{0});
    Bytes tkhd = MakeFullBox("tkhd", 0, 7, Cat({U32(0), U32(0), U32(track.id), Zeros(72)}));
    Bytes mdhd = MakeFullBox("mdhd", 0, 0,
                             Cat({U32(0), U32(0), U32(track.timescale), U32(static_cast<std::uint32_t>(duration)),
                                  U16(0x55C4), U16(0)}));
    Bytes hdlr = MakeFullBox("hdlr", 0, 0, Cat({U32(0), Text("vide"), Zeros(12), Text("test"), U8(0)}));
    Bytes dinf = track.dinf.value_or(
        MakeBox("dinf", MakeFullBox("dref", 0, 0, Cat({U32(1), MakeFullBox("url ", 0, 1, {})}))));
    Bytes minf = MakeBox("minf", Cat({dinf, SampleTable(track, chunk_offsets)}));
    return MakeBox("trak", Cat({tkhd, MakeBox("mdia", Cat({mdhd, hdlr, minf})), track.extra_trak}));
}

Bytes MovieBox(const Movie &movie, const std::vector<std::vector<std::uint64_t>> &offsets)
{
    // Movie timescale 1000 with a duration of 0.
    Bytes mvhd = MakeFullBox("mvhd", 0, 0, Cat({U32(0), U32(0), U32(1000), U32(0), Zeros(80)}));
    Bytes traks;
    // offsets needs one list per track, in the same order as movie.tracks.
    for (std::size_t t = 0; t < movie.tracks.size(); ++t)
        traks = Cat({traks, TrackBox(movie.tracks[t], offsets[t])});
    return MakeBox("moov", Cat({mvhd, traks, movie.extra_moov}));
}

}  // namespace

Bytes U8(std::uint8_t value) { return BigEndian(value, 1); }
Bytes U16(std::uint16_t value) { return BigEndian(value, 2); }
Bytes U32(std::uint32_t value) { return BigEndian(value, 4); }
Bytes U64(std::uint64_t value) { return BigEndian(value, 8); }
Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }
Bytes Zeros(std::size_t count) { return Bytes(count, 0); }

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes MakeBox(const char *type, const Bytes &payload)
{
    // The size counts the 8-byte header; payloads over 2^32 - 8 bytes wrap, which is what
    // MakeLargeBox is for.
    return Cat({U32(static_cast<std::uint32_t>(payload.size() + 8)), Type(type), payload});
}

Bytes MakeLargeBox(const char *type, const Bytes &payload)
{
    // A 32-bit size of 1 says the 64-bit size after the type holds the length, its 16-byte header
    // included.
    return Cat({U32(1), Type(type), U64(payload.size() + 16), payload});
}

Bytes MakeFullBox(const char *type, std::uint8_t version, std::uint32_t flags, const Bytes &payload)
{
    // The version byte and 24-bit flags come before the payload.
    return MakeBox(type, Cat({U8(version), BigEndian(flags, 3), payload}));
}

Bytes SampleBytes(std::uint32_t track_id, std::uint32_t sample, std::uint32_t size)
{
    Bytes bytes(size);
    for (std::uint32_t k = 0; k < size; ++k)
        bytes[k] = static_cast<std::uint8_t>(track_id * 31 + sample * 7 + k);
    return bytes;
}

Track SimpleTrack(std::uint32_t id, std::uint32_t timescale, std::uint32_t count, std::uint32_t size,
                  std::uint32_t duration)
{
    Track track;
    track.id = id;
    track.timescale = timescale;
    track.sizes.assign(count, size);
    track.durations.assign(count, duration);
    return track;
}

namespace {

// Where each input chunk goes in the media data, and how long that is.
struct MediaPlan
{
    std::vector<std::vector<std::uint64_t>> offsets;  // per track, from the start of the media data
    std::vector<std::pair<std::size_t, std::uint32_t>> order;  // (track, sample) in file order
    // Total bytes of all samples; while planning it is also the offset of the next chunk.
    std::uint64_t size = 0;
};

// Chunk c of every track is placed before chunk c + 1 of any. Tracks out of chunks are skipped.
// E.g. chunks {2, 1} and {3} give the order A0 A1 B0 B1 B2 A2.
MediaPlan PlanMedia(const Movie &movie)
{
    MediaPlan plan;
    plan.offsets.resize(movie.tracks.size());
    std::vector<std::uint32_t> next_sample(movie.tracks.size(), 0);
    std::size_t most_chunks = 0;
    for (const Track &track : movie.tracks)
        most_chunks = std::max(most_chunks, ChunksOf(track).size());
    for (std::size_t c = 0; c < most_chunks; ++c) {
        for (std::size_t t = 0; t < movie.tracks.size(); ++t) {
            const Track &track = movie.tracks[t];
            const auto chunks = ChunksOf(track);
            if (c >= chunks.size())
                continue;
            plan.offsets[t].push_back(plan.size);
            // Stops at the end of sizes even if chunks claims more samples; samples beyond the
            // chunks' total are never placed.
            for (std::uint32_t i = 0; i < chunks[c] && next_sample[t] < track.sizes.size(); ++i, ++next_sample[t]) {
                plan.order.emplace_back(t, next_sample[t]);
                plan.size += track.sizes[next_sample[t]];
            }
        }
    }
    return plan;
}

}  // namespace

Image BuildSparse(const Movie &movie)
{
    const MediaPlan media = PlanMedia(movie);
    const Bytes ftyp = movie.ftyp ? MakeBox("ftyp", Cat({Text("isom"), U32(512), Text("isomiso2mp41")})) : Bytes{};
    // A 64-bit size is needed once the 8-byte header plus media exceeds 32 bits.
    const bool large = media.size + 8 > 0xFFFFFFFFu;
    const Bytes mdat_header = large ? Cat({U32(1), Text("mdat"), U64(media.size + 16)})
                                    : Cat({U32(static_cast<std::uint32_t>(media.size + 8)), Text("mdat")});
    // Offset fields have fixed widths, so the size of 'moov' is known first.
    const std::size_t moov_size = MovieBox(movie, media.offsets).size();
    // Media starts after ftyp, before_mdat, the moov when it comes first, and the mdat header.
    const std::uint64_t media_start =
        ftyp.size() + movie.before_mdat.size() + (movie.moov_first ? moov_size : 0) + mdat_header.size();
    auto absolute = media.offsets;
    for (auto &offsets : absolute)
        for (std::uint64_t &offset : offsets)
            offset += media_start;
    const Bytes moov = MovieBox(movie, absolute);

    Image image;
    const Bytes head = movie.moov_first ? Cat({ftyp, movie.before_mdat, moov, mdat_header})
                                        : Cat({ftyp, movie.before_mdat, mdat_header});
    image.parts.emplace_back(0, head);
    const std::uint64_t media_end = media_start + media.size;
    // The second part starts where the media ends; when moov is not first it goes there, before
    // at_end.
    image.parts.emplace_back(media_end, movie.moov_first ? movie.at_end : Cat({moov, movie.at_end}));
    // The span between the two parts is the samples, which stay zeros here.
    image.size = media_end + image.parts.back().second.size();
    return image;
}

Bytes Build(const Movie &movie)
{
    // The plan is recomputed for its sample order, which matches BuildSparse's layout because both
    // come from the same movie.
    const MediaPlan media = PlanMedia(movie);
    const Image image = BuildSparse(movie);
    Bytes file(image.size);
    for (const auto &[offset, bytes] : image.parts)
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    // The head part ends exactly at media_start, so samples are written from there in plan order.
    std::uint64_t position = image.parts.front().second.size();
    for (const auto &[t, sample] : media.order) {
        const Track &track = movie.tracks[t];
        const Bytes bytes = SampleBytes(track.id, sample, track.sizes[sample]);
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(position));
        position += bytes.size();
    }
    return file;
}

}  // namespace fixture
