/*
 * Plans the new interleaved order of samples. PlanLayout drives a ChunkWalk, which holds a
 * SampleCursor per track and a priority queue of tracks keyed by the decode time of their next
 * sample. For each chunk it yields, PlanLayout adds an 'stsc' entry when the chunk's shape changes
 * and appends the chunk's new offsets to a MediaOffsets list. The cursor walks 'stts' for
 * durations and 'stsc' with the chunk offsets for where input bytes lie, joining input chunks that
 * are contiguous. With a bound of 0, chunks end only at description runs and tracks go in track
 * order; otherwise a chunk ends where its samples' duration would pass the bound.
 */
#include "planner.h"

#include "basics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace mp4 {

namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

void CheckTrack(const TrackSamples &track, bool by_time)
{
    // An empty track needs neither a timescale nor description runs.
    if (track.SampleCount() == 0)
        return;
    if (by_time && track.timescale == 0)
        throw std::invalid_argument("a track without a timescale cannot be interleaved");
    const auto &runs = track.descriptions;
    // Runs must start at sample 0, rise strictly and start inside the track. Runs at 0 and 5 in a
    // 10-sample track pass; runs at 0 and 10 do not.
    bool ordered = !runs.empty() && runs.front().first_sample == 0;
    for (std::size_t i = 1; ordered && i < runs.size(); ++i)
        ordered = runs[i - 1].first_sample < runs[i].first_sample && runs[i].first_sample < track.SampleCount();
    if (!ordered)
        throw std::invalid_argument("sample description runs must start at sample 0 and ascend");
}

// The bound in a track's ticks, rounded down: a chunk of `ticks` fits when
// ticks / timescale <= bound_ns / 10^9.
std::uint64_t BoundTicks(std::uint64_t bound_ns, std::uint32_t timescale)
{
    // For example, 500 ms (5e8 ns) at timescale 48000 gives 5e8 * 48000 / 1e9 = 24000 ticks. The
    // product is taken in Wide and the result is clamped to 64 bits.
    const Wide ticks = Wide(bound_ns) * timescale / kNanosecondsPerSecond;
    return ticks > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(ticks);
}

}  // namespace

std::vector<DescriptionRun> DescriptionRuns(const SampleTables &tables)
{
    std::vector<DescriptionRun> runs;
    const auto &entries = tables.chunks.entries;
    const std::size_t chunk_count = tables.offsets.Count();
    std::uint64_t sample = 0;
    // Consecutive entries with the same description join one run, and entries whose chunks hold no
    // samples start none. With entries (chunk 1, 2 per chunk, desc 1), (chunk 3, 3, desc 1),
    // (chunk 5, 1, desc 2) and 6 chunks, the runs are {0, 1} and {10, 2}.
    for (std::size_t r = 0; r < entries.size() && sample < tables.sizes.sample_count; ++r) {
        const std::size_t end = r + 1 < entries.size() ? entries[r + 1].first_chunk - 1 : chunk_count;
        const std::uint64_t samples = std::uint64_t{end - (entries[r].first_chunk - 1)} * entries[r].samples_per_chunk;
        if (samples > 0 && (runs.empty() || runs.back().index != entries[r].description_index))
            runs.push_back({static_cast<std::uint32_t>(sample), entries[r].description_index});
        sample += samples;
    }
    return runs;
}

SampleCursor::SampleCursor(const SampleTables &tables) : tables_(&tables)
{
    const auto &times = tables.times.entries;
    // Entries of 0 samples are skipped so that time_left_ starts at a real count.
    while (time_entry_ < times.size() && times[time_entry_].sample_count == 0)
        ++time_entry_;
    if (time_entry_ < times.size())
        time_left_ = times[time_entry_].sample_count;
    // With no chunks the cursor keeps its first position. Otherwise it enters chunk 0 with the
    // first entry's samples per chunk, and EnterNextChunk skips chunks that hold none and joins
    // contiguous ones.
    if (!AtEnd() && tables.offsets.Count() > 0) {
        chunk_left_ = tables.chunks.entries.front().samples_per_chunk;
        offset_ = tables.offsets.At(0);
        EnterNextChunk();
    }
}

