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

ItemMover::ItemMover(std::span<const FileItems> boxes, std::span<const TrackSamples> tracks)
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
    for (const ExtentHome &extent : extents_)
        if (!extent.found)
            throw CannotMove(boxes_[extent.box], boxes_[extent.box].table.items[extent.item],
                             "lies outside the samples, so it cannot be moved with them");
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
    for (ExtentHome &extent : extents_) {
        const Sample &sample = tracks_[extent.track].samples[extent.sample];
        extent.new_offset = placed.at({extent.track, extent.sample}) + (extent.old_offset - sample.offset);
    }
}

std::uint64_t ItemMover::NewOffset(std::size_t box, std::size_t item, std::size_t extent,
                                   std::uint64_t media_offset) const
{
    return media_offset + extents_[by_position_.at({box, item, extent})].new_offset;
}

std::vector<ItemLocations> ItemMover::Rebase(std::uint64_t media_offset) const
{
    std::vector<ItemLocations> tables;
    for (std::size_t b = 0; b < boxes_.size(); ++b) {
        ItemLocations table = boxes_[b].table;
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
                if (!Fits(item.base_offset, table.base_offset_size))
                    throw CannotMove(boxes_[b], item, "would move beyond what its base offset field can hold");
                continue;
            }
            for (std::size_t e = 0; e < item.extents.size(); ++e) {
                const std::uint64_t target = NewOffset(b, i, e, media_offset);
                if (target < item.base_offset || !Fits(target - item.base_offset, table.offset_size))
                    throw CannotMove(boxes_[b], item, "would move beyond what its offset fields can hold");
                item.extents[e].offset = target - item.base_offset;
            }
        }
        tables.push_back(std::move(table));
    }
    return tables;
}

}  // namespace mp4
