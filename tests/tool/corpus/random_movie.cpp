/*
 * Builds a reproducible random plain MP4 from a seed. One mersenne-twister stream draws one to
 * three tracks (timescale, duration runs, sample sizes and bytes, chunking, stsc and offset-box
 * style), then items whose extents lie inside samples or in loose runs of their own, then whether
 * moov comes before or after mdat. MakeRandomMovie shuffles the chunks and loose runs into the
 * media data with stray gap bytes. It turns media-relative positions into file offsets once the
 * size of everything before mdat is known, and only then serializes the boxes. All choices come
 * from the one generator in a fixed order, so a seed always yields the same bytes and summary, and
 * any added or reordered draw changes the file every seed makes.
 */
#include "random_movie.h"

#include "synthetic.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace corpus {
namespace {

using Rng = std::mt19937_64;

// Inclusive on both ends; low must not exceed high, so callers keep ranges such as 1..left or
// 0..size-1 non-empty.
std::uint32_t Draw(Rng &rng, std::uint32_t low, std::uint32_t high)
{
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
}

bool Chance(Rng &rng, double probability)
{
    return std::bernoulli_distribution(probability)(rng);
}

// Each byte takes its own Draw, so count decides how far the generator advances for everything
// drawn afterwards.
std::string RandomBytes(Rng &rng, std::uint32_t count)
{
    std::string bytes(count, '\0');
    for (char &c : bytes)
        c = static_cast<char>(Draw(rng, 0, 255));
    return bytes;
}

// One stts entry: count consecutive samples, each lasting delta ticks of the track's timescale.
struct DurationRun
{
    std::uint32_t count = 0;
    std::uint32_t delta = 0;
};

// Everything drawn for one track: sizes and samples run in parallel by sample index, chunks and
// chunk_descriptions by chunk index, and chunk_offsets is filled only while MakeRandomMovie lays
// out the media data.
struct RandomTrack
{
    std::uint32_t id = 0;
    std::uint32_t timescale = 0;
    std::vector<DurationRun> times;
    std::vector<std::uint32_t> sizes;
    std::vector<std::string> samples;     // their bytes
    bool one_size = false;                // 'stsz' with a single size
    std::uint32_t compact_bits = 0;       // 4, 8 or 16: 'stz2'
    std::vector<std::uint32_t> chunks;    // samples per input chunk
    std::vector<std::uint32_t> chunk_descriptions;
    bool stsc_entry_per_chunk = false;    // or only where something changes
    bool wide_offsets = false;            // 'co64'
    std::vector<std::uint64_t> chunk_offsets;  // from the start of the media data, then of the file

