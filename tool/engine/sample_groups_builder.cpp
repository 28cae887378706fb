#include "sample_groups_builder.h"

#include "rewrite.h"

#include <algorithm>
#include <map>

namespace mp4 {

namespace {

constexpr FourCC kSbgp = MakeFourCC("sbgp");
constexpr FourCC kSgpd = MakeFourCC("sgpd");
// Group description indexes from here on name the fragment's own descriptions.
constexpr std::uint32_t kFragmentLocalGroups = 0x10000;

std::uint64_t HashOf(std::span<const std::uint8_t> bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
    for (const std::uint8_t byte : bytes)
        hash = (hash ^ byte) * 0x100000001b3u;
    return hash;
}

bool Equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::optional<std::uint32_t> GroupEntryIndex::Find(const GroupEntries &entries,
                                                   std::span<const std::uint8_t> entry) const
{
    if (slots_.empty())
        return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = HashOf(entry) & mask; slots_[slot] != 0; slot = (slot + 1) & mask)
        if (Equal(entries.At(slots_[slot] - 1), entry))
            return slots_[slot] - 1;
    return std::nullopt;
}

void GroupEntryIndex::Add(const GroupEntries &entries, std::uint32_t number)
{
    if (2 * (used_ + 1) > slots_.size())
        Grow(entries);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = HashOf(entries.At(number)) & mask;
    while (slots_[slot] != 0)
        slot = (slot + 1) & mask;
    slots_[slot] = number + 1;
    ++used_;
}

void GroupEntryIndex::Grow(const GroupEntries &entries)
{
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(16, 2 * old.size()), 0);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint32_t kept : old) {
        if (kept == 0)
            continue;
        std::size_t slot = HashOf(entries.At(kept - 1)) & mask;
        while (slots_[slot] != 0)
            slot = (slot + 1) & mask;
        slots_[slot] = kept;
    }
}

void SampleGroupsBuilder::StartWith(const Box &stbl, bool has_samples)
{
    for (const Box &child : stbl.children) {
        if (child.type == kSgpd) {
            Descriptions descriptions;
            descriptions.input = &child;
            descriptions_.push_back(std::move(descriptions));
        } else if (child.type == kSbgp && has_samples) {
            Runs runs{ReadTable<SampleToGroup>(*source_, child), 0};
            for (const SampleToGroup::Entry &entry : runs.table.entries)
                runs.covered += entry.sample_count;
            runs_.push_back(std::move(runs));
        }
    }
}

void SampleGroupsBuilder::AddFragment(const Box &traf, std::uint64_t first_sample, std::uint64_t count)
{
    // The fragment's own descriptions by grouping type; of two of a type, the later.
    std::map<std::uint32_t, SampleGroupDescriptions> local;
    VisitChildren(*source_, traf, [&](const Box &child) {
        if (child.type == kSgpd) {
            auto descriptions = ReadTable<SampleGroupDescriptions>(*source_, child);
            local.insert_or_assign(descriptions.grouping_type, std::move(descriptions));
        }
    });
    VisitChildren(*source_, traf, [&](const Box &child) {
        if (child.type != kSbgp)
            return;
        const auto box = ReadTable<SampleToGroup>(*source_, child);
        const auto found = local.find(box.grouping_type);
        Add(box, found == local.end() ? nullptr : &found->second, traf, first_sample, count);
    });
}

SampleGroupsBuilder::Runs &SampleGroupsBuilder::RunsOf(const SampleToGroup &box)
{
    const auto found = std::find_if(runs_.begin(), runs_.end(), [&](const Runs &runs) {
        return runs.table.grouping_type == box.grouping_type
            && runs.table.grouping_type_parameter == box.grouping_type_parameter;
    });
    if (found != runs_.end())
        return *found;
    Runs fresh;
    fresh.table.grouping_type = box.grouping_type;
    fresh.table.grouping_type_parameter = box.grouping_type_parameter;
    runs_.push_back(std::move(fresh));
    return runs_.back();
}

