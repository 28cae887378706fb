#include "planner.h"

#include "fixture.h"
#include "track_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

namespace mp4 {

std::ostream &operator<<(std::ostream &out, const SampleToChunk::Entry &entry)
{
    return out << "{" << entry.first_chunk << ", " << entry.samples_per_chunk << ", " << entry.description_index << "}";
}

namespace {

struct ChunkRef
{
    std::uint32_t track = 0;
    std::uint32_t first_sample = 0;
    std::uint32_t sample_count = 0;
    bool operator==(const ChunkRef &) const = default;
};

std::ostream &operator<<(std::ostream &out, const ChunkRef &chunk)
{
    return out << "{track " << chunk.track << ", samples " << chunk.first_sample << "+" << chunk.sample_count << "}";
}

// 32-bit 'stsz' entries, as the box stores them.
SampleSizes Sizes(const std::vector<std::uint32_t> &sizes)
{
    SampleSizesBuilder builder;
    for (const std::uint32_t size : sizes)
        builder.Append(size);
    return builder.Finish();
}

// A track whose samples have `durations` (one 'stts' entry per sample) and
// `sizes`, stored one input chunk per description run, the chunks far apart.
TrackSamples Timed(std::uint32_t timescale, std::vector<std::uint32_t> durations,
                   std::vector<DescriptionRun> descriptions = {{0, 1}}, std::vector<std::uint32_t> sizes = {})
{
    if (sizes.empty())
        sizes.assign(durations.size(), 10);
    TrackSamples track;
    track.timescale = timescale;
    for (const std::uint32_t duration : durations)
        track.tables.times.entries.push_back({1, duration});
    track.tables.sizes = Sizes(sizes);
    std::vector<std::uint64_t> offsets;
    for (std::size_t r = 0; r < descriptions.size(); ++r) {
        const std::uint32_t end = r + 1 < descriptions.size() ? descriptions[r + 1].first_sample
                                                              : static_cast<std::uint32_t>(durations.size());
        track.tables.chunks.entries.push_back(
            {static_cast<std::uint32_t>(r + 1), end - descriptions[r].first_sample, descriptions[r].index});
        offsets.push_back(1'000'000 * (r + 1));
    }
    track.tables.offsets = ChunkOffsetsOf(offsets);
    track.descriptions = DescriptionRuns(track.tables);
    return track;
}

std::vector<std::uint32_t> Repeat(std::uint32_t value, std::size_t count)
{
    return std::vector<std::uint32_t>(count, value);
}

std::vector<ChunkRef> Walk(const std::vector<TrackSamples> &tracks, double interleave_ms)
{
    std::vector<ChunkRef> chunks;
    PlannedChunk chunk;
    for (ChunkWalk walk(tracks, InterleaveNanoseconds(interleave_ms)); walk.Next(chunk);)
        for (std::uint32_t i = 0; i < chunk.repeat; ++i)
            chunks.push_back({chunk.track, chunk.first_sample + i * chunk.sample_count, chunk.sample_count});
    return chunks;
}

std::vector<std::uint64_t> Offsets(const MediaOffsets &offsets)
{
    std::vector<std::uint64_t> values;
    offsets.ForEach([&](std::uint64_t offset) { values.push_back(offset); });
    EXPECT_EQ(values.size(), offsets.Size());
    if (!values.empty())
        EXPECT_EQ(values.back(), offsets.Last());
    return values;
}

Layout Plan(const std::vector<TrackSamples> &tracks, double interleave_ms)
{
    return PlanLayout(tracks, InterleaveNanoseconds(interleave_ms));
}

// Chunks alike are held as a stretch, others one by one; in order either way.
TEST(Planner, OffsetsKeepTheirOrderWhetherAlikeOrNot)
{
    for (const bool wide : {false, true}) {
        MediaOffsets offsets(wide);
        const std::uint64_t base = wide ? 0x100000000u : 0;
        offsets.Append(base + 0, 10, 3);
        offsets.Append(base + 30, 7, 20);
        offsets.Append(base + 170, 1, 1);
        offsets.Append(base + 171, 5, 9);
        std::vector<std::uint64_t> expected;
        for (int i = 0; i < 3; ++i)
            expected.push_back(base + 10 * i);
        for (int i = 0; i < 20; ++i)
            expected.push_back(base + 30 + 7 * i);
        expected.push_back(base + 170);
        for (int i = 0; i < 9; ++i)
            expected.push_back(base + 171 + 5 * i);
        EXPECT_EQ(Offsets(offsets), expected) << (wide ? "64" : "32") << " bits";
    }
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
    EXPECT_EQ(Walk(c.tracks, c.interleave_ms), c.expected);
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
        OrderCase{"zero_durations_do_not_join_a_chunk_past_the_bound", {Timed(1000, {40, 0, 0})}, 0.5,
                  {{0, 0, 1}, {0, 1, 2}}},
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
    const std::vector<ChunkRef> chunks = Walk(tracks, 0.5);
    ASSERT_EQ(chunks.size(), 33u);
    for (std::uint32_t second = 0; second < 3; ++second) {
        const auto whole = std::find(chunks.begin(), chunks.end(), ChunkRef{0, second, 1});
        ASSERT_NE(whole, chunks.end());
        EXPECT_EQ(*(whole + 1), (ChunkRef{1, second * 10, 1})) << "at second " << second;
    }
}

TEST(Planner, OffsetsFollowTheWriteOrder)
{
    const std::vector<TrackSamples> tracks = {Timed(1000, {100, 100}, {{0, 1}}, {1000, 2000}),
                                              Timed(1000, {100, 100}, {{0, 1}}, {7, 9})};
    const Layout layout = Plan(tracks, 0.5);
    EXPECT_EQ(Offsets(layout.tracks[0].chunk_offsets), (std::vector<std::uint64_t>{0, 1007}));
    EXPECT_EQ(Offsets(layout.tracks[1].chunk_offsets), (std::vector<std::uint64_t>{1000, 3007}));
    EXPECT_EQ(layout.media_size, 3016u);
}

TEST(Planner, SampleToChunkHasAnEntryOnlyWhereSomethingChanges)
{
    const std::vector<TrackSamples> one_per_chunk = {Timed(1000, Repeat(40, 50))};
    EXPECT_EQ(Plan(one_per_chunk, 0.5).tracks[0].sample_to_chunk,
              (std::vector<SampleToChunk::Entry>{{1, 1, 1}}));

    const std::vector<TrackSamples> varied = {Timed(1000, Repeat(40, 7), {{0, 1}, {5, 2}})};
    EXPECT_EQ(Plan(varied, 80).tracks[0].sample_to_chunk,
              (std::vector<SampleToChunk::Entry>{{1, 2, 1}, {3, 1, 1}, {4, 2, 2}}));
}

// The same samples described by one 'stts' run and by one entry each, by a
// constant size and by entries, and in one input chunk or many: the walk
// works a run at a time, and must plan them alike.
TEST(Planner, RunsPlanLikeTheSamplesTheyStandFor)
{
    TrackSamples runs;
    runs.timescale = 48000;
    runs.tables.times.entries = {{1000, 1}, {7, 0}, {200, 2}};
    runs.tables.sizes.constant_size = 4;
    runs.tables.sizes.sample_count = 1207;
    runs.tables.chunks.entries = {{1, 1207, 1}};
    runs.tables.offsets = ChunkOffsetsOf({5000});
    runs.descriptions = DescriptionRuns(runs.tables);

    std::vector<std::uint32_t> durations = Repeat(1, 1000);
    durations.resize(1007, 0);
    durations.resize(1207, 2);
    TrackSamples samples = Timed(48000, durations, {{0, 1}}, Repeat(4, 1207));
    // Sizes as entries, so that no chunks are taken as alike.
    std::vector<std::uint8_t> entries;
    for (int s = 0; s < 1207; ++s)
        entries.insert(entries.end(), {0, 0, 0, 4});
    samples.tables.sizes = {};
    samples.tables.sizes.sample_count = 1207;
    samples.tables.sizes.packed = ToSharedBytes(std::move(entries));
    samples.tables.chunks.entries = {{1, 100, 1}, {13, 7, 1}};
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t c = 0; c < 13; ++c)
        offsets.push_back(5000 + 400 * c);
    samples.tables.offsets = ChunkOffsetsOf(offsets);

