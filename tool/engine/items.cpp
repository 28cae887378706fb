#include "items.h"

#include "rewrite.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace mp4 {

namespace {

Error CannotMove(const FileItems &box, const ItemLocations::Item &item, const std::string &why)
{
    return Error(ErrorKind::Unsupported,
                 "item " + std::to_string(item.id) + " of " + box.box->Describe() + " " + why);
}

bool Fits(std::uint64_t value, std::uint8_t width)
{
    return width == 8 || (width == 4 && value <= 0xFFFFFFFFu) || (width == 0 && value == 0);
}

}  // namespace

ItemMover::ItemMover(std::span<const FileItems> boxes, std::span<const TrackSamples> tracks,
                     const MediaData &media_data)
    : boxes_(boxes), tracks_(tracks)
{
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        const auto &items = boxes[b].table.items;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!IsStoredInFile(items[i]))
                continue;
            for (std::size_t e = 0; e < items[i].extents.size(); ++e) {
                const auto &extent = items[i].extents[e];
                const std::uint64_t offset = items[i].base_offset + extent.offset;
                if (offset < extent.offset)
                    throw CannotMove(boxes[b], items[i], "has an offset beyond 64 bits");
                extents_.push_back({b, i, e, offset, extent.length});
            }
        }
    }
    std::sort(extents_.begin(), extents_.end(),
              [](const ExtentHome &a, const ExtentHome &b) { return a.old_offset < b.old_offset; });
    for (std::size_t k = 0; k < extents_.size(); ++k)
        by_position_[{extents_[k].box, extents_[k].item, extents_[k].extent}] = k;
    FindSamples(tracks);
    CollectPieces(media_data);
}

void ItemMover::FindSamples(std::span<const TrackSamples> tracks)
{
    if (extents_.empty())
        return;
    const auto first_at_or_after = [this](std::uint64_t offset) {
        return std::lower_bound(extents_.begin(), extents_.end(), offset,
                                [](const ExtentHome &home, std::uint64_t value) { return home.old_offset < value; });
    };
    for (std::uint32_t t = 0; t < tracks.size(); ++t) {
        const SampleSizes &sizes = tracks[t].tables.sizes;
        // A chunk's samples lie one after the other: only a chunk with an
        // extent starting inside it is looked at sample by sample.
        for (SampleCursor cursor(tracks[t].tables); !cursor.AtEnd();) {
            const std::uint32_t first = cursor.Next();
            const std::uint32_t count = cursor.SamplesLeftInChunk();
            cursor.Advance(count, [&](std::uint64_t chunk_offset, std::uint64_t length) {
                const auto inside = first_at_or_after(chunk_offset);
                if (inside == extents_.end() || inside->old_offset - chunk_offset >= length)
                    return;
                std::uint64_t begin = chunk_offset;
                for (std::uint32_t s = first; s < first + count; ++s) {
                    const std::uint64_t end = begin + sizes.SizeOf(s);
                    for (auto extent = first_at_or_after(begin); extent != extents_.end() && extent->old_offset < end; ++extent) {
                        if (!extent->found && extent->length <= end - extent->old_offset) {
                            extent->track = t;
                            extent->sample = s;
                            extent->sample_offset = begin;
                            extent->found = true;
                        }
                    }
                    begin = end;
                }
            });
        }
    }
}

void ItemMover::CollectPieces(const MediaData &media_data)
{
    const ExtentHome *partly_inside = FirstLooseExtentInASample();
    // extents_ ascend by offset, so overlapping ones merge into one piece as they come.
    for (ExtentHome &extent : extents_) {
        if (extent.found)
            continue;
        const auto &item = boxes_[extent.box].table.items[extent.item];
        if (extent.length > ~std::uint64_t{0} - extent.old_offset)
            throw CannotMove(boxes_[extent.box], item, "ends beyond 64 bits");
        if (&extent == partly_inside)
            throw CannotMove(boxes_[extent.box], item, "lies partly inside a sample, so it can neither move with it nor be carried over");
        if (!media_data.Contains(extent.old_offset, extent.length))
            throw CannotMove(boxes_[extent.box], item, "lies outside the media data ('mdat'), so it cannot be carried over");
        const std::uint64_t end = extent.old_offset + extent.length;
        if (pieces_.empty() || extent.old_offset > pieces_.back().offset + pieces_.back().length) {
            pieces_.push_back({extent.old_offset, extent.length});
            pieces_size_ += extent.length;
        } else if (end > pieces_.back().offset + pieces_.back().length) {
            const std::uint64_t longer = end - pieces_.back().offset;
            pieces_size_ += longer - pieces_.back().length;
            pieces_.back().length = longer;
        }
        extent.piece = pieces_.size() - 1;
    }
}

