#pragma once

// Random plain (unfragmented) MP4 files for the differential test: the
// table shapes real writers produce, and those few of them do, mixed by a
// seed so that any failure can be made again from its number.

#include <cstdint>
#include <string>

namespace corpus {

struct RandomMovie
{
    std::string bytes;
    std::string summary;  // what was drawn, for failure messages
};

// One to three tracks, each with two sample descriptions, samples and
// durations of 0 among the others, sizes in 'stsz' (one size or one each) or
// 'stz2', input chunks of any length placed in the media data in any order
// with gaps between them, and a top-level 'meta' whose items lie inside
// samples or in gaps beside them. 'moov' comes first or last.
RandomMovie MakeRandomMovie(std::uint64_t seed);

}  // namespace corpus
