// Fragmented files, built byte by byte, flattened into ordinary ones: every
// sample keeps its bytes, times, flags and description; and what cannot be
// carried over is refused before anything is written.

#include "fixture.h"
#include "movie.h"
#include "rewrite_source.h"
#include "track_samples.h"

#include "toolsupport/memory_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace mp4 {
namespace {

using toolsupport::MemorySink;
using toolsupport::MemorySource;

using fixture::Bytes;
using fixture::Cat;
using fixture::MakeBox;
using fixture::MakeFullBox;
using fixture::SampleBytes;
using fixture::Text;
using fixture::U16;
using fixture::U32;
using fixture::U64;
using fixture::U8;
using fixture::Zeros;

constexpr std::uint32_t kNonSync = 0x10000;

struct Run
{
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint32_t> durations;
    std::vector<std::uint32_t> flags;
    std::vector<std::int32_t> composition_offsets;  // empty: none
    bool data_offset = true;  // false: the run follows the one before
    std::uint8_t version = 1;  // 0: composition offsets are unsigned
};

struct Traf
{
    std::uint32_t track = 1;
    std::optional<std::uint64_t> decode_time;
    std::vector<Run> runs;
    enum class Base { Moof, Explicit, Implied } base = Base::Moof;
    Bytes extra;  // more children
};

struct FragmentedMovie
{
    std::vector<std::uint32_t> timescales{1000, 1000};  // per track, IDs 1, 2...
    std::vector<std::vector<Traf>> moofs;
    Bytes extra_moov;
    std::vector<Bytes> extra_stbl;  // per track
    std::vector<Bytes> extra_trak;  // per track, after 'tkhd'
    Bytes after_moov;  // top-level boxes between moov and the first fragment
};

// `tables` (stts, stsc, stsz or stz2, stco) in place of empty ones.
Bytes Track(std::uint32_t id, std::uint32_t timescale, const Bytes &extra_stbl, const Bytes &extra_trak = {},
            const Bytes &tables = {})
{
    const Bytes empty = U32(0);
    const Bytes stsd = MakeFullBox("stsd", 0, 0, Cat({U32(1), MakeBox("test", Cat({Zeros(6), U16(1)}))}));
    const Bytes empty_tables = Cat({MakeFullBox("stts", 0, 0, empty), MakeFullBox("stsc", 0, 0, empty),
                                    MakeFullBox("stsz", 0, 0, Cat({U32(0), U32(0)})), MakeFullBox("stco", 0, 0, empty)});
    const Bytes stbl = MakeBox("stbl", Cat({stsd, tables.empty() ? empty_tables : tables, extra_stbl}));
    const Bytes dinf = MakeBox("dinf", MakeFullBox("dref", 0, 0, Cat({U32(1), MakeFullBox("url ", 0, 1, {})})));
    const Bytes mdia = MakeBox("mdia", Cat({MakeFullBox("mdhd", 0, 0, Cat({U32(0), U32(0), U32(timescale), U32(0), U32(0)})),
                                           MakeFullBox("hdlr", 0, 0, Cat({U32(0), Text("vide"), Zeros(13)})),
                                           MakeBox("minf", Cat({dinf, stbl}))}));
    return MakeBox("trak", Cat({MakeFullBox("tkhd", 0, 3, Cat({U32(0), U32(0), U32(id), U32(0), U32(0), Zeros(60)})),
                                extra_trak, mdia}));
}

// One moof and its mdat, the samples numbered from `first` per track.
Bytes Fragment(const std::vector<Traf> &trafs, std::uint64_t moof_at, std::vector<std::uint32_t> &next_sample,
               std::uint32_t sequence)
{
    auto build = [&](std::uint64_t payload_at) {
        Bytes trafs_bytes, media;
        std::vector<std::uint32_t> numbers = next_sample;
        for (const Traf &traf : trafs) {
            // An implied base is moof for the first traf, and where the data
            // of the one before ended for the others.
            const std::uint64_t base =
                traf.base == Traf::Base::Implied && &traf != &trafs.front() ? payload_at + media.size() : moof_at;
            const std::uint32_t flags = traf.base == Traf::Base::Moof ? 0x20000 : traf.base == Traf::Base::Explicit ? 1 : 0;
            Bytes tfhd = MakeFullBox("tfhd", 0, flags, Cat({U32(traf.track), flags == 1 ? U64(moof_at) : Bytes{}}));
            Bytes runs;
            for (const Run &run : traf.runs) {
                std::uint32_t run_flags = 0x100 | 0x200 | 0x400 | (run.data_offset ? 1 : 0);
                if (!run.composition_offsets.empty())
                    run_flags |= 0x800;
                Bytes entries;
                for (std::size_t i = 0; i < run.sizes.size(); ++i)
                    entries = Cat({entries, U32(run.durations[i]), U32(run.sizes[i]), U32(run.flags[i]),
                                   run.composition_offsets.empty() ? Bytes{}
                                                                   : U32(static_cast<std::uint32_t>(run.composition_offsets[i]))});
                // The explicit base is moof's offset too.
                const auto offset = static_cast<std::uint32_t>(payload_at + media.size() - base);
                runs = Cat({runs, MakeFullBox("trun", run.version, run_flags,
                                              Cat({U32(static_cast<std::uint32_t>(run.sizes.size())),
                                                   run.data_offset ? U32(offset) : Bytes{}, entries}))});
                for (std::uint32_t size : run.sizes)
                    media = Cat({media, SampleBytes(traf.track, numbers[traf.track - 1]++, size)});
            }
            const Bytes tfdt = traf.decode_time ? MakeFullBox("tfdt", 1, 0, U64(*traf.decode_time)) : Bytes{};
            trafs_bytes = Cat({trafs_bytes, MakeBox("traf", Cat({tfhd, tfdt, runs, traf.extra}))});
        }
        const Bytes moof = MakeBox("moof", Cat({MakeFullBox("mfhd", 0, 0, U32(sequence)), trafs_bytes}));
        return std::make_pair(Cat({moof, MakeBox("mdat", media)}), numbers);
    };
    // The moof's size does not depend on the offsets it holds.
    auto [draft, ignored] = build(0);
    const auto moof_length = static_cast<std::uint64_t>((draft[0] << 24) | (draft[1] << 16) | (draft[2] << 8) | draft[3]);
    auto [bytes, numbers] = build(moof_at + moof_length + 8);
    next_sample = numbers;
    return bytes;
}

Bytes Build(const FragmentedMovie &movie)
{
    const Bytes ftyp = MakeBox("ftyp", Cat({Text("iso6"), U32(0), Text("iso6mp41")}));
    Bytes traks, trex;
    for (std::uint32_t t = 0; t < movie.timescales.size(); ++t) {
        traks = Cat({traks, Track(t + 1, movie.timescales[t], t < movie.extra_stbl.size() ? movie.extra_stbl[t] : Bytes{},
                                  t < movie.extra_trak.size() ? movie.extra_trak[t] : Bytes{})});
        trex = Cat({trex, MakeFullBox("trex", 0, 0, Cat({U32(t + 1), U32(1), U32(0), U32(0), U32(0)}))});
    }
    const Bytes mvhd = MakeFullBox("mvhd", 0, 0, Cat({U32(0), U32(0), U32(1000), U32(0), Zeros(80)}));
    Bytes file = Cat({ftyp, MakeBox("moov", Cat({mvhd, traks, MakeBox("mvex", trex), movie.extra_moov})), movie.after_moov});
    std::vector<std::uint32_t> next(16, 0);  // by track ID - 1, room for a stray one
    for (std::size_t m = 0; m < movie.moofs.size(); ++m)
        file = Cat({file, Fragment(movie.moofs[m], file.size(), next, static_cast<std::uint32_t>(m + 1))});
    return file;
}

Run Samples(std::uint32_t count, std::uint32_t size, std::uint32_t duration)
{
    Run run;
    for (std::uint32_t i = 0; i < count; ++i) {
        run.sizes.push_back(size + i);
        run.durations.push_back(duration);
        run.flags.push_back(i == 0 ? 0x02000000 : 0x01010000);  // a sync sample, then ones that depend on it
    }
    return run;
}

// Two tracks: video (B-frames, negative offsets) in two fragments and
// audio; several runs in a traf, one following the other; an empty traf.
FragmentedMovie TwoTracks(Traf::Base base)
{
    FragmentedMovie movie;
    Run video = Samples(4, 100, 40);
    video.composition_offsets = {0, 80, -40, 40};
    Run more_video = Samples(2, 60, 40);
    more_video.data_offset = false;
    Traf v1{1, 0, {video, more_video}, base};
    Traf a1{2, 0, {Samples(5, 20, 32)}, base};
    Traf v2{1, 240, {Samples(3, 90, 40)}, base};
    Traf a2{2, 160, {Samples(2, 20, 32), Samples(2, 30, 32)}, base};
    Traf empty{2, std::nullopt, {}, base};
    movie.moofs = {{v1, a1}, {a2, v2, empty}};
    return movie;
}

struct Output
{
    Summary summary;
    Bytes bytes;
};

Output Flatten(const Bytes &input, double interleave_ms = 0.5)
{
    MemorySink sink;
    const Summary summary = Rewrite(MemorySource(input), sink, Options{interleave_ms});
    return {summary, sink.Bytes()};
}

template <class Table>
Table TableOf(const Bytes &file, const Box &stbl, const char *type)
{
    const Box *box = stbl.Child(static_cast<FourCC>((std::uint32_t(std::uint8_t(type[0])) << 24) |
                                                    (std::uint32_t(std::uint8_t(type[1])) << 16) |
                                                    (std::uint32_t(std::uint8_t(type[2])) << 8) | std::uint8_t(type[3])));
    return box ? ReadTable<Table>(MemorySource(file), *box) : Table{};
}

const Box &SampleTableOf(const Box &trak)
{
    return trak.RequiredChild(MakeFourCC("mdia"), "trak").RequiredChild(MakeFourCC("minf"), "mdia")
        .RequiredChild(MakeFourCC("stbl"), "minf");
}

std::vector<const Box *> Traks(const mp4::Movie &movie)
{
    std::vector<const Box *> traks;
    for (const Box &child : movie.moov->children)
        if (child.type == MakeFourCC("trak"))
            traks.push_back(&child);
    return traks;
}

Bytes Slice(const Bytes &file, std::uint64_t offset, std::uint64_t length)
{
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset), file.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

class Flattening : public testing::TestWithParam<Traf::Base>
{
};

TEST_P(Flattening, KeepsEverySampleWithItsTimesFlagsAndBytes)
{
    const Bytes input = Build(TwoTracks(GetParam()));
    const Output output = Flatten(input);
    EXPECT_EQ(output.summary.fragments, 2u);

    const mp4::Movie after = ReadMovie(MemorySource(output.bytes));
    EXPECT_EQ(after.fragments, 0u);
    EXPECT_EQ(after.moov->Child(MakeFourCC("mvex")), nullptr);
    for (const Box &box : after.top)
        EXPECT_NE(Quoted(box.type), "'moof'");
    ASSERT_EQ(after.tracks.size(), 2u);
    const std::vector<std::uint32_t> video_sizes = {100, 101, 102, 103, 60, 61, 90, 91, 92};
    const std::vector<std::uint32_t> audio_sizes = {20, 21, 22, 23, 24, 20, 21, 30, 31};
    for (std::uint32_t t = 0; t < 2; ++t) {
        const auto samples = SamplesOf(after.tracks[t]);
        const auto &sizes = t == 0 ? video_sizes : audio_sizes;
        ASSERT_EQ(samples.size(), sizes.size());
        for (std::uint32_t s = 0; s < samples.size(); ++s) {
            EXPECT_EQ(samples[s].size, sizes[s]);
            EXPECT_EQ(Slice(output.bytes, samples[s].offset, samples[s].size), SampleBytes(t + 1, s, sizes[s]))
                << "track " << t + 1 << " sample " << s;
            EXPECT_EQ(samples[s].duration, t == 0 ? 40u : 32u);
        }
    }
    const auto traks = Traks(after);
    const Box &video = SampleTableOf(*traks[0]);
    const auto ctts = TableOf<CompositionOffsets>(output.bytes, video, "ctts");
    EXPECT_EQ(ctts.version, 1);
    std::vector<std::int32_t> offsets;
    for (const auto &entry : ctts.entries)
        for (std::uint32_t i = 0; i < entry.sample_count; ++i)
            offsets.push_back(static_cast<std::int32_t>(entry.sample_offset));
    EXPECT_EQ(offsets, (std::vector<std::int32_t>{0, 80, -40, 40, 0, 0, 0, 0, 0}));
    EXPECT_EQ(TableOf<SyncSamples>(output.bytes, video, "stss").samples, (std::vector<std::uint32_t>{1, 5, 7}));
    EXPECT_EQ(TableOf<SyncSamples>(output.bytes, SampleTableOf(*traks[1]), "stss").samples,
              (std::vector<std::uint32_t>{1, 6, 8}));
}

INSTANTIATE_TEST_SUITE_P(Rewrite, Flattening,
                         testing::Values(Traf::Base::Moof, Traf::Base::Explicit, Traf::Base::Implied),
                         [](const testing::TestParamInfo<Traf::Base> &info) {
                             return info.param == Traf::Base::Moof ? "default_base_is_moof"
                                  : info.param == Traf::Base::Explicit ? "explicit_base" : "implied_base";
                         });

std::vector<std::uint32_t> Durations(const TrackSamples &track)
{
    std::vector<std::uint32_t> durations;
    for (const Sample &sample : SamplesOf(track))
        durations.push_back(sample.duration);
    return durations;
}

// A later tfdt than the samples before reach: the last of them lasts longer.
TEST(Rewrite, FoldsAGapBetweenFragmentsIntoTheSampleBeforeIt)
{
    FragmentedMovie movie;
    movie.timescales = {1000};
    movie.moofs = {{Traf{1, 0, {Samples(3, 50, 40)}}}, {Traf{1, 200, {Samples(2, 50, 40)}}}};
    const mp4::Movie after = ReadMovie(MemorySource(Flatten(Build(movie)).bytes));
    EXPECT_EQ(Durations(after.tracks[0]), (std::vector<std::uint32_t>{40, 40, 120, 40, 40}));
}

// Track 2 starts 0.5 s after track 1: an empty edit keeps them in sync; and
// the durations add up: mdhd its samples, tkhd with the edit, mvhd the longest.
TEST(Rewrite, DelaysALaterTrackWithAnEmptyEdit)
{
    FragmentedMovie movie;
    movie.timescales = {1000, 48000};
    movie.moofs = {{Traf{1, 1000, {Samples(5, 50, 100)}}, Traf{2, 72000, {Samples(4, 20, 12000)}}}};
    const Output output = Flatten(Build(movie));
    const mp4::Movie after = ReadMovie(MemorySource(output.bytes));
    const auto traks = Traks(after);
    EXPECT_EQ(traks[0]->Child(MakeFourCC("edts")), nullptr);
    const Box *edts = traks[1]->Child(MakeFourCC("edts"));
    ASSERT_NE(edts, nullptr);
    const auto edits = ReadTable<EditList>(MemorySource(output.bytes), edts->RequiredChild(MakeFourCC("elst"), "edts"));
    ASSERT_EQ(edits.entries.size(), 2u);
    EXPECT_EQ(edits.entries[0].media_time, -1);
    EXPECT_EQ(edits.entries[0].segment_duration, 500u);
    EXPECT_EQ(edits.entries[1].media_time, 0);
    EXPECT_EQ(edits.entries[1].segment_duration, 1000u);
    auto duration_of = [&](const Box &box, std::size_t at) {
        const Bytes body = Slice(output.bytes, box.PayloadOffset(), box.PayloadSize());
        return (std::uint32_t{body[at]} << 24) | (std::uint32_t{body[at + 1]} << 16) | (std::uint32_t{body[at + 2]} << 8) | body[at + 3];
    };
    const Box &mdhd = traks[1]->RequiredChild(MakeFourCC("mdia"), "trak").RequiredChild(MakeFourCC("mdhd"), "mdia");
    EXPECT_EQ(duration_of(mdhd, 16), 48000u);
    EXPECT_EQ(duration_of(traks[0]->RequiredChild(MakeFourCC("tkhd"), "trak"), 20), 500u);
    EXPECT_EQ(duration_of(traks[1]->RequiredChild(MakeFourCC("tkhd"), "trak"), 20), 1500u);
    EXPECT_EQ(duration_of(after.moov->RequiredChild(MakeFourCC("mvhd"), "moov"), 16), 1500u);
}

Bytes EditListBox(const std::vector<EditList::Entry> &entries)
{
    Bytes body = U32(static_cast<std::uint32_t>(entries.size()));
    for (const EditList::Entry &entry : entries)
        body = Cat({body, U32(static_cast<std::uint32_t>(entry.segment_duration)),
                    U32(static_cast<std::uint32_t>(entry.media_time)), U32(entry.media_rate)});
    return MakeBox("edts", MakeFullBox("elst", 0, 0, body));
}

using Edits = std::optional<std::vector<EditList::Entry>>;

// The output's edit list of each track, as (duration, media time) pairs.
std::vector<std::optional<std::vector<std::pair<std::uint64_t, std::int64_t>>>> EditListsOf(const Bytes &file)
{
    const mp4::Movie movie = ReadMovie(MemorySource(file));
    std::vector<std::optional<std::vector<std::pair<std::uint64_t, std::int64_t>>>> lists;
    for (const Box *trak : Traks(movie)) {
        const Box *edts = trak->Child(MakeFourCC("edts"));
        if (!edts) {
            lists.emplace_back();
            continue;
        }
        std::vector<std::pair<std::uint64_t, std::int64_t>> list;
        for (const auto &entry : ReadTable<EditList>(MemorySource(file), edts->RequiredChild(MakeFourCC("elst"), "edts")).entries)
            list.emplace_back(entry.segment_duration, entry.media_time);
        lists.push_back(std::move(list));
    }
    return lists;
}

struct EditCase
{
    const char *name;
    std::vector<std::vector<Traf>> moofs;  // of tracks 1 and 2, timescale 1000 as the movie's
    std::vector<Edits> input;              // per track
    // per track: (duration, media time) of the flat movie's edits, none without 'edts'
    std::vector<std::optional<std::vector<std::pair<std::uint64_t, std::int64_t>>>> expected;
};

Run WithOffsets(Run run, std::vector<std::int32_t> offsets)
{
    run.composition_offsets = std::move(offsets);
    return run;
}

constexpr std::int64_t kEmpty = -1;

// Decode times 0, 40, 80, 120, 160; shown at 40, 160, 80, 120, 200 for 40
// each: the last picture ends at 240, after the last decode time (200).
const Run kBFrames = WithOffsets(Samples(5, 50, 40), {40, 120, 0, 0, 40});

const EditCase kEditCases[] = {
    {"last_edit_of_duration_0_runs_to_the_last_composition_end",
     {{Traf{1, 0, {kBFrames}}}},
     {Edits{{{0, 40, 0x10000}}}},
     {{{{200, 40}}}}},
    {"and_from_the_track_s_first_decode_time_on",
     {{Traf{1, 1000, {kBFrames}}}},
     {Edits{{{0, 1040, 0x10000}}}},
     {{{{200, 40}}}}},
    // Signed: the last sample is shown before the others end.
    {"negative_composition_offsets_end_where_they_are_shown",
     {{Traf{1, 0, {WithOffsets(Samples(4, 50, 40), {40, 40, 40, -80})}}}},
     {Edits{{{0, 40, 0x10000}}}},
     {{{{120, 40}}}}},
    {"several_edits_and_one_of_duration_0_before_others_keep_their_media",
     {{Traf{1, 1000, {Samples(5, 50, 40)}}}},
     {Edits{{{100, 1000, 0x10000}, {0, 1040, 0x10000}, {80, 1000, 0x10000}}}},
     {{{{100, 0}, {0, 40}, {80, 0}}}}},
    {"an_edit_from_before_the_first_sample_shows_nothing_there",
     {{Traf{1, 1000, {Samples(5, 50, 40)}}}},
     {Edits{{{300, 800, 0x10000}}}},
     {{{{200, kEmpty}, {100, 0}}}}},
    {"a_list_of_only_empty_edits_stays",
     {{Traf{1, 1000, {Samples(5, 50, 40)}}}},
     {Edits{{{500, kEmpty, 0x10000}}}},
     {{{{500, kEmpty}}}}},
    // Track 2's edit maps its first decode time and 20 ms of priming: it is
    // shown from the start, as before, with no empty edit in front.
    {"a_later_track_mapped_by_its_edit_list_starts_with_the_others",
     {{Traf{1, 0, {Samples(5, 50, 40)}}, Traf{2, 1000, {Samples(4, 20, 100)}}}},
     {std::nullopt, Edits{{{0, 1020, 0x10000}}}},
     {std::nullopt, {{{380, 20}}}}},
    {"a_later_track_without_an_edit_list_starts_as_late_as_it_did",
     {{Traf{1, 1000, {Samples(5, 50, 40)}}, Traf{2, 1500, {Samples(4, 20, 100)}}}},
     {std::nullopt, std::nullopt},
     {std::nullopt, {{{500, kEmpty}, {400, 0}}}}},
    // The movie starts 300 ms earlier: track 1's empty edit is what shows nothing in both.
    {"leading_empty_edits_shortened_by_the_common_shift",
     {{Traf{1, 1000, {Samples(5, 50, 40)}}, Traf{2, 1000, {Samples(4, 20, 100)}}}},
     {std::nullopt, Edits{{{300, kEmpty, 0x10000}, {0, 1000, 0x10000}}}},
     {{{{700, kEmpty}, {200, 0}}}, {{{400, 0}}}}},
    {"leading_empty_edits_kept_where_every_track_has_an_edit_list",
     {{Traf{1, 1000, {Samples(5, 50, 40)}}, Traf{2, 1000, {Samples(4, 20, 100)}}}},
     {Edits{{{300, kEmpty, 0x10000}, {0, 1000, 0x10000}}}, Edits{{{500, kEmpty, 0x10000}, {0, 1000, 0x10000}}}},
     {{{{300, kEmpty}, {200, 0}}}, {{{500, kEmpty}, {400, 0}}}}},
};

class FlatEditLists : public testing::TestWithParam<EditCase>
{
};

TEST_P(FlatEditLists, ShowWhatTheFragmentsShowed)
{
    const EditCase &edit_case = GetParam();
    FragmentedMovie movie;
    movie.timescales.assign(edit_case.input.size(), 1000);
    movie.moofs = edit_case.moofs;
    for (const Edits &edits : edit_case.input)
        movie.extra_trak.push_back(edits ? EditListBox(*edits) : Bytes{});
    EXPECT_EQ(EditListsOf(Flatten(Build(movie)).bytes), edit_case.expected);
}

INSTANTIATE_TEST_SUITE_P(Rewrite, FlatEditLists, testing::ValuesIn(kEditCases), fixture::CaseName<EditCase>);

// A fragmented track 1 s late by its decode times beside a track kept as it
// is (ID 3, no 'trex'): two samples of 0.5 s, their sizes in 'stz2'.
Bytes BesideAPlainTrack(const Bytes &plain_edits = {})
{
    auto build = [&](std::uint32_t media_at) {
        FragmentedMovie movie;
        movie.timescales = {1000};
        movie.moofs = {{Traf{1, 1000, {Samples(5, 50, 40)}}}};
        const Bytes stz2 = MakeFullBox("stz2", 0, 0, Cat({Zeros(3), U8(8), U32(2), Bytes{10, 12}}));
        const Bytes tables = Cat({MakeFullBox("stts", 0, 0, Cat({U32(1), U32(2), U32(500)})),
                                  MakeFullBox("stsc", 0, 0, Cat({U32(1), U32(1), U32(2), U32(1)})), stz2,
                                  MakeFullBox("stco", 0, 0, Cat({U32(1), U32(media_at)}))});
        movie.extra_moov = Track(3, 1000, {}, plain_edits, tables);
        movie.after_moov = MakeBox("mdat", Cat({SampleBytes(3, 0, 10), SampleBytes(3, 1, 12)}));
        return Build(movie);
    };
    const Bytes draft = build(0);
    const std::uint32_t moov_size = (std::uint32_t{draft[24]} << 24) | (std::uint32_t{draft[25]} << 16) |
                                    (std::uint32_t{draft[26]} << 8) | draft[27];
    return build(24 + moov_size + 8);
}

using List = std::vector<std::pair<std::uint64_t, std::int64_t>>;

// The plain track has samples, so the fragmented one stays 1 s late.
TEST(Rewrite, SeesAPlainTrackWithCompactSampleSizes)
{
    const Bytes output = Flatten(BesideAPlainTrack()).bytes;
    EXPECT_EQ(EditListsOf(output), (std::vector<std::optional<List>>{List{{1000, kEmpty}, {200, 0}}, std::nullopt}));
    const mp4::Movie after = ReadMovie(MemorySource(output));
    ASSERT_EQ(after.tracks.size(), 2u);
    const auto plain = SamplesOf(after.tracks[1]);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(Slice(output, plain[1].offset, plain[1].size), SampleBytes(3, 1, 12));
}

// In a fragmented file its last edit of duration 0 ran to the end of its media.
TEST(Rewrite, GivesAPlainTrackSLastEditOfDuration0ItsLength)
{
    const Bytes output = Flatten(BesideAPlainTrack(EditListBox({{0, 0, 0x10000}}))).bytes;
    EXPECT_EQ(EditListsOf(output), (std::vector<std::optional<List>>{List{{1000, kEmpty}, {200, 0}}, List{{1000, 0}}}));
}

// Group descriptions of a fragment's own join the track's; sdtp goes along.
TEST(Rewrite, CarriesSampleGroupsAndDependenciesIntoTheSampleTables)
{
    const Bytes roll = Cat({U16(0xFFFF)});
    const Bytes sgpd = MakeFullBox("sgpd", 1, 0, Cat({Text("roll"), U32(2), U32(1), roll}));
    auto sbgp = [](std::uint32_t index) {
        return MakeFullBox("sbgp", 0, 0, Cat({Text("roll"), U32(1), U32(2), U32(index)}));
    };
    FragmentedMovie movie;
    movie.timescales = {1000};
    Traf first{1, 0, {Samples(3, 50, 40)}};
    first.extra = Cat({sgpd, sbgp(0x10001), MakeFullBox("sdtp", 0, 0, Bytes{0x20, 0x10, 0x10})});
    Traf second{1, 120, {Samples(2, 50, 40)}};
    second.extra = Cat({sgpd, sbgp(0x10001)});
    movie.moofs = {{first}, {second}};
    const Output output = Flatten(Build(movie));
    const mp4::Movie after = ReadMovie(MemorySource(output.bytes));
    const Box &stbl = SampleTableOf(*Traks(after)[0]);

    const auto groups = TableOf<SampleToGroup>(output.bytes, stbl, "sbgp");
    ASSERT_EQ(groups.entries.size(), 3u);
    EXPECT_EQ(groups.entries[0].sample_count, 2u);
    EXPECT_EQ(groups.entries[0].group_description_index, 1u);
    EXPECT_EQ(groups.entries[1].sample_count, 1u);  // sample 3, in no group
    EXPECT_EQ(groups.entries[1].group_description_index, 0u);
    EXPECT_EQ(groups.entries[2].sample_count, 2u);
    EXPECT_EQ(groups.entries[2].group_description_index, 1u);  // the same description, once
    const auto descriptions = TableOf<SampleGroupDescriptions>(output.bytes, stbl, "sgpd");
    ASSERT_EQ(descriptions.entries.Count(), 1u);
    EXPECT_EQ(Bytes(descriptions.entries.At(0).begin(), descriptions.entries.At(0).end()), roll);
    const auto dependencies = TableOf<SampleDependencies>(output.bytes, stbl, "sdtp");
    EXPECT_EQ(dependencies.samples, (Bytes{0x20, 0x10, 0x10, 0x20, 0x10}));  // the rest from the sample flags
}

// Entry `number` of a fragment's own descriptions: 300 bytes, or 200 to 500
// with their own lengths; `seed` tells one 'sgpd' from another.
Bytes OwnDescription(std::uint32_t number, bool own_lengths, std::uint8_t seed = 0)
{
    Bytes entry = Cat({U32(number), Bytes(own_lengths ? 196 + (number % 7) * 50 : 296)});
    for (std::size_t k = 4; k < entry.size(); ++k)
        entry[k] = static_cast<std::uint8_t>(number * 31 + k + seed);
    return entry;
}

// A fragment's own 'sgpd' of `count` entries: version 1 with each entry's
// length in front, or version 2 with entries of one length.
Bytes OwnDescriptions(std::uint32_t count, bool own_lengths, std::uint8_t seed = 0)
{
    Bytes body = own_lengths ? Cat({Text("qnlw"), U32(0)}) : Cat({Text("qnlw"), U32(300), U32(0)});
    body = Cat({body, U32(count)});
    for (std::uint32_t i = 0; i < count; ++i) {
        const Bytes entry = OwnDescription(i, own_lengths, seed);
        body = Cat({body, own_lengths ? U32(static_cast<std::uint32_t>(entry.size())) : Bytes{}, entry});
    }
    return MakeFullBox("sgpd", own_lengths ? 1 : 2, 0, body);
}

struct OwnDescriptionsCase
{
    const char *name;
    bool own_lengths;
    bool replaced;  // by a later 'sgpd' of the same grouping type
};

class FragmentOwnDescriptions : public testing::TestWithParam<OwnDescriptionsCase>
{
};

// Only the descriptions a fragment's groups name are read out of its own
// 'sgpd', which is longer than one piece of reading: named out of order,
// over and over, the last one, and one past the end in an entry that groups
// nothing. Each sample keeps the bytes of its description, each once.
TEST_P(FragmentOwnDescriptions, KeepEachSampleSDescription)
{
    constexpr std::uint32_t kOwn = 0x10001;
    const std::vector<std::uint32_t> named = {299, 150, 0, 150, 150, 299};  // per sample
    const Bytes sbgp = MakeFullBox("sbgp", 0, 0, Cat({Text("qnlw"), U32(6),  //
                                                      U32(1), U32(kOwn + 299), U32(1), U32(kOwn + 150),
                                                      U32(0), U32(kOwn + 5000), U32(1), U32(kOwn + 0),
                                                      U32(2), U32(kOwn + 150), U32(1), U32(kOwn + 299)}));
    const bool own_lengths = GetParam().own_lengths;
    FragmentedMovie movie;
    movie.timescales = {1000};
    Traf traf{1, 0, {Samples(6, 50, 40)}};
    traf.extra = Cat({sbgp, GetParam().replaced ? OwnDescriptions(10, !own_lengths, 0x55) : Bytes{},
                      OwnDescriptions(300, own_lengths)});
    movie.moofs = {{traf}};
    const Output output = Flatten(Build(movie));
    const mp4::Movie after = ReadMovie(MemorySource(output.bytes));
    const Box &stbl = SampleTableOf(*Traks(after)[0]);

    const auto groups = TableOf<SampleToGroup>(output.bytes, stbl, "sbgp");
    const auto descriptions = TableOf<SampleGroupDescriptions>(output.bytes, stbl, "sgpd");
    EXPECT_EQ(descriptions.entries.Count(), 3u);
    std::vector<std::uint32_t> indexes;  // per sample
    for (const SampleToGroup::Entry &entry : groups.entries)
        indexes.insert(indexes.end(), entry.sample_count, entry.group_description_index);
    ASSERT_EQ(indexes.size(), named.size());
    for (std::size_t sample = 0; sample < named.size(); ++sample) {
        ASSERT_GE(indexes[sample], 1u);
        ASSERT_LE(indexes[sample], descriptions.entries.Count());
        const auto entry = descriptions.entries.At(indexes[sample] - 1);
        EXPECT_EQ(Bytes(entry.begin(), entry.end()), OwnDescription(named[sample], own_lengths)) << "sample " << sample;
    }
}

INSTANTIATE_TEST_SUITE_P(Rewrite, FragmentOwnDescriptions,
                         testing::Values(OwnDescriptionsCase{"one_length", false, false},
                                         OwnDescriptionsCase{"own_lengths", true, false},
                                         OwnDescriptionsCase{"one_length_replacing_an_earlier_sgpd", false, true},
                                         OwnDescriptionsCase{"own_lengths_replacing_an_earlier_sgpd", true, true}),
                         fixture::CaseName<OwnDescriptionsCase>);

struct Refusal
{
    const char *name;
    std::function<Bytes()> build;
    ErrorKind kind;
    const char *message_part;
};

FragmentedMovie OneTrack(Bytes extra_traf, std::uint64_t second_decode_time = 120)
{
    FragmentedMovie movie;
    movie.timescales = {1000};
    Traf first{1, 0, {Samples(3, 50, 40)}};
    first.extra = std::move(extra_traf);
    movie.moofs = {{first}, {Traf{1, second_decode_time, {Samples(2, 50, 40)}}}};
    return movie;
}

// `value` over the bytes `at` past the type of the first `type` box.
Bytes Patched(Bytes file, const char *type, std::size_t at, const Bytes &value)
{
    const Bytes name = Text(type);
    const auto found = std::search(file.begin(), file.end(), name.begin(), name.end());
    std::copy(value.begin(), value.end(), found + 4 + static_cast<std::ptrdiff_t>(at));
    return file;
}

// A run without per-sample fields takes its size from 'trex'. Only what such
// runs claim counts against the file's size, not the track's samples so far
// at this run's size: ffmpeg writes one such run per fragment, and a large
// key frame late in a long file must not look like more than the file holds.
TEST(Rewrite, TakesARunWithoutSampleFieldsAtItsDefaultSize)
{
    FragmentedMovie movie;
    movie.timescales = {1000};
    movie.moofs = {{Traf{1, 0, {Samples(300, 10, 40)}}}, {Traf{1, 12000, {Samples(1, 10, 40)}}}};
    movie.moofs[1][0].extra = MakeFullBox("trun", 0, 0, U32(1));  // follows the run before
    Bytes file = Patched(Patched(Build(movie), "trex", 12, U32(40)), "trex", 16, U32(3000));
    // The last 'mdat' grows by the 3000 bytes of that sample.
    const Bytes mdat = Text("mdat");
    const auto last = std::find_end(file.begin(), file.end(), mdat.begin(), mdat.end()) - file.begin() - 4;
    const std::uint32_t grown = ((file[last] << 24) | (file[last + 1] << 16) | (file[last + 2] << 8) | file[last + 3]) + 3000;
    std::copy_n(U32(grown).begin(), 4, file.begin() + last);
    const Bytes big = SampleBytes(1, 301, 3000);
    file.insert(file.end(), big.begin(), big.end());
    ASSERT_LT(file.size(), 302u * 3000);

    const Output output = Flatten(file);
    const auto samples = SamplesOf(ReadMovie(MemorySource(output.bytes)).tracks.at(0));
    ASSERT_EQ(samples.size(), 302u);
    EXPECT_EQ(Slice(output.bytes, samples[301].offset, samples[301].size), big);
    EXPECT_EQ(samples[301].duration, 40u);
}

// Composition offsets of one track: 2^31 in a version 0 'trun', and -40.
Bytes LargeAndNegativeOffsets(bool large_first)
{
    Run large = Samples(2, 50, 40);
    large.version = 0;
    large.composition_offsets = {0, static_cast<std::int32_t>(0x80000000u)};
    Run negative = Samples(2, 50, 40);
    negative.composition_offsets = {-40, 0};
    FragmentedMovie movie;
    movie.timescales = {1000};
    movie.moofs = {{Traf{1, 0, {large_first ? large : negative}}}, {Traf{1, 80, {large_first ? negative : large}}}};
    return Build(movie);
}

const std::vector<Refusal> kRefusals = {
    {"decode_time_going_back", [] { return Build(OneTrack({}, 100)); }, ErrorKind::Unsupported, "goes back to 100"},
    {"unknown_box_in_traf", [] { return Build(OneTrack(MakeBox("xyzw", Text("?")))); }, ErrorKind::Unsupported,
     "cannot be carried over"},
    {"sample_encryption", [] { return Build(OneTrack(MakeFullBox("senc", 0, 0, U32(0)))); }, ErrorKind::Unsupported,
     "encrypted fragmented files"},
    {"group_description_it_lacks",
     [] { return Build(OneTrack(MakeFullBox("sbgp", 0, 0, Cat({Text("roll"), U32(1), U32(3), U32(0x10001)})))); },
     ErrorKind::Malformed, "group description 65537"},
    {"group_description_past_its_own_sgpd",
     [] {
         return Build(OneTrack(Cat({OwnDescriptions(2, false),
                                    MakeFullBox("sbgp", 0, 0, Cat({Text("qnlw"), U32(1), U32(3), U32(0x10003)}))})));
     },
     ErrorKind::Malformed, "group description 65539"},
    // The sample groups name the first entry; the second runs past the box.
    {"own_description_longer_than_its_sgpd",
     [] {
         const Bytes sgpd = MakeFullBox("sgpd", 1, 0, Cat({Text("qnlw"), U32(0), U32(2), U32(1), U8(7), U32(9), U8(1)}));
         return Build(OneTrack(Cat({sgpd, MakeFullBox("sbgp", 0, 0, Cat({Text("qnlw"), U32(1), U32(3), U32(0x10001)}))})));
     },
     ErrorKind::Malformed, "is too short"},
    {"fragment_of_a_track_without_trex",
     [] {
         FragmentedMovie movie = OneTrack({});
         movie.moofs[0][0].track = 7;
         return Build(movie);
     },
     ErrorKind::Malformed, "has no 'trex'"},
    {"run_outside_the_media_data",
     [] {
         FragmentedMovie movie = OneTrack({});
         movie.moofs[1][0].base = Traf::Base::Explicit;
         Bytes file = Build(movie);
         file.resize(file.size() - 10);  // the last mdat claims more than there is
         file[file.size() - 1] = 0;
         return file;
     },
     ErrorKind::Malformed, "truncated"},
    // The movie's 'stsz' has 2 samples, its 'stts' none; the first tfdt leaves a gap.
    {"movie_sample_tables_that_disagree",
     [] {
         FragmentedMovie movie;
         movie.timescales = {1000};
         movie.moofs = {{Traf{1, 100, {Samples(3, 50, 40)}}}};
         return Patched(Build(movie), "stsz", 4, Cat({U32(1), U32(2)}));
     },
     ErrorKind::Malformed, "the sample tables disagree"},
    // Runs without entries, each within the file's size but not together.
    {"runs_that_claim_more_samples_together",
     [] {
         auto build = [](std::uint32_t count) {
             const Bytes run = MakeFullBox("trun", 0, 0, U32(count));
             return Build(OneTrack(Cat({run, run})));
         };
         return build(static_cast<std::uint32_t>(build(0).size() / 4 - 8));
     },
     ErrorKind::Malformed, "more than the file could hold"},
    // An edit "up to the end" would be rescaled from a timescale of 0.
    {"fragmented_track_with_timescale_0",
     [] {
         FragmentedMovie movie = OneTrack({});
         movie.timescales = {0};
         movie.extra_trak = {MakeBox("edts", MakeFullBox("elst", 0, 0, Cat({U32(1), U32(0), U32(0), U16(1), U16(0)})))};
         return Build(movie);
     },
     ErrorKind::Malformed, "timescale is 0"},
    {"negative_composition_offset_after_one_above_2_31", [] { return LargeAndNegativeOffsets(true); },
     ErrorKind::Unsupported, "no one 'ctts' can hold"},
    {"composition_offset_above_2_31_after_a_negative_one", [] { return LargeAndNegativeOffsets(false); },
     ErrorKind::Unsupported, "no one 'ctts' can hold"},
};

class RefusedFragments : public testing::TestWithParam<Refusal>
{
};

TEST_P(RefusedFragments, BeforeWritingAnything)
{
    MemorySink sink;
    try {
        Rewrite(MemorySource(GetParam().build()), sink, Options{0.5});
        FAIL() << "not refused";
    } catch (const Error &error) {
        EXPECT_EQ(error.kind(), GetParam().kind) << error.what();
        EXPECT_NE(std::string(error.what()).find(GetParam().message_part), std::string::npos) << error.what();
    }
    EXPECT_TRUE(sink.Bytes().empty());
}

INSTANTIATE_TEST_SUITE_P(Rewrite, RefusedFragments, testing::ValuesIn(kRefusals), fixture::CaseName<Refusal>);

}  // namespace
}  // namespace mp4
