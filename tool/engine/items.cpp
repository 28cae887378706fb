/*
 * Moves the item extents listed in 'iloc' tables to where the new layout puts their bytes.
 * ItemMover numbers every in-file extent across all the boxes and finds those lying wholly inside
 * a track sample; these follow their sample. It merges the other extents into pieces copied after
 * the media data, checking that each lies in 'mdat' and only partly meets no sample. Place
 * consumes the mover and yields one NewItemLocations per box, holding offsets relative to the
 * media start. Calling that table's Place with the media offset may widen its fields and change
 * its Size, so it is placed until it no longer widens, and then written.
 */
#include "items.h"

#include "basics.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace mp4 {

namespace {

// Builds an Unsupported error that names the item's ID and its box, followed by the reason.
Error CannotMove(const FileItems &box, const ItemLocations::Item &item, const std::string &why)
{
    return Unsupported("item " + std::to_string(item.id) + " of " + box.box->Describe() + " " + why);
}

// A width of 0 fits only zero, 4 fits any 32-bit value, and 8 fits anything; any other width never
// fits.
bool Fits(std::uint64_t value, std::uint8_t width)
{
    return width == 8 || (width == 4 && value <= 0xFFFFFFFFu) || (width == 0 && value == 0);
}

// A field too narrow for its value grows to 4 bytes, or to 8; returns whether it grew.
bool Widen(std::uint64_t value, std::uint8_t &width)
{
    if (Fits(value, width))
        return false;
    width = Fits(value, 4) ? 4 : 8;
    return true;
}

// The largest 64-bit value, against which an offset plus a length is checked for overflow before
// it is added.
constexpr std::uint64_t kMaxOffset = ~std::uint64_t{0};

}  // namespace

// ---------------------------------------------------------------- the new 'iloc'

NewItemLocations::NewItemLocations(FileItems items, NarrowValues new_offsets)
    : items_(std::move(items)), new_offsets_(std::move(new_offsets))
{
}

// A cached size of 0 means not yet counted; Place resets it when a field widens. The fields are
// run through a CountingWriter rather than written.
std::uint64_t NewItemLocations::Size() const
{
    // Only the widths of the fields count, not their values.
    if (size_ == 0) {
        CountingWriter counter;
        FieldIo io(counter);
        items_.table.Fields(io);
        size_ = counter.count;
    }
    return size_;
}

// Storing first makes the written offsets the final ones, not the input's.
void NewItemLocations::Write(ByteWriter &out) const
{
    Store();
    FieldIo io(out);
    items_.table.Fields(io);
}

// This is a dry run with store false, and it only learns whether a width must grow. Widths are
// shared by the whole table, so growth changes Size and can move everything after it. A true
// return means the layout must be planned again. first_extent counts only in-file items' extents,
// matching ItemMover's numbering of new_offsets_.
bool NewItemLocations::Place(std::uint64_t media_offset)
{
    if (stored_)
        throw std::logic_error("mp4 engine: an 'iloc' was placed again after it was written");
    media_offset_ = media_offset;
    bool widened = false;
    std::size_t first_extent = 0;
    const auto &items = items_.table.items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!IsStoredInFile(items[i]))
            continue;
        widened = Rebase(i, first_extent, false) || widened;
        first_extent += items[i].extent_count;
    }
    if (widened)
        size_ = 0;
    return widened;
}

// Repeats Place's walk, this time storing values. A width growing now means the last Place saw
// another media offset, so it is a logic error. stored_ makes later calls do nothing.
void NewItemLocations::Store() const
{
    if (stored_)
        return;
    std::size_t first_extent = 0;
    const auto &items = items_.table.items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!IsStoredInFile(items[i]))
            continue;
        if (Rebase(i, first_extent, true))
            throw std::logic_error("mp4 engine: an 'iloc' field widened after its size was planned");
        first_extent += items[i].extent_count;
    }
    stored_ = true;
}

