/*
 * Turns a fragmented movie into an ordinary one by folding every fragment's samples into the
 * sample tables of its track in 'moov'. Flattener first builds one TrackBuilder per 'trex', which
 * loads the samples already in 'stbl'. It then visits each top-level 'moof' in file order and
 * hands each 'traf' to the builder of its track, which extends that track's times, sizes, flags,
 * chunks, groups and sub-samples. After the last fragment, Align works out how late each track
 * starts, FinishTrack rewrites edit lists, durations and 'stbl' children, and FinishMovie drops
 * 'mvex' and sets the movie's duration. Changes are made to `moov` in place, and new box bodies go
 * into the returned `generated` map, keyed by box address, so boxes are moved before their
 * addresses are stored.
 */
#include "fragments.h"

#include "basics.h"
#include "movie.h"
#include "rewrite.h"
#include "source.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

namespace mp4 {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Box types that are compared in several places below.
constexpr FourCC kMvex = MakeFourCC("mvex");
constexpr FourCC kMoof = MakeFourCC("moof");
constexpr FourCC kTraf = MakeFourCC("traf");
constexpr FourCC kTrun = MakeFourCC("trun");
constexpr FourCC kTrak = MakeFourCC("trak");
constexpr FourCC kSgpd = MakeFourCC("sgpd");
constexpr FourCC kSbgp = MakeFourCC("sbgp");
constexpr FourCC kUuid = MakeFourCC("uuid");

// A sample that another must precede: not a sync sample.
constexpr std::uint32_t kNonSyncFlag = 0x10000;
// Group description indexes from here on name the fragment's own descriptions.
constexpr std::uint32_t kFragmentLocalGroups = 0x10000;

// A linear search; each list passed in holds at most a dozen types.
bool IsOneOf(FourCC type, std::initializer_list<FourCC> types)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

// Smooth Streaming's timing boxes (tfxd, tfrf): 'tfdt' and 'trun' carry the same.
bool IsSmoothStreamingTiming(const Source &source, const Box &box)
{
    static constexpr std::array<std::uint8_t, 16> kTfxd = {0x6d, 0x1d, 0x9b, 0x05, 0x42, 0xd5, 0x44, 0xe6,
                                                          0x80, 0xe2, 0x14, 0x1d, 0xaf, 0xf7, 0x57, 0xb2};
    static constexpr std::array<std::uint8_t, 16> kTfrf = {0xd4, 0x80, 0x7e, 0xf2, 0xca, 0x39, 0x46, 0x95,
                                                          0x8e, 0x54, 0x26, 0xcb, 0x9e, 0x46, 0xa7, 0x9f};
    // Only a 'uuid' box carries a 16-byte user type, and it sits in the last 16 bytes of the
    // header, just before the payload.
    if (box.type != kUuid)
        return false;
    std::array<std::uint8_t, 16> user_type{};
    source.ReadAt(box.PayloadOffset() - 16, user_type.data(), user_type.size());
    return user_type == kTfxd || user_type == kTfrf;
}

// The one child of `type` in a fragment box, whose children are visited, not kept.
Box OnlyChild(const Source &source, const Box &parent, FourCC type)
{
    // Stays empty until the first match; a second match throws, so a duplicate is refused rather
    // than one silently winning.
    std::optional<Box> found;
    VisitChildren(source, parent, [&](const Box &child) {
        if (child.type != type)
            return;
        if (found)
            throw Malformed(child.Describe() + " (in " + Quoted(parent.type) + ") is a second " + Quoted(type)
                            + " where only one may be");
        found = child;
    });
    if (!found)
        throw Malformed(parent.Describe() + " has no " + Quoted(type) + " box");
    return *found;
}

// Throws for every child it is given except the Smooth Streaming timing boxes, which are dropped;
// the four encryption-related types get a message of their own.
void RefuseUnknownChild(const Source &source, const Box &parent, const Box &child)
{
    if (IsOneOf(child.type, {MakeFourCC("senc"), MakeFourCC("saiz"), MakeFourCC("saio"), MakeFourCC("pssh")}))
        throw Unsupported("encrypted fragmented files are not supported (" + child.Describe() + " in "
                          + Quoted(parent.type) + ")");
    if (!IsSmoothStreamingTiming(source, child))
        throw Unsupported(child.Describe() + " in " + parent.Describe()
                          + " cannot be carried over into an ordinary movie");
}

// ---------------------------------------------------------------- durations in headers

struct DurationField
{
    // `at` is a byte offset into the payload (after the box header), and `width` is 4 or 8 bytes.
    std::size_t at = 0;
    int width = 0;
};

// Where 'mvhd', 'mdhd' and 'tkhd' keep their duration, by version.
DurationField DurationOf(FourCC type, std::uint8_t version)
{
    // For example, 'mdhd' version 0 puts its duration at 12 + 4 = 16, 4 bytes wide; 'tkhd' version
    // 1 puts it at 20 + 8 = 28, 8 bytes wide; 'mvhd' version 0 puts it at 16.
    const bool wide = version == 1;
    const std::size_t times = wide ? 20 : 12;  // version, flags, creation and modification times
    const std::size_t before = type == MakeFourCC("tkhd") ? 8 : 4;  // track ID and reserved, or timescale
    return {times + before, wide ? 8 : 4};
}

class Header
{
public:
    // The whole payload is kept so that WithDuration can rebuild it. Versions above 1, or bodies
    // too short to reach the duration, are refused here, so later reads stay in bounds.
    Header(const Source &source, const Box &box) : box_(&box), body_(ReadPayload(source, box))
    {
        if (body_.empty() || body_[0] > 1 || body_.size() < Field().at + Field().width)
            throw Malformed(box.Describe() + " is too short or of an unknown version");
    }

    const Box &Original() const { return *box_; }
    // Reads the duration big-endian at the spot that Field picks for this box's version.
    std::uint64_t Duration() const { return LoadBigEndian(body_.data() + Field().at, Field().width); }
    std::uint32_t Timescale() const  // 'mvhd' and 'mdhd'
    {
        return static_cast<std::uint32_t>(LoadBigEndian(body_.data() + Field().at - 4, 4));
    }

    // The body with `duration`, in version 1 when it needs 64 bits.
    std::shared_ptr<BytesPayload> WithDuration(std::uint64_t duration) const
    {
        Bytes body = body_;
        // Only a version 0 body whose new duration needs more than 32 bits is widened. Version 1
        // bodies keep their layout, and a version 0 body with a small duration stays version 0.
        if (body[0] == 0 && duration > 0xFFFFFFFFu) {
            // The version byte becomes 1, the flags are kept, and the old 32-bit creation time is
            // zero-extended to 64 bits by the 4 zero bytes that come before it.
            Bytes wide = {1, body[1], body[2], body[3], 0, 0, 0, 0};
            wide.insert(wide.end(), body.begin() + 4, body.begin() + 8);  // creation time
            wide.insert(wide.end(), 4, 0);
            wide.insert(wide.end(), body.begin() + 8, body.begin() + 12);  // modification time
            const DurationField narrow = Field();
            // This copies what lies between the modification time and the duration: track ID and
            // reserved for 'tkhd', the timescale otherwise. Then an 8-byte duration slot is added,
            // then the rest after the old 4-byte duration. The body ends up 12 bytes longer.
            wide.insert(wide.end(), body.begin() + 12, body.begin() + static_cast<std::ptrdiff_t>(narrow.at));
            wide.insert(wide.end(), 8, 0);
            wide.insert(wide.end(), body.begin() + static_cast<std::ptrdiff_t>(narrow.at + 4), body.end());
            body = std::move(wide);
        }
        // Recomputed from the version byte of the new body, so the duration lands in the right
        // place for either layout.
        const DurationField field = DurationOf(box_->type, body[0]);
        StoreBigEndian(body.data() + field.at, field.width, duration);
        return std::make_shared<BytesPayload>(box_->type, std::move(body));
    }

private:
    DurationField Field() const { return DurationOf(box_->type, body_.empty() ? 0 : body_[0]); }

