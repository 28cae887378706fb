/*
 * Merges a flattened track's sub-sample tables into one table per flags value. StartWith seeds a
 * table from the movie box; each Add then appends a fragment's entries, re-counting their deltas
 * from the merged table's last sample; Take hands the tables over and leaves the builder empty.
 * Add rejects any entry that lands outside its fragment or not after the table's last sample.
 */
#include "sub_samples_builder.h"

#include "rewrite.h"

#include <algorithm>

namespace mp4 {

void SubSamplesBuilder::StartWith(SubSamples table)
{
    // last_sample is the sum of the deltas: deltas 2 and 3 put the last entry on sample 5.
    Table started{std::move(table), 0};
    for (const SubSamples::Entry &entry : started.table.entries)
        started.last_sample += entry.sample_delta;
    tables_.push_back(std::move(started));
}

// The returned reference points into tables_, so it holds only until another table is appended.
SubSamplesBuilder::Table &SubSamplesBuilder::TableFor(std::uint32_t flags)
{
    const auto found =
        std::find_if(tables_.begin(), tables_.end(), [&](const Table &t) { return t.table.flags == flags; });
    if (found != tables_.end())
        return *found;
    Table fresh;
    fresh.table.flags = flags;
    tables_.push_back(std::move(fresh));
    return tables_.back();
}

void SubSamplesBuilder::Add(const SubSamples &box, std::uint64_t first_sample, std::uint64_t count, const Box &where)
{
    Table &subs = TableFor(box.flags);
    // Version 1 stores sub-sample sizes in 4 bytes, version 0 in 2, so the larger version lets
    // every merged size fit.
    subs.table.version = std::max(subs.table.version, box.version);
    // The first entry counts from the last sample before the fragment.
    std::uint64_t sample = first_sample;
    for (const SubSamples::Entry &entry : box.entries) {
        sample += entry.sample_delta;
        // With first_sample 10, count 5 and last_sample 8, deltas 1 and 3 land on samples 11 and
        // 14, both within 11..15, and go in as deltas 3 and 3.
        if (sample > first_sample + count || sample <= subs.last_sample)
            throw Error(ErrorKind::Malformed, where.Describe() + " describes a sample outside its fragment");
        subs.table.entries.push_back({static_cast<std::uint32_t>(sample - subs.last_sample), entry.subsamples});
        subs.last_sample = sample;
    }
}

std::vector<SubSamples> SubSamplesBuilder::Take()
{
    std::vector<SubSamples> tables;
    for (Table &t : tables_)
        tables.push_back(std::move(t.table));
    tables_.clear();
    return tables;
}

}  // namespace mp4