    // Index of the chunk's first sample, the sum of the sample counts before it; with chunks {2,
    // 3}, chunk 1 starts at sample 2 and chunk 2, one past the end, at 5.
    std::uint32_t FirstSampleOf(std::size_t chunk) const
    {
        return std::accumulate(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(chunk), 0u);
    }
};

// Durations in runs, some long enough for chunks alike, some of 0 ticks.
std::vector<DurationRun> DrawDurations(Rng &rng, std::uint32_t count, std::uint32_t timescale)
{
    static constexpr std::uint32_t kMilliseconds[] = {1, 5, 10, 20, 21, 23, 40, 100, 250};
    std::vector<DurationRun> runs;
    for (std::uint32_t left = count; left > 0;) {
        DurationRun run;
        // Runs of 8 to 40 give stretches of equal durations; the min keeps the runs' counts
        // summing to exactly count.
        run.count = std::min(left, Chance(rng, 0.3) ? Draw(rng, 8, 40) : Draw(rng, 1, 6));
        // Twelve percent of runs last 0 ticks; most others use a common millisecond length scaled
        // by timescale / 1000 (44100/s and 40 ms give 44 * 40 = 1760 ticks), the max lifting
        // 600/s, where 600 / 1000 is 0, to one tick; the rest take 1 tick up to a quarter second
        // plus one.
        if (Chance(rng, 0.12))
            run.delta = 0;
        else if (Chance(rng, 0.7))
            run.delta = std::max<std::uint32_t>(1, timescale / 1000 * kMilliseconds[Draw(rng, 0, 8)]);
        else
            run.delta = Draw(rng, 1, timescale / 4 + 1);
        runs.push_back(run);
        left -= run.count;
    }
    return runs;
}

void DrawSizes(Rng &rng, RandomTrack &track, std::uint32_t count)
{
    // Kind 0 is one fixed size, 1 a 32-bit stsz table, 2 a compact stz2 table; a track with no
    // samples can't take a fixed size, so it falls through to a table with no entries.
    const std::uint32_t kind = Draw(rng, 0, 2);
    if (kind == 0 && count > 0) {
        track.one_size = true;
        track.sizes.assign(count, Draw(rng, 1, 40));
    } else {
        static constexpr std::uint32_t kBits[] = {4, 8, 16};
        track.compact_bits = kind == 2 ? kBits[Draw(rng, 0, 2)] : 0;
        // The largest size fits the field: 15 in a 4-bit nibble, 60 within 8 bits, 400 within 16;
        // plain stsz also uses 60.
        const std::uint32_t largest = track.compact_bits == 4 ? 15 : track.compact_bits == 16 ? 400 : 60;
        // A fifth of table sizes are 0, so chunks may hold samples with no bytes.
        for (std::uint32_t s = 0; s < count; ++s)
            track.sizes.push_back(Chance(rng, 0.2) ? 0 : Draw(rng, 1, largest));
    }
    for (const std::uint32_t size : track.sizes)
        track.samples.push_back(RandomBytes(rng, size));
}

void DrawChunks(Rng &rng, RandomTrack &track)
{
    // Descriptions flip between 1 and 2 (3 - 1 is 2, 3 - 2 is 1), matching the two entries
    // SampleTableBox writes into stsd.
    std::uint32_t description = Draw(rng, 1, 2);
    for (auto left = static_cast<std::uint32_t>(track.sizes.size()); left > 0;) {
        // Mostly 1 to 5 samples per chunk; 15% of chunks take up to everything left, and min stops
        // the last chunk overrunning the sample count.
        const std::uint32_t count = std::min(left, Chance(rng, 0.15) ? Draw(rng, 1, left) : Draw(rng, 1, 5));
        if (Chance(rng, 0.25))
            description = 3 - description;
        track.chunks.push_back(count);
        track.chunk_descriptions.push_back(description);
        left -= count;
    }
    // Chooses an stsc entry per chunk or only where the run changes; both encode the same
    // chunking.
    track.stsc_entry_per_chunk = Chance(rng, 0.5);
}

RandomTrack DrawTrack(Rng &rng, std::uint32_t id)
{
    static constexpr std::uint32_t kTimescales[] = {1000, 600, 44100, 48000, 90000};
    RandomTrack track;
    track.id = id;
    track.timescale = kTimescales[Draw(rng, 0, 4)];
    // Five percent of tracks get no samples, hence no stts runs, sizes or chunks.
    const std::uint32_t count = Chance(rng, 0.05) ? 0 : Draw(rng, 1, 60);
    track.times = DrawDurations(rng, count, track.timescale);
    DrawSizes(rng, track, count);
    DrawChunks(rng, track);
    // Drawn before any offset is known; the offset width it fixes keeps the moov size independent
    // of the offsets later written into it.
    track.wide_offsets = Chance(rng, 0.2);
    return track;
}

std::string Zeros(std::size_t count)
{
    return std::string(count, '\0');
}

std::string SampleSizesBox(const RandomTrack &track)
{
    const auto count = static_cast<std::uint32_t>(track.sizes.size());
    if (track.one_size)
        return FullBox("stsz", 0, 0, BigEndian(track.sizes.front(), 4) + BigEndian(count, 4));
    if (track.compact_bits == 0) {
        std::string entries;
        for (const std::uint32_t size : track.sizes)
            entries += BigEndian(size, 4);
        return FullBox("stsz", 0, 0, BigEndian(0, 4) + BigEndian(count, 4) + entries);
    }
    std::string entries;
    if (track.compact_bits == 4) {
        for (std::size_t s = 0; s < track.sizes.size(); s += 2) {
            // 4-bit entries pack two sizes per byte, first in the high nibble; an odd count leaves
            // the last low nibble 0, so sizes {3, 12, 7} give the bytes 0x3C and 0x70.
            const std::uint32_t low = s + 1 < track.sizes.size() ? track.sizes[s + 1] : 0;
            entries += static_cast<char>(track.sizes[s] << 4 | low);
        }
    } else {
        for (const std::uint32_t size : track.sizes)
            entries += BigEndian(size, static_cast<int>(track.compact_bits / 8));
    }
    // stz2 begins with three reserved bytes, then the field size in bits, then the sample count.
    return FullBox("stz2", 0, 0, Zeros(3) + BigEndian(track.compact_bits, 1) + BigEndian(count, 4) + entries);
}

std::string SampleToChunkBox(const RandomTrack &track)
{
    std::string entries;
    std::uint32_t count = 0;
    for (std::size_t c = 0; c < track.chunks.size(); ++c) {
        // A chunk repeating the previous chunk's sample count and description is folded into the
        // earlier entry unless one entry per chunk was drawn; with counts {2, 2, 3} and one
        // description, the compact form writes entries for chunks 1 and 3, first_chunk being
        // 1-based.
        const bool same = c > 0 && track.chunks[c] == track.chunks[c - 1]
            && track.chunk_descriptions[c] == track.chunk_descriptions[c - 1];
        if (same && !track.stsc_entry_per_chunk)
            continue;
        entries += BigEndian(c + 1, 4) + BigEndian(track.chunks[c], 4) + BigEndian(track.chunk_descriptions[c], 4);
        ++count;
    }
    return FullBox("stsc", 0, 0, BigEndian(count, 4) + entries);
}

std::string SampleTableBox(const RandomTrack &track)
{
    std::string descriptions;
    // Both descriptions carry data reference index 1 and differ only in their last four bytes, so
    // the two stsd entries are not byte-identical.
    for (std::uint32_t d = 0; d < 2; ++d)
        descriptions += Box("test", Zeros(6) + BigEndian(1, 2) + BigEndian(d, 4));
    std::string times;
    for (const DurationRun &run : track.times)
        times += BigEndian(run.count, 4) + BigEndian(run.delta, 4);
    std::string offsets;
    for (const std::uint64_t offset : track.chunk_offsets)
        offsets += BigEndian(offset, track.wide_offsets ? 8 : 4);
    return Box("stbl", FullBox("stsd", 0, 0, BigEndian(2, 4) + descriptions)
                           + FullBox("stts", 0, 0, BigEndian(track.times.size(), 4) + times) + SampleSizesBox(track)
                           + SampleToChunkBox(track)
                           + FullBox(track.wide_offsets ? "co64" : "stco", 0, 0,
                                     BigEndian(track.chunk_offsets.size(), 4) + offsets));
}

std::string TrackBox(const RandomTrack &track)
{
    std::uint64_t duration = 0;
    // Sum of count * delta over the runs, in the track's own timescale, written into both tkhd and
    // mdhd.
    for (const DurationRun &run : track.times)
        duration += std::uint64_t{run.count} * run.delta;
    const std::string tkhd = FullBox("tkhd", 0, 7, Zeros(8) + BigEndian(track.id, 4) + Zeros(4) + BigEndian(duration, 4)
                                                       + Zeros(60));
    const std::string mdhd =
        FullBox("mdhd", 0, 0, Zeros(8) + BigEndian(track.timescale, 4) + BigEndian(duration, 4) + BigEndian(0x55C4, 2)
                                  + Zeros(2));
    // Every random track is labelled as video.
    const std::string hdlr = FullBox("hdlr", 0, 0, Zeros(4) + "vide" + Zeros(12) + Zeros(1));
    const std::string dinf = Box("dinf", FullBox("dref", 0, 0, BigEndian(1, 4) + FullBox("url ", 0, 1, "")));
    return Box("trak", tkhd + Box("mdia", mdhd + hdlr + Box("minf", dinf + SampleTableBox(track))));
}

std::string MovieBox(const std::vector<RandomTrack> &tracks)
{
    std::string traks;
    for (const RandomTrack &track : tracks)
        traks += TrackBox(track);
    return Box("moov", FullBox("mvhd", 0, 0, Zeros(8) + BigEndian(1000, 4) + Zeros(84)) + traks);
}

// An item's extent: inside a sample, or a run of bytes of its own in the media data.
struct RandomExtent
{
    bool in_sample = false;
    std::uint32_t track = 0;
    std::uint32_t sample = 0;
    std::uint32_t loose = 0;  // into the loose runs
    std::uint32_t offset = 0;  // within the sample or run
    std::uint32_t length = 0;
    // Absolute position in the file, set by MakeRandomMovie only after every chunk offset is
    // final.
    std::uint64_t file_offset = 0;
};

using RandomItem = std::vector<RandomExtent>;

// A top-level 'meta' whose items are stored at file offsets (4-byte fields).
std::string ItemsBox(const std::vector<RandomItem> &items)
{
    std::string entries;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Per item in iloc version 1: 1-based item ID, construction method 0, data reference index
        // 0, then the extent count; no base offset follows because its size is set to 0.
        entries += BigEndian(i + 1, 2) + BigEndian(0, 2) + BigEndian(0, 2) + BigEndian(items[i].size(), 2);
        for (const RandomExtent &extent : items[i])
            entries += BigEndian(extent.file_offset, 4) + BigEndian(extent.length, 4);
    }
    const std::string hdlr = FullBox("hdlr", 0, 0, Zeros(4) + "pict" + Zeros(12) + Zeros(1));
    const std::string pitm = FullBox("pitm", 0, 0, BigEndian(1, 2));
    // The first size byte sets 4-byte offset and length fields, matching the per-extent writes
    // above; the item count is 2 bytes.
    const std::string iloc = FullBox("iloc", 1, 0, BigEndian(0x44, 1) + BigEndian(0, 1) + BigEndian(items.size(), 2) + entries);
    return FullBox("meta", 0, 0, hdlr + pitm + iloc);
}

