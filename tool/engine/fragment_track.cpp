/*
 * Builds the sample tables of an ordinary, flat track from a fragmented track's boxes. WalkTrack
 * finds the boxes a track needs. A TrackBuilder made from that tree first takes in the samples the
 * movie box already holds. Then AddFragment is called for each of the track's 'traf' boxes in
 * turn; it appends times, flags, sizes, chunks and chunk offsets to shared builders, and returns
 * where the fragment's sample data ends. Timing reports what the edit list depends on. Finish
 * comes last: it replaces the regenerated children of 'stbl' and hands back the tables the data
 * layout needs.
 */
#include "fragment_track.h"

#include "movie.h"
#include "rewrite.h"
#include "source.h"

#include <algorithm>
#include <array>

namespace mp4 {

namespace {

constexpr FourCC kTrun = MakeFourCC("trun");

bool IsOneOf(FourCC type, std::initializer_list<FourCC> types)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

// The single child of `type`, which flattening may change.
Box &RequiredChildToChange(Box &parent, FourCC type, const std::string &owner)
{
    // RequiredChild gives a const reference. Its index in `parent.children` is worked out by
    // pointer subtraction, which yields a changeable reference to the same element; this relies on
    // RequiredChild returning an element of that vector.
    const Box &found = parent.RequiredChild(type, owner);
    return parent.children[static_cast<std::size_t>(&found - parent.children.data())];
}

// Smooth Streaming's timing boxes (tfxd, tfrf): 'tfdt' and 'trun' carry the same.
bool IsSmoothStreamingTiming(const Source &source, const Box &box)
{
    static constexpr std::array<std::uint8_t, 16> kTfxd = {0x6d, 0x1d, 0x9b, 0x05, 0x42, 0xd5, 0x44, 0xe6,
                                                          0x80, 0xe2, 0x14, 0x1d, 0xaf, 0xf7, 0x57, 0xb2};
    static constexpr std::array<std::uint8_t, 16> kTfrf = {0xd4, 0x80, 0x7e, 0xf2, 0xca, 0x39, 0x46, 0x95,
                                                          0x8e, 0x54, 0x26, 0xcb, 0x9e, 0x46, 0xa7, 0x9f};
    // Only a 'uuid' box can match. The 16 bytes just before its payload are its user type, and
    // they are compared with the two constants above.
    if (box.type != MakeFourCC("uuid"))
        return false;
    std::array<std::uint8_t, 16> user_type{};
    source.ReadAt(box.PayloadOffset() - 16, user_type.data(), user_type.size());
    return user_type == kTfxd || user_type == kTfrf;
}

}  // namespace

TrackTree WalkTrack(const Source &source, Box &trak)
{
    // The header is read first so that later errors can name the track, e.g. "track 2".
    DurationHeader<TrackHeader> header(source, trak.RequiredChild(MakeFourCC("tkhd"), "a track"));
    std::string name = "track " + std::to_string(header.Get().track_id);
    // 'mdia', 'minf' and 'stbl' are taken as changeable because Finish rewrites the children of
    // 'stbl'. 'mdhd' is only read.
    Box &mdia = RequiredChildToChange(trak, MakeFourCC("mdia"), name);
    const Box &mdhd = mdia.RequiredChild(MakeFourCC("mdhd"), name);
    Box &minf = RequiredChildToChange(mdia, MakeFourCC("minf"), name);
    Box &stbl = RequiredChildToChange(minf, MakeFourCC("stbl"), name);
    return TrackTree{&trak, std::move(header), std::move(name), &mdhd, &stbl};
}

void RefuseUnknownFragmentChild(const Source &source, const Box &parent, const Box &child)
{
    // Encryption boxes get their own error. Smooth Streaming timing boxes pass without an error,
    // since 'tfdt' and 'trun' carry their timing. Every other box is refused.
    if (IsOneOf(child.type, {MakeFourCC("senc"), MakeFourCC("saiz"), MakeFourCC("saio"), MakeFourCC("pssh")}))
        throw Error(ErrorKind::Unsupported, "encrypted fragmented files are not supported (" + child.Describe()
                                                + " in " + Quoted(parent.type) + ")");
    if (!IsSmoothStreamingTiming(source, child))
        throw Error(ErrorKind::Unsupported,
                    child.Describe() + " in " + parent.Describe() + " cannot be carried over into an ordinary movie");
}

TrackBuilder::TrackBuilder(const Source &source, TrackTree &tree, const TrackExtends &defaults,
                           ClaimedSampleBytes &claims)
    : source_(&source), tree_(&tree), defaults_(defaults), claims_(&claims), media_header_(source, *tree.mdhd),
      groups_(source, tree.name)
{
    // The media header member is built in the initializer list, so its timescale can be read here.
    timescale_ = media_header_.Get().timescale;
    // Its times are rescaled to the movie's, which needs a timescale.
    if (timescale_ == 0)
        throw Error(ErrorKind::Malformed, Name() + ": its timescale is 0, so its samples have no time");
    const Box &stsd = tree.stbl->RequiredChild(MakeFourCC("stsd"), Name());
    // This count bounds the description indexes that fragments may use (1 to count).
    description_count_ = ReadTable<SampleDescriptions>(source, stsd).entry_count;
    RefuseEncryptedEntries(stsd);
    // Comes last in the constructor: the later fragments are appended after the movie's own
    // samples.
    ReadMovieSamples();
}

std::uint64_t TrackBuilder::AddFragment(const Box &traf, const TrackFragmentHeader &header, std::uint64_t base)
{
    // This is the index of the fragment's first sample. The 'sdtp', 'subs' and group ranges of
    // this fragment are counted from it.
    const std::uint64_t first_sample = SampleCount();
    const std::uint32_t description = (header.flags & TrackFragmentHeader::kDescriptionIndex)
        ? header.description_index
        : defaults_.default_description_index;
    // Index 0 and indexes above the count are both refused.
    if (description == 0 || description > description_count_)
        throw Error(ErrorKind::Malformed, Name() + ": a fragment uses sample description "
                                              + std::to_string(description) + " of "
                                              + std::to_string(description_count_));
    // 'tfdt' is read before any run is added. That way, a gap in decode time is charged to the
    // sample before this fragment, not to one of its own.
    VisitChildren(*source_, traf, [&](const Box &child) {
        if (child.type == MakeFourCC("tfdt"))
            StartAt(ReadTable<TrackFragmentDecodeTime>(*source_, child).decode_time, child);
    });
    started_ = true;

    // A run without a data offset follows on from the bytes of the run before it. Only the first
    // such run starts at `base`.
    std::uint64_t data_end = base;
    bool first_run = true;
    VisitChildren(*source_, traf, [&](const Box &child) {
        if (child.type != kTrun)
            return;
        const auto run = ReadTable<TrackRun>(*source_, child);
        std::uint64_t start = first_run ? base : data_end;
        if (run.flags & TrackRun::kDataOffset) {
            // The data offset is a signed 32-bit amount relative to `base`; 128-bit arithmetic
            // keeps the sum from overflowing. For example, a base of 1000 and an offset of
            // 0xFFFFFF00 (that is, −256) give a start of 744.
            const auto signed_start = static_cast<__int128>(base) + static_cast<std::int32_t>(run.data_offset);
            if (signed_start < 0 || signed_start > static_cast<__int128>(source_->Size()))
                throw Error(ErrorKind::Malformed, child.Describe() + " places its samples outside the file");
            start = static_cast<std::uint64_t>(signed_start);
        }
        data_end = start + AddRun(run, header, child, description, start);
        first_run = false;
    });
    // This count covers all of the fragment's runs. The third pass needs it to size its 'sdtp' and
    // 'subs' ranges.
    const std::uint64_t count = SampleCount() - first_sample;
    bool grouped = false;
    VisitChildren(*source_, traf, [&](const Box &child) {
        if (child.type == MakeFourCC("sdtp"))
            flags_.SetDependencies(ReadTable<SampleDependencies>(*source_, child), static_cast<std::uint32_t>(count));
        else if (child.type == MakeFourCC("sbgp"))
            grouped = true;
        else if (child.type == MakeFourCC("subs"))
            sub_samples_.Add(ReadTable<SubSamples>(*source_, child), first_sample, count, child);
        else if (!IsOneOf(child.type, {MakeFourCC("tfhd"), MakeFourCC("tfdt"), kTrun, MakeFourCC("sgpd")}))
            RefuseUnknownFragmentChild(*source_, traf, child);
    });
    // Its own group descriptions are read only when it groups its samples.
    if (grouped)
        groups_.AddFragment(traf, first_sample, count);
    return data_end;
}

TrackTiming TrackBuilder::Timing() const
{
    return {Name(), timescale_, first_decode_time_, times_.Duration(), times_.CompositionEnd()};
}

SampleTables TrackBuilder::Finish(Replacements &generated)
{
    Box &stbl = *tree_->stbl;
    std::vector<Box> children;
    // Children that are kept stay in their order. The new boxes are appended after them.
    for (const Box &child : stbl.children)
        if (!Regenerated(child))
            children.push_back(child);
    std::vector<std::shared_ptr<const Payload>> payloads;
    auto add = [&](std::shared_ptr<const Payload> payload, FourCC type) {
        // Each new box gets only an 8-byte header here. Its body comes from the payload stored at
        // the same index in `payloads`.
        Box box;
        box.type = type;
        box.size = 8;
        box.header_size = 8;
        children.push_back(box);
        payloads.push_back(std::move(payload));
    };
    TimeToSample times = times_.TakeTimes();
    add(std::make_shared<TablePayload<TimeToSample>>(times), MakeFourCC("stts"));
    if (auto offsets = times_.TakeOffsets())
        add(std::make_shared<TablePayload<CompositionOffsets>>(std::move(*offsets)), MakeFourCC("ctts"));
    if (auto sync = flags_.TakeSync())
        add(std::make_shared<TablePayload<SyncSamples>>(std::move(*sync)), MakeFourCC("stss"));
    SampleSizeBox sizes;
    sizes.table = sizes_.Finish();  // shares its entries with the tables returned
    add(std::make_shared<TablePayload<SampleSizeBox>>(sizes), MakeFourCC("stsz"));
    // 'stsc' and 'stco' get a place among the children but no entry in `generated`.
    add(nullptr, MakeFourCC("stsc"));
    add(nullptr, MakeFourCC("stco"));
    if (auto dependencies = flags_.TakeDependencies())
        add(std::make_shared<TablePayload<SampleDependencies>>(std::move(*dependencies)), MakeFourCC("sdtp"));
    for (SampleToGroup &groups : groups_.TakeSampleToGroup())
        add(std::make_shared<TablePayload<SampleToGroup>>(std::move(groups)), MakeFourCC("sbgp"));
    for (SampleGroupDescriptions &descriptions : groups_.TakeGrownDescriptions())
        add(std::make_shared<TablePayload<SampleGroupDescriptions>>(std::move(descriptions)), MakeFourCC("sgpd"));
    for (SubSamples &subs : sub_samples_.Take())
        add(std::make_shared<TablePayload<SubSamples>>(std::move(subs)), MakeFourCC("subs"));

    // Pointers into `stbl.children` are taken only after this move, because the `push_back` calls
    // above could have reallocated the vector. The generated boxes are its last `payloads.size()`
    // entries.
    stbl.children = std::move(children);
    const std::size_t first_generated = stbl.children.size() - payloads.size();
    for (std::size_t i = 0; i < payloads.size(); ++i)
        if (payloads[i])
            generated[&stbl.children[first_generated + i]] = std::move(payloads[i]);

    SampleTables tables;
    tables.description_count = description_count_;
    tables.times = std::move(times);
    tables.sizes = sizes.table;
    tables.chunks = std::move(chunks_);
    tables.offsets = offsets_.Finish();
    return tables;
}

void TrackBuilder::RefuseEncryptedEntries(const Box &stsd) const
{
    const std::vector<std::uint8_t> body = ReadPayload(*source_, stsd);
    // The first 8 bytes of the body are the version, flags and entry count. The loop then steps
    // through each sample entry by its 32-bit size. The type is checked before the size, so even
    // an entry with a broken size is examined. A size below 8 ends the walk rather than looping
    // forever.
    for (std::size_t at = 8; at + 8 <= body.size();) {
        const auto size = static_cast<std::size_t>(LoadBigEndian(body.data() + at, 4));
        const auto type = static_cast<FourCC>(LoadBigEndian(body.data() + at + 4, 4));
        if (IsOneOf(type, {MakeFourCC("encv"), MakeFourCC("enca"), MakeFourCC("enct"), MakeFourCC("encs")}))
            throw Error(ErrorKind::Unsupported, "encrypted fragmented files are not supported (" + Name() + " has "
                                                    + Quoted(type) + " samples)");
        if (size < 8)
            break;
        at += size;
    }
}

bool TrackBuilder::Regenerated(const Box &child) const
{
    if (child.type == MakeFourCC("sgpd"))
        return groups_.Replaces(child);
    // These are always rebuilt. 'stz2' and 'co64' give way to the generated 'stsz' and 'stco'.
    return IsOneOf(child.type, {MakeFourCC("stts"), MakeFourCC("ctts"), MakeFourCC("stss"), MakeFourCC("stsz"),
                                MakeFourCC("stz2"), MakeFourCC("stsc"), MakeFourCC("stco"), MakeFourCC("co64"),
                                MakeFourCC("sdtp"), MakeFourCC("sbgp"), MakeFourCC("subs")});
}

// Samples the movie box itself holds come first.
void TrackBuilder::ReadMovieSamples()
{
    const Box &stbl = *tree_->stbl;
    SampleTables tables = ReadSampleTables(*source_, stbl, Name());
    const std::uint32_t count = tables.sizes.sample_count;
    // The groups are told whether any movie samples exist before the early return. When there are
    // none, the other builders stay empty and `started_` stays false, so the first 'tfdt' sets the
    // start of the track.
    groups_.StartWith(stbl, count > 0);
    if (count == 0)
        return;
    // Sizes are copied one by one, so fragments can append to the same builder.
    for (std::uint32_t s = 0; s < count; ++s)
        sizes_.Append(tables.sizes.SizeOf(s));
    std::optional<CompositionOffsets> composition_offsets;
    if (const Box *ctts = stbl.Child(MakeFourCC("ctts")))
        composition_offsets = ReadTable<CompositionOffsets>(*source_, *ctts);
    times_.StartWith(std::move(tables.times), std::move(composition_offsets));
    chunks_ = std::move(tables.chunks);
    for (std::size_t c = 0; c < tables.offsets.Count(); ++c)
        offsets_.Append(tables.offsets.At(c));
    std::optional<SyncSamples> sync;
    if (const Box *stss = stbl.Child(MakeFourCC("stss")))
        sync = ReadTable<SyncSamples>(*source_, *stss);
    std::optional<SampleDependencies> dependencies;
    if (const Box *sdtp = stbl.Child(MakeFourCC("sdtp")))
        dependencies = ReadTable<SampleDependencies>(*source_, *sdtp);
    flags_.StartWith(std::move(sync), std::move(dependencies), count);
    for (const Box &child : stbl.children)
        if (child.type == MakeFourCC("subs"))
            sub_samples_.StartWith(ReadTable<SubSamples>(*source_, child));
    started_ = true;
}

// A fragment's 'tfdt': the first one sets where the track starts; a later
// one may leave a gap, which the sample before it takes up.
void TrackBuilder::StartAt(std::uint64_t decode_time, const Box &tfdt)
{
    if (!started_) {
        first_decode_time_ = decode_time;
        return;
    }
    // Worked example: with a first decode time of 1000 and 3000 ticks of samples, the end is 4000.
    // A 'tfdt' of 4500 lengthens the last sample by 500; one of 3900 is refused.
    const std::uint64_t decode_end = first_decode_time_ + times_.Duration();
    if (decode_time < decode_end)
        throw Error(ErrorKind::Unsupported, Name() + ": " + tfdt.Describe() + " goes back to "
                                                + std::to_string(decode_time) + ", before the end of the samples before it ("
                                                + std::to_string(decode_end) + "), so the fragments overlap in time");
    if (decode_time == decode_end)
        return;
    // This happens when earlier fragments added no samples. The start then simply moves to the
    // later decode time.
    if (SampleCount() == 0) {  // no sample yet to take up the gap
        first_decode_time_ = decode_time;
        return;
    }
    times_.Lengthen(decode_time - decode_end, tfdt, Name());
}

// Returns the bytes of the run's samples.
std::uint64_t TrackBuilder::AddRun(const TrackRun &run, const TrackFragmentHeader &header, const Box &trun,
                                   std::uint32_t description, std::uint64_t start)
{
    using H = TrackFragmentHeader;
    // Each of these defaults comes from 'tfhd' when its flag is set, and otherwise from the
    // track's 'trex' defaults.
    const std::uint32_t duration = (header.flags & H::kDefaultDuration) ? header.default_duration : defaults_.default_duration;
    const std::uint32_t size = (header.flags & H::kDefaultSize) ? header.default_size : defaults_.default_size;
    const std::uint32_t flags = (header.flags & H::kDefaultFlags) ? header.default_flags : defaults_.default_flags;
    // A run with no per-sample entries uses one default size for every sample. Claim weighs that
    // count and size against the file before the loop runs.
    if (run.entries.empty() && !claims_->Claim(run.sample_count, size))
        throw Error(ErrorKind::Malformed, trun.Describe() + " claims " + std::to_string(run.sample_count)
                                              + " samples, more than the file could hold");
    // The total sample count must fit the 32-bit counts of an ordinary movie's tables.
    if (std::uint64_t{SampleCount()} + run.sample_count > 0xFFFFFFFFu)
        throw Error(ErrorKind::Unsupported, Name() + " has more samples than one track of an ordinary movie can count");
    std::uint64_t bytes = 0;
    for (std::uint32_t i = 0; i < run.sample_count; ++i) {
        const TrackRun::Entry *entry = run.entries.empty() ? nullptr : &run.entries[i];
        const std::uint32_t sample_size = entry && (run.flags & TrackRun::kSize) ? entry->size : size;
        std::uint32_t sample_flags = entry && (run.flags & TrackRun::kFlags) ? entry->flags : flags;
        // The run's first-sample flags take the place of the first sample's flags only.
        if (i == 0 && (run.flags & TrackRun::kFirstSampleFlags))
            sample_flags = run.first_sample_flags;
        std::int64_t offset = 0;
        // Version 0 reads the offset as unsigned and version 1 as signed. For example, 0xFFFFFC00
        // is 4294966272 in version 0 and −1024 in version 1.
        if (entry && (run.flags & TrackRun::kCompositionOffset))
            offset = run.version == 0 ? std::int64_t{entry->composition_offset}
                                      : std::int64_t{static_cast<std::int32_t>(entry->composition_offset)};
        times_.Add(entry && (run.flags & TrackRun::kDuration) ? entry->duration : duration, offset, trun);
        flags_.Add(sample_flags);
        sizes_.Append(sample_size);
        bytes += sample_size;
    }
    // Each run with samples becomes one chunk, starting at `start`.
    if (run.sample_count > 0)
        AddChunk(start, run.sample_count, description);
    return bytes;
}

void TrackBuilder::AddChunk(std::uint64_t offset, std::uint32_t samples, std::uint32_t description)
{
    offsets_.Append(offset);
    // The chunk number is 1-based, because it is taken after the append. A new 'stsc' entry is
    // added only when the samples per chunk or the description changes. For example, three runs of
    // 10 samples with description 1 give the single entry {1, 10, 1}.
    const auto number = static_cast<std::uint32_t>(offsets_.Count());
    const auto &entries = chunks_.entries;
    if (entries.empty() || entries.back().samples_per_chunk != samples || entries.back().description_index != description)
        chunks_.entries.push_back({number, samples, description});
}

}  // namespace mp4