// Shifting only the base works when a base field exists and the new first offset is at least the
// extent's relative offset, so the base stays non-negative. For example, old base 100 with
// relative extents 0 and 50 moving to 1000 and 1050 gives base 1000. Widen changes the table's
// width even when nothing is stored.
bool NewItemLocations::Rebase(std::size_t i, std::size_t first_extent, bool store) const
{
    ItemLocations &table = items_.table;
    ItemLocations::Item &item = table.items[i];
    const auto new_offset = [&](std::size_t e) { return media_offset_ + new_offsets_.At(first_extent + e); };
    const auto old_offset = [&](std::size_t e) { return item.base_offset + table.OffsetOf(item, e); };
    // Prefer moving the base offset when every extent moves by the same amount.
    const std::uint64_t first_new = new_offset(0);
    bool same_shift = table.base_offset_size > 0 && first_new >= table.OffsetOf(item, 0);
    for (std::size_t e = 1; same_shift && e < item.extent_count; ++e)
        same_shift = new_offset(e) - first_new == old_offset(e) - old_offset(0);
    if (same_shift) {
        const std::uint64_t base = first_new - table.OffsetOf(item, 0);
        const bool widened = Widen(base, table.base_offset_size);
        if (store)
            item.base_offset = base;
        return widened;
    }
    // The input's base offset stays; each extent's offset counts from it.
    bool widened = false;
    for (std::size_t e = 0; e < item.extent_count; ++e) {
        const std::uint64_t target = new_offset(e);
        // An extent offset is unsigned and counts from the kept base, so a target before that base
        // cannot be expressed.
        if (target < item.base_offset)
            throw CannotMove(items_, item, "would move before its base offset");
        widened = Widen(target - item.base_offset, table.offset_size) || widened;
        if (store)
            table.extent_offsets.Set(item.first_extent + e, target - item.base_offset);
    }
    return widened;
}

// ---------------------------------------------------------------- finding each extent's home

ItemMover::ItemMover(std::vector<FileItems> boxes, std::span<const TrackSamples> tracks, const MediaData &media_data)
    : boxes_(std::move(boxes)), tracks_(tracks)
{
    // The order matters: FindSamples uses the offsets and sorting that NumberExtents sets up, and
    // CollectPieces needs the in_sample_ marks from FindSamples.
    NumberExtents();
    FindSamples();
    CollectPieces(media_data);
}

void ItemMover::NumberExtents()
{
    // The first pass caps the count so that every extent number fits in 32 bits.
    std::size_t count = 0;
    for (const FileItems &box : boxes_)
        for (const auto &item : box.table.items)
            if (IsStoredInFile(item)) {
                count += item.extent_count;
                if (count > std::numeric_limits<std::uint32_t>::max())
                    throw CannotMove(box, item, "brings the extents of the file beyond 2^32");
            }
    offsets_.Reserve(count);
    for (const FileItems &box : boxes_) {
        // first_item_[box] indexes the box's first item in first_extent_, and first_extent_[item]
        // is its first extent's number. Items not stored in the file still get a number, but no
        // extents.
        first_item_.push_back(first_extent_.size());
        for (const auto &item : box.table.items) {
            first_extent_.push_back(static_cast<std::uint32_t>(offsets_.Count()));
            if (!IsStoredInFile(item))
                continue;
            for (std::size_t e = 0; e < item.extent_count; ++e) {
                const std::uint64_t offset = item.base_offset + box.table.OffsetOf(item, e);
                // The absolute offset wrapping below its base shows that the addition overflowed.
                if (offset < item.base_offset)
                    throw CannotMove(box, item, "has an offset beyond 64 bits");
                offsets_.Append(offset);
            }
        }
    }
    in_sample_.assign(count, false);
    by_offset_.resize(count);
    std::iota(by_offset_.begin(), by_offset_.end(), std::uint32_t{0});
    // Ties in offset are ordered by extent number, so the order is total.
    std::sort(by_offset_.begin(), by_offset_.end(), [this](std::uint32_t a, std::uint32_t b) {
        return std::pair(offsets_.At(a), a) < std::pair(offsets_.At(b), b);
    });
}