std::uint32_t SampleCursor::SamplesWithin(std::uint64_t ticks, std::uint32_t limit) const
{
    const auto &times = tables_->times.entries;
    std::size_t entry = time_entry_;
    std::uint64_t left = time_left_;
    std::uint32_t count = 0;
    Wide used = 0;
    while (count < limit && entry < times.size()) {
        const std::uint32_t delta = times[entry].sample_delta;
        // Past the bound nothing more fits, not even a sample without duration.
        const std::uint64_t room = ticks >= used ? static_cast<std::uint64_t>(ticks - used) : 0;
        const std::uint64_t fitting = ticks < used ? 0 : delta == 0 ? left : room / delta;
        std::uint64_t fit = std::min<std::uint64_t>({left, fitting, limit - count});
        if (count == 0 && fit == 0)
            fit = 1;  // a chunk holds its first sample, however long
        if (fit == 0)
            break;
        count += static_cast<std::uint32_t>(fit);
        used += Wide(fit) * delta;
        left -= fit;
        if (left > 0)
            break;  // the next sample does not fit
        // An entry used up exactly lets the next non-empty entry's samples be tried too.
        while (++entry < times.size() && times[entry].sample_count == 0) {
        }
        if (entry < times.size())
            left = times[entry].sample_count;
    }
    return count;
}

void SampleCursor::PassDurations(std::uint32_t count)
{
    const auto &times = tables_->times.entries;
    // Decode time grows by each sample's delta across 'stts' entries. Running past the last entry
    // throws through TablesRanOut.
    while (count > 0) {
        if (time_entry_ == times.size())
            TablesRanOut();
        const std::uint32_t take = std::min(count, time_left_);
        decode_time_ += std::uint64_t{take} * times[time_entry_].sample_delta;
        time_left_ -= take;
        count -= take;
        while (time_left_ == 0 && ++time_entry_ < times.size())
            time_left_ = times[time_entry_].sample_count;
    }
}

void SampleCursor::TablesRanOut()
{
    throw std::logic_error("mp4 engine: the sample tables disagree on the number of samples");
}

void SampleCursor::EnterNextChunk()
{
    const auto &entries = tables_->chunks.entries;
    const ChunkOffsets &offsets = tables_->offsets;
    // Chunks holding no samples are stepped over, and the cursor never steps past the last chunk.
    while (chunk_left_ == 0 && !AtEnd() && chunk_ + 1 < offsets.Count()) {
        StepChunk();
        chunk_left_ = entries[chunk_entry_].samples_per_chunk;
        offset_ = offsets.At(chunk_);
    }
    JoinContiguousChunks();
}

void SampleCursor::StepChunk()
{
    const auto &entries = tables_->chunks.entries;
    ++chunk_;
    // chunk_ is 0-based while first_chunk is 1-based, so the entry changes when chunk_ + 1 reaches
    // the next entry's first chunk.
    if (chunk_entry_ + 1 < entries.size() && chunk_ + 1 == entries[chunk_entry_ + 1].first_chunk)
        ++chunk_entry_;
}

void SampleCursor::JoinContiguousChunks()
{
    // Only when every sample has one size is a chunk's end known without
    // adding up its samples.
    const SampleSizes &sizes = tables_->sizes;
    if (sizes.packed || chunk_left_ == 0)
        return;
    const auto &entries = tables_->chunks.entries;
    const ChunkOffsets &offsets = tables_->offsets;
    const std::uint64_t total = tables_->sizes.sample_count;
    // `end` is where the current chunk's bytes stop. Each following chunk whose offset equals it
    // is folded in, and its samples are added to chunk_left_. With a constant size of 4, a
    // 10-sample chunk at 1000 ends at 1040, so a chunk at 1040 joins and `end` becomes 1080.
    std::uint64_t samples = next_ + std::uint64_t{chunk_left_};
    std::uint64_t end = offset_ + std::uint64_t{chunk_left_} * sizes.constant_size;
    while (chunk_ + 1 < offsets.Count() && offsets.At(chunk_ + 1) == end && samples < total) {
        StepChunk();
        const std::uint32_t count = entries[chunk_entry_].samples_per_chunk;
        const std::uint64_t step = std::uint64_t{count} * sizes.constant_size;
        end += step;
        // The rest of this 'stsc' entry's chunks hold as many samples: a
        // file of millions of them (PCM) is joined in one tight loop.
        std::uint64_t joined = 1;
        if (count > 0) {
            const std::size_t entry_end =
                chunk_entry_ + 1 < entries.size() ? entries[chunk_entry_ + 1].first_chunk - 1 : offsets.Count();
            // This is a ceiling of the samples still owed divided by count: with 30 owed and 10
            // per chunk, at most 3 chunks, the stepped one included, are joined.
            const std::uint64_t until_total = (total - samples + count - 1) / count;
            const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(entry_end, chunk_ + until_total));
            std::size_t next = chunk_ + 1;
            for (; next < limit && offsets.At(next) == end; ++next)
                end += step;
            joined = next - chunk_;
            chunk_ = next - 1;
        }
        samples += joined * count;
        if (samples > total)
            TablesRanOut();
        chunk_left_ += static_cast<std::uint32_t>(joined * count);
    }
}

