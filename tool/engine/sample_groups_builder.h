#pragma once

// A flattened track's sample groups ('sbgp') and their descriptions
// ('sgpd'): the movie box's own, then each fragment's, whose own
// descriptions join the track's, each distinct one once.

#include "box.h"
#include "tables.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mp4 {

class Source;

// Entries of a GroupEntries by their bytes, for finding equal ones: an open
// table of entry numbers, so that millions of them take a few bytes each.
class GroupEntryIndex
{
public:
    std::optional<std::uint32_t> Find(const GroupEntries &entries, std::span<const std::uint8_t> entry) const;
    // Adds entry `number` (0-based) of `entries`.
    void Add(const GroupEntries &entries, std::uint32_t number);

private:
    void Grow(const GroupEntries &entries);

    std::vector<std::uint32_t> slots_;  // entry number + 1, 0 when free
    std::size_t used_ = 0;
};

class SampleGroupsBuilder
{
public:
    SampleGroupsBuilder(const Source &source, std::string track) : source_(&source), track_(std::move(track)) {}

    // The movie box's 'sgpd' boxes, read only once a fragment adds to them,
    // and, when it holds samples, its 'sbgp' tables.
    void StartWith(const Box &stbl, bool has_samples);
    // The 'sbgp' boxes of a 'traf' whose `count` samples are the track's from
    // `first_sample` on. Of its own descriptions only those its groups name
    // are read, and no table of it is held whole: one 'moof' may be far larger
    // than the movie box.
    void AddFragment(const Box &traf, std::uint64_t first_sample, std::uint64_t count);

    // Whether `box`, an 'sgpd' of the movie box, is replaced by a grown one.
    bool Replaces(const Box &box) const;

    std::vector<SampleToGroup> TakeSampleToGroup();
    std::vector<SampleGroupDescriptions> TakeGrownDescriptions();

private:
    // Groups of one grouping type and parameter, over all samples so far.
    struct Runs
    {
        SampleToGroup table;
        std::uint64_t covered = 0;  // samples the entries account for
    };
    // Descriptions of one grouping type: the movie's own, then those that
    // fragments brought.
    struct Descriptions
    {
        const Box *input = nullptr;  // the 'sgpd' in 'stbl', kept as it is unless it grows
        SampleGroupDescriptions table;
        bool read = false;
        bool grown = false;
        std::optional<GroupEntryIndex> index;  // made once a fragment adds one
    };

    // A fragment's own descriptions of one grouping type, as far as its
    // groups name them.
    struct NamedDescriptions
    {
        std::uint32_t grouping_type = 0;
        std::vector<std::uint32_t> local;  // 0-based numbers in the fragment's 'sgpd'; sorted, distinct once gathered
        std::vector<std::uint32_t> movie;  // the movie-level index of each, once picked; 0 where the 'sgpd' lacks it
        std::size_t sorted = 0;            // the start of `local` sorted while gathering

        void Name(std::uint32_t local_index);
        void Sort();
        std::optional<std::uint32_t> MovieIndexOf(std::uint32_t local_index) const;
    };

    Runs &RunsOf(const SampleToGroup &box);
    Descriptions &DescriptionsOf(std::uint32_t grouping_type);
    Descriptions &Read(Descriptions &descriptions);
    std::uint32_t MovieIndexOf(Descriptions &descriptions, std::span<const std::uint8_t> entry);
    // The fragment's own descriptions that `sbgp` names.
    static void GatherNamed(const Source &source, const Box &sbgp, std::vector<NamedDescriptions> &named);
    // Copies the entries `named` lists of `sgpd`, one of the fragment's own,
    // into the movie's descriptions, unless a later 'sgpd' of its grouping type
    // (one in `picked_types`) replaced it: then the box is only checked.
    void PickNamed(const Box &sgpd, std::vector<NamedDescriptions> &named, std::vector<std::uint32_t> &picked_types);
    void Add(const Box &sbgp, const std::vector<NamedDescriptions> &named, const Box &traf,
             std::uint64_t first_sample, std::uint64_t count);

    const Source *source_;
    std::string track_;
    std::vector<Runs> runs_;
    std::vector<Descriptions> descriptions_;
};

}  // namespace mp4