ItemMover::Where ItemMover::Locate(std::uint32_t extent) const
{
    // Items without extents share the number of the item after them, so the
    // last item numbered at or before `extent` holds it; likewise boxes.
    const auto item_after = std::upper_bound(first_extent_.begin(), first_extent_.end(), extent);
    // For example, with first_extent_ = [0, 2, 2, 5], extent 3 has its upper bound at 3, giving
    // item 2 and extent 1 within it. Item 1, sharing number 2, has no extents.
    const auto item = static_cast<std::size_t>(item_after - first_extent_.begin()) - 1;
    const auto box_after = std::upper_bound(first_item_.begin(), first_item_.end(), item);
    const auto box = static_cast<std::size_t>(box_after - first_item_.begin()) - 1;
    const ItemLocations::Item &found = boxes_[box].table.items[item - first_item_[box]];
    return {&boxes_[box], &found, extent - first_extent_[item]};
}

void ItemMover::FindSamples()
{
    // The extents of track t in in_samples_ lie between first_in_samples_[t] and [t + 1].
    first_in_samples_.push_back(0);
    const auto first_at_or_after = [this](std::uint64_t offset) {
        return std::lower_bound(by_offset_.begin(), by_offset_.end(), offset,
                                [this](std::uint32_t extent, std::uint64_t value) { return offsets_.At(extent) < value; });
    };
    for (std::uint32_t t = 0; t < tracks_.size(); ++t) {
        const SampleSizes &sizes = tracks_[t].tables.sizes;
        // A chunk's samples lie one after the other: only a chunk with an
        // extent starting inside it is looked at sample by sample.
        for (SampleCursor cursor(tracks_[t].tables); !by_offset_.empty() && !cursor.AtEnd();) {
            const std::uint32_t first = cursor.Next();
            const std::uint32_t count = cursor.SamplesLeftInChunk();
            cursor.Advance(count, [&](std::uint64_t chunk_offset, std::uint64_t length) {
                const auto inside = first_at_or_after(chunk_offset);
                // A chunk is skipped when no extent starts at or after its offset and before its
                // end.
                if (inside == by_offset_.end() || offsets_.At(*inside) - chunk_offset >= length)
                    return;
                std::uint64_t begin = chunk_offset;
                for (std::uint32_t s = first; s < first + count; ++s) {
                    const std::uint64_t end = begin + sizes.SizeOf(s);
                    for (auto at = first_at_or_after(begin); at != by_offset_.end() && offsets_.At(*at) < end; ++at) {
                        // An extent counts only if it ends within the sample and no earlier track
                        // has claimed it. The first sample to contain an extent keeps it.
                        if (!in_sample_[*at] && LengthOf(*at) <= end - offsets_.At(*at)) {
                            in_sample_[*at] = true;
                            in_samples_.push_back({*at, s});
                        }
                    }
                    begin = end;
                }
            });
        }
        first_in_samples_.push_back(in_samples_.size());
    }
}