const ItemMover::ExtentHome *ItemMover::FirstLooseExtentInASample() const
{
    // The extents in no sample, by offset, with the furthest end reached so far.
    std::vector<const ExtentHome *> loose;
    std::vector<std::uint64_t> furthest_end;
    for (const ExtentHome &extent : extents_) {
        if (extent.found || extent.length > ~std::uint64_t{0} - extent.old_offset)
            continue;
        loose.push_back(&extent);
        furthest_end.push_back(std::max(extent.old_offset + extent.length, furthest_end.empty() ? 0 : furthest_end.back()));
    }
    if (loose.empty())
        return nullptr;
    // A chunk's bytes are exactly those of its samples, so an extent that
    // meets a sample meets its chunk.
    std::size_t first = loose.size();
    for (const TrackSamples &track : tracks_) {
        for (SampleCursor cursor(track.tables); !cursor.AtEnd();) {
            cursor.Advance(cursor.SamplesLeftInChunk(), [&](std::uint64_t begin, std::uint64_t length) {
                const std::uint64_t end = begin + length;
                const auto starting_before_end = static_cast<std::size_t>(
                    std::lower_bound(loose.begin(), loose.end(), end,
                                     [](const ExtentHome *extent, std::uint64_t value) { return extent->old_offset < value; })
                    - loose.begin());
                if (length == 0 || starting_before_end == 0 || furthest_end[starting_before_end - 1] <= begin)
                    return;
                for (std::size_t k = 0; k < std::min(first, starting_before_end); ++k)
                    if (loose[k]->length > 0 && loose[k]->old_offset + loose[k]->length > begin) {
                        first = k;
                        break;
                    }
            });
        }
    }
    return first < loose.size() ? loose[first] : nullptr;
}

void ItemMover::Place(std::uint64_t bound_ns, std::uint64_t media_size)
{
    // The extents found in samples, by track and then sample, the order in
    // which the walk meets each track's samples.
    std::vector<ExtentHome *> in_samples;
    for (ExtentHome &extent : extents_)
        if (extent.found)
            in_samples.push_back(&extent);
    std::sort(in_samples.begin(), in_samples.end(), [](const ExtentHome *a, const ExtentHome *b) {
        return std::tie(a->track, a->sample) < std::tie(b->track, b->sample);
    });
    std::vector<std::size_t> next(tracks_.size());  // per track, into in_samples
    for (std::size_t k = in_samples.size(); k-- > 0;)
        next[in_samples[k]->track] = k;

    std::uint64_t position = 0;  // the media data is written in chunk order, without gaps
    PlannedChunk chunk;
    for (ChunkWalk walk(tracks_, bound_ns); walk.Next(chunk); position += chunk.size * chunk.repeat) {
        std::size_t &k = next[chunk.track];
        const SampleSizes &sizes = tracks_[chunk.track].tables.sizes;
        for (; k < in_samples.size() && in_samples[k]->track == chunk.track
               && in_samples[k]->sample < chunk.first_sample + chunk.sample_count * chunk.repeat;
             ++k) {
            ExtentHome &extent = *in_samples[k];
            const std::uint64_t sample_position = position + sizes.SizeOf(chunk.first_sample, extent.sample - chunk.first_sample);
            extent.new_offset = sample_position + (extent.old_offset - extent.sample_offset);
        }
    }
    position = media_size;  // the pieces follow the samples
    std::vector<std::uint64_t> piece_offsets;
    for (const Piece &piece : pieces_) {
        piece_offsets.push_back(position);
        position += piece.length;
    }
    for (ExtentHome &extent : extents_)
        if (!extent.found)
            extent.new_offset = piece_offsets[extent.piece] + (extent.old_offset - pieces_[extent.piece].offset);
}

std::uint64_t ItemMover::NewOffset(std::size_t box, std::size_t item, std::size_t extent,
                                   std::uint64_t media_offset) const
{
    return media_offset + extents_[by_position_.at({box, item, extent})].new_offset;
}

bool ItemMover::Rebase(std::vector<ItemLocations> &current, std::uint64_t media_offset) const
{
    bool widened = false;
    for (std::size_t b = 0; b < boxes_.size(); ++b)
        widened = RebaseBox(b, current[b], media_offset) || widened;
    return widened;
}

bool ItemMover::RebaseBox(std::size_t b, ItemLocations &table, std::uint64_t media_offset) const
{
    bool widened = false;
    // A field too narrow for its value grows to 4 bytes, or to 8.
    auto fit = [&widened](std::uint64_t value, std::uint8_t &width) {
        if (Fits(value, width))
            return;
        width = Fits(value, 4) ? 4 : 8;
        widened = true;
    };
    for (std::size_t i = 0; i < table.items.size(); ++i) {
        ItemLocations::Item &item = table.items[i];
        if (!IsStoredInFile(item))
            continue;
        const auto &original = boxes_[b].table.items[i];
        auto old_offset = [&](std::size_t e) { return original.base_offset + original.extents[e].offset; };
        // Prefer moving the base offset when every extent moves by the same amount.
        const std::uint64_t first_new = NewOffset(b, i, 0, media_offset);
        bool same_shift = table.base_offset_size > 0 && first_new >= original.extents[0].offset;
        for (std::size_t e = 1; same_shift && e < item.extents.size(); ++e)
            same_shift = NewOffset(b, i, e, media_offset) - first_new == old_offset(e) - old_offset(0);
        if (same_shift) {
            item.base_offset = first_new - original.extents[0].offset;
            fit(item.base_offset, table.base_offset_size);
            continue;
        }
        for (std::size_t e = 0; e < item.extents.size(); ++e) {
            const std::uint64_t target = NewOffset(b, i, e, media_offset);
            if (target < item.base_offset)
                throw CannotMove(boxes_[b], item, "would move before its base offset");
            item.extents[e].offset = target - item.base_offset;
            fit(item.extents[e].offset, table.offset_size);
        }
    }
    return widened;
}

}  // namespace mp4
