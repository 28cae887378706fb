/*
 * Builds a track's decode-time ('stts') and composition-offset ('ctts') tables as run-length
 * entries, while keeping a running sample count and total duration. StartWith seeds the tables
 * from the movie box, Add appends each later sample, and Lengthen stretches the newest one. The
 * negative_ and large_ flags track which table version the offsets need, and they reject any mix
 * that neither version can hold. CompositionEnd reads both tables, and TakeTimes and TakeOffsets
 * move them out, so they come last.
 */
#include "time_tables_builder.h"

#include "rewrite.h"

#include <algorithm>
#include <limits>

namespace mp4 {

void TimeTablesBuilder::StartWith(TimeToSample times, std::optional<CompositionOffsets> offsets)
{
    times_ = std::move(times);
    for (const TimeToSample::Entry &entry : times_.entries) {
        // The count is widened before multiplying, so a delta of 0xFFFFFFFF over 2 samples adds
        // 0x1FFFFFFFE instead of wrapping at 32 bits.
        duration_ += entry.sample_delta * std::uint64_t{entry.sample_count};
        count_ += entry.sample_count;
    }
    if (!offsets)
        return;
    offsets_ = std::move(*offsets);
    has_offsets_ = true;
    // A version 1 table is signed, so large_ can only become true for a version 0 table that
    // already holds a value above 2^31-1.
    negative_ = offsets_.version == 1;
    large_ = !negative_
        && std::any_of(offsets_.entries.begin(), offsets_.entries.end(), [](const CompositionOffsets::Entry &entry) {
               return entry.sample_offset > std::uint32_t{std::numeric_limits<std::int32_t>::max()};
           });
}

void TimeTablesBuilder::Add(std::uint32_t duration, std::int64_t composition_offset, const Box &trun)
{
    // Equal durations in a row share one entry: 1000, 1000, 512 gives {2,1000},{1,512}.
    if (!times_.entries.empty() && times_.entries.back().sample_delta == duration)
        ++times_.entries.back().sample_count;
    else
        times_.entries.push_back({1, duration});
    duration_ += duration;

    // The offsets table is only created at the first nonzero offset, and one zero run fills in for
    // the samples before it. Three zero offsets followed by 500 give {3,0},{1,500}, because count_
    // has not yet counted the new sample.
    if (composition_offset != 0 && !has_offsets_) {
        has_offsets_ = true;
        if (count_ > 0)
            offsets_.entries.push_back({count_, 0});
    }
    ++count_;
    if (!has_offsets_)
        return;
    // Version 0 holds offsets above 2^31, version 1 negative ones; not both.
    const bool large = composition_offset > std::numeric_limits<std::int32_t>::max();
    const bool negative = composition_offset < 0;
    if (composition_offset < std::numeric_limits<std::int32_t>::min() || composition_offset > std::int64_t{0xFFFFFFFFu}
        || (large && negative_) || (negative && large_))
        throw Error(ErrorKind::Unsupported, trun.Describe() + " has composition offsets that no one 'ctts' can hold");
    negative_ = negative_ || negative;
    large_ = large_ || large;
    // A negative offset is kept as its two's-complement bit pattern, so -1000 is stored as
    // 0xFFFFFC18, and OffsetOf reads it back as signed once negative_ is set.
    const auto stored = static_cast<std::uint32_t>(composition_offset);
    auto &entries = offsets_.entries;
    if (!entries.empty() && entries.back().sample_offset == stored)
        ++entries.back().sample_count;
    else
        entries.push_back({1, stored});
}

void TimeTablesBuilder::Lengthen(std::uint64_t gap, const Box &tfdt, const std::string &track)
{
    // This copies the last entry before changing it, and it needs at least one entry. It splits
    // the last run so that only its final sample grows: {5,1000} with a gap of 200 becomes
    // {4,1000},{1,1200}.
    const TimeToSample::Entry last = times_.entries.back();
    // The test is written as a subtraction so that it cannot wrap. It ensures the new delta still
    // fits 32 bits.
    if (gap > 0xFFFFFFFFu - last.sample_delta)
        throw Error(ErrorKind::Unsupported,
                    track + ": the gap before " + tfdt.Describe() + " is too long for one sample's duration");
    if (--times_.entries.back().sample_count == 0)
        times_.entries.pop_back();
    times_.entries.push_back({1, static_cast<std::uint32_t>(last.sample_delta + gap)});
    duration_ += gap;
}

std::uint64_t TimeTablesBuilder::CompositionEnd() const
{
    // Walked run by run of both tables: within a run of equal durations and
    // equal offsets, the last sample ends last.
    std::int64_t latest = 0;
    // decode_time becomes the end of each run, and adding the offset gives that run's latest
    // composition end. latest starts at 0, so ends before the first decode time count as 0.
    std::int64_t decode_time = 0;
    std::size_t offset_entry = 0;
    std::uint32_t offset_left = has_offsets_ && !offsets_.entries.empty() ? offsets_.entries[0].sample_count : 0;
    for (const TimeToSample::Entry &entry : times_.entries) {
        std::uint32_t left = entry.sample_count;
        while (left > 0) {
            // Offset entries with a count of 0 are skipped. Samples past the end of the offsets
            // table are treated as having offset 0.
            while (has_offsets_ && offset_left == 0 && offset_entry + 1 < offsets_.entries.size())
                offset_left = offsets_.entries[++offset_entry].sample_count;
            const bool offset_known = has_offsets_ && offset_left > 0;
            const std::uint32_t run = offset_known ? std::min(left, offset_left) : left;
            const std::int64_t offset = offset_known ? OffsetOf(offsets_.entries[offset_entry].sample_offset) : 0;
            decode_time += static_cast<std::int64_t>(std::uint64_t{run} * entry.sample_delta);
            // For durations {2,100} and offsets {1,200},{1,0}, the first run ends at 100+200=300
            // and the second at 200+0=200, so the result is 300.
            latest = std::max(latest, decode_time + offset);  // the last sample of the run's end
            left -= run;
            if (offset_known)
                offset_left -= run;
        }
    }
    return static_cast<std::uint64_t>(latest);
}

TimeToSample TimeTablesBuilder::TakeTimes()
{
    return std::move(times_);
}

std::optional<CompositionOffsets> TimeTablesBuilder::TakeOffsets()
{
    if (!has_offsets_)
        return std::nullopt;
    // The version is chosen at hand-over time. It is 1 if any negative offset was added or the
    // starting table was already version 1.
    offsets_.version = negative_ ? 1 : 0;
    return std::move(offsets_);
}

}  // namespace mp4