std::vector<RandomItem> DrawItems(Rng &rng, const std::vector<RandomTrack> &tracks, std::vector<std::string> &loose)
{
    // Only samples with at least one byte can host an extent, since its offset is drawn from 0 to
    // size - 1.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> samples_with_bytes;
    for (std::uint32_t t = 0; t < tracks.size(); ++t)
        for (std::uint32_t s = 0; s < tracks[t].sizes.size(); ++s)
            if (tracks[t].sizes[s] > 0)
                samples_with_bytes.emplace_back(t, s);
    // Forty percent of movies have no items and then no top-level meta.
    std::vector<RandomItem> items(Chance(rng, 0.4) ? 0 : Draw(rng, 1, 3));
    for (RandomItem &item : items) {
        item.resize(Draw(rng, 1, 2));
        for (RandomExtent &extent : item) {
            if (!samples_with_bytes.empty() && Chance(rng, 0.6)) {
                extent.in_sample = true;
                std::tie(extent.track, extent.sample) = samples_with_bytes[Draw(rng, 0, samples_with_bytes.size() - 1)];
                const std::uint32_t size = tracks[extent.track].sizes[extent.sample];
                // Offset and length are drawn so the extent never passes the sample's end: size 10
                // and offset 7 leave a length of 1 to 3.
                extent.offset = Draw(rng, 0, size - 1);
                extent.length = Draw(rng, 1, size - extent.offset);
            } else if (!loose.empty() && Chance(rng, 0.3)) {
                // Part of a run another extent uses too.
                extent.loose = Draw(rng, 0, loose.size() - 1);
                const auto size = static_cast<std::uint32_t>(loose[extent.loose].size());
                extent.offset = Draw(rng, 0, size - 1);
                extent.length = Draw(rng, 1, size - extent.offset);
            } else {
                // A new loose run is used whole, from offset 0; its index is the position it is
                // about to take in loose.
                extent.loose = static_cast<std::uint32_t>(loose.size());
                loose.push_back(RandomBytes(rng, Draw(rng, 1, 24)));
                extent.length = static_cast<std::uint32_t>(loose.back().size());
            }
        }
    }
    return items;
}