    const Box *box_;
    Bytes body_;
};

// `ticks` of `from` per second in `to` per second, rounded.
std::uint64_t Rescale(std::uint64_t ticks, std::uint32_t from, std::uint32_t to)
{
    // Adding half the divisor rounds half up. For example, 1 tick at 3 per second into 1000 per
    // second gives (1000 + 1) / 3 = 333. `from` must not be 0; track and movie timescales are
    // checked for 0 before any call.
    const Wide scaled = (Wide(ticks) * to + from / 2) / from;
    if (scaled > std::numeric_limits<std::uint64_t>::max())
        throw Unsupported("a duration does not fit 64 bits in the movie's timescale");
    return static_cast<std::uint64_t>(scaled);
}

// Builds a whole box, with a 32-bit size of 8 header bytes plus the payload, then the type, then
// the payload. It supplies the 'elst' that forms the body of a newly created 'edts'.
Bytes Serialized(const EditList &list)
{
    TablePayload<EditList> payload(list);
    VectorWriter out;
    out.U32(static_cast<std::uint32_t>(8 + payload.Size()));
    out.U32(list.Type());
    payload.Write(out);
    return out.bytes;
}

// ---------------------------------------------------------------- one track

// Sample groups of one grouping type and parameter, over all samples so far.
struct GroupRuns
{
    SampleToGroup table;
    // AddGroups uses this to pad samples that no entry covers with an index-0 entry before the
    // next fragment's entries.
    std::uint64_t covered = 0;  // samples the entries account for
};

// Group descriptions of one grouping type: the movie's own, then those that
// fragments brought, each distinct one once.
struct GroupDescriptions
{
    // Null for a type that only fragments brought.
    const Box *input = nullptr;  // the 'sgpd' in 'stbl', kept as it is unless it grows
    SampleGroupDescriptions table;
    // Whether `table` holds the contents of `input`; reading is put off until a fragment needs
    // this grouping type.
    bool read = false;
    // Set once a fragment adds an entry the table lacked; only then is the box rewritten.
    bool grown = false;
};

// A run without per-sample fields describes its samples in a few bytes, so
// what bounds their count is the data they would take: at least 4 bytes
// each, summed over every such run of every track, within the file.
class ClaimedSampleBytes
{
public:
    explicit ClaimedSampleBytes(std::uint64_t file_size) : file_size_(file_size) {}
    // Returns whether the file could still hold them all.
    bool Claim(std::uint32_t count, std::uint32_t size)
    {
        // `claimed_` adds up over every call and is never reset. For example, a count of 1,000,000
        // with size 0 claims 4,000,000 bytes, so in a 1 MB file Claim returns false.
        claimed_ += Wide(count) * std::max<std::uint32_t>(size, 4);
        return claimed_ <= file_size_;
    }

private:
    std::uint64_t file_size_;
    Wide claimed_ = 0;
};

class TrackBuilder
{
public:
    // The order matters: 'stsd' gives the description count that fragments are checked against,
    // and ReadMovieSamples needs `stbl_` to be set.
    TrackBuilder(const Source &source, const Box &trak, const TrackExtends &defaults, ClaimedSampleBytes &claims)
        : source_(source), defaults_(defaults), claims_(&claims)
    {
        const auto header = ReadTable<TrackHeader>(source, trak.RequiredChild(MakeFourCC("tkhd"), "a track"));
        id_ = header.track_id;
        name_ = "track " + std::to_string(id_);
        const Box &mdia = trak.RequiredChild(MakeFourCC("mdia"), name_);
        media_header_.emplace(source, mdia.RequiredChild(MakeFourCC("mdhd"), name_));
        timescale_ = media_header_->Timescale();
        // Its times are rescaled to the movie's, which needs a timescale.
        if (timescale_ == 0)
            throw Malformed(name_ + ": its timescale is 0, so its samples have no time");
        const Box &minf = mdia.RequiredChild(MakeFourCC("minf"), name_);
        stbl_ = &minf.RequiredChild(MakeFourCC("stbl"), name_);
        const Box &stsd = stbl_->RequiredChild(MakeFourCC("stsd"), name_);
        // Description indexes are 1-based, so a fragment may name 1 through this count.
        description_count_ = ReadTable<SampleDescriptions>(source, stsd).entry_count;
        RefuseEncryptedEntries(stsd);
        ReadMovieSamples();
    }

    std::uint32_t Id() const { return id_; }

    // Appends the samples of one 'traf' whose data starts at `base`; returns
    // where its data ends, the base of a next 'traf' that names none.
    std::uint64_t AddFragment(const Box &traf, const TrackFragmentHeader &header, std::uint64_t base)
    {
        // The 0-based index of this fragment's first sample, which is also the number of samples
        // before it; groups and sub-samples place their entries from here.
        const std::uint64_t first_sample = SampleCount();
        // The 'tfhd' value overrides the track's 'trex' default.
        const std::uint32_t description = (header.flags & TrackFragmentHeader::kDescriptionIndex)
            ? header.description_index
            : defaults_.default_description_index;
        if (description == 0 || description > description_count_)
            throw Malformed(name_ + ": a fragment uses sample description " + std::to_string(description) + " of "
                            + std::to_string(description_count_));
        // 'tfdt' is handled before any run, so a gap is given to the last sample before the new
        // samples are appended.
        VisitChildren(source_, traf, [&](const Box &child) {
            if (child.type == MakeFourCC("tfdt"))
                StartAt(ReadTable<TrackFragmentDecodeTime>(source_, child).decode_time, child);
        });
        // After the first 'traf', even one without 'tfdt', any later 'tfdt' is checked against
        // `decode_end_` rather than setting the start.
        started_ = true;

        // Each run's data start is worked out in turn, and the end of the last run is returned as
        // the implied base of the next 'traf'.
        std::uint64_t data_end = base;
        bool first_run = true;
        VisitChildren(source_, traf, [&](const Box &child) {
            if (child.type != kTrun)
                return;
            const auto run = ReadTable<TrackRun>(source_, child);
            // Without a data offset, the first run starts at `base` and each later run starts
            // where the one before it ended.
            std::uint64_t start = first_run ? base : data_end;
            if (run.flags & TrackRun::kDataOffset) {
                // The offset is signed 32-bit and relative to `base`, and it is computed wider so
                // that a negative result can be caught. For example, base 1000 with offset -8
                // gives 992.
                const auto signed_start = static_cast<__int128>(base) + static_cast<std::int32_t>(run.data_offset);
                if (signed_start < 0 || signed_start > static_cast<__int128>(source_.Size()))
                    throw Malformed(child.Describe() + " places its samples outside the file");
                start = static_cast<std::uint64_t>(signed_start);
            }
            // `data_end` is set from the run's summed sample sizes.
            data_end = start + AddRun(run, header, child, description, start);
            first_run = false;
        });
        // The samples this 'traf' added; 'sdtp', 'sbgp' and 'subs' are checked against it, so they
        // are read only after all runs.
        const std::uint64_t count = SampleCount() - first_sample;
        // Read once, and only for a 'traf' that groups its samples.
        std::optional<std::map<std::uint32_t, std::vector<Bytes>>> local_groups;
        VisitChildren(source_, traf, [&](const Box &child) {
            if (child.type == MakeFourCC("sdtp")) {
                AddDependencies(ReadTable<SampleDependencies>(source_, child), count);
            } else if (child.type == kSbgp) {
                if (!local_groups)
                    local_groups = LocalGroupDescriptions(traf);
                AddGroups(ReadTable<SampleToGroup>(source_, child), *local_groups, traf, first_sample, count);
            } else if (child.type == MakeFourCC("subs")) {
                AddSubSamples(ReadTable<SubSamples>(source_, child), first_sample, count, child);
            } else if (!IsOneOf(child.type, {MakeFourCC("tfhd"), MakeFourCC("tfdt"), kTrun, kSgpd})) {
                RefuseUnknownChild(source_, traf, child);
            }
        });
        return data_end;
    }

