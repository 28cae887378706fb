#pragma once

// A flattened track's sub-sample tables ('subs'), one per flags value, from
// the movie box's and the fragments' own.

#include "box.h"
#include "tables.h"

#include <cstdint>
#include <vector>

namespace mp4 {

class SubSamplesBuilder
{
public:
    // A table of the movie box itself, whose samples come first.
    void StartWith(SubSamples table);
    // A fragment's table, of its `count` samples from `first_sample` on (0-based).
    void Add(const SubSamples &box, std::uint64_t first_sample, std::uint64_t count, const Box &where);
    std::vector<SubSamples> Take();

private:
    struct Table
    {
        SubSamples table;
        std::uint64_t last_sample = 0;  // 1-based, of the last entry
    };
    Table &TableFor(std::uint32_t flags);

    std::vector<Table> tables_;
};

}  // namespace mp4
