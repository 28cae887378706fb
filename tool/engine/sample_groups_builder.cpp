/*
 * Merges a flattened track's sample groups: StartWith takes the movie box's 'sbgp' runs and leaves
 * its 'sgpd' boxes unread, and each AddFragment appends one 'traf''s runs after the samples
 * already covered. Group indexes above 0x10000 name the fragment's own descriptions; each named
 * one is copied into the track's descriptions unless an equal entry is there, and the runs get its
 * movie-level index. The Take methods then move the finished tables out.
 */
#include "sample_groups_builder.h"

#include "rewrite.h"

#include <algorithm>

namespace mp4 {

namespace {

constexpr FourCC kSbgp = MakeFourCC("sbgp");
constexpr FourCC kSgpd = MakeFourCC("sgpd");
// Group description indexes from here on name the fragment's own descriptions.
constexpr std::uint32_t kFragmentLocalGroups = 0x10000;

// Find, Add and Grow all hash with this, so an entry always probes from the same start for a given
// table size.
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

// The fragment's own descriptions of `grouping_type` that its groups name, if any.
template <class NamedList>
auto NamedOf(NamedList &named, std::uint32_t grouping_type) -> decltype(&*named.begin())
{
    for (auto &names : named)
        if (names.grouping_type == grouping_type)
            return &names;
    return nullptr;
}

}  // namespace

std::optional<std::uint32_t> GroupEntryIndex::Find(const GroupEntries &entries,
                                                   std::span<const std::uint8_t> entry) const
{
    if (slots_.empty())
        return std::nullopt;
    // The table size is a power of two (16, then doubled), so the mask keeps the low hash bits;
    // probing moves to the next slot until an empty one, which exists because Add keeps at most
    // half the slots used.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = HashOf(entry) & mask; slots_[slot] != 0; slot = (slot + 1) & mask)
        if (Equal(entries.At(slots_[slot] - 1), entry))
            return slots_[slot] - 1;
    return std::nullopt;
}

void GroupEntryIndex::Add(const GroupEntries &entries, std::uint32_t number)
{
    // Grows before the table would pass half full: with 16 slots, the ninth entry (2 × 9 = 18 >
    // 16) doubles it to 32.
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
    // Every kept number is placed again, since a larger mask moves its home slot; used_ stays as
    // it is.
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

// Each 'sgpd' is kept only by address, so the 'stbl' Box must stay alive and in place while the
// builder is used; it is read once a fragment first needs its grouping type.
void SampleGroupsBuilder::StartWith(const Box &stbl, bool has_samples)
{
    for (const Box &child : stbl.children) {
        if (child.type == kSgpd) {
            Descriptions descriptions;
            descriptions.input = &child;
            descriptions_.push_back(std::move(descriptions));
        } else if (child.type == kSbgp && has_samples) {
            // covered is the sum of the run lengths: the sample where the next fragment's runs
            // must start.
            Runs runs{ReadTable<SampleToGroup>(*source_, child), 0};
            for (const SampleToGroup::Entry &entry : runs.table.entries)
                runs.covered += entry.sample_count;
            runs_.push_back(std::move(runs));
        }
    }
}

// Two passes over the 'traf': the first collects every local description any 'sbgp' names, so each
// 'sgpd' is read once for all of them; the second adds the runs, which needs each movie index
// already picked.
void SampleGroupsBuilder::AddFragment(const Box &traf, std::uint64_t first_sample, std::uint64_t count)
{
    std::vector<NamedDescriptions> named;
    std::vector<Box> own_descriptions;
    VisitChildren(*source_, traf, [&](const Box &child) {
        if (child.type == kSbgp)
            GatherNamed(*source_, child, named);
        else if (child.type == kSgpd)
            own_descriptions.push_back(child);
    });
    for (NamedDescriptions &names : named)
        names.Sort();
    // Of two 'sgpd' of a type, the later describes the groups: last first.
    std::vector<std::uint32_t> picked_types;
    for (auto box = own_descriptions.rbegin(); box != own_descriptions.rend(); ++box)
        PickNamed(*box, named, picked_types);
    VisitChildren(*source_, traf, [&](const Box &child) {
        if (child.type == kSbgp)
            Add(child, named, traf, first_sample, count);
    });
}

void SampleGroupsBuilder::NamedDescriptions::Name(std::uint32_t local_index)
{
    // Repeats of the last named index are dropped at once; the rest are sorted and deduplicated
    // when the list reaches twice its sorted start plus 4096, first at 4096 entries and, if they
    // shrink to 10, next at 4116.
    if (!local.empty() && local.back() == local_index)
        return;
    local.push_back(local_index);
    // Sorted now and then, so that a few entries named over and over take little room.
    if (local.size() >= 2 * sorted + 4096)
        Sort();
}

void SampleGroupsBuilder::NamedDescriptions::Sort()
{
    std::sort(local.begin(), local.end());
    local.erase(std::unique(local.begin(), local.end()), local.end());
    sorted = local.size();
}

std::optional<std::uint32_t> SampleGroupsBuilder::NamedDescriptions::MovieIndexOf(std::uint32_t local_index) const
{
    // Needs local sorted and distinct, as Sort leaves it; movie runs parallel to it, and is empty
    // when no 'sgpd' of this type was picked.
    const auto found = std::lower_bound(local.begin(), local.end(), local_index);
    const auto at = static_cast<std::size_t>(found - local.begin());
    if (found == local.end() || *found != local_index || at >= movie.size() || movie[at] == 0)
        return std::nullopt;
    return movie[at];
}

void SampleGroupsBuilder::GatherNamed(const Source &source, const Box &sbgp, std::vector<NamedDescriptions> &named)
{
    ByteReader reader = PieceReader(source, sbgp);
    FieldIo io(reader);
    SampleToGroup box;
    std::uint64_t count = 0;
    box.HeadFields(io, count);
    // Looked up once per box; the list is created only once an entry names a local description.
    NamedDescriptions *names = NamedOf(named, box.grouping_type);
    for (std::uint64_t i = 0; i < count; ++i) {
        SampleToGroup::Entry entry;
        SampleToGroup::EntryFields(io, entry);
        // An entry that groups nothing names no description worth keeping.
        if (entry.sample_count == 0 || entry.group_description_index <= kFragmentLocalGroups)
            continue;
        if (!names) {
            named.push_back({});
            names = &named.back();
            names->grouping_type = box.grouping_type;
        }
        // Local numbers are 0-based: index 0x10001 names the fragment's first own description.
        names->Name(entry.group_description_index - kFragmentLocalGroups - 1);
    }
}

void SampleGroupsBuilder::PickNamed(const Box &sgpd, std::vector<NamedDescriptions> &named,
                                    std::vector<std::uint32_t> &picked_types)
{
    ByteReader reader = PieceReader(*source_, sgpd);
    FieldIo io(reader);
    SampleGroupDescriptions box;
    std::uint64_t count = 0;
    box.HeadFields(io, count);
    NamedDescriptions *names = nullptr;
    // Only the first box seen of each type, which is the last in the 'traf', gets names; movie is
    // then sized to all local numbers, keeping 0 for those the box lacks.
    if (std::find(picked_types.begin(), picked_types.end(), box.grouping_type) == picked_types.end()) {
        picked_types.push_back(box.grouping_type);
        names = NamedOf(named, box.grouping_type);
    }
    // The named entries it has; any others are refused once their group is added.
    std::span<const std::uint32_t> wanted;
    if (names) {
        // Local numbers at or past the box's entry count are not in it; their movie index stays 0
        // and Add refuses them.
        const auto end = std::lower_bound(names->local.begin(), names->local.end(), count);
        wanted = {names->local.data(), static_cast<std::size_t>(end - names->local.begin())};
        names->movie.assign(names->local.size(), 0);
    }
    // With no named entry here nothing is copied, and the movie's descriptions of this type are
    // not read.
    Descriptions *descriptions = wanted.empty() ? nullptr : &DescriptionsOf(box.grouping_type);
    if (box.default_length != 0) {
        // Entries of one length lie at known places: only the named ones are read.
        if (!descriptions)
            return;
        descriptions->table.entries.Reserve(wanted.size(), wanted.size() * box.default_length);
        std::uint64_t next = 0;
        for (std::size_t k = 0; k < wanted.size(); ++k) {
            // wanted is ascending and distinct, so the gap is never negative: with length 4 and
            // wanted {2, 5}, it skips 8 bytes, takes 4, skips 8, takes 4.
            reader.Skip((wanted[k] - next) * box.default_length);
            names->movie[k] = MovieIndexOf(*descriptions, reader.Take(box.default_length));
            next = wanted[k] + 1;
        }
        return;
    }
    // Each entry has its length in front: all are walked, the named ones read.
    if (descriptions)
        descriptions->table.entries.Reserve(wanted.size(), 0);
    std::size_t k = 0;
    // k moves on only when entry i is the next wanted one, which works because wanted is in
    // ascending order.
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t length = reader.U32();
        if (k < wanted.size() && wanted[k] == i)
            names->movie[k++] = MovieIndexOf(*descriptions, reader.Take(length));
        else
            reader.Skip(length);
    }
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

void SampleGroupsBuilder::Add(const Box &sbgp, const std::vector<NamedDescriptions> &named, const Box &traf,
                              std::uint64_t first_sample, std::uint64_t count)
{
    ByteReader reader = PieceReader(*source_, sbgp);
    FieldIo io(reader);
    SampleToGroup box;
    std::uint64_t entry_count = 0;
    box.HeadFields(io, entry_count);
    Runs &runs = RunsOf(box);
    // Runs that already cover past first_sample would overlap this fragment, so fragments must
    // come in sample order.
    if (runs.covered > first_sample)
        throw Error(ErrorKind::Malformed,
                    track_ + ": its sample groups cover more samples than come before " + traf.Describe());
    // Samples this grouping type skipped get a run of index 0, in no group: coverage 100 and first
    // sample 150 add {50, 0}.
    if (runs.covered < first_sample)
        runs.table.entries.push_back({static_cast<std::uint32_t>(first_sample - runs.covered), 0});
    runs.covered = first_sample;
    const NamedDescriptions *names = NamedOf(named, box.grouping_type);
    std::uint64_t taken = 0;
    for (std::uint64_t i = 0; i < entry_count; ++i) {
        SampleToGroup::Entry entry;
        SampleToGroup::EntryFields(io, entry);
        if (entry.sample_count == 0)
            continue;  // groups nothing
        // Indexes at or below 0x10000 name the movie's descriptions and are kept; higher ones
        // become the movie index picked for them.
        std::uint32_t index = entry.group_description_index;
        if (index > kFragmentLocalGroups) {
            const auto movie_index = names ? names->MovieIndexOf(index - kFragmentLocalGroups - 1) : std::nullopt;
            if (!movie_index)
                throw Error(ErrorKind::Malformed, traf.Describe() + " names group description "
                                                      + std::to_string(index) + " of its own, which it lacks");
            index = *movie_index;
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
    // Samples of the fragment past taken stay uncovered; a later fragment of this type fills them
    // with a run of index 0.
    runs.covered += taken;
}

SampleGroupsBuilder::Descriptions &SampleGroupsBuilder::DescriptionsOf(std::uint32_t grouping_type)
{
    // Walks in order, reading each unread 'sgpd' it passes to learn its type, until one matches;
    // boxes read on the way stay read.
    for (Descriptions &descriptions : descriptions_)
        if (descriptions.table.grouping_type == grouping_type || (!descriptions.read && descriptions.input))
            if (Read(descriptions).table.grouping_type == grouping_type)
                return descriptions;
    // The movie box has no 'sgpd' of this type: a new table without input, marked read so Read
    // never touches it.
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
    // The index is built on first need from the entries already there, keeping only the first of
    // equal ones, so Find returns the lowest number.
    if (!descriptions.index) {
        descriptions.index.emplace();
        for (std::size_t i = 0; i < entries.Count(); ++i)
            if (!descriptions.index->Find(entries, entries.At(i)))
                descriptions.index->Add(entries, static_cast<std::uint32_t>(i));
    }
    if (const auto found = descriptions.index->Find(entries, entry))
        return *found + 1;
    // A new entry: with 3 already there it becomes number 3, and the groups name it as 4.
    entries.Append(entry);
    const auto number = static_cast<std::uint32_t>(entries.Count() - 1);
    descriptions.index->Add(entries, number);
    descriptions.grown = true;
    // One entry of another length makes the table one whose entries carry their own lengths.
    if (descriptions.table.default_length != 0 && entry.size() != descriptions.table.default_length)
        descriptions.table.default_length = 0;
    return number + 1;
}

bool SampleGroupsBuilder::Replaces(const Box &box) const
{
    // A table made for a type the movie box lacked has no input and so replaces nothing.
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
    // Tables are moved out, but each Descriptions keeps input and grown, so Replaces still answers
    // afterwards.
    for (Descriptions &descriptions : descriptions_)
        if (descriptions.grown)
            tables.push_back(std::move(descriptions.table));
    return tables;
}

}  // namespace mp4