    std::uint64_t SampleCount() const { return sizes_.Count(); }
    std::uint32_t Timescale() const { return timescale_; }
    std::uint64_t FirstDecodeTime() const { return first_decode_time_; }
    // Counts from the track's first decode time, so gaps filled by StartAt are included.
    std::uint64_t MediaDuration() const { return decode_end_ - first_decode_time_; }
    const std::string &Name() const { return name_; }

    // Hands the tables over: the new children of 'stbl' go into `stbl`, their
    // bodies into `generated`, and the tables that place the samples are returned.
    SampleTables Finish(Box &stbl, Replacements &generated)
    {
        // Children that are not rebuilt keep their order. Each rebuilt child is appended as an
        // 8-byte header with no body, and its body goes into `generated`.
        std::vector<Box> children;
        for (const Box &child : stbl.children)
            if (!Regenerated(child))
                children.push_back(child);
        std::vector<std::shared_ptr<const Payload>> payloads;
        auto add = [&](std::shared_ptr<const Payload> payload, FourCC type) {
            Box box;
            box.type = type;
            box.size = 8;
            box.header_size = 8;
            children.push_back(box);
            payloads.push_back(std::move(payload));
        };
        add(std::make_shared<TablePayload<TimeToSample>>(times_), MakeFourCC("stts"));
        // Present only once some sample had a nonzero offset. Version 1 is chosen when any offset
        // was negative.
        if (has_composition_offsets_) {
            composition_offsets_.version = negative_composition_offsets_ ? 1 : 0;
            add(std::make_shared<TablePayload<CompositionOffsets>>(std::move(composition_offsets_)), MakeFourCC("ctts"));
        }
        // Absence of 'stss' means every sample is a sync sample, so the box is written only if
        // some sample is not.
        if (!all_sync_)
            add(std::make_shared<TablePayload<SyncSamples>>(std::move(sync_)), MakeFourCC("stss"));
        const std::uint32_t sample_count = sizes_.Count();
        SampleSizeBox sizes;
        sizes.table = sizes_.Finish();  // shares its entries with the tables returned
        add(std::make_shared<TablePayload<SampleSizeBox>>(sizes), MakeFourCC("stsz"));
        // Placeholders with a null payload, which the loop below leaves out of `generated`; their
        // contents leave through the returned `chunks` and `offsets`.
        add(nullptr, MakeFourCC("stsc"));
        add(nullptr, MakeFourCC("stco"));
        if (dependencies_) {
            // Trimmed or padded with zero bytes to exactly one byte per sample.
            dependencies_->samples.resize(sample_count);
            add(std::make_shared<TablePayload<SampleDependencies>>(std::move(*dependencies_)), MakeFourCC("sdtp"));
        }
        for (GroupRuns &groups : groups_) {
            // The grouping type parameter is written only in version 1, so version 1 is used when
            // it is nonzero.
            groups.table.version = groups.table.grouping_type_parameter != 0 ? 1 : 0;
            add(std::make_shared<TablePayload<SampleToGroup>>(std::move(groups.table)), kSbgp);
        }
        // A description box that was read but not grown is kept as it was, because Regenerated
        // left it among `children`.
        for (GroupDescriptions &descriptions : descriptions_)
            if (descriptions.grown)
                add(std::make_shared<TablePayload<SampleGroupDescriptions>>(std::move(descriptions.table)), kSgpd);
        for (SubSamplesOf &subs : sub_samples_)
            add(std::make_shared<TablePayload<SubSamples>>(std::move(subs.table)), MakeFourCC("subs"));

        // Regenerated compared addresses of the old children above, so the old children must still
        // be in place until this assignment.
        stbl.children = std::move(children);
        // The rebuilt boxes are the last `payloads.size()` children. Their addresses are taken
        // only once `stbl.children` has its final storage, and they stay valid only while that
        // vector is not changed again.
        const std::size_t first_generated = stbl.children.size() - payloads.size();
        for (std::size_t i = 0; i < payloads.size(); ++i)
            if (payloads[i])
                generated[&stbl.children[first_generated + i]] = std::move(payloads[i]);

        SampleTables tables;
        tables.description_count = description_count_;
        // `times_`, `chunks_` and the composition, group and sub-sample tables are moved out, so
        // Finish can be called only once and must be called last.
        tables.times = std::move(times_);
        tables.sizes = sizes.table;
        tables.chunks = std::move(chunks_);
        tables.offsets = offsets_.Finish();
        return tables;
    }

    const Header &MediaHeader() const { return *media_header_; }

private:
    struct SubSamplesOf
    {
        SubSamples table;
        // The running sum of deltas; each fragment's entries are re-based on it so that deltas
        // continue across fragments.
        std::uint64_t last_sample = 0;  // 1-based, of the last entry
    };

    // Walks the sample entries in the 'stsd' body. It skips 8 bytes (version, flags, entry count),
    // then reads each entry's 32-bit size and type. A size below 8 stops the walk, so it cannot
    // loop forever.
    void RefuseEncryptedEntries(const Box &stsd)
    {
        const Bytes body = ReadPayload(source_, stsd);
        for (std::size_t at = 8; at + 8 <= body.size();) {
            const auto size = static_cast<std::size_t>(LoadBigEndian(body.data() + at, 4));
            const auto type = static_cast<FourCC>(LoadBigEndian(body.data() + at + 4, 4));
            if (IsOneOf(type, {MakeFourCC("encv"), MakeFourCC("enca"), MakeFourCC("enct"), MakeFourCC("encs")}))
                throw Unsupported("encrypted fragmented files are not supported (" + name_ + " has "
                                  + Quoted(type) + " samples)");
            if (size < 8)
                break;
            at += size;
        }
    }

