#pragma once

// Reads the input's box tree and sample tables into samples per track, and
// refuses what cannot be rewritten losslessly. Nothing here writes.

#include "box.h"
#include "planner.h"
#include "tables.h"
#include "vendor_offsets.h"
#include "writer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mp4 {

class Source;

// The payloads of the input's 'mdat' boxes, where sample and item bytes must lie.
class MediaData
{
public:
    explicit MediaData(std::span<const BoxPlace> boxes) : boxes_(boxes) {}
    // The boxes do not overlap, so this is at most the file size.
    std::uint64_t Size() const;
    // Whether the `size` bytes at `offset` lie in one payload; any place holds 0 bytes.
    bool Contains(std::uint64_t offset, std::uint64_t size) const;

private:
    std::span<const BoxPlace> boxes_;
};

// The boxes of one track that the new layout replaces.
struct TrackBoxes
{
    std::uint32_t track_id = 0;
    const Box *sample_to_chunk = nullptr;  // 'stsc'
    const Box *chunk_offsets = nullptr;    // 'stco' or 'co64'
};

// An 'iloc' box with items stored at file offsets, which must move with their bytes.
struct FileItems
{
    const Box *box = nullptr;
    ItemLocations table;
};

struct Movie
{
    std::vector<Box> top;  // the boxes below point into this tree; see TopLevel
    std::vector<BoxPlace> media_data;  // every top-level 'mdat'

    ByteRun trailing_bytes;  // after the last box, kept at the end as they are
    // A still image (HEIF, AVIF): items in a top-level 'meta', no tracks. The
    // rest is left unread: there is nothing to interleave.
    bool still_image = false;

    const Box *moov = nullptr;
    std::vector<TrackSamples> tracks;  // in moov order
    std::vector<TrackBoxes> track_boxes;
    std::vector<FileItems> file_items;
    std::optional<AuxiliaryTracksOffset> auxiliary_tracks_offset;
    bool moov_was_first = false;  // before every 'mdat'
    std::uint32_t fragments = 0;  // movie fragments flattened into moov
    // Bodies of the boxes that reading already rewrote or added (a flattened
    // movie's tables and headers); the plan starts from them.
    Replacements generated;
};

// Throws Malformed or Unsupported for anything that cannot be rewritten.
Movie ReadMovie(const Source &source);

// The sample tables of one 'stbl', with their sample counts checked against
// each other and the chunk tables. Throws Malformed or Unsupported.
SampleTables ReadSampleTables(const Source &source, const Box &stbl, const std::string &track);

// The sample sizes of one 'stbl', from 'stsz' or 'stz2'.
SampleSizes ReadSampleSizesOf(const Source &source, const Box &stbl, const std::string &track);

// Whether an item is stored at file offsets (and not in 'idat' or another item).
bool IsStoredInFile(const ItemLocations::Item &item);

}  // namespace mp4
