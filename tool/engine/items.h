#pragma once

// Items that a 'meta' box stores at file offsets (as AVIF does for its
// first frame) move with the samples that hold their bytes. An item whose
// bytes are not inside one sample cannot follow them, so the file is refused.

#include "movie.h"
#include "planner.h"

#include <cstdint>
#include <map>
#include <tuple>
#include <span>
#include <vector>

namespace mp4 {

class ItemMover
{
public:
    // Throws Unsupported when an extent does not lie inside a single sample.
    ItemMover(std::span<const FileItems> boxes, std::span<const TrackSamples> tracks);

    // Notes where `layout` puts each extent, relative to the new media data.
    void Place(const Layout &layout);

    // The tables of `boxes`, in the same order, pointing where the extents go
    // when the new media data starts at `media_offset`. Throws Unsupported
    // when an offset no longer fits its field.
    std::vector<ItemLocations> Rebase(std::uint64_t media_offset) const;

private:
    struct ExtentHome
    {
        std::size_t box = 0;
        std::size_t item = 0;
        std::size_t extent = 0;
        std::uint64_t old_offset = 0;
        std::uint64_t length = 0;
        std::uint32_t track = 0;
        std::uint32_t sample = 0;
        bool found = false;
        std::uint64_t new_offset = 0;  // from the start of the new media data
    };

    void FindSamples(std::span<const TrackSamples> tracks);

    std::span<const FileItems> boxes_;
    std::span<const TrackSamples> tracks_;
    std::vector<ExtentHome> extents_;  // by old offset
    std::map<std::tuple<std::size_t, std::size_t, std::size_t>, std::size_t> by_position_;  // into extents_

    std::uint64_t NewOffset(std::size_t box, std::size_t item, std::size_t extent, std::uint64_t media_offset) const;
};

}  // namespace mp4
