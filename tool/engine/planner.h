#pragma once

// The layout planner: a track's sample tables in; the new chunk tables and
// the order of the new media data out. Samples are never held one by one:
// tables are walked a run at a time (a run of samples of one duration, or of
// one input chunk), so memory follows the tables and time the chunks. Pure,
// so it is tested without files.

#include "tables.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <queue>
#include <span>
#include <vector>

namespace mp4 {

// From `first_sample` (0-based) on, samples use sample description `index` (1-based).
struct DescriptionRun
{
    std::uint32_t first_sample = 0;
    std::uint32_t index = 0;
};

// A track's samples as its tables place them, checked against each other.
struct TrackSamples
{
    std::uint32_t timescale = 0;  // must not be 0 when interleaving
    SampleTables tables;
    std::vector<DescriptionRun> descriptions;  // the first starts at sample 0

    std::uint32_t SampleCount() const { return tables.sizes.sample_count; }
};

// One description run per change of description in 'stsc', from sample 0.
std::vector<DescriptionRun> DescriptionRuns(const SampleTables &tables);

// Walks a track's samples in decode order. Each step covers samples that
// lie one after the other in the input: those of one input chunk, or, when
// every sample has one size, of input chunks that follow one another.
class SampleCursor
{
public:
    explicit SampleCursor(const SampleTables &tables);

    bool AtEnd() const { return next_ == tables_->sizes.sample_count; }
    std::uint32_t Next() const { return next_; }  // the index of the next sample
    std::uint64_t DecodeTime() const { return decode_time_; }  // of the next sample
    // Samples left in the next sample's input chunk, with those that follow it without a gap.
    std::uint32_t SamplesLeftInChunk() const { return chunk_left_; }
    // The next sample's duration, and how many from it on share that duration.
    std::uint32_t Duration() const { return tables_->times.entries[time_entry_].sample_delta; }
    std::uint32_t SamplesLeftOfDuration() const { return time_left_; }

    // How many samples from the next on fit in `ticks` of decode time: at
    // least one, and at most `limit` (which must not exceed what is left).
    std::uint32_t SamplesWithin(std::uint64_t ticks, std::uint32_t limit) const;

    // Moves past `count` samples, calling `piece(offset, length)` for their
    // input bytes: one piece for each input chunk (or chunks without a gap) they lie in.
    template <class OnPiece>
    void Advance(std::uint32_t count, OnPiece &&piece)
    {
        while (count > 0) {
            if (chunk_left_ == 0)
                TablesRanOut();
            const std::uint32_t take = count < chunk_left_ ? count : chunk_left_;
            const std::uint64_t length = tables_->sizes.SizeOf(next_, take);
            piece(offset_, length);
            offset_ += length;
            next_ += take;
            chunk_left_ -= take;
            count -= take;
            PassDurations(take);
            if (chunk_left_ == 0)
                EnterNextChunk();
        }
    }

private:
    void PassDurations(std::uint32_t count);
    // The tables were checked against each other before any walk.
    [[noreturn]] static void TablesRanOut();
    void EnterNextChunk();  // the next that holds samples
    void StepChunk();
    void JoinContiguousChunks();

    const SampleTables *tables_;
    std::uint32_t next_ = 0;
    std::uint64_t decode_time_ = 0;
    std::size_t time_entry_ = 0;    // into 'stts'
    std::uint32_t time_left_ = 0;   // samples left in that entry
    std::size_t chunk_entry_ = 0;   // into 'stsc'
    std::size_t chunk_ = 0;         // 0-based, into the chunk offsets
    std::uint32_t chunk_left_ = 0;  // samples left in that chunk and those joined to it
    std::uint64_t offset_ = 0;
};

// Chunks of the new layout: `repeat` chunks alike, one after the other in
// the new file and in the input, each of `sample_count` samples of `size`
// bytes in all. Audio of one size and duration per sample (PCM) comes in
// such runs, so that the walk takes one step for many chunks.
struct PlannedChunk
{
    std::uint32_t track = 0;
    std::uint32_t first_sample = 0;
    std::uint32_t sample_count = 0;
    std::uint32_t description = 0;  // 1-based
    std::uint64_t size = 0;         // bytes of the samples of one chunk
    std::uint32_t repeat = 1;
};

// The chunks of the new layout, one at a time, in the order they are written.
// With a bound, a chunk takes the samples that follow its first while their
// durations add up to no more than the bound, and chunks of all tracks are
// ordered by start time, ties going to the earlier track. With 0, each track
// is stored whole, one chunk per run of a sample description. A chunk never
// mixes sample descriptions. Throws std::invalid_argument for a track that
// cannot be planned. The tracks must outlive the walk.
class ChunkWalk
{
public:
    ChunkWalk(std::span<const TrackSamples> tracks, std::uint64_t bound_ns);
    ChunkWalk(const ChunkWalk &) = delete;
    ChunkWalk &operator=(const ChunkWalk &) = delete;

