#pragma once

// A track's samples one by one, as its tables place them: what tests compare.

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

}  // namespace mp4
