#pragma once

// The layout planner: samples in; new chunk tables and the byte order of the
// new media data out. Pure, so it is tested without files.

#include "tables.h"

#include <cstdint>
#include <span>
#include <vector>

namespace mp4 {

// Kept small: the engine holds one per sample.
struct Sample
{
    std::uint64_t offset = 0;  // in the input
    std::uint32_t size = 0;
    std::uint32_t duration = 0;  // decode time, in the track's timescale
};

// From `first_sample` (0-based) on, samples use sample description `index` (1-based).
struct DescriptionRun
{
    std::uint32_t first_sample = 0;
    std::uint32_t index = 0;
};

struct TrackSamples
{
    std::uint32_t timescale = 0;  // must not be 0 when interleaving
    std::vector<Sample> samples;
    std::vector<DescriptionRun> descriptions;  // the first starts at sample 0
};

struct ChunkRef
{
    std::uint32_t track = 0;
    std::uint32_t first_sample = 0;
    std::uint32_t sample_count = 0;
};

struct TrackLayout
{
    std::vector<SampleToChunk::Entry> sample_to_chunk;
    std::vector<std::uint64_t> chunk_offsets;  // from the start of the new media data
};

struct Layout
{
    std::vector<ChunkRef> chunks;  // in the order they are written
    std::vector<TrackLayout> tracks;
    std::uint64_t media_size = 0;
};

// The chunk length bound, resolved to whole nanoseconds so that comparisons
// are exact; throws std::invalid_argument for a negative or non-number value.
std::uint64_t InterleaveNanoseconds(double interleave_ms);

// With a bound, a chunk takes the samples that follow its first while their
// durations add up to no more than the bound, and chunks of all tracks are
// ordered by start time, ties going to the earlier track. With 0, each track
// is stored whole, one chunk per run of a sample description. A chunk never
// mixes sample descriptions.
Layout PlanLayout(std::span<const TrackSamples> tracks, double interleave_ms);

}  // namespace mp4