    // The next chunks, their input bytes handed to `piece(offset, length)`
    // in order; false once every sample is placed.
    template <class OnPiece>
    bool Next(PlannedChunk &chunk, OnPiece &&piece)
    {
        if (queue_.empty())
            return false;
        const std::uint32_t t = queue_.top().track;
        queue_.pop();
        Track &track = tracks_[t];
        chunk.track = t;
        chunk.first_sample = track.cursor.Next();
        chunk.sample_count = ChunkLength(track);
        chunk.description = track.samples->descriptions[track.run].index;
        chunk.repeat = Repeats(track, t, chunk.sample_count);
        std::uint64_t bytes = 0;
        track.cursor.Advance(chunk.sample_count * chunk.repeat, [&](std::uint64_t offset, std::uint64_t length) {
            bytes += length;
            piece(offset, length);
        });
        chunk.size = bytes / chunk.repeat;
        Requeue(t);
        return true;
    }
    bool Next(PlannedChunk &chunk)
    {
        return Next(chunk, [](std::uint64_t, std::uint64_t) {});
    }

private:
    struct Track
    {
        const TrackSamples *samples;
        SampleCursor cursor;
        std::size_t run = 0;  // into the description runs
        std::uint64_t bound_ticks = 0;  // the bound in the track's timescale, rounded down
    };
    // A track waiting for its next chunk, by the decode time of its next sample.
    struct Waiting
    {
        std::uint32_t track;
        std::uint64_t start_ticks;
        std::uint32_t timescale;
    };
    struct Later
    {
        bool operator()(const Waiting &a, const Waiting &b) const;
    };

    std::uint32_t ChunkLength(Track &track) const;
    // How many chunks like the next, of `count` samples, follow one another.
    std::uint32_t Repeats(const Track &track, std::uint32_t t, std::uint32_t count) const;
    std::uint32_t RunEnd(const Track &track) const;
    void Requeue(std::uint32_t t);

    std::vector<Track> tracks_;
    bool by_time_;
    std::priority_queue<Waiting, std::vector<Waiting>, Later> queue_;
};

// Chunk offsets from the start of the new media data: the largest table of
// a movie of short chunks. A stretch of chunks alike (PCM's) is held as its
// first offset and step, other chunks at the size they take in the file: 32
// bits each while the media data is below 4 GiB. Entries are kept in blocks,
// so that the table grows without being counted first or moved.
class MediaOffsets
{
public:
    explicit MediaOffsets(bool wide = false) : wide_(wide) {}

    // `count` chunks of `size` bytes each, one after the other from `first` on.
    void Append(std::uint64_t first, std::uint64_t size, std::uint32_t count);
    std::size_t Size() const { return size_; }
    std::uint64_t Last() const { return last_; }

    // Calls `visit(offset)` for every chunk, in order.
    template <class Visit>
    void ForEach(Visit visit) const
    {
        std::size_t entry = 0;
        auto stretch = stretches_.begin();
        for (std::size_t chunk = 0; chunk < size_;) {
            if (stretch != stretches_.end() && stretch->first_chunk == chunk) {
                for (std::uint32_t i = 0; i < stretch->count; ++i)
                    visit(stretch->first + std::uint64_t{i} * stretch->step);
                chunk += stretch->count;
                ++stretch;
            } else {
                visit(Entry(entry++));
                ++chunk;
            }
        }
    }

private:
    static constexpr std::size_t kBlockEntries = 16384;
    // Below this many chunks alike, entries take less memory than a stretch.
    static constexpr std::uint32_t kShortestStretch = 8;

    struct Stretch
    {
        std::size_t first_chunk;
        std::uint64_t first;
        std::uint64_t step;
        std::uint32_t count;
    };

    std::size_t Width() const { return wide_ ? 8 : 4; }
    void AppendEntry(std::uint64_t offset);
    std::uint64_t Entry(std::size_t i) const
    {
        const std::uint8_t *entry = blocks_[i / kBlockEntries].get() + (i % kBlockEntries) * Width();
        if (wide_) {
            std::uint64_t value;
            std::memcpy(&value, entry, 8);
            return value;
        }
        std::uint32_t value;
        std::memcpy(&value, entry, 4);
        return value;
    }

    bool wide_ = false;
    std::size_t size_ = 0;  // chunks
    std::uint64_t last_ = 0;
    std::size_t entries_ = 0;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::vector<Stretch> stretches_;  // in chunk order
};

struct TrackLayout
{
    std::vector<SampleToChunk::Entry> sample_to_chunk;
    MediaOffsets chunk_offsets;
};

struct Layout
{
    std::vector<TrackLayout> tracks;
    std::uint64_t chunk_count = 0;
    std::uint64_t media_size = 0;
    // Whether the input holds the samples in this order already, one after
    // the other from `input_start` on: then a file whose media data starts
    // there has this layout.
    bool input_in_order = true;
    std::uint64_t input_start = 0;
};

// The chunk length bound, resolved to whole nanoseconds so that comparisons
// are exact; throws std::invalid_argument for a negative or non-number value.
std::uint64_t InterleaveNanoseconds(double interleave_ms);

// The new chunk tables of every track, from one walk.
Layout PlanLayout(std::span<const TrackSamples> tracks, std::uint64_t bound_ns);

}  // namespace mp4
