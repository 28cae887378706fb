#pragma once

// Absolute file offsets that vendors record in metadata. Android writes an
// 'axte' box (auxiliary tracks) after the media data and notes its offset in
// 'moov/meta' under the 'mdta' key "auxiliary.tracks.offset"; the rewrite
// moves the box, so the value must follow it.

#include "box.h"
#include "tables.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace mp4 {

class Source;

struct AuxiliaryTracksOffset
{
    const Box *ilst = nullptr;  // holds the value
    const Box *axte = nullptr;  // the top-level box it points at
    std::shared_ptr<BytesPayload> payload;  // the body of 'ilst', value to be updated
    std::size_t value_at = 0;   // of the value, in that body
    int width = 0;              // 4 or 8 bytes
};

// Finds the key in the direct 'meta' of `moov`. Throws Unsupported, so that
// the file stays untouched, when the value is not a 4- or 8-byte integer
// naming the start of a top-level 'axte' box.
std::optional<AuxiliaryTracksOffset> FindAuxiliaryTracksOffset(const Source &source, const std::vector<Box> &top,
                                                               const Box &moov);

// Sets the value to `new_offset`, where the 'axte' box is written; throws
// Unsupported when that no longer fits the value's width.
void MoveAuxiliaryTracksOffset(AuxiliaryTracksOffset &offset, std::uint64_t new_offset);

}  // namespace mp4
