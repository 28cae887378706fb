#pragma once

// Decode and composition times of a flattened track ('stts' and 'ctts'),
// collected one sample at a time.

#include "box.h"
#include "tables.h"

#include <cstdint>
#include <optional>

namespace mp4 {

class TimeTablesBuilder
{
public:
    // The times of the samples the movie box itself holds, which come first.
    void StartWith(TimeToSample times, std::optional<CompositionOffsets> offsets);

    void Add(std::uint32_t duration, std::int64_t composition_offset, const Box &trun);
    // The last sample lasts `gap` longer; it must exist.
    void Lengthen(std::uint64_t gap, const Box &tfdt, const std::string &track);

    std::uint32_t Count() const { return count_; }
    std::uint64_t Duration() const { return duration_; }
    // The latest end of a sample's composition time, from the first decode
    // time; 0 when every one ends before it.
    std::uint64_t CompositionEnd() const;

    TimeToSample TakeTimes();
    std::optional<CompositionOffsets> TakeOffsets();  // nothing when every offset is 0

private:
    std::int64_t OffsetOf(std::uint32_t stored) const
    {
        return negative_ ? std::int64_t{static_cast<std::int32_t>(stored)} : std::int64_t{stored};
    }

    TimeToSample times_;
    std::uint64_t duration_ = 0;
    std::uint32_t count_ = 0;
    CompositionOffsets offsets_;
    bool has_offsets_ = false;
    bool negative_ = false;  // version 1: signed offsets
    bool large_ = false;     // offsets of 2^31 and more, which only version 0 holds
};

}  // namespace mp4
