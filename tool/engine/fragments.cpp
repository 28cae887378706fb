#include "fragments.h"

#include "edits.h"
#include "fragment_track.h"
#include "movie.h"
#include "time_tables_builder.h"
#include "rewrite.h"
#include "source.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace mp4 {

namespace {

constexpr FourCC kMvex = MakeFourCC("mvex");
constexpr FourCC kTraf = MakeFourCC("traf");

// The one child of `type` in a fragment box, whose children are visited, not kept.
Box OnlyChild(const Source &source, const Box &parent, FourCC type)
{
    std::optional<Box> found;
    VisitChildren(source, parent, [&](const Box &child) {
        if (child.type != type)
            return;
        if (found)
            throw Error(ErrorKind::Malformed, child.Describe() + " (in " + Quoted(parent.type) + ") is a second "
                                                  + Quoted(type) + " where only one may be");
        found = child;
    });
    if (!found)
        throw Error(ErrorKind::Malformed, parent.Describe() + " has no " + Quoted(type) + " box");
    return *found;
}

std::optional<EditList> InputEdits(const Source &source, const Box &trak)
{
    const Box *edts = trak.Child(MakeFourCC("edts"));
    const Box *elst = edts ? edts->Child(MakeFourCC("elst")) : nullptr;
    if (!elst)
        return std::nullopt;
    return ReadTable<EditList>(source, *elst);
}

class Flattener
{
public:
    Flattener(const Source &source, Box &moov) : source_(source), moov_(moov) {}

    FlatMovie Run()
    {
        WalkTracks();
        ReadDefaults();
        // Read one at a time from the file, where they are: none is kept.
        VisitTopLevel(source_, [this](const Box &box) {
            if (box.type == MakeFourCC("moof"))
                AddFragment(box);
        });
        FlatMovie flat;
        flat.fragments = fragments_;
        const std::uint64_t shift = CommonShift();
        for (TrackBuilder &track : tracks_)
            FinishTrack(track, shift, flat);
        FinishMovie(flat);
        return flat;
    }

private:
    // Every track's boxes once, and the tracks by ID. 'moov' keeps its
    // children where they are until FinishMovie.
    void WalkTracks()
    {
        std::size_t count = 0;
        for (const Box &child : moov_.children)
            count += child.type == MakeFourCC("trak");
        trees_.reserve(count);  // builders point into it
        for (Box &child : moov_.children) {
            if (child.type != MakeFourCC("trak"))
                continue;
            trees_.push_back(WalkTrack(source_, child));
            tree_by_id_.emplace(trees_.back().Id(), trees_.size() - 1);  // of two with an ID, the first
        }
    }

    void ReadDefaults()
    {
        const Box *mvex = moov_.Child(kMvex);
        if (!mvex)
            throw Error(ErrorKind::Malformed, "the file has movie fragments but its 'moov' has no 'mvex'");
        for (const Box &child : mvex->children) {
            if (child.type != MakeFourCC("trex"))
                continue;
            const auto defaults = ReadTable<TrackExtends>(source_, child);
            const std::string id = std::to_string(defaults.track_id);
            if (TrackOf(defaults.track_id))
                throw Error(ErrorKind::Malformed, "two 'trex' boxes for track " + id);
            const auto tree = tree_by_id_.find(defaults.track_id);
            if (tree == tree_by_id_.end())
                throw Error(ErrorKind::Malformed, "a 'trex' box names track " + id + ", which 'moov' lacks");
            tracks_.emplace_back(source_, trees_[tree->second], defaults, claims_);
            track_by_id_.emplace(defaults.track_id, tracks_.size() - 1);
        }
    }

