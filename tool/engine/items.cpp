#include "items.h"

#include "rewrite.h"

#include <algorithm>
#include <map>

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

ItemMover::ItemMover(std::span<const FileItems> boxes, std::span<const TrackSamples> tracks, std::span<const Box> top)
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
    CollectPieces(top);
}

void ItemMover::FindSamples(std::span<const TrackSamples> tracks)
{
    for (std::uint32_t t = 0; t < tracks.size(); ++t) {
        const auto &samples = tracks[t].samples;
        for (std::uint32_t s = 0; s < samples.size(); ++s) {
            const std::uint64_t begin = samples[s].offset;
            const std::uint64_t end = begin + samples[s].size;
            auto extent = std::lower_bound(extents_.begin(), extents_.end(), begin,
                                           [](const ExtentHome &home, std::uint64_t value) { return home.old_offset < value; });
            for (; extent != extents_.end() && extent->old_offset < end; ++extent) {
                if (!extent->found && extent->length <= end - extent->old_offset) {
                    extent->track = t;
                    extent->sample = s;
                    extent->found = true;
                }
            }
        }
    }
}

void ItemMover::CollectPieces(std::span<const Box> top)
{
    if (std::all_of(extents_.begin(), extents_.end(), [](const ExtentHome &extent) { return extent.found; }))
        return;
    // Samples by offset, with the furthest end reached so far, to find any
    // sample an extent overlaps.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;
    for (const TrackSamples &track : tracks_)
        for (const Sample &sample : track.samples)
            if (sample.size > 0)
                samples.emplace_back(sample.offset, sample.offset + sample.size);
    std::sort(samples.begin(), samples.end());
    std::vector<std::uint64_t> furthest_end(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        furthest_end[i] = std::max(samples[i].second, i > 0 ? furthest_end[i - 1] : 0);
    auto overlaps_a_sample = [&](std::uint64_t begin, std::uint64_t end) {
        const auto after = std::lower_bound(samples.begin(), samples.end(), std::make_pair(end, std::uint64_t{0}));
        return after != samples.begin() && furthest_end[static_cast<std::size_t>(after - samples.begin()) - 1] > begin;
    };
    auto in_media_data = [&](std::uint64_t begin, std::uint64_t length) {
        return std::any_of(top.begin(), top.end(), [&](const Box &box) {
            return box.type == MakeFourCC("mdat") && begin >= box.PayloadOffset() && begin <= box.End()
                && length <= box.End() - begin;
        });
    };
    // extents_ ascend by offset, so overlapping ones merge into one piece as they come.
    for (ExtentHome &extent : extents_) {
        if (extent.found)
            continue;
        const auto &item = boxes_[extent.box].table.items[extent.item];
        if (extent.length > ~std::uint64_t{0} - extent.old_offset)
            throw CannotMove(boxes_[extent.box], item, "ends beyond 64 bits");
        const std::uint64_t end = extent.old_offset + extent.length;
        if (overlaps_a_sample(extent.old_offset, end))
            throw CannotMove(boxes_[extent.box], item, "lies partly inside a sample, so it can neither move with it nor be carried over");
        if (!in_media_data(extent.old_offset, extent.length))
            throw CannotMove(boxes_[extent.box], item, "lies outside the media data ('mdat'), so it cannot be carried over");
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

void ItemMover::Place(const Layout &layout)
{
    // The samples holding extents, by track and sample, with their new offsets.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> placed;
    for (const ExtentHome &extent : extents_)
        placed[{extent.track, extent.sample}] = 0;
    std::uint64_t position = 0;  // the media data is written in chunk order, without gaps
    for (const ChunkRef &chunk : layout.chunks) {
        for (std::uint32_t s = chunk.first_sample; s < chunk.first_sample + chunk.sample_count; ++s) {
            if (const auto found = placed.find({chunk.track, s}); found != placed.end())
                found->second = position;
            position += tracks_[chunk.track].samples[s].size;
        }
    }
    std::vector<std::uint64_t> piece_offsets;  // the pieces follow the samples
    for (const Piece &piece : pieces_) {
        piece_offsets.push_back(position);
        position += piece.length;
    }
    for (ExtentHome &extent : extents_) {
        if (!extent.found) {
            extent.new_offset = piece_offsets[extent.piece] + (extent.old_offset - pieces_[extent.piece].offset);
            continue;
        }
        const Sample &sample = tracks_[extent.track].samples[extent.sample];
        extent.new_offset = placed.at({extent.track, extent.sample}) + (extent.old_offset - sample.offset);
    }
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
