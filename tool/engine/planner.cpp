#include "planner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <stdexcept>

namespace mp4 {

namespace {

using Wide = unsigned __int128;

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

// Walks one track's samples, cutting them into chunks.
struct Cursor
{
    std::uint32_t track = 0;
    std::uint32_t next_sample = 0;
    std::size_t run = 0;            // index into the track's description runs
    std::uint64_t start_ticks = 0;  // decode time of next_sample
};

class Planner
{
public:
    Planner(std::span<const TrackSamples> tracks, std::uint64_t bound_ns) : tracks_(tracks), bound_ns_(bound_ns)
    {
        std::size_t total = 0;
        layout_.tracks.resize(tracks.size());
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            total += tracks[t].samples.size();
            layout_.tracks[t].chunk_offsets.reserve(tracks[t].samples.size());
            CheckTrack(tracks[t]);
        }
        layout_.chunks.reserve(total);
    }

    Layout Run()
    {
        if (bound_ns_ == 0)
            PlanTrackAfterTrack();
        else
            PlanByTime();
        return std::move(layout_);
    }

private:
    void CheckTrack(const TrackSamples &track) const
    {
        if (track.samples.empty())
            return;
        if (bound_ns_ != 0 && track.timescale == 0)
            throw std::invalid_argument("a track without a timescale cannot be interleaved");
        const auto &runs = track.descriptions;
        bool ordered = !runs.empty() && runs.front().first_sample == 0;
        for (std::size_t i = 1; ordered && i < runs.size(); ++i)
            ordered = runs[i - 1].first_sample < runs[i].first_sample && runs[i].first_sample < track.samples.size();
        if (!ordered)
            throw std::invalid_argument("sample description runs must start at sample 0 and ascend");
    }

    void PlanTrackAfterTrack()
    {
        for (std::uint32_t t = 0; t < tracks_.size(); ++t) {
            Cursor cursor{t};
            while (cursor.next_sample < tracks_[t].samples.size())
                TakeChunk(cursor, RunEnd(cursor));
        }
    }

    void PlanByTime()
    {
        // Earliest start first; at equal times the earlier track. Times are
        // compared as ticks / timescale by cross-multiplying, without rounding.
        auto later = [this](const Cursor &a, const Cursor &b) {
            const Wide a_time = Wide(a.start_ticks) * tracks_[b.track].timescale;
            const Wide b_time = Wide(b.start_ticks) * tracks_[a.track].timescale;
            return a_time != b_time ? a_time > b_time : a.track > b.track;
        };
        std::priority_queue<Cursor, std::vector<Cursor>, decltype(later)> queue(later);
        for (std::uint32_t t = 0; t < tracks_.size(); ++t)
            if (!tracks_[t].samples.empty())
                queue.push(Cursor{t});
        while (!queue.empty()) {
            Cursor cursor = queue.top();
            queue.pop();
            TakeChunk(cursor, TimedChunkEnd(cursor));
            if (cursor.next_sample < tracks_[cursor.track].samples.size())
                queue.push(cursor);
        }
    }

    // One past the last sample sharing the cursor's sample description.
    std::uint32_t RunEnd(const Cursor &cursor) const
    {
        const TrackSamples &track = tracks_[cursor.track];
        if (cursor.run + 1 < track.descriptions.size())
            return track.descriptions[cursor.run + 1].first_sample;
        return static_cast<std::uint32_t>(track.samples.size());
    }

    // One past the last sample of a chunk starting at the cursor: it grows
    // while the durations stay within the bound.
    std::uint32_t TimedChunkEnd(const Cursor &cursor) const
    {
        const TrackSamples &track = tracks_[cursor.track];
        const std::uint32_t limit = RunEnd(cursor);
        const Wide bound = Wide(bound_ns_) * track.timescale;
        std::uint32_t end = cursor.next_sample;
        std::uint64_t ticks = track.samples[end++].duration;
        while (end < limit) {
            const std::uint64_t longer = ticks + track.samples[end].duration;
            if (Wide(longer) * kNanosecondsPerSecond > bound)
                break;
            ticks = longer;
            ++end;
        }
        return end;
    }

    void TakeChunk(Cursor &cursor, std::uint32_t end)
    {
        const TrackSamples &track = tracks_[cursor.track];
        TrackLayout &layout = layout_.tracks[cursor.track];
        const std::uint32_t count = end - cursor.next_sample;
        const std::uint32_t description = track.descriptions[cursor.run].index;

        const auto chunk_number = static_cast<std::uint32_t>(layout.chunk_offsets.size() + 1);
        const SampleToChunk::Entry *last = layout.sample_to_chunk.empty() ? nullptr : &layout.sample_to_chunk.back();
        if (!last || last->samples_per_chunk != count || last->description_index != description)
            layout.sample_to_chunk.push_back({chunk_number, count, description});
        layout.chunk_offsets.push_back(layout_.media_size);
        layout_.chunks.push_back({cursor.track, cursor.next_sample, count});

        for (std::uint32_t s = cursor.next_sample; s < end; ++s) {
            layout_.media_size += track.samples[s].size;
            cursor.start_ticks += track.samples[s].duration;
        }
        cursor.next_sample = end;
        if (cursor.next_sample == RunEnd(cursor) && cursor.run + 1 < track.descriptions.size())
            ++cursor.run;
    }

    std::span<const TrackSamples> tracks_;
    std::uint64_t bound_ns_;
    Layout layout_;
};

}  // namespace

std::uint64_t InterleaveNanoseconds(double interleave_ms)
{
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

Layout PlanLayout(std::span<const TrackSamples> tracks, double interleave_ms)
{
    return Planner(tracks, InterleaveNanoseconds(interleave_ms)).Run();
}

}  // namespace mp4
