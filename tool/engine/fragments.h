#pragma once

// Movie fragments turned into an ordinary movie. Every 'moof' is read with
// its 'traf's and 'trun's (and the 'tfhd', 'tfdt' and 'trex' defaults), and
// each fragmented track gets ordinary sample tables, as if the file were a
// regular MP4 whose chunks are the runs of samples at their input offsets.
// The rest of the engine then plans and writes it like any other file.

#include "box.h"
#include "tables.h"
#include "writer.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace mp4 {

class Source;

struct FlatMovie
{
    std::uint32_t fragments = 0;  // 'moof' boxes flattened
    // By track ID, for the fragmented tracks: where their samples are.
    std::map<std::uint32_t, SampleTables> tracks;
    // Bodies of the boxes the flattening rewrote or added. Each fragmented
    // track's 'stbl' gets 'stsc' and 'stco' placeholders without a body,
    // for the new layout's chunk tables.
    Replacements generated;
};

// Returns nothing for a file without 'mvex' or 'moof'. Otherwise reads every
// fragment and edits the tree of `moov` into that of an ordinary movie: no
// 'mvex'; new sample tables (stts, ctts, stss, stsz, stsc, stco, sdtp,
// sbgp, sgpd, subs) in each fragmented track, whose media starts at 0; edit
// lists that show the same samples at the same times as before (see
// edits.h); a gap before a fragment folded into the duration of the sample
// before it; durations in 'mdhd', 'tkhd' and 'mvhd' that add up. Throws
// Malformed or Unsupported; reads only.
std::optional<FlatMovie> FlattenFragments(const Source &source, bool has_fragments, Box &moov);

}  // namespace mp4
