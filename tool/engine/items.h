#pragma once

// Items that a 'meta' box stores at file offsets (as AVIF does for its
// first frame) move with the samples that hold their bytes. Extents in the
// media data but in no sample (an image beside a track) are carried over
// after the samples, once each even when they overlap. An extent partly
// inside a sample, or outside the media data, cannot follow, so the file is
// refused.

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
    // A run of input bytes carried over after the samples.
    struct Piece
    {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    // Throws Unsupported when an extent lies partly inside a sample, or
    // outside `media_data`.
    ItemMover(std::span<const FileItems> boxes, std::span<const TrackSamples> tracks, const MediaData &media_data);

    // Notes where the layout of `bound_ns` puts each extent, relative to the
    // new media data: inside its sample, or among the pieces that follow the
    // `media_size` bytes of samples.
    void Place(std::uint64_t bound_ns, std::uint64_t media_size);

    // The bytes of extents outside samples, in the order they follow the samples.
    const std::vector<Piece> &Pieces() const { return pieces_; }
    std::uint64_t PiecesSize() const { return pieces_size_; }

    // `current`, the tables of `boxes` in the same order (as last rebased),
    // pointing where the extents go when the new media data starts at
    // `media_offset`. An offset that no longer fits its field widens the
    // field to 4 or 8 bytes; returns whether any field was widened.
    bool Rebase(std::vector<ItemLocations> &current, std::uint64_t media_offset) const;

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
        std::uint64_t sample_offset = 0;  // of that sample, in the input
        bool found = false;
        std::size_t piece = 0;  // when not found in a sample
        std::uint64_t new_offset = 0;  // from the start of the new media data
    };

    void FindSamples(std::span<const TrackSamples> tracks);
    void CollectPieces(const MediaData &media_data);
    // The first extent in no sample that overlaps one, or null.
    const ExtentHome *FirstLooseExtentInASample() const;
    // Rebases the items of one box; returns whether a field had to be widened.
    bool RebaseBox(std::size_t b, ItemLocations &table, std::uint64_t media_offset) const;

    std::span<const FileItems> boxes_;
    std::span<const TrackSamples> tracks_;
    std::vector<ExtentHome> extents_;  // by old offset
    std::map<std::tuple<std::size_t, std::size_t, std::size_t>, std::size_t> by_position_;  // into extents_
    std::vector<Piece> pieces_;
    std::uint64_t pieces_size_ = 0;

    std::uint64_t NewOffset(std::size_t box, std::size_t item, std::size_t extent, std::uint64_t media_offset) const;
};

}  // namespace mp4