// What goes into the media data, in the order drawn: an input chunk of a
// track, or a loose run of item bytes.
struct Piece
{
    bool chunk = false;
    std::uint32_t track = 0;
    std::uint32_t index = 0;  // of the chunk or the loose run
};

// The summary returned with the movie: per-track sample, chunk and stts counts, the size and
// offset box kinds chosen, the item count and where moov sits.
std::string Describe(const std::vector<RandomTrack> &tracks, const std::vector<RandomItem> &items, bool moov_first)
{
    std::string text;
    for (const RandomTrack &track : tracks) {
        text += "track " + std::to_string(track.id) + ": " + std::to_string(track.sizes.size()) + " samples at "
            + std::to_string(track.timescale) + "/s in " + std::to_string(track.chunks.size()) + " chunks, "
            + std::to_string(track.times.size()) + " stts runs, "
            + (track.one_size ? "one size" : track.compact_bits ? "stz2/" + std::to_string(track.compact_bits) : "stsz")
            + (track.wide_offsets ? ", co64" : "") + "; ";
    }
    return text + std::to_string(items.size()) + " items, moov " + (moov_first ? "first" : "last");
}

}  // namespace

RandomMovie MakeRandomMovie(std::uint64_t seed)
{
    Rng rng(seed);
    std::vector<RandomTrack> tracks;
    // Tracks are numbered from 1 in draw order.
    for (std::uint32_t t = 0, count = Draw(rng, 1, 3); t < count; ++t)
        tracks.push_back(DrawTrack(rng, t + 1));
    std::vector<std::string> loose;
    std::vector<RandomItem> items = DrawItems(rng, tracks, loose);
    const bool moov_first = Chance(rng, 0.5);

    // Every input chunk of every track and every loose run becomes one piece; the shuffle lets a
    // track's chunks land out of order and mixed with other tracks and item bytes.
    std::vector<Piece> pieces;
    for (std::uint32_t t = 0; t < tracks.size(); ++t)
        for (std::uint32_t c = 0; c < tracks[t].chunks.size(); ++c)
            pieces.push_back({true, t, c});
    for (std::uint32_t l = 0; l < loose.size(); ++l)
        pieces.push_back({false, 0, l});
    std::shuffle(pieces.begin(), pieces.end(), rng);

    // The media data, with gaps of bytes that belong to nothing.
    std::string media;
    std::vector<std::uint64_t> loose_at(loose.size());
    for (RandomTrack &track : tracks)
        track.chunk_offsets.resize(track.chunks.size());
    for (const Piece &piece : pieces) {
        // Before 40% of pieces a gap of 1 to 16 random bytes, referenced by no table, is laid
        // down.
        if (Chance(rng, 0.4))
            media += RandomBytes(rng, Draw(rng, 1, 16));
        if (!piece.chunk) {
            loose_at[piece.index] = media.size();
            media += loose[piece.index];
            continue;
        }
        RandomTrack &track = tracks[piece.track];
        // Relative to the media data here; media_start is added once the boxes ahead of mdat are
        // sized.
        track.chunk_offsets[piece.index] = media.size();
        const std::uint32_t first = track.FirstSampleOf(piece.index);
        for (std::uint32_t s = first; s < first + track.chunks[piece.index]; ++s)
            media += track.samples[s];
    }

    // The boxes in front of the media data have the same size whatever offsets they hold.
    const std::string ftyp = Box("ftyp", std::string("isom") + BigEndian(512, 4) + "isomiso2mp41");
    const std::size_t items_size = items.empty() ? 0 : ItemsBox(items).size();
    // Media starts after ftyp, the items meta if any, moov when it comes first, and the 8-byte
    // mdat header; MovieBox and ItemsBox are sized while still holding relative offsets, which
    // works because each offset field has a fixed width.
    const std::uint64_t media_start = ftyp.size() + items_size + (moov_first ? MovieBox(tracks).size() : 0) + 8;
    for (RandomTrack &track : tracks)
        for (std::uint64_t &offset : track.chunk_offsets)
            offset += media_start;
    for (RandomItem &item : items) {
        for (RandomExtent &extent : item) {
            if (extent.in_sample) {
                const RandomTrack &track = tracks[extent.track];
                std::size_t chunk = 0;
                // Finds the chunk holding the sample: with chunks {2, 3}, sample 3 passes
                // FirstSampleOf(1) = 2 but not FirstSampleOf(2) = 5, so it lies in chunk 1 at
                // chunk_offsets[1] plus the size of sample 2.
                while (track.FirstSampleOf(chunk + 1) <= extent.sample)
                    ++chunk;
                std::uint64_t at = track.chunk_offsets[chunk];
                for (std::uint32_t s = track.FirstSampleOf(chunk); s < extent.sample; ++s)
                    at += track.sizes[s];
                extent.file_offset = at + extent.offset;
            } else {
                // chunk_offsets are already absolute by now, but loose_at is still relative to the
                // media data and needs media_start.
                extent.file_offset = media_start + loose_at[extent.loose] + extent.offset;
            }
        }
    }

    RandomMovie movie;
    const std::string moov = MovieBox(tracks);
    // mdat gets a 32-bit size header, the 8 bytes counted in media_start.
    const std::string mdat = BigEndian(8 + media.size(), 4) + "mdat" + media;
    // Boxes go in the order media_start assumed; moov is rebuilt here so it carries the final
    // absolute offsets.
    movie.bytes = ftyp + (items.empty() ? "" : ItemsBox(items)) + (moov_first ? moov + mdat : mdat + moov);
    movie.summary = Describe(tracks, items, moov_first);
    return movie;
}

}  // namespace corpus