void SampleGroupsBuilder::Add(const SampleToGroup &box, const SampleGroupDescriptions *local, const Box &traf,
                              std::uint64_t first_sample, std::uint64_t count)
{
    Runs &runs = RunsOf(box);
    if (runs.covered > first_sample)
        throw Error(ErrorKind::Malformed,
                    track_ + ": its sample groups cover more samples than come before " + traf.Describe());
    if (runs.covered < first_sample)
        runs.table.entries.push_back({static_cast<std::uint32_t>(first_sample - runs.covered), 0});
    runs.covered = first_sample;
    Descriptions *descriptions = nullptr;  // found at the first of the fragment's own
    std::uint64_t taken = 0;
    for (const SampleToGroup::Entry &entry : box.entries) {
        if (entry.sample_count == 0)
            continue;  // groups nothing, and names no description worth keeping
        std::uint32_t index = entry.group_description_index;
        if (index > kFragmentLocalGroups) {
            const std::uint32_t local_index = index - kFragmentLocalGroups - 1;
            if (!local || local_index >= local->entries.Count())
                throw Error(ErrorKind::Malformed, traf.Describe() + " names group description "
                                                      + std::to_string(index) + " of its own, which it lacks");
            if (!descriptions)
                descriptions = &DescriptionsOf(box.grouping_type);
            index = MovieIndexOf(*descriptions, local->entries.At(local_index));
        }
        taken += entry.sample_count;
        if (taken > count)
            throw Error(ErrorKind::Malformed, traf.Describe() + " groups more samples than it has");
        auto &entries = runs.table.entries;
        if (!entries.empty() && entries.back().group_description_index == index)
            entries.back().sample_count += entry.sample_count;
        else
            entries.push_back({entry.sample_count, index});
    }
    runs.covered += taken;
}

SampleGroupsBuilder::Descriptions &SampleGroupsBuilder::DescriptionsOf(std::uint32_t grouping_type)
{
    for (Descriptions &descriptions : descriptions_)
        if (descriptions.table.grouping_type == grouping_type || (!descriptions.read && descriptions.input))
            if (Read(descriptions).table.grouping_type == grouping_type)
                return descriptions;
    Descriptions fresh;
    fresh.table.grouping_type = grouping_type;
    fresh.read = true;
    descriptions_.push_back(std::move(fresh));
    return descriptions_.back();
}

SampleGroupsBuilder::Descriptions &SampleGroupsBuilder::Read(Descriptions &descriptions)
{
    if (!descriptions.read) {
        descriptions.table = ReadTable<SampleGroupDescriptions>(*source_, *descriptions.input);
        descriptions.read = true;
    }
    return descriptions;
}

// The movie-level index (1-based) of a fragment's own description, copied in once.
std::uint32_t SampleGroupsBuilder::MovieIndexOf(Descriptions &descriptions, std::span<const std::uint8_t> entry)
{
    GroupEntries &entries = descriptions.table.entries;
    if (!descriptions.index) {
        descriptions.index.emplace();
        for (std::size_t i = 0; i < entries.Count(); ++i)
            if (!descriptions.index->Find(entries, entries.At(i)))
                descriptions.index->Add(entries, static_cast<std::uint32_t>(i));
    }
    if (const auto found = descriptions.index->Find(entries, entry))
        return *found + 1;
    entries.Append(entry);
    const auto number = static_cast<std::uint32_t>(entries.Count() - 1);
    descriptions.index->Add(entries, number);
    descriptions.grown = true;
    if (descriptions.table.default_length != 0 && entry.size() != descriptions.table.default_length)
        descriptions.table.default_length = 0;
    return number + 1;
}

bool SampleGroupsBuilder::Replaces(const Box &box) const
{
    return std::any_of(descriptions_.begin(), descriptions_.end(),
                       [&](const Descriptions &d) { return d.input == &box && d.grown; });
}

std::vector<SampleToGroup> SampleGroupsBuilder::TakeSampleToGroup()
{
    std::vector<SampleToGroup> tables;
    for (Runs &runs : runs_) {
        runs.table.version = runs.table.grouping_type_parameter != 0 ? 1 : 0;
        tables.push_back(std::move(runs.table));
    }
    runs_.clear();
    return tables;
}

std::vector<SampleGroupDescriptions> SampleGroupsBuilder::TakeGrownDescriptions()
{
    std::vector<SampleGroupDescriptions> tables;
    for (Descriptions &descriptions : descriptions_)
        if (descriptions.grown)
            tables.push_back(std::move(descriptions.table));
    return tables;
}

}  // namespace mp4