    // 'sgpd' is rebuilt only when fragments grew it; every other listed type is always rebuilt
    // from the builders.
    bool Regenerated(const Box &child) const
    {
        if (child.type == kSgpd)
            return std::any_of(descriptions_.begin(), descriptions_.end(),
                               [&](const GroupDescriptions &d) { return d.input == &child && d.grown; });
        return IsOneOf(child.type, {MakeFourCC("stts"), MakeFourCC("ctts"), MakeFourCC("stss"), MakeFourCC("stsz"),
                                    MakeFourCC("stz2"), MakeFourCC("stsc"), MakeFourCC("stco"), MakeFourCC("co64"),
                                    MakeFourCC("sdtp"), kSbgp, MakeFourCC("subs")});
    }

    // Samples the movie box itself holds come first.
    void ReadMovieSamples()
    {
        // Every 'sgpd' is registered unread, with its address, so fragment groups can later merge
        // into it.
        const Box &stbl = *stbl_;
        for (const Box &child : stbl.children)
            if (child.type == kSgpd)
                descriptions_.push_back({&child, {}, false, false});
        SampleTables tables = ReadSampleTables(source_, stbl, name_);
        // With no samples in 'moov', `started_` stays false, so the first 'tfdt' sets where the
        // track starts. The descriptions registered above are kept.
        if (tables.sizes.sample_count == 0)
            return;
        for (std::uint32_t s = 0; s < tables.sizes.sample_count; ++s)
            sizes_.Append(tables.sizes.SizeOf(s));
        times_ = std::move(tables.times);
        // For example, entries {3 samples, 1000} and {1 sample, 500} give a decode end of 3500,
        // counted from a first decode time of 0.
        for (const TimeToSample::Entry &entry : times_.entries)
            decode_end_ += entry.sample_delta * std::uint64_t{entry.sample_count};
        chunks_ = std::move(tables.chunks);
        for (std::size_t c = 0; c < tables.offsets.Count(); ++c)
            offsets_.Append(tables.offsets.At(c));
        if (const Box *ctts = stbl.Child(MakeFourCC("ctts"))) {
            composition_offsets_ = ReadTable<CompositionOffsets>(source_, *ctts);
            has_composition_offsets_ = true;
            // Version 1 allows negative offsets. Version 0 with an offset above the 32-bit signed
            // maximum marks the table as large, and from then on AddSample refuses negative
            // offsets.
            negative_composition_offsets_ = composition_offsets_.version == 1;
            large_composition_offsets_ = !negative_composition_offsets_
                && std::any_of(composition_offsets_.entries.begin(), composition_offsets_.entries.end(),
                               [](const CompositionOffsets::Entry &entry) {
                                   return entry.sample_offset > std::uint32_t{std::numeric_limits<std::int32_t>::max()};
                               });
        }
        if (const Box *stss = stbl.Child(MakeFourCC("stss"))) {
            sync_ = ReadTable<SyncSamples>(source_, *stss);
            // A present 'stss' means not every sample is sync; without one, `all_sync_` stays
            // true.
            all_sync_ = false;
        }
        if (const Box *sdtp = stbl.Child(MakeFourCC("sdtp"))) {
            dependencies_ = ReadTable<SampleDependencies>(source_, *sdtp);
            // One byte per sample, so the bytes of fragment samples line up after it.
            dependencies_->samples.resize(sizes_.Count());
        }
        for (const Box &child : stbl.children) {
            if (child.type == kSbgp) {
                // `covered` is the total sample count of the movie's own entries, which later
                // fragments continue from.
                GroupRuns runs{ReadTable<SampleToGroup>(source_, child), 0};
                for (const SampleToGroup::Entry &entry : runs.table.entries)
                    runs.covered += entry.sample_count;
                groups_.push_back(std::move(runs));
            } else if (child.type == MakeFourCC("subs")) {
                SubSamplesOf subs{ReadTable<SubSamples>(source_, child), 0};
                for (const SubSamples::Entry &entry : subs.table.entries)
                    subs.last_sample += entry.sample_delta;
                sub_samples_.push_back(std::move(subs));
            }
        }
        // Samples in 'moov' start at decode time 0, so a later 'tfdt' only adds a gap or is
        // refused.
        started_ = true;
    }

    // A fragment's 'tfdt': the first one sets where the track starts; a
    // later one may leave a gap, which the sample before it takes up.
    void StartAt(std::uint64_t decode_time, const Box &tfdt)
    {
        // For example, with a decode end of 9000, a 'tfdt' of 10000 and a last entry of {5, 1000},
        // the entries become {4, 1000}, {1, 2000}, and the decode end becomes 10000.
        if (!started_) {
            first_decode_time_ = decode_end_ = decode_time;
            return;
        }
        if (decode_time < decode_end_)
            throw Unsupported(name_ + ": " + tfdt.Describe() + " goes back to " + std::to_string(decode_time)
                              + ", before the end of the samples before it (" + std::to_string(decode_end_)
                              + "), so the fragments overlap in time");
        if (decode_time == decode_end_)
            return;
        // Reached when an earlier 'traf' started the track but added no sample; the start simply
        // moves.
        if (sizes_.Count() == 0) {  // no sample yet to take up the gap
            first_decode_time_ = decode_end_ = decode_time;
            return;
        }
        const std::uint64_t gap = decode_time - decode_end_;
        // Copied before the decrement below, because that may pop the entry. The check keeps the
        // lengthened duration within 32 bits.
        TimeToSample::Entry last = times_.entries.back();
        if (gap > 0xFFFFFFFFu - last.sample_delta)
            throw Unsupported(name_ + ": the gap before " + tfdt.Describe() + " is too long for one sample's duration");
        if (--times_.entries.back().sample_count == 0)
            times_.entries.pop_back();
        times_.entries.push_back({1, static_cast<std::uint32_t>(last.sample_delta + gap)});
        decode_end_ = decode_time;
    }

