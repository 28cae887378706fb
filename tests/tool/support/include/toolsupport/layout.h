#pragma once

// An independent judge of the tool's output: a small ISO base media file
// reader of its own (it shares nothing with the tool) and the checks that a
// rewrite kept every sample and every box, and laid the file out as promised.
//
// Each Check* returns the problems it found as readable lines; an empty list
// means the check passed. Files the reader cannot make sense of throw
// std::runtime_error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace toolsupport {

struct TopLevelBox
{
    std::string type;
    std::uint64_t offset = 0;  // of the header
    std::uint64_t size = 0;    // header included
    std::uint32_t header_size = 0;  // 8, or 16 with a 64-bit size
};

struct Chunk
{
    std::uint64_t offset = 0;
    std::uint32_t first_sample = 0;  // 0-based index into the track's samples
    std::uint32_t sample_count = 0;
    std::uint32_t description_index = 0;  // 1-based, as in stsc
};

// One saiz/saio pair: sample auxiliary information (encryption IVs and the
// like), which saio locates by absolute file offset.
struct AuxiliaryInfo
{
    std::vector<std::uint64_t> sample_sizes;  // saiz, one per sample
    std::vector<std::uint64_t> offsets;       // saio: one for all samples, or one per chunk
};

// One entry of a track's edit list ('elst').
struct Edit
{
    std::uint64_t duration = 0;  // in the movie's timescale
    std::int64_t media_time = 0;  // -1: shows nothing
};

struct Track
{
    std::uint32_t track_id = 0;           // tkhd
    std::uint32_t timescale = 0;          // mdhd
    std::uint32_t description_count = 0;  // stsd entries
    bool uses_co64 = false;
    std::vector<std::uint64_t> sample_sizes;
    // Decode time of each sample, plus one last entry: the end of the last sample.
    std::vector<std::uint64_t> decode_times;
    std::vector<Chunk> chunks;  // in table order; a fragment's run of samples is a chunk too
    std::vector<AuxiliaryInfo> auxiliary_info;  // saiz/saio pairs, in table order
    std::vector<std::int64_t> composition_offsets;  // per sample (ctts, or trun)
    std::vector<bool> sync;                         // per sample (stss, or the fragment's sample flags)
    std::uint32_t movie_timescale = 0;   // mvhd
    std::optional<std::vector<Edit>> edits;  // none without 'elst'

    std::uint64_t ChunkDuration(const Chunk &chunk) const;
    std::uint64_t ChunkBytes(const Chunk &chunk) const;
};

struct Movie
{
    std::uint64_t file_size = 0;
    bool fragmented = false;      // moov has 'mvex'
    std::uint32_t fragments = 0;  // 'moof' boxes read
    std::vector<TopLevelBox> top_level;  // in file order
    std::vector<Track> tracks;           // in moov order
    // Extents (offset, length) of items stored at file offsets ('iloc' of a
    // top-level 'meta' or of moov's).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> item_extents;
};

// Reads the top-level boxes and, from moov, each track's tables
// (tkhd, mdhd, stsd entry count, stts, ctts, stss, stsz/stz2, stsc,
// stco/co64, elst), then the samples of any movie fragments (trex, tfhd,
// tfdt, trun).
Movie ReadMovie(const std::filesystem::path &file);

// The promised layout of a rewritten file, interleaved with chunks of at most
// `inter_ms` (0: each track stored whole, track after track):
// ftyp first, no top-level padding, moov before the one mdat, mdat with a
// 64-bit size only when needed, chunks that fill mdat exactly but for the
// items outside samples that follow them, each byte once, chunk durations within the bound and as long as it allows, chunks
// in order of start time in seconds (ties: moov order), and a track's
// offsets in co64 only when one of them needs it.
std::vector<std::string> CheckLayout(const Movie &rewritten, double inter_ms);

// Every sample of every track has, at the place the new tables say, the
// bytes it had at the place the old tables (or fragments) said, with the same
// size, decode time (counted from the track's first sample), composition
// offset, sync flag and sample description; so has its auxiliary information
// (saio must have been rebased, not left stale).
std::vector<std::string> CheckSamplesKept(const std::filesystem::path &original,
                                          const std::filesystem::path &rewritten);

// A span of movie time in which an edit shows a sample, in seconds.
struct ShownSample
{
    std::uint32_t sample = 0;  // 0-based
    double from = 0;
    double to = 0;
};

// What a track shows, edit by edit, in movie time: each sample whose
// composition time (to the next decode time) an edit's span of media
// covers, and when. Without an edit list, the media as it is. In a
// fragmented movie, a last edit of duration 0 runs to the end of the media.
std::vector<ShownSample> Presentation(const Movie &movie, const Track &track);

// Whether the track's edit list shows every one of its samples.
bool ShowsEverySample(const Movie &movie, const Track &track);

// Every track shows the same samples at the same times, up to one shift
// common to the whole movie and a tick of the movie's timescale.
std::vector<std::string> ComparePresentations(const Movie &before, const Movie &after);
std::vector<std::string> CheckPresentationKept(const std::filesystem::path &original,
                                               const std::filesystem::path &rewritten);

// Every box except stsc, stco/co64, saio, iloc, mdat and free/skip/wide padding
// is byte for byte the same, in the same order; container boxes on the way to the
// sample tables (moov, trak, mdia, minf, stbl) may change only their size.
// Top-level: ftyp first, then the other kept boxes from before the last mdat
// in their old order, moov, mdat, then the kept boxes from after the last
// mdat. The 'mdta' key auxiliary.tracks.offset may change its value only to
// follow the 'axte' box it names. When the original was fragmented, its
// fragment boxes and 'mvex' go, and the sample tables, edit lists and the
// durations of mvhd, tkhd and mdhd may change: CheckSamplesKept judges those.
std::vector<std::string> CheckBoxesKept(const std::filesystem::path &original,
                                        const std::filesystem::path &rewritten);

// Every item of an 'iloc' (in a top-level 'meta' or moov's) stored at file
// offsets has the same bytes at its new place; other items are unchanged.
std::vector<std::string> CheckItemsKept(const std::filesystem::path &original,
                                        const std::filesystem::path &rewritten);

// All of the above.
std::vector<std::string> CheckRewrite(const std::filesystem::path &original, const std::filesystem::path &rewritten,
                                      double inter_ms);

// Joins problems into one message, one per line (for assertion output).
std::string Describe(const std::vector<std::string> &problems);

}  // namespace toolsupport