// As a priority_queue comparator this puts the earliest start on top. For example, 1000 ticks at
// timescale 1000 against 45000 at 90000: 1000 * 90000 exceeds 45000 * 1000, so the second track
// goes first.
bool ChunkWalk::Later::operator()(const Waiting &a, const Waiting &b) const
{
    // Times are compared as ticks / timescale by cross-multiplying, without rounding.
    const Wide a_time = Wide(a.start_ticks) * b.timescale;
    const Wide b_time = Wide(b.start_ticks) * a.timescale;
    return a_time != b_time ? a_time > b_time : a.track > b.track;
}

ChunkWalk::ChunkWalk(std::span<const TrackSamples> tracks, std::uint64_t bound_ns) : by_time_(bound_ns != 0)
{
    tracks_.reserve(tracks.size());
    for (const TrackSamples &track : tracks) {
        CheckTrack(track, by_time_);
        // Each track's bound is converted with its own timescale.
        tracks_.push_back({&track, SampleCursor(track.tables), 0, BoundTicks(bound_ns, track.timescale)});
    }
    // Each track enters the queue once, at its first sample.
    for (std::uint32_t t = 0; t < tracks_.size(); ++t)
        Requeue(t);
}

std::uint32_t ChunkWalk::RunEnd(const Track &track) const
{
    const auto &runs = track.samples->descriptions;
    // The end is exclusive: the next run's first sample, or the sample count for the last run.
    return track.run + 1 < runs.size() ? runs[track.run + 1].first_sample : track.samples->SampleCount();
}

std::uint32_t ChunkWalk::ChunkLength(Track &track) const
{
    const std::uint32_t limit = RunEnd(track) - track.cursor.Next();
    return by_time_ ? track.cursor.SamplesWithin(track.bound_ticks, limit) : limit;
}

std::uint32_t ChunkWalk::Repeats(const Track &track, std::uint32_t t, std::uint32_t count) const
{
    const SampleCursor &cursor = track.cursor;
    // Repeats need a time bound, constant sizes, and a chunk that holds exactly the samples of one
    // duration fitting the bound. With a bound of 48000 ticks and delta 1024, 46 fit; with 1000
    // samples of that delta left, 2000 in the chunk and 5000 in the run, that gives 21 repeats.
    const std::uint32_t delta = by_time_ && !track.samples->tables.sizes.packed ? cursor.Duration() : 0;
    // Alike when the bound, not the end of a table run, cut the chunk short.
    if (delta == 0 || count != std::max<std::uint64_t>(1, track.bound_ticks / delta))
        return 1;
    const std::uint32_t of_duration = cursor.SamplesLeftOfDuration();
    const std::uint32_t in_run = RunEnd(track) - cursor.Next();
    Wide repeats = std::min({of_duration, cursor.SamplesLeftInChunk(), in_run}) / count;
    // A chunk that ends with its 'stts' entry may still take samples of the
    // next entry, as any chunk would: that one is left to ChunkLength, so
    // that the chunks depend on the samples alone and never on how the
    // input happens to store them.
    if (repeats * count == of_duration && of_duration < in_run)
        --repeats;
    if (!queue_.empty()) {
        // Chunk i starts at start + i * length, and goes first while it is
        // earlier than the next track's chunk, or as early and of an earlier track.
        const Waiting &other = queue_.top();
        // `ours` is this track's next start scaled by the other's timescale, and chunk i starts at
        // ours + i * step. It may go while that start is at most `last`. With ours 0, step 10,
        // theirs 25 and a higher track index, last is 24, capping repeats at 24/10 + 1 = 3.
        const Wide ours = Wide(cursor.DecodeTime()) * other.timescale;
        const Wide theirs = Wide(other.start_ticks) * track.samples->timescale;
        const Wide step = Wide(count) * delta * other.timescale;
        // When the other track starts at 0 and wins ties, only the chunk already chosen goes.
        if (theirs == 0 && t > other.track)
            return 1;
        const Wide last = t < other.track ? theirs : theirs - 1;
        repeats = std::min(repeats, ours > last ? Wide(1) : (last - ours) / step + 1);
    }
    // Fewer than 2 repeats, 0 included, collapse to a single chunk.
    return repeats < 2 ? 1 : static_cast<std::uint32_t>(repeats);
}