    // Returns the bytes of the run's samples.
    std::uint64_t AddRun(const TrackRun &run, const TrackFragmentHeader &header, const Box &trun,
                         std::uint32_t description, std::uint64_t start)
    {
        using H = TrackFragmentHeader;
        // Each default comes from 'tfhd' when its flag is set, and from 'trex' otherwise.
        const std::uint32_t duration = (header.flags & H::kDefaultDuration) ? header.default_duration : defaults_.default_duration;
        const std::uint32_t size = (header.flags & H::kDefaultSize) ? header.default_size : defaults_.default_size;
        const std::uint32_t flags = (header.flags & H::kDefaultFlags) ? header.default_flags : defaults_.default_flags;
        // Only a run without per-sample entries is charged against the file size.
        if (run.entries.empty() && !claims_->Claim(run.sample_count, size))
            throw Malformed(trun.Describe() + " claims " + std::to_string(run.sample_count)
                            + " samples, more than the file could hold");
        // `SampleCount` is 64-bit, so this sum cannot overflow while checking the 32-bit limit.
        if (SampleCount() + run.sample_count > 0xFFFFFFFFu)
            throw Unsupported(name_ + " has more samples than one track of an ordinary movie can count");
        std::uint64_t bytes = 0;
        for (std::uint32_t i = 0; i < run.sample_count; ++i) {
            const TrackRun::Entry *entry = run.entries.empty() ? nullptr : &run.entries[i];
            const std::uint32_t sample_size = entry && (run.flags & TrackRun::kSize) ? entry->size : size;
            std::uint32_t sample_flags = entry && (run.flags & TrackRun::kFlags) ? entry->flags : flags;
            // `first_sample_flags` overrides whatever the entry or default gave, and only for
            // sample 0.
            if (i == 0 && (run.flags & TrackRun::kFirstSampleFlags))
                sample_flags = run.first_sample_flags;
            std::int64_t offset = 0;
            if (entry && (run.flags & TrackRun::kCompositionOffset))
                offset = run.version == 0 ? std::int64_t{entry->composition_offset}
                                          : std::int64_t{static_cast<std::int32_t>(entry->composition_offset)};
            AddSample(entry && (run.flags & TrackRun::kDuration) ? entry->duration : duration, sample_size,
                      sample_flags, offset, trun);
            bytes += sample_size;
        }
        // A whole run becomes one chunk at `start`; an empty run adds no chunk.
        if (run.sample_count > 0)
            AddChunk(start, run.sample_count, description);
        return bytes;
    }

    void AddSample(std::uint32_t duration, std::uint32_t size, std::uint32_t flags, std::int64_t composition_offset,
                   const Box &trun)
    {
        // The 1-based number of the sample being added.
        const auto number = static_cast<std::uint32_t>(sizes_.Count() + 1);
        // Equal durations extend the last 'stts' entry instead of adding one.
        if (!times_.entries.empty() && times_.entries.back().sample_delta == duration)
            ++times_.entries.back().sample_count;
        else
            times_.entries.push_back({1, duration});
        decode_end_ += duration;

        // The first nonzero offset starts 'ctts' and backfills every earlier sample with one
        // offset-0 entry. For example, after 10 samples an offset of 512 gives {10, 0}, {1, 512}.
        if (composition_offset != 0 && !has_composition_offsets_) {
            has_composition_offsets_ = true;
            if (sizes_.Count() > 0)
                composition_offsets_.entries.push_back({static_cast<std::uint32_t>(sizes_.Count()), 0});
        }
        if (has_composition_offsets_) {
            // Version 0 holds offsets above 2^31, version 1 negative ones; not both.
            const bool large = composition_offset > std::numeric_limits<std::int32_t>::max();
            const bool negative = composition_offset < 0;
            // Offsets below the 32-bit signed minimum or above the 32-bit unsigned maximum fit
            // neither version. Large and negative offsets cannot be mixed, because no single
            // version holds both.
            if (composition_offset < std::numeric_limits<std::int32_t>::min()
                || composition_offset > std::int64_t{0xFFFFFFFFu} || (large && negative_composition_offsets_)
                || (negative && large_composition_offsets_))
                throw Unsupported(trun.Describe() + " has composition offsets that no one 'ctts' can hold");
            negative_composition_offsets_ = negative_composition_offsets_ || negative;
            large_composition_offsets_ = large_composition_offsets_ || large;
            // A negative offset keeps its two's-complement bits, which version 1 reads back as
            // signed.
            const auto stored = static_cast<std::uint32_t>(composition_offset);
            auto &entries = composition_offsets_.entries;
            if (!entries.empty() && entries.back().sample_offset == stored)
                ++entries.back().sample_count;
            else
                entries.push_back({1, stored});
        }

        const bool sync = !(flags & kNonSyncFlag);
        // The first non-sync sample switches from "all sync" to an explicit list, which must then
        // name every earlier sample, 1 through `number - 1`.
        if (!sync && all_sync_) {
            all_sync_ = false;
            sync_.samples.clear();
            for (std::uint32_t s = 1; s < number; ++s)
                sync_.samples.push_back(s);
        }
        if (sync && !all_sync_)
            sync_.samples.push_back(number);
        sizes_.Append(size);
        // This byte comes from the flags; a later 'sdtp' in the same 'traf' replaces it (see
        // AddDependencies).
        if (dependencies_)
            dependencies_->samples.push_back(DependencyOf(flags));
    }

    // What 'sdtp' says of a sample, from the same bits of its flags.
    static std::uint8_t DependencyOf(std::uint32_t flags) { return static_cast<std::uint8_t>(flags >> 20); }

    void AddChunk(std::uint64_t offset, std::uint32_t samples, std::uint32_t description)
    {
        // Chunk numbers are 1-based. A 'stsc' entry holds for all following chunks until the next
        // entry, so one is added only when the samples per chunk or the description changes. For
        // example, runs of 10, 10 and 8 give {1, 10, d} and {3, 8, d}.
        offsets_.Append(offset);
        const auto number = static_cast<std::uint32_t>(offsets_.Count());
        const auto &entries = chunks_.entries;
        if (entries.empty() || entries.back().samples_per_chunk != samples || entries.back().description_index != description)
            chunks_.entries.push_back({number, samples, description});
    }

    void AddDependencies(const SampleDependencies &box, std::uint64_t count)
    {
        // On the first 'sdtp', the samples before this fragment get 0. After that, the bytes
        // derived from flags for this fragment's samples are replaced. A short box is padded with
        // 0, and extra bytes are ignored.
        if (!dependencies_) {
            dependencies_.emplace();
            dependencies_->samples.assign(sizes_.Count() - count, 0);
        } else {
            dependencies_->samples.resize(sizes_.Count() - count);  // drop what the flags said
        }
        for (std::uint64_t i = 0; i < count; ++i)
            dependencies_->samples.push_back(i < box.samples.size() ? box.samples[i] : 0);
    }

    // Unread inputs are read in order until one of this grouping type turns up; those of other
    // types read along the way stay read. A fresh table is made when none matches. The returned
    // reference points into `descriptions_`, so it holds only until the next push.
    GroupDescriptions &DescriptionsOf(std::uint32_t grouping_type)
    {
        for (GroupDescriptions &descriptions : descriptions_)
            if (descriptions.table.grouping_type == grouping_type || (!descriptions.read && descriptions.input))
                if (Read(descriptions).table.grouping_type == grouping_type)
                    return descriptions;
        GroupDescriptions fresh;
        fresh.table.grouping_type = grouping_type;
        fresh.read = true;
        descriptions_.push_back(std::move(fresh));
        return descriptions_.back();
    }

    GroupDescriptions &Read(GroupDescriptions &descriptions)
    {
        // Each input box is read at most once.
        if (!descriptions.read) {
            descriptions.table = ReadTable<SampleGroupDescriptions>(source_, *descriptions.input);
            descriptions.read = true;
        }
        return descriptions;
    }