    TrackBuilder *TrackOf(std::uint32_t id)
    {
        const auto found = track_by_id_.find(id);
        return found == track_by_id_.end() ? nullptr : &tracks_[found->second];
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
                RefuseUnknownFragmentChild(source_, moof, child);
                return;
            }
            const auto header = ReadTable<TrackFragmentHeader>(source_, OnlyChild(source_, child, MakeFourCC("tfhd")));
            TrackBuilder *track = TrackOf(header.track_id);
            if (!track)
                throw Error(ErrorKind::Malformed, child.Describe() + " is of track " + std::to_string(header.track_id)
                                                      + ", which has no 'trex'");
            std::uint64_t base = implied_base;
            if (header.flags & TrackFragmentHeader::kBaseDataOffset)
                base = header.base_data_offset;
            else if (header.flags & TrackFragmentHeader::kDefaultBaseIsMoof)
                base = moof.offset;
            implied_base = track->AddFragment(child, header, base);
        });
    }

    // How much earlier, in the movie's timescale, the flat movie shows
    // everything: what every track with samples shows nothing for at the
    // start, when a track without an edit list is shown from its first
    // decode time. Tracks that all start late start at 0 then, unless a
    // track kept as it is holds samples.
    std::uint64_t CommonShift()
    {
        movie_header_.emplace(source_, moov_.RequiredChild(MakeFourCC("mvhd"), "'moov'"));
        movie_timescale_ = movie_header_->Get().timescale;
        if (movie_timescale_ == 0)
            throw Error(ErrorKind::Malformed, "the movie's timescale is 0");
        for (const TrackTree &tree : trees_)
            if (!TrackOf(tree.Id()) && ReadSampleSizesOf(source_, *tree.stbl, tree.name).sample_count > 0)
                return 0;
        std::optional<std::uint64_t> shift;
        bool counted_from_decode_times = false;  // a track without an edit list
        for (const TrackBuilder &track : tracks_) {
            if (track.SampleCount() == 0)
                continue;
            const std::optional<EditList> edits = InputEdits(source_, *track.Tree().trak);
            counted_from_decode_times = counted_from_decode_times || !edits;
            const std::uint64_t empty = LeadingEmptyTime(edits, track.Timing(), movie_timescale_);
            shift = std::min(shift.value_or(empty), empty);
        }
        // Edit lists that start with nothing shown say so on purpose.
        return counted_from_decode_times ? shift.value_or(0) : 0;
    }

    void FinishTrack(TrackBuilder &track, std::uint64_t common_shift, FlatMovie &flat)
    {
        TrackTree &tree = track.Tree();
        Box &trak = *tree.trak;
        const TrackTiming timing = track.Timing();
        const std::optional<EditList> input_edits = InputEdits(source_, trak);
        // A track without samples shows nothing wherever it starts.
        const std::uint64_t shift = std::min(common_shift, LeadingEmptyTime(input_edits, timing, movie_timescale_));
        const std::optional<EditList> edits = FlatEdits(input_edits, timing, movie_timescale_, shift);
        if (edits && input_edits) {
            const Box &elst = trak.RequiredChild(MakeFourCC("edts"), tree.name).RequiredChild(MakeFourCC("elst"), tree.name);
            flat.generated[&elst] = std::make_shared<TablePayload<EditList>>(*edits);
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
            flat.generated[&*inserted] = std::make_shared<BytesPayload>(box.type, SerializedEditList(*edits));
        }

        const std::uint64_t track_duration = edits ? EditsDuration(*edits)
            : input_edits                     ? EditsDuration(*input_edits)
                                              : Rescale(timing.media_duration, timing.timescale, movie_timescale_);
        flat.generated[&trak.RequiredChild(MakeFourCC("tkhd"), tree.name)] = tree.header.WithDuration(track_duration);
        flat.generated[tree.mdhd] = track.MediaHeaderBox().WithDuration(timing.media_duration);
        longest_ = std::max(longest_, track_duration);
        flat.tracks[track.Id()] = track.Finish(flat.generated);
    }

    // A track kept as it is keeps its edit list, but for a last edit of
    // duration 0, which runs to the end of the media only in a fragmented file.
    void FinishPlainTrack(const TrackTree &tree, FlatMovie &flat)
    {
        const std::optional<EditList> input_edits = InputEdits(source_, *tree.trak);
        std::optional<EditList> edits;
        if (input_edits && !input_edits->entries.empty() && input_edits->entries.back().segment_duration == 0) {
            const Box &stbl = *tree.stbl;
            TimeTablesBuilder times;
            std::optional<CompositionOffsets> offsets;
            if (const Box *ctts = stbl.Child(MakeFourCC("ctts")))
                offsets = ReadTable<CompositionOffsets>(source_, *ctts);
            times.StartWith(ReadSampleTables(source_, stbl, tree.name).times, std::move(offsets));
            const auto media_header = ReadTable<MediaHeader>(source_, *tree.mdhd);
            if (media_header.timescale == 0)
                throw Error(ErrorKind::Malformed, tree.name + ": its timescale is 0, so its samples have no time");
            const TrackTiming timing{tree.name, media_header.timescale, 0, times.Duration(), times.CompositionEnd()};
            edits = FlatEdits(input_edits, timing, movie_timescale_, 0);
        }
        if (!edits) {
            longest_ = std::max(longest_, tree.header.Get().duration);
            return;
        }
        const Box &elst = tree.trak->RequiredChild(MakeFourCC("edts"), tree.name).RequiredChild(MakeFourCC("elst"), tree.name);
        flat.generated[&elst] = std::make_shared<TablePayload<EditList>>(*edits);
        const std::uint64_t duration = EditsDuration(*edits);
        flat.generated[&tree.trak->RequiredChild(MakeFourCC("tkhd"), tree.name)] = tree.header.WithDuration(duration);
        longest_ = std::max(longest_, duration);
    }

    void FinishMovie(FlatMovie &flat)
    {
        for (const TrackTree &tree : trees_)
            if (!TrackOf(tree.Id()))
                FinishPlainTrack(tree, flat);
        // 'mvex' goes, and with it 'mehd'; boxes after it move, so 'mvhd' is found again.
        std::erase_if(moov_.children, [](const Box &child) { return child.type == kMvex; });
        const Box &mvhd = moov_.RequiredChild(MakeFourCC("mvhd"), "'moov'");
        flat.generated[&mvhd] = movie_header_->WithDuration(longest_);
    }

    const Source &source_;
    Box &moov_;
    ClaimedSampleBytes claims_{source_.Size()};
    std::vector<TrackTree> trees_;  // every track, in moov order
    std::unordered_map<std::uint32_t, std::size_t> tree_by_id_;
    std::vector<TrackBuilder> tracks_;  // the fragmented ones, in 'trex' order
    std::unordered_map<std::uint32_t, std::size_t> track_by_id_;
    std::optional<DurationHeader<MovieHeader>> movie_header_;
    std::uint32_t movie_timescale_ = 0;
    std::uint64_t longest_ = 0;
    std::uint32_t fragments_ = 0;
};

}  // namespace

std::optional<FlatMovie> FlattenFragments(const Source &source, bool has_fragments, Box &moov)
{
    if (!has_fragments && !moov.Child(kMvex))
        return std::nullopt;
    return Flattener(source, moov).Run();
}

}  // namespace mp4
