#pragma once

// A track's samples one by one, as its tables place them, and chunk offsets
// as plain lists: what tests build and compare.

#include "planner.h"

#include <cstdint>
#include <vector>

namespace mp4 {

struct Sample
{
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t duration = 0;
};

inline std::vector<Sample> SamplesOf(const TrackSamples &track)
{
    std::vector<Sample> samples;
    SampleCursor cursor(track.tables);
    while (!cursor.AtEnd()) {
        const std::uint64_t start = cursor.DecodeTime();
        Sample sample;
        sample.size = track.tables.sizes.SizeOf(cursor.Next());
        cursor.Advance(1, [&](std::uint64_t offset, std::uint64_t) { sample.offset = offset; });
        sample.duration = static_cast<std::uint32_t>(cursor.DecodeTime() - start);
        samples.push_back(sample);
    }
    return samples;
}

// Chunk offsets from a list, through the builder that movie fragments use.
inline ChunkOffsets ChunkOffsetsOf(const std::vector<std::uint64_t> &values)
{
    ChunkOffsetsBuilder builder;
    for (const std::uint64_t value : values)
        builder.Append(value);
    return builder.Finish();
}

inline std::vector<std::uint64_t> ValuesOf(const ChunkOffsets &offsets)
{
    std::vector<std::uint64_t> values;
    for (std::size_t c = 0; c < offsets.Count(); ++c)
        values.push_back(offsets.At(c));
    return values;
}

}  // namespace mp4