void ChunkWalk::Requeue(std::uint32_t t)
{
    Track &track = tracks_[t];
    if (track.cursor.AtEnd())
        return;
    const auto &runs = track.samples->descriptions;
    // The run advances when the cursor reaches the next run's first sample, so that each chunk
    // stays inside one description run.
    if (track.run + 1 < runs.size() && track.cursor.Next() == runs[track.run + 1].first_sample)
        ++track.run;
    // Without a bound every track waits at time 0, so the earlier track goes first.
    queue_.push({t, by_time_ ? track.cursor.DecodeTime() : 0, track.samples->timescale});
}

void MediaOffsets::Append(std::uint64_t first, std::uint64_t size, std::uint32_t count)
{
    if (count == 0)
        return;
    // kShortestStretch or more equal chunks are kept as one stretch; fewer become single entries.
    // Count 3 at 1000 with size 200 stores 1000, 1200 and 1400, and last_ becomes 1400.
    if (count >= kShortestStretch) {
        stretches_.push_back({size_, first, size, count});
    } else {
        for (std::uint32_t i = 0; i < count; ++i)
            AppendEntry(first + std::uint64_t{i} * size);
    }
    size_ += count;
    last_ = first + std::uint64_t{count - 1} * size;
}

void MediaOffsets::AppendEntry(std::uint64_t offset)
{
    // Entries fill fixed blocks of kBlockEntries of Width() bytes each, and a new block is
    // allocated when the last one is full; wide_ chooses 8-byte or 4-byte offsets.
    if (entries_ % kBlockEntries == 0)
        blocks_.emplace_back(new std::uint8_t[kBlockEntries * Width()]);
    std::uint8_t *entry = blocks_.back().get() + (entries_ % kBlockEntries) * Width();
    if (wide_) {
        std::memcpy(entry, &offset, 8);
    } else {
        const auto narrow = static_cast<std::uint32_t>(offset);
        std::memcpy(entry, &narrow, 4);
    }
    ++entries_;
}

std::uint64_t InterleaveNanoseconds(double interleave_ms)
{
    // The negated test refuses NaN as well as negative values.
    if (!(interleave_ms >= 0))
        throw std::invalid_argument("the interleave time must be a number of 0 or more");
    // Any positive bound, however small, still interleaves.
    const double nanoseconds = std::max(std::round(interleave_ms * 1e6), interleave_ms > 0 ? 1.0 : 0.0);
    // Beyond this any chunk would hold its whole track anyway.
    constexpr double kCeiling = 9.0e18;
    if (nanoseconds >= kCeiling)
        return static_cast<std::uint64_t>(kCeiling);
    return static_cast<std::uint64_t>(nanoseconds);
}

Layout PlanLayout(std::span<const TrackSamples> tracks, std::uint64_t bound_ns)
{
    // The offsets are 32 bits when all of the media data is below 4 GiB.
    std::uint64_t media_bytes = 0;
    for (const TrackSamples &track : tracks)
        media_bytes += track.tables.sizes.SizeOf(0, track.SampleCount());
    Layout layout;
    for (std::size_t t = 0; t < tracks.size(); ++t)
        layout.tracks.push_back({{}, MediaOffsets(media_bytes > 0xFFFFFFFFu)});

    bool any_input = false;
    std::uint64_t input_end = 0;  // of the samples so far
    // This notes where the first input bytes lie, and clears input_in_order once any run does not
    // start where the previous one ended.
    const auto follow_input = [&](std::uint64_t offset, std::uint64_t length) {
        if (length == 0)
            return;
        if (!any_input)
            layout.input_start = offset;
        else if (offset != input_end)
            layout.input_in_order = false;
        any_input = true;
        input_end = offset + length;
    };
    PlannedChunk chunk;
    for (ChunkWalk walk(tracks, bound_ns); walk.Next(chunk, follow_input);) {
        TrackLayout &track = layout.tracks[chunk.track];
        const auto chunk_number = static_cast<std::uint32_t>(track.chunk_offsets.Size() + 1);
        const SampleToChunk::Entry *last = track.sample_to_chunk.empty() ? nullptr : &track.sample_to_chunk.back();
        // A new 'stsc' entry is added only when samples per chunk or the description changes.
        // chunk_number is 1-based and is taken before this chunk's offsets are appended.
        if (!last || last->samples_per_chunk != chunk.sample_count || last->description_index != chunk.description)
            track.sample_to_chunk.push_back({chunk_number, chunk.sample_count, chunk.description});
        // A chunk's repeats lie back to back, starting at the current media size.
        track.chunk_offsets.Append(layout.media_size, chunk.size, chunk.repeat);
        layout.media_size += chunk.size * chunk.repeat;
        layout.chunk_count += chunk.repeat;
    }
    return layout;
}

}  // namespace mp4