    for (const double ms : {0.0, 0.5, 1.0, 7.3, 500.0}) {
        // Beside a track of 3 ms samples, and one of the same timescale
        // whose ties go to the PCM track on one side and not on the other.
        const std::vector<TrackSamples> a = {Timed(48000, Repeat(96, 200)), runs, Timed(1000, Repeat(3, 20))};
        const std::vector<TrackSamples> b = {Timed(48000, Repeat(96, 200)), samples, Timed(1000, Repeat(3, 20))};
        EXPECT_EQ(Walk(a, ms), Walk(b, ms)) << ms << " ms";
        const Layout la = Plan(a, ms);
        const Layout lb = Plan(b, ms);
        for (std::size_t t = 0; t < 3; ++t) {
            EXPECT_EQ(Offsets(la.tracks[t].chunk_offsets), Offsets(lb.tracks[t].chunk_offsets)) << ms << " ms, track " << t;
            EXPECT_EQ(la.tracks[t].sample_to_chunk, lb.tracks[t].sample_to_chunk) << ms << " ms, track " << t;
        }
        EXPECT_EQ(la.chunk_count, lb.chunk_count);
        EXPECT_EQ(la.media_size, 200u * 10 + 1207 * 4 + 20 * 10);
    }
    // 0.5 ms of 48 kHz is 24 ticks: 24 one-tick samples, or 12 of two.
    const std::vector<ChunkRef> chunks = Walk({runs}, 0.5);
    ASSERT_EQ(chunks.size(), 41u + 1 + 17);
    EXPECT_EQ(chunks[0], (ChunkRef{0, 0, 24}));
    EXPECT_EQ(chunks[41], (ChunkRef{0, 984, 16 + 7 + 4}));  // 16 ticks, the 7 of none, 4 of two ticks
    EXPECT_EQ(chunks[42], (ChunkRef{0, 1011, 12}));
    EXPECT_EQ(chunks[58], (ChunkRef{0, 1203, 4}));
}

// A chunk's bytes come in one piece per input chunk it draws on, with each
// sample's size from entries of any width.
TEST(Planner, ChunksHandOverTheirInputBytesPerInputChunk)
{
    TrackSamples track = Timed(1000, Repeat(1, 6));
    track.tables.chunks.entries = {{1, 2, 1}, {3, 1, 1}};
    track.tables.offsets = ChunkOffsetsOf({100, 500, 900, 1300});
    // 4-bit entries, two to a byte, high nibble first: 1 2 3 4 5 6.
    track.tables.sizes.field_bits = 4;
    track.tables.sizes.packed = ToSharedBytes({0x12, 0x34, 0x56});
    const std::vector<TrackSamples> tracks = {track};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    PlannedChunk chunk;
    ChunkWalk walk(tracks, InterleaveNanoseconds(5));
    ASSERT_TRUE(walk.Next(chunk, [&](std::uint64_t offset, std::uint64_t length) { pieces.emplace_back(offset, length); }));
    EXPECT_EQ(chunk.sample_count, 5u);
    EXPECT_EQ(chunk.size, 1u + 2 + 3 + 4 + 5);
    EXPECT_EQ(pieces, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 3}, {500, 7}, {900, 5}}));
    EXPECT_EQ(track.tables.sizes.SizeOf(5), 6u);
}