    // The movie-level index of a fragment's own description, adding it once.
    std::uint32_t MovieIndexOf(std::uint32_t grouping_type, const Bytes &entry)
    {
        // Entries are matched by their bytes and numbered from 1. For example, a table of two
        // 4-byte entries with default length 4 that gets a new 6-byte entry numbers it 3 and sets
        // the default length to 0.
        GroupDescriptions &descriptions = DescriptionsOf(grouping_type);
        auto &entries = descriptions.table.entries;
        const auto found = std::find(entries.begin(), entries.end(), entry);
        if (found != entries.end())
            return static_cast<std::uint32_t>(found - entries.begin() + 1);
        entries.push_back(entry);
        descriptions.grown = true;
        if (descriptions.table.default_length != 0 && entry.size() != descriptions.table.default_length)
            descriptions.table.default_length = 0;
        return static_cast<std::uint32_t>(entries.size());
    }

    // A fragment's own group descriptions by grouping type; of two of a
    // type, the later.
    std::map<std::uint32_t, std::vector<Bytes>> LocalGroupDescriptions(const Box &traf) const
    {
        // Keyed by grouping type; a second 'sgpd' of the same type overwrites the first.
        std::map<std::uint32_t, std::vector<Bytes>> groups;
        VisitChildren(source_, traf, [&](const Box &child) {
            if (child.type != kSgpd)
                return;
            auto descriptions = ReadTable<SampleGroupDescriptions>(source_, child);
            groups[descriptions.grouping_type] = std::move(descriptions.entries);
        });
        return groups;
    }

    void AddGroups(const SampleToGroup &box, const std::map<std::uint32_t, std::vector<Bytes>> &local_groups,
                   const Box &traf, std::uint64_t first_sample, std::uint64_t count)
    {
        // A type with no local descriptions uses this empty list, so any fragment-local index for
        // it throws below.
        static const std::vector<Bytes> kNone;
        const auto local = local_groups.find(box.grouping_type);
        const std::vector<Bytes> &local_entries = local == local_groups.end() ? kNone : local->second;

        // Group runs are kept per pair of grouping type and parameter.
        auto runs = std::find_if(groups_.begin(), groups_.end(), [&](const GroupRuns &g) {
            return g.table.grouping_type == box.grouping_type
                && g.table.grouping_type_parameter == box.grouping_type_parameter;
        });
        if (runs == groups_.end()) {
            GroupRuns fresh;
            fresh.table.grouping_type = box.grouping_type;
            fresh.table.grouping_type_parameter = box.grouping_type_parameter;
            groups_.push_back(std::move(fresh));
            runs = groups_.end() - 1;
        }
        // This also refuses a second 'sbgp' with the same type and parameter in one 'traf',
        // because the first already moved `covered` past `first_sample`.
        if (runs->covered > first_sample)
            throw Malformed(name_ + ": its sample groups cover more samples than come before " + traf.Describe());
        // Samples left uncovered since the last entry get index 0, meaning no group. For example,
        // covered 100 with a first sample of 150 adds {50, 0}.
        if (runs->covered < first_sample)
            runs->table.entries.push_back({static_cast<std::uint32_t>(first_sample - runs->covered), 0});
        runs->covered = first_sample;
        std::uint64_t taken = 0;
        for (const SampleToGroup::Entry &entry : box.entries) {
            std::uint32_t index = entry.group_description_index;
            // An index above 0x10000 names the fragment's own list, 1-based. For example, 0x10002
            // maps to `local_entries[1]`, which is then given its movie-level index.
            if (index > kFragmentLocalGroups) {
                if (index - kFragmentLocalGroups > local_entries.size())
                    throw Malformed(traf.Describe() + " names group description " + std::to_string(index)
                                    + " of its own, which it lacks");
                index = MovieIndexOf(box.grouping_type, local_entries[index - kFragmentLocalGroups - 1]);
            }
            taken += entry.sample_count;
            // `taken` may end below `count`; the rest stays uncovered, and the next fragment pads
            // it.
            if (taken > count)
                throw Malformed(traf.Describe() + " groups more samples than it has");
            auto &entries = runs->table.entries;
            if (!entries.empty() && entries.back().group_description_index == index)
                entries.back().sample_count += entry.sample_count;
            else
                entries.push_back({entry.sample_count, index});
        }
        runs->covered += taken;
    }

    void AddSubSamples(const SubSamples &box, std::uint64_t first_sample, std::uint64_t count, const Box &where)
    {
        auto subs = std::find_if(sub_samples_.begin(), sub_samples_.end(),
                                 [&](const SubSamplesOf &s) { return s.table.flags == box.flags; });
        if (subs == sub_samples_.end()) {
            SubSamplesOf fresh;
            fresh.table.flags = box.flags;
            sub_samples_.push_back(std::move(fresh));
            subs = sub_samples_.end() - 1;
        }
        // The table takes the highest version of any input.
        subs->table.version = std::max(subs->table.version, box.version);
        // The first entry counts from the last sample before the fragment.
        std::uint64_t sample = first_sample;
        for (const SubSamples::Entry &entry : box.entries) {
            sample += entry.sample_delta;
            // Each entry must fall inside this fragment and after the previous entry, so a zero
            // delta throws.
            if (sample > first_sample + count || sample <= subs->last_sample)
                throw Malformed(where.Describe() + " describes a sample outside its fragment");
            subs->table.entries.push_back({static_cast<std::uint32_t>(sample - subs->last_sample), entry.subsamples});
            subs->last_sample = sample;
        }
    }

    const Source &source_;
    TrackExtends defaults_;
    ClaimedSampleBytes *claims_;  // shared by every track of the file
    std::uint32_t id_ = 0;
    std::string name_;
    // Optional only because it can be built only once 'mdhd' has been found in the constructor.
    std::optional<Header> media_header_;
    std::uint32_t timescale_ = 0;
    const Box *stbl_ = nullptr;
    std::uint32_t description_count_ = 0;

    bool started_ = false;  // a first decode time is known
    std::uint64_t first_decode_time_ = 0;
    // The decode time just after the last sample, in the track's timescale; StartAt and AddSample
    // keep it current.
    std::uint64_t decode_end_ = 0;