void ItemMover::CollectPieces(const MediaData &media_data)
{
    // Only the first extent that partly overlaps a sample matters, because meeting it throws.
    const std::size_t partly_inside = FirstLooseExtentInASample();
    std::vector<Piece> &pieces = placed_.pieces;
    std::uint64_t last_piece_at = 0;  // among the pieces
    // By offset, so overlapping extents merge into one piece as they come.
    for (std::size_t at = 0; at < by_offset_.size(); ++at) {
        const std::uint32_t extent = by_offset_[at];
        if (in_sample_[extent])
            continue;
        const Where where = Locate(extent);
        const std::uint64_t offset = offsets_.At(extent);
        const std::uint64_t length = where.Length();
        if (length > kMaxOffset - offset)
            throw CannotMove(*where.box, *where.item, "ends beyond 64 bits");
        if (at == partly_inside)
            throw CannotMove(*where.box, *where.item,
                             "lies partly inside a sample, so it can neither move with it nor be carried over");
        if (!media_data.Contains(offset, length))
            throw CannotMove(*where.box, *where.item,
                             "lies outside the media data ('mdat'), so it cannot be carried over");
        const std::uint64_t end = offset + length;
        // A piece starting exactly at the previous piece's end merges with it, as an overlapping
        // one does. A new piece starts at pieces_size within the concatenation of all the pieces.
        if (pieces.empty() || offset > pieces.back().offset + pieces.back().length) {
            last_piece_at = placed_.pieces_size;
            pieces.push_back({offset, length});
            placed_.pieces_size += length;
        } else if (end > pieces.back().offset + pieces.back().length) {
            const std::uint64_t longer = end - pieces.back().offset;
            placed_.pieces_size += longer - pieces.back().length;
            pieces.back().length = longer;
        }
        // Its offset no longer orders it: the walk is past it.
        offsets_.Set(extent, last_piece_at + (offset - pieces.back().offset));
    }
    // The offsets are now positions among the pieces, so the sorted order is void and is freed.
    by_offset_ = {};
}

// Returns the smallest position in by_offset_ of an extent in no sample whose bytes meet some
// chunk's bytes, or kNone.
std::size_t ItemMover::FirstLooseExtentInASample() const
{
    // The end of each extent in no sample that has bytes, by position in
    // by_offset_; 0 for the others.
    const auto loose_end = [this](std::size_t at) -> std::uint64_t {
        const std::uint32_t extent = by_offset_[at];
        if (in_sample_[extent])
            return 0;
        const std::uint64_t length = LengthOf(extent);
        // Zero-length and overflowing extents count as not reaching, because the overflow is
        // reported in CollectPieces.
        return length == 0 || length > kMaxOffset - offsets_.At(extent) ? 0 : offsets_.At(extent) + length;
    };
    // The furthest end reached up to the end of each block of positions:
    // for each chunk, the first block reaching into it is found by a binary
    // search and only that block is walked, however many lie before.
    constexpr std::size_t kBlock = 16;
    std::vector<std::uint64_t> furthest;
    std::uint64_t reached = 0;
    for (std::size_t at = 0; at < by_offset_.size(); ++at) {
        // furthest holds prefix maxima, so it never decreases and can be binary searched.
        reached = std::max(reached, loose_end(at));
        if (at % kBlock == kBlock - 1 || at + 1 == by_offset_.size())
            furthest.push_back(reached);
    }
    // No loose extent has any bytes, so none can meet a sample.
    if (reached == 0)
        return kNone;
    // A chunk's bytes are exactly those of its samples, so an extent that
    // meets a sample meets its chunk.
    std::size_t first = kNone;
    for (const TrackSamples &track : tracks_) {
        for (SampleCursor cursor(track.tables); !cursor.AtEnd();) {
            cursor.Advance(cursor.SamplesLeftInChunk(), [&](std::uint64_t begin, std::uint64_t length) {
                if (length == 0)
                    return;
                const std::uint64_t end = begin + length;
                const auto starting_before_end = static_cast<std::size_t>(
                    std::lower_bound(by_offset_.begin(), by_offset_.end(), end,
                                     [this](std::uint32_t extent, std::uint64_t value) { return offsets_.At(extent) < value; })
                    - by_offset_.begin());
                // Every block before the found one ends at or before the chunk begins. If an
                // extent meets the chunk, the first one ending after begin lies in this block.
                // Extents from starting_before_end on start at or past the chunk's end, and so do
                // all after them. Stopping at first keeps only earlier positions.
                const auto block = static_cast<std::size_t>(
                    std::upper_bound(furthest.begin(), furthest.end(), begin) - furthest.begin());
                const std::size_t stop = std::min({first, starting_before_end, (block + 1) * kBlock});
                for (std::size_t at = block * kBlock; at < stop; ++at)
                    if (loose_end(at) > begin) {
                        first = at;
                        break;
                    }
            });
        }
    }
    return first;
}