// With one size for all samples, input chunks without a gap between them are
// one piece, and chunks alike come from one step across them.
TEST(Planner, ChunksWithoutAGapAreOnePiece)
{
    TrackSamples track;
    track.timescale = 48000;
    track.tables.times.entries = {{4800, 1}};
    track.tables.sizes.constant_size = 4;
    track.tables.sizes.sample_count = 4800;
    track.tables.chunks.entries = {{1, 1024, 1}, {4, 0, 1}, {5, 1024, 1}, {6, 704, 1}};
    // Four chunks of 1024 samples without gaps (an empty one among them), then after a gap one of 704.
    track.tables.offsets = ChunkOffsetsOf({100, 4196, 8292, 12388, 12388, 20000});
    track.descriptions = DescriptionRuns(track.tables);
    const std::vector<TrackSamples> tracks = {track};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    std::vector<std::uint32_t> repeats;
    PlannedChunk chunk;
    for (ChunkWalk walk(tracks, InterleaveNanoseconds(10)); walk.Next(chunk, [&](std::uint64_t offset, std::uint64_t length) {
             pieces.emplace_back(offset, length);
         });)
        repeats.push_back(chunk.repeat);
    // 10 ms is 480 samples: eight chunks alike, one across the gap, and the last.
    EXPECT_EQ(pieces, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                          {100, 8 * 1920}, {100 + 8 * 1920, 256 * 4}, {20000, 224 * 4}, {20000 + 224 * 4, 1920}}));
    EXPECT_EQ(repeats, (std::vector<std::uint32_t>{8, 1, 1}));
    EXPECT_EQ(Plan(tracks, 10).chunk_count, 10u);
}

// A track of one sample size, its durations in 'stts' runs of `times`, stored
// in input chunks of `chunks` samples, without gaps or far apart.
TrackSamples ConstantSize(std::vector<TimeToSample::Entry> times, std::vector<std::uint32_t> chunks, bool gaps)
{
    TrackSamples track;
    track.timescale = 1000;
    track.tables.times.entries = std::move(times);
    for (const TimeToSample::Entry &entry : track.tables.times.entries)
        track.tables.sizes.sample_count += entry.sample_count;
    track.tables.sizes.constant_size = 4;
    std::vector<std::uint64_t> offsets;
    std::uint64_t offset = 1000;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        track.tables.chunks.entries.push_back({static_cast<std::uint32_t>(c + 1), chunks[c], 1});
        offsets.push_back(offset);
        offset += chunks[c] * 4 + (gaps ? 1000 : 0);
    }
    track.tables.offsets = ChunkOffsetsOf(offsets);
    track.descriptions = DescriptionRuns(track.tables);
    return track;
}