    TimeToSample times_;
    CompositionOffsets composition_offsets_;
    bool has_composition_offsets_ = false;
    bool negative_composition_offsets_ = false;
    bool large_composition_offsets_ = false;
    SyncSamples sync_;
    bool all_sync_ = true;
    SampleSizesBuilder sizes_;
    SampleToChunk chunks_;
    ChunkOffsetsBuilder offsets_;
    std::optional<SampleDependencies> dependencies_;
    std::vector<GroupRuns> groups_;
    std::vector<GroupDescriptions> descriptions_;
    std::vector<SubSamplesOf> sub_samples_;
};

// ---------------------------------------------------------------- the movie

Box *FindTrak(Box &moov, std::uint32_t track_id, const Source &source)
{
    // Reads each 'tkhd' on every call and returns the first 'trak' with the ID, or null.
    for (Box &child : moov.children)
        if (child.type == kTrak) {
            const Box *tkhd = child.Child(MakeFourCC("tkhd"));
            if (tkhd && ReadTable<TrackHeader>(source, *tkhd).track_id == track_id)
                return &child;
        }
    return nullptr;
}

// The edit list of a fragmented track in the flat movie: its media times
// count from the track's first sample, a last edit of no duration (in a
// fragmented movie, "up to the end") gets the media's rest, and a track that
// starts `delay` after the earliest one begins with an empty edit that long.
// Returns nothing when the input's list (or its absence) is right as it is.
std::optional<EditList> AdjustedEdits(const std::optional<EditList> &input, const TrackBuilder &track,
                                      std::uint32_t movie_timescale, std::uint64_t delay)
{
    // With no input list, a delayed track gets an empty edit of `delay` followed by one edit over
    // all its media, rescaled into the movie's timescale.
    const std::uint64_t media_duration = track.MediaDuration();
    if (!input) {
        if (delay == 0)
            return std::nullopt;
        EditList list;
        list.entries.push_back({delay, -1, 0x10000});
        list.entries.push_back({Rescale(media_duration, track.Timescale(), movie_timescale), 0, 0x10000});
        return list;
    }
    EditList list = *input;
    bool changed = false;
    for (EditList::Entry &entry : list.entries) {
        // Empty edits (media time -1) have no media time to shift, and a track starting at 0 needs
        // no shift.
        if (entry.media_time < 0 || track.FirstDecodeTime() == 0)
            continue;
        if (static_cast<std::uint64_t>(entry.media_time) < track.FirstDecodeTime())
            throw Unsupported(track.Name() + ": an edit starts before the track's first sample");
        // For example, with a first decode time of 1000, an edit at media time 1500 becomes 500.
        entry.media_time -= static_cast<std::int64_t>(track.FirstDecodeTime());
        changed = true;
    }
    if (!list.entries.empty() && list.entries.back().segment_duration == 0 && list.entries.back().media_time >= 0) {
        const auto from = static_cast<std::uint64_t>(list.entries.back().media_time);
        // For example, 90000 ticks at 90000 per second from media time 0, in a movie timescale of
        // 1000, gives a segment duration of 1000.
        list.entries.back().segment_duration =
            Rescale(media_duration > from ? media_duration - from : 0, track.Timescale(), movie_timescale);
        changed = true;
    }
    if (delay > 0) {
        // The delay is merged into a leading empty edit rather than adding a second one.
        if (!list.entries.empty() && list.entries.front().media_time == -1)
            list.entries.front().segment_duration += delay;
        else
            list.entries.insert(list.entries.begin(), {delay, -1, 0x10000});
        changed = true;
    }
    // Any value too wide for 32 bits sets version 1; otherwise the input's version is kept.
    for (const EditList::Entry &entry : list.entries)
        if (entry.segment_duration > 0xFFFFFFFFu || entry.media_time > std::numeric_limits<std::int32_t>::max())
            list.version = 1;
    return changed ? std::optional<EditList>(list) : std::nullopt;
}

// The track's duration as shown by its edits, in the movie's timescale.
std::uint64_t EditsDuration(const EditList &list)
{
    std::uint64_t total = 0;
    for (const EditList::Entry &entry : list.entries)
        total += entry.segment_duration;
    return total;
}

class Flattener
{
public:
    // Holds `moov` by reference and edits it in place.
    Flattener(const Source &source, Box &moov) : source_(source), moov_(moov) {}

    FlatMovie Run()
    {
        // Tracks must exist before fragments are added, since fragments find their track by
        // 'trex'. Align runs only after the last fragment, when every first decode time is known.
        ReadDefaults();
        // Read one at a time from the file, where they are: none is kept.
        VisitTopLevel(source_, [this](const Box &box) {
            if (box.type == kMoof)
                AddFragment(box);
        });
        FlatMovie flat;
        // The number of 'moof' boxes seen.
        flat.fragments = fragments_;
        Align();
        for (TrackBuilder &track : tracks_)
            FinishTrack(track, flat);
        FinishMovie(flat);
        return flat;
    }

private:
    void ReadDefaults()
    {
        const Box *mvex = moov_.Child(kMvex);
        if (!mvex)
            throw Malformed("the file has movie fragments but its 'moov' has no 'mvex'");
        for (const Box &child : mvex->children) {
            if (child.type != MakeFourCC("trex"))
                continue;
            const auto defaults = ReadTable<TrackExtends>(source_, child);
            // Checked before FindTrak, so a duplicate 'trex' is refused even when its track
            // exists.
            if (TrackOf(defaults.track_id))
                throw Malformed("two 'trex' boxes for track " + std::to_string(defaults.track_id));
            const Box *trak = FindTrak(moov_, defaults.track_id, source_);
            if (!trak)
                throw Malformed("a 'trex' box names track " + std::to_string(defaults.track_id) + ", which 'moov' lacks");
            // `claims_` is a member of this Flattener, and every builder keeps its address, so the
            // Flattener must not move while they are in use.
            tracks_.emplace_back(source_, *trak, defaults, claims_);
        }
    }

    // A linear search by ID; the pointer is used only before `tracks_` grows again.
    TrackBuilder *TrackOf(std::uint32_t id)
    {
        for (TrackBuilder &track : tracks_)
            if (track.Id() == id)
                return &track;
        return nullptr;
    }

    void AddFragment(const Box &moof)
    {
        ++fragments_;
        // Without an explicit base, the first 'traf' starts at 'moof', and
        // each later one where the one before it ended.
        std::uint64_t implied_base = moof.offset;
        VisitChildren(source_, moof, [&](const Box &child) {
            if (child.type == MakeFourCC("mfhd"))
                return;
            if (child.type != kTraf) {
                RefuseUnknownChild(source_, moof, child);
                return;
            }
            const auto header = ReadTable<TrackFragmentHeader>(source_, OnlyChild(source_, child, MakeFourCC("tfhd")));
            TrackBuilder *track = TrackOf(header.track_id);
            if (!track)
                throw Malformed(child.Describe() + " is of track " + std::to_string(header.track_id)
                                + ", which has no 'trex'");
            // An explicit base wins; next comes the start of 'moof' when the flag asks for it;
            // otherwise the base is the end of the previous 'traf's data.
            std::uint64_t base = implied_base;
            if (header.flags & TrackFragmentHeader::kBaseDataOffset)
                base = header.base_data_offset;
            else if (header.flags & TrackFragmentHeader::kDefaultBaseIsMoof)
                base = moof.offset;
            implied_base = track->AddFragment(child, header, base);
        });
    }

