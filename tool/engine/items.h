#pragma once

// Items that a 'meta' box stores at file offsets (as AVIF does for its
// first frame) move with the samples that hold their bytes. Extents in the
// media data but in no sample (an image beside a track) are carried over
// after the samples, once each even when they overlap. An extent partly
// inside a sample, or outside the media data, cannot follow, so the file is
// refused.
//
// An 'iloc' may list millions of extents, so each is known by its place in
// one flat numbering (box by box, item by item, in table order) and costs a
// few bytes beside its table entry; every table is held once.

#include "box.h"
#include "movie.h"
#include "planner.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace mp4 {

// An 'iloc' whose items stored at file offsets point where their bytes go
// in the new file.
class NewItemLocations final : public Payload
{
public:
    // `new_offsets`: one for each extent of an item stored in the file, in
    // table order, counted from the start of the new media data.
    NewItemLocations(FileItems items, NarrowValues new_offsets);

    FourCC Type() const override { return items_.table.Type(); }
    std::uint64_t Size() const override;
    // Writes the offsets for the media offset last placed.
    void Write(ByteWriter &out) const override;

    // Moves the offsets by where the new media data starts. An offset that
    // no longer fits its field widens the field to 4 or 8 bytes; returns
    // whether any field was widened. Throws Unsupported when an extent
    // would come before its item's base offset.
    bool Place(std::uint64_t media_offset);

private:
    // Sets item `i`'s offsets for `media_offset_`, into the table when
    // `store`, and widens the fields they need; returns whether it widened any.
    // `first_extent`: its first in new_offsets_, which, unlike the table's
    // columns, holds only the extents of items stored in the file.
    bool Rebase(std::size_t i, std::size_t first_extent, bool store) const;
    // Writes the new offsets into the table, once: the input's are gone after it.
    void Store() const;

    mutable FileItems items_;  // the input's offsets until they are stored
    NarrowValues new_offsets_;
    std::uint64_t media_offset_ = 0;
    mutable bool stored_ = false;
    mutable std::uint64_t size_ = 0;  // 0 until measured
};

class ItemMover
{
public:
    // A run of input bytes carried over after the samples.
    struct Piece
    {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    // Takes over the tables of `boxes`. Throws Unsupported when an extent
    // lies partly inside a sample, or outside `media_data`.
    ItemMover(std::vector<FileItems> boxes, std::span<const TrackSamples> tracks, const MediaData &media_data);

    // What the new file needs from the items.
    struct Placed
    {
        // The new 'iloc' boxes, in the order of the boxes given.
        std::vector<std::shared_ptr<NewItemLocations>> tables;
        // The bytes of extents outside samples, in the order they follow the samples.
        std::vector<Piece> pieces;
        std::uint64_t pieces_size = 0;
    };

    // Puts each extent where the layout of `bound_ns` puts it: inside its
    // sample, or among the pieces that follow the `media_size` bytes of
    // samples. Once only: the tables go with the result.
    Placed Place(std::uint64_t bound_ns, std::uint64_t media_size) &&;

private:
    // An extent inside a sample, in the order the samples are met track by track.
    struct InSample
    {
        std::uint32_t extent = 0;
        std::uint32_t sample = 0;
    };
    static constexpr std::size_t kNone = ~std::size_t{0};

    void NumberExtents();
    void FindSamples();
    void CollectPieces(const MediaData &media_data);
    // The first extent in no sample that overlaps one (a position in
    // by_offset_), or kNone.
    std::size_t FirstLooseExtentInASample() const;
    // The box and item of an extent, and which of the item's extents it is.
    struct Where
    {
        const FileItems *box = nullptr;
        const ItemLocations::Item *item = nullptr;
        std::size_t extent = 0;
        std::uint64_t Length() const { return box->table.LengthOf(*item, extent); }
    };
    Where Locate(std::uint32_t extent) const;
    std::uint64_t LengthOf(std::uint32_t extent) const { return Locate(extent).Length(); }
    void PlaceInSamples(std::uint64_t bound_ns);

    std::vector<FileItems> boxes_;
    std::span<const TrackSamples> tracks_;
    // Per extent, in the flat numbering: its input offset; after Place, its
    // offset in the new media data (from the start of the pieces, for one in
    // no sample, until Place adds the samples' size).
    NarrowValues offsets_;
    // Per item of every box in turn, the number of its first extent.
    std::vector<std::uint32_t> first_extent_;
    std::vector<std::size_t> first_item_;  // per box, into first_extent_
    std::vector<bool> in_sample_;
    std::vector<std::uint32_t> by_offset_;  // the extents by input offset
    std::deque<InSample> in_samples_;  // grows without a copy
    std::vector<std::size_t> first_in_samples_;  // per track, into in_samples_; one more at the end
    Placed placed_;  // the pieces, until Place adds the tables
};

}  // namespace mp4