// ---------------------------------------------------------------- placing

ItemMover::Placed ItemMover::Place(std::uint64_t bound_ns, std::uint64_t media_size) &&
{
    // After this, in-sample extents hold offsets from the start of the media data, and the pieces'
    // positions are moved past the media.
    PlaceInSamples(bound_ns);
    for (std::size_t extent = 0; extent < offsets_.Count(); ++extent)
        if (!in_sample_[extent])
            offsets_.Set(extent, offsets_.At(extent) + media_size);  // the pieces follow the samples
    in_sample_ = {};
    in_samples_ = {};
    Placed placed = std::move(placed_);
    std::size_t first = 0;
    for (FileItems &box : boxes_) {
        std::size_t count = 0;
        for (const auto &item : box.table.items)
            if (IsStoredInFile(item))
                count += item.extent_count;
        NarrowValues new_offsets;
        // With one box all the offsets are its own, so they move whole instead of being copied.
        if (boxes_.size() == 1) {
            new_offsets = std::move(offsets_);
        } else {
            new_offsets.Reserve(count);
            for (std::size_t extent = first; extent < first + count; ++extent)
                new_offsets.Append(offsets_.At(extent));
        }
        first += count;
        placed.tables.push_back(std::make_shared<NewItemLocations>(std::move(box), std::move(new_offsets)));
    }
    boxes_.clear();
    offsets_ = {};
    return placed;
}

void ItemMover::PlaceInSamples(std::uint64_t bound_ns)
{
    if (in_samples_.empty())
        return;
    // A track's samples come in order both in the input and in the layout,
    // as do its extents in in_samples_: one cursor per track finds where
    // each of their samples began in the input.
    std::vector<SampleCursor> inputs;
    for (const TrackSamples &track : tracks_)
        inputs.emplace_back(track.tables);
    std::vector<std::uint64_t> input_begin(tracks_.size());  // of the sample each cursor passed last
    // next[t] starts at the beginning of track t's range in in_samples_.
    std::vector<std::size_t> next(first_in_samples_.begin(), first_in_samples_.end() - 1);

    std::uint64_t position = 0;  // the media data is written in chunk order, without gaps
    PlannedChunk chunk;
    // ChunkWalk gives the chunks in output order. A chunk repeated `repeat` times occupies size ×
    // repeat bytes.
    for (ChunkWalk walk(tracks_, bound_ns); walk.Next(chunk); position += chunk.size * chunk.repeat) {
        const std::uint32_t t = chunk.track;
        const SampleSizes &sizes = tracks_[t].tables.sizes;
        SampleCursor &input = inputs[t];
        const std::uint64_t chunk_end = chunk.first_sample + std::uint64_t{chunk.sample_count} * chunk.repeat;
        for (std::size_t &k = next[t]; k < first_in_samples_[t + 1] && in_samples_[k].sample < chunk_end; ++k) {
            const InSample home = in_samples_[k];
            // A cursor already past the sample means an earlier extent of the same sample moved
            // it, so input_begin[t] still holds. For example, two extents in sample 7 leave Next()
            // at 8, and the second one reuses it.
            if (input.Next() <= home.sample) {
                input.Advance(home.sample - input.Next(), [](std::uint64_t, std::uint64_t) {});
                input.Advance(1, [&](std::uint64_t offset, std::uint64_t) { input_begin[t] = offset; });
            }
            // The sample's new position is the chunk's position plus the sizes of the chunk's
            // samples before it. The extent keeps its distance from the sample's input start.
            const std::uint64_t sample_position = position + sizes.SizeOf(chunk.first_sample, home.sample - chunk.first_sample);
            offsets_.Set(home.extent, sample_position + (offsets_.At(home.extent) - input_begin[t]));
        }
    }
}

}  // namespace mp4