    // Every track's first decode time relative to the earliest of all, in
    // the movie's timescale; tracks kept as they are start at 0.
    void Align()
    {
        // The movie's timescale converts every delay and duration below, so 0 is refused.
        const Box &mvhd = moov_.RequiredChild(MakeFourCC("mvhd"), "'moov'");
        movie_header_.emplace(source_, mvhd);
        movie_timescale_ = movie_header_->Timescale();
        if (movie_timescale_ == 0)
            throw Malformed("the movie's timescale is 0");
        const TrackBuilder *earliest = nullptr;
        bool a_plain_track_has_samples = false;
        // Tracks without 'trex' keep their samples, which start at 0. If any of them has samples,
        // each fragmented track's delay counts from 0 rather than from the earliest fragmented
        // track.
        for (const Box &child : moov_.children) {
            if (child.type != kTrak)
                continue;
            const auto id = ReadTable<TrackHeader>(source_, child.RequiredChild(MakeFourCC("tkhd"), "a track")).track_id;
            if (TrackOf(id))
                continue;
            const Box *stbl = &child.RequiredChild(MakeFourCC("mdia"), "a track").RequiredChild(MakeFourCC("minf"), "a track")
                                   .RequiredChild(MakeFourCC("stbl"), "a track");
            const Box *stsz = stbl->Child(MakeFourCC("stsz"));
            a_plain_track_has_samples = a_plain_track_has_samples || (stsz && ReadSampleSizes(source_, *stsz).sample_count > 0);
        }
        for (const TrackBuilder &track : tracks_) {
            if (track.SampleCount() == 0)
                continue;
            // Compares first/timescale across tracks by cross-multiplying, with no division. For
            // example, 900 at 90000 and 441 at 44100 are both 0.01 s, so the earlier choice stays.
            if (!earliest
                || Wide(track.FirstDecodeTime()) * earliest->Timescale()
                       < Wide(earliest->FirstDecodeTime()) * track.Timescale())
                earliest = &track;
        }
        for (const TrackBuilder &track : tracks_) {
            std::uint64_t delay = 0;
            if (earliest && track.SampleCount() > 0) {
                // (first / timescale - earliest first / its timescale) seconds.
                const Wide late = Wide(track.FirstDecodeTime()) * earliest->Timescale();
                const Wide early = a_plain_track_has_samples ? 0 : Wide(earliest->FirstDecodeTime()) * track.Timescale();
                const Wide denominator = Wide(track.Timescale()) * earliest->Timescale();
                // For example, a first time of 9000 at 90000, an earliest track at 0 at 44100, and
                // a movie timescale of 1000 give (9000 * 44100 * 1000 + half) / (90000 * 44100) =
                // 100 ticks.
                const Wide ticks = ((late - early) * movie_timescale_ + denominator / 2) / denominator;
                if (ticks > 0xFFFFFFFFFFFFull)
                    throw Unsupported(track.Name() + " starts too late after the others to be kept in sync");
                delay = static_cast<std::uint64_t>(ticks);
            }
            // `delays_` is filled in the order of `tracks_`, and tracks without samples get 0.
            delays_.push_back(delay);
        }
    }

    void FinishTrack(TrackBuilder &track, FlatMovie &flat)
    {
        // `track` is an element of `tracks_`, so its position in the vector gives its delay.
        const std::uint64_t delay = delays_[static_cast<std::size_t>(&track - tracks_.data())];
        Box &trak = *FindTrak(moov_, track.Id(), source_);
        const Box *edts = trak.Child(MakeFourCC("edts"));
        const Box *elst = edts ? edts->Child(MakeFourCC("elst")) : nullptr;
        std::optional<EditList> input_edits;
        if (elst)
            input_edits = ReadTable<EditList>(source_, *elst);
        const std::optional<EditList> edits = AdjustedEdits(input_edits, track, movie_timescale_, delay);
        // An existing 'elst' keeps its place and gets a new body; only a track without 'elst' gets
        // a new 'edts'.
        if (edits && elst) {
            flat.generated[elst] = std::make_shared<TablePayload<EditList>>(*edits);
        } else if (edits) {
            // A new 'edts' after 'tkhd'; trak's other children move, so
            // nothing may point at them yet.
            Box box;
            box.type = MakeFourCC("edts");
            box.size = 8;
            box.header_size = 8;
            const auto tkhd = std::find_if(trak.children.begin(), trak.children.end(),
                                           [](const Box &child) { return child.type == MakeFourCC("tkhd"); });
            const auto inserted = trak.children.insert(tkhd + 1, box);
            flat.generated[&*inserted] = std::make_shared<BytesPayload>(box.type, Serialized(*edits));
        }

        // Looked up after the insertion above, since inserting moved the other children of 'trak'.
        const Box &tkhd = trak.RequiredChild(MakeFourCC("tkhd"), track.Name());
        const std::uint64_t media_duration = track.MediaDuration();
        // The duration is the sum of the adjusted edits, else the sum of the input edits, else the
        // media duration in the movie's timescale.
        const std::uint64_t track_duration = edits ? EditsDuration(*edits)
            : input_edits ? EditsDuration(*input_edits)
                          : Rescale(media_duration, track.Timescale(), movie_timescale_);
        flat.generated[&tkhd] = Header(source_, tkhd).WithDuration(track_duration);
        // 'mdhd' gets the media duration in the track's own timescale.
        flat.generated[&track.MediaHeader().Original()] = track.MediaHeader().WithDuration(media_duration);
        longest_ = std::max(longest_, track_duration);

        // RequiredChild returns a const reference, but this 'stbl' lies inside the mutable
        // `moov_`, and Finish replaces its children.
        Box &stbl = const_cast<Box &>(trak.RequiredChild(MakeFourCC("mdia"), track.Name())
                                          .RequiredChild(MakeFourCC("minf"), track.Name())
                                          .RequiredChild(MakeFourCC("stbl"), track.Name()));
        flat.tracks[track.Id()] = track.Finish(stbl, flat.generated);
    }

    void FinishMovie(FlatMovie &flat)
    {
        // Tracks without 'trex' add their unchanged 'tkhd' duration to the movie's duration.
        for (const Box &child : moov_.children)
            if (child.type == kTrak && !TrackOf(ReadTable<TrackHeader>(source_, child.RequiredChild(MakeFourCC("tkhd"), "a track")).track_id))
                longest_ = std::max(longest_, Header(source_, child.RequiredChild(MakeFourCC("tkhd"), "a track")).Duration());
        // 'mvex' goes, and with it 'mehd'; boxes after it move, so 'mvhd' is found again.
        std::erase_if(moov_.children, [](const Box &child) { return child.type == kMvex; });
        const Box &mvhd = moov_.RequiredChild(MakeFourCC("mvhd"), "'moov'");
        // The movie's duration is the longest track duration, in the movie's timescale.
        flat.generated[&mvhd] = Header(source_, mvhd).WithDuration(longest_);
    }

    const Source &source_;

    Box &moov_;
    // Initialized from `source_`, which is declared above it, so the order of these members
    // matters.
    ClaimedSampleBytes claims_{source_.Size()};
    std::vector<TrackBuilder> tracks_;  // in 'trex' order
    std::vector<std::uint64_t> delays_;  // per track, in the movie's timescale
    std::optional<Header> movie_header_;
    std::uint32_t movie_timescale_ = 0;
    std::uint64_t longest_ = 0;
    std::uint32_t fragments_ = 0;
};

}  // namespace

std::optional<FlatMovie> FlattenFragments(const Source &source, bool has_fragments, Box &moov)
{
    // A 'moov' with 'mvex' is flattened even when no fragment follows; Run throws when fragments
    // exist without 'mvex'.
    if (!has_fragments && !moov.Child(kMvex))
        return std::nullopt;
    return Flattener(source, moov).Run();
}

}  // namespace mp4
