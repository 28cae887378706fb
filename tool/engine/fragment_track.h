#pragma once

// One fragmented track turned into ordinary sample tables: the samples the
// movie box holds, then those of every 'traf' of the track, in file order.

#include "box.h"
#include "edits.h"
#include "sample_flags_builder.h"
#include "sample_groups_builder.h"
#include "sub_samples_builder.h"
#include "tables.h"
#include "time_tables_builder.h"
#include "writer.h"

#include <cstdint>
#include <optional>
#include <string>

namespace mp4 {

class Source;

// The boxes of one track that flattening reads or changes, found once.
// 'mdhd' and 'stbl' lie in containers below 'trak', so they stay where they
// are when 'trak' gains a child; its own children do not.
struct TrackTree
{
    Box *trak = nullptr;
    DurationHeader<TrackHeader> header;
    std::string name;
    const Box *mdhd = nullptr;
    Box *stbl = nullptr;

    std::uint32_t Id() const { return header.Get().track_id; }
};

TrackTree WalkTrack(const Source &source, Box &trak);

// Refuses a child of 'moof' or 'traf' that the flat movie has no place for.
void RefuseUnknownFragmentChild(const Source &source, const Box &parent, const Box &child);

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
        claimed_ += static_cast<unsigned __int128>(count) * std::max<std::uint32_t>(size, 4);
        return claimed_ <= file_size_;
    }

private:
    std::uint64_t file_size_;
    unsigned __int128 claimed_ = 0;
};

class TrackBuilder
{
public:
    // `tree` and `claims` (shared by every track of the file) must outlive the builder.
    TrackBuilder(const Source &source, TrackTree &tree, const TrackExtends &defaults, ClaimedSampleBytes &claims);

    std::uint32_t Id() const { return tree_->Id(); }
    const std::string &Name() const { return tree_->name; }
    TrackTree &Tree() const { return *tree_; }

    // Appends the samples of one 'traf' whose data starts at `base`; returns
    // where its data ends, the base of a next 'traf' that names none.
    std::uint64_t AddFragment(const Box &traf, const TrackFragmentHeader &header, std::uint64_t base);

    std::uint32_t SampleCount() const { return sizes_.Count(); }
    TrackTiming Timing() const;
    const DurationHeader<MediaHeader> &MediaHeaderBox() const { return media_header_; }

    // Hands the tables over: the new children of 'stbl' go into it, their
    // bodies into `generated`, and the tables that place the samples are returned.
    SampleTables Finish(Replacements &generated);

private:
    void RefuseEncryptedEntries(const Box &stsd) const;
    bool Regenerated(const Box &child) const;
    void ReadMovieSamples();
    void StartAt(std::uint64_t decode_time, const Box &tfdt);
    std::uint64_t AddRun(const TrackRun &run, const TrackFragmentHeader &header, const Box &trun,
                         std::uint32_t description, std::uint64_t start);
    void AddChunk(std::uint64_t offset, std::uint32_t samples, std::uint32_t description);

    const Source *source_;
    TrackTree *tree_;
    TrackExtends defaults_;
    ClaimedSampleBytes *claims_;
    DurationHeader<MediaHeader> media_header_;
    std::uint32_t timescale_ = 0;
    std::uint32_t description_count_ = 0;

    bool started_ = false;  // a first decode time is known
    std::uint64_t first_decode_time_ = 0;

    TimeTablesBuilder times_;
    SampleFlagsBuilder flags_;
    SampleSizesBuilder sizes_;
    SampleToChunk chunks_;
    ChunkOffsetsBuilder offsets_;
    SampleGroupsBuilder groups_;
    SubSamplesBuilder sub_samples_;
};

}  // namespace mp4