// However the input stores them, the same samples make the same chunks: a
// chunk takes every sample that follows while they fit, also when chunks
// alike are taken in one step and the last of them could take a shorter
// sample of the next 'stts' run. Otherwise the tool's own output would be
// chunked anew by a second run.
TEST(Planner, ChunksDependOnlyOnTheSamples)
{
    // 25 ms: two 10 ms samples, and a third only when it is 5 ms or shorter.
    const std::vector<TimeToSample::Entry> times = {{4, 10}, {1, 5}, {6, 10}, {2, 0}, {3, 10}};
    // The two samples of none join the chunk in front of them.
    const std::vector<ChunkRef> expected = {{0, 0, 2}, {0, 2, 3}, {0, 5, 2},  {0, 7, 2},
                                            {0, 9, 4}, {0, 13, 2}, {0, 15, 1}, {0, 16, 0}};
    const std::vector<std::vector<std::uint32_t>> chunkings = {{16}, {4, 12}, {3, 13}, {5, 6, 5}, Repeat(1, 16),
                                                               {2, 3, 2, 2, 2, 2, 1, 2}};
    for (const auto &chunks : chunkings) {
        for (const bool gaps : {false, true}) {
            const std::vector<TrackSamples> tracks = {ConstantSize(times, chunks, gaps)};
            std::vector<ChunkRef> walked = Walk(tracks, 25);
            walked.push_back({0, 16, 0});  // so that a missing last chunk shows
            EXPECT_EQ(walked, expected) << "input chunks of " << testing::PrintToString(chunks)
                                        << (gaps ? " with gaps" : " without gaps");
        }
    }
}

struct SizeCase
{
    const char *name;
    std::uint8_t field_bits;
    std::vector<std::uint8_t> packed;
    std::vector<std::uint32_t> expected;
};

class PackedSizes : public testing::TestWithParam<SizeCase>
{
};

TEST_P(PackedSizes, ReadAsStored)
{
    const SizeCase &c = GetParam();
    SampleSizes sizes;
    sizes.sample_count = static_cast<std::uint32_t>(c.expected.size());
    sizes.field_bits = c.field_bits;
    sizes.packed = ToSharedBytes(c.packed);
    std::uint64_t total = 0;
    for (std::uint32_t s = 0; s < c.expected.size(); ++s) {
        EXPECT_EQ(sizes.SizeOf(s), c.expected[s]) << "sample " << s;
        total += c.expected[s];
    }
    EXPECT_EQ(sizes.SizeOf(0, sizes.sample_count), total);
}

INSTANTIATE_TEST_SUITE_P(Planner, PackedSizes,
                         testing::Values(SizeCase{"four_bits_odd_count", 4, {0xF0, 0x70}, {15, 0, 7}},
                                         SizeCase{"eight_bits", 8, {0xFF, 0x01}, {255, 1}},
                                         SizeCase{"sixteen_bits", 16, {0x12, 0x34, 0xFF, 0xFF}, {0x1234, 0xFFFF}},
                                         SizeCase{"thirty_two_bits", 32, {0x80, 0, 0, 1}, {0x80000001u}}),
                         fixture::CaseName<SizeCase>);

// Sizes collected one by one stay one constant while they agree; 0 cannot be
// that constant, as 'stsz' reads a constant 0 as "entries follow".
TEST(Planner, CollectedSizesStayConstantWhileTheyAgree)
{
    SampleSizes same = Sizes(Repeat(7, 1000));
    EXPECT_FALSE(same.packed);
    EXPECT_EQ(same.constant_size, 7u);
    EXPECT_EQ(same.sample_count, 1000u);

    const SampleSizes differ = Sizes({7, 7, 9});
    ASSERT_TRUE(differ.packed);
    EXPECT_EQ(differ.field_bits, 32u);
    EXPECT_EQ(differ.SizeOf(2), 9u);
    EXPECT_EQ(differ.SizeOf(0, 3), 23u);

    const SampleSizes zeros = Sizes({0, 0});
    ASSERT_TRUE(zeros.packed);
    EXPECT_EQ(zeros.SizeOf(0, 2), 0u);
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
