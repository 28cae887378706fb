#include "planner.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

namespace mp4 {

bool operator==(const ChunkRef &a, const ChunkRef &b)
{
    return a.track == b.track && a.first_sample == b.first_sample && a.sample_count == b.sample_count;
}

std::ostream &operator<<(std::ostream &out, const ChunkRef &chunk)
{
    return out << "{track " << chunk.track << ", samples " << chunk.first_sample << "+" << chunk.sample_count << "}";
}

std::ostream &operator<<(std::ostream &out, const SampleToChunk::Entry &entry)
{
    return out << "{" << entry.first_chunk << ", " << entry.samples_per_chunk << ", " << entry.description_index << "}";
}

namespace {

TrackSamples Timed(std::uint32_t timescale, std::vector<std::uint32_t> durations,
                   std::vector<DescriptionRun> descriptions = {{0, 1}})
{
    TrackSamples track;
    track.timescale = timescale;
    for (const std::uint32_t duration : durations)
        track.samples.push_back({0, 10, duration});
    track.descriptions = std::move(descriptions);
    return track;
}

std::vector<std::uint32_t> Repeat(std::uint32_t value, std::size_t count)
{
    return std::vector<std::uint32_t>(count, value);
}

struct OrderCase
{
    const char *name;
    std::vector<TrackSamples> tracks;
    double interleave_ms;
    std::vector<ChunkRef> expected;
};

class ChunkOrder : public testing::TestWithParam<OrderCase>
{
};

TEST_P(ChunkOrder, MatchesTheRules)
{
    const OrderCase &c = GetParam();
    EXPECT_EQ(PlanLayout(c.tracks, c.interleave_ms).chunks, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Planner, ChunkOrder,
    testing::Values(
        OrderCase{"half_ms_gives_one_sample_per_chunk", {Timed(1000, {40, 40, 40})}, 0.5, {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}}},
        OrderCase{"bound_is_inclusive", {Timed(1000, Repeat(40, 5))}, 80, {{0, 0, 2}, {0, 2, 2}, {0, 4, 1}}},
        OrderCase{"just_below_the_bound", {Timed(1000, Repeat(40, 3))}, 79.999, {{0, 0, 1}, {0, 1, 1}, {0, 2, 1}}},
        OrderCase{"aac_frames_at_500_ms", {Timed(44100, Repeat(1024, 50))}, 500, {{0, 0, 21}, {0, 21, 21}, {0, 42, 8}}},
        // 2 x 3003 / 90000 s = 66.7333 ms: within 66.74, beyond 66.73.
        OrderCase{"fractional_bound_vs_ntsc_frames", {Timed(90000, Repeat(3003, 4))}, 66.74, {{0, 0, 2}, {0, 2, 2}}},
        OrderCase{"fractional_bound_just_short", {Timed(90000, Repeat(3003, 2))}, 66.73, {{0, 0, 1}, {0, 1, 1}}},
        OrderCase{"first_sample_even_if_too_long", {Timed(1000, {900, 10})}, 500, {{0, 0, 1}, {0, 1, 1}}},
        OrderCase{"zero_durations_join_the_chunk", {Timed(1000, {0, 0, 40})}, 0.5, {{0, 0, 2}, {0, 2, 1}}},
        OrderCase{"tracks_alternate_by_start_time_ties_to_moov_order",
                  {Timed(1000, Repeat(100, 3)), Timed(1000, Repeat(50, 6))},
                  100,
                  {{0, 0, 1}, {1, 0, 2}, {0, 1, 1}, {1, 2, 2}, {0, 2, 1}, {1, 4, 2}}},
        OrderCase{"tie_goes_to_the_earlier_track_whatever_its_timescale",
                  {Timed(90000, Repeat(9000, 2)), Timed(1000, Repeat(100, 2))},
                  0.5,
                  {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}},
        OrderCase{"later_track_first_when_it_starts_earlier",
                  {Timed(1000, Repeat(100, 2)), Timed(1000, Repeat(30, 4))},
                  0.5,
                  {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {1, 2, 1}, {1, 3, 1}, {0, 1, 1}}},
        OrderCase{"chunks_end_where_the_sample_description_changes",
                  {Timed(1000, Repeat(10, 6), {{0, 1}, {3, 2}})},
                  1000,
                  {{0, 0, 3}, {0, 3, 3}}},
        OrderCase{"zero_stores_tracks_whole_in_moov_order",
                  {Timed(1000, Repeat(10, 3)), Timed(1000, Repeat(10, 2))},
                  0,
                  {{0, 0, 3}, {1, 0, 2}}},
        OrderCase{"zero_makes_one_chunk_per_description_run",
                  {Timed(1000, Repeat(10, 5), {{0, 1}, {2, 2}, {4, 1}}), Timed(1000, Repeat(10, 1))},
                  0,
                  {{0, 0, 2}, {0, 2, 2}, {0, 4, 1}, {1, 0, 1}}},
        OrderCase{"empty_tracks_get_no_chunks", {Timed(1000, {}, {}), Timed(1000, {5})}, 0.5, {{1, 0, 1}}}),
    fixture::CaseName<OrderCase>);

// Start times are ticks over timescale, compared exactly: ten 0.1 s samples
// reach 1 s at the very moment a 1 s sample does, so the tie goes to the
// earlier track (summing 0.1 in floating point would put the other first).
TEST(Planner, ComparesStartTimesWithoutRounding)
{
    const std::vector<TrackSamples> tracks = {Timed(1, Repeat(1, 3)), Timed(10, Repeat(1, 30))};
    const Layout layout = PlanLayout(tracks, 0.5);
    ASSERT_EQ(layout.chunks.size(), 33u);
    for (std::uint32_t second = 0; second < 3; ++second) {
        const auto whole = std::find(layout.chunks.begin(), layout.chunks.end(), ChunkRef{0, second, 1});
        ASSERT_NE(whole, layout.chunks.end());
        EXPECT_EQ(*(whole + 1), (ChunkRef{1, second * 10, 1})) << "at second " << second;
    }
}

TEST(Planner, OffsetsFollowTheWriteOrder)
{
    TrackSamples video = Timed(1000, {100, 100});
    video.samples[0].size = 1000;
    video.samples[1].size = 2000;
    TrackSamples audio = Timed(1000, {100, 100});
    audio.samples[0].size = 7;
    audio.samples[1].size = 9;
    const std::vector<TrackSamples> tracks = {video, audio};
    const Layout layout = PlanLayout(tracks, 0.5);
    EXPECT_EQ(layout.tracks[0].chunk_offsets, (std::vector<std::uint64_t>{0, 1007}));
    EXPECT_EQ(layout.tracks[1].chunk_offsets, (std::vector<std::uint64_t>{1000, 3007}));
    EXPECT_EQ(layout.media_size, 3016u);
}

TEST(Planner, SampleToChunkHasAnEntryOnlyWhereSomethingChanges)
{
    const std::vector<TrackSamples> one_per_chunk = {Timed(1000, Repeat(40, 50))};
    EXPECT_EQ(PlanLayout(one_per_chunk, 0.5).tracks[0].sample_to_chunk,
              (std::vector<SampleToChunk::Entry>{{1, 1, 1}}));

    const std::vector<TrackSamples> varied = {Timed(1000, Repeat(40, 7), {{0, 1}, {5, 2}})};
    EXPECT_EQ(PlanLayout(varied, 80).tracks[0].sample_to_chunk,
              (std::vector<SampleToChunk::Entry>{{1, 2, 1}, {3, 1, 1}, {4, 2, 2}}));
}

struct BoundCase
{
    double milliseconds;
    std::uint64_t nanoseconds;
};

class InterleaveBound : public testing::TestWithParam<BoundCase>
{
};

TEST_P(InterleaveBound, ResolvesToWholeNanoseconds)
{
    EXPECT_EQ(InterleaveNanoseconds(GetParam().milliseconds), GetParam().nanoseconds);
}

INSTANTIATE_TEST_SUITE_P(Planner, InterleaveBound,
                         testing::Values(BoundCase{0, 0}, BoundCase{0.5, 500'000}, BoundCase{500, 500'000'000},
                                         BoundCase{0.1, 100'000},
                                         BoundCase{1e-12, 1},  // positive stays positive: still interleaves
                                         BoundCase{1e30, 9'000'000'000'000'000'000u}));

TEST(Planner, RejectsNegativeAndNonNumberBounds)
{
    EXPECT_THROW(InterleaveNanoseconds(-1), std::invalid_argument);
    EXPECT_THROW(InterleaveNanoseconds(std::nan("")), std::invalid_argument);
}

}  // namespace
}  // namespace mp4
