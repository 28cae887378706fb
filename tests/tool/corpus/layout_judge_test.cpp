// The layout judge must be able to fail: each fault it is meant to catch is
// planted in a known-good layout, and it must name it.

#include "synthetic.h"
#include "toolsupport/files.h"
#include "toolsupport/layout.h"
#include "toolsupport/media.h"

#include <gtest/gtest.h>

#include <functional>

namespace fs = std::filesystem;
using namespace toolsupport;

namespace {

Track TrackOf(std::uint32_t id, std::uint32_t timescale, std::uint64_t duration, std::uint64_t size,
              const std::vector<std::pair<std::uint64_t, std::uint32_t>> &chunks)
{
    Track track;
    track.track_id = id;
    track.timescale = timescale;
    track.description_count = 1;
    track.decode_times = {0};
    std::uint32_t first = 0;
    for (const auto &[offset, count] : chunks) {
        track.chunks.push_back({offset, first, count, 1});
        for (std::uint32_t i = 0; i < count; ++i) {
            track.sample_sizes.push_back(size);
            track.decode_times.push_back(track.decode_times.back() + duration);
        }
        first += count;
    }
    return track;
}

// Two tracks of four 0.1 s samples (10 and 20 bytes), interleaved in chunks of
// 0.2 s as a bound of 250 ms asks: A0 B0 A1 B1 (ties go to track A).
Movie Interleaved()
{
    Movie movie;
    movie.top_level = {{"ftyp", 0, 24, 8}, {"moov", 24, 1000, 8}, {"mdat", 1024, 128, 8}};
    movie.tracks.push_back(TrackOf(1, 1000, 100, 10, {{1032, 2}, {1092, 2}}));
    movie.tracks.push_back(TrackOf(2, 100, 10, 20, {{1052, 2}, {1112, 2}}));
    movie.file_size = 1152;
    return movie;
}

// The same samples with -inter 0: all of A, then all of B.
Movie TrackAfterTrack()
{
    Movie movie = Interleaved();
    movie.tracks[0] = TrackOf(1, 1000, 100, 10, {{1032, 4}});
    movie.tracks[1] = TrackOf(2, 100, 10, 20, {{1072, 4}});
    return movie;
}

// Interleaved, but the first chunk of B holds samples of 0 bytes: it lies at
// `empty_at`, and A's second chunk starts where it does when that is 1052.
Movie WithEmptyChunk(std::uint64_t empty_at)
{
    Movie movie = Interleaved();
    movie.tracks[1].sample_sizes[0] = movie.tracks[1].sample_sizes[1] = 0;
    movie.tracks[1].chunks[0].offset = empty_at;
    movie.tracks[0].chunks[1].offset = 1052;
    movie.tracks[1].chunks[1].offset = 1072;
    movie.top_level[2].size = 8 + 80;
    movie.file_size = 1112;
    return movie;
}

struct Fault
{
    const char *name;
    Movie (*layout)();
    double inter_ms;
    std::function<void(Movie &)> plant;
    const char *reported;  // nullptr: the layout is right and nothing may be reported
};

void PrintTo(const Fault &fault, std::ostream *out) { *out << fault.name; }

const Fault kFaults[] = {
    {"RightInterleave", Interleaved, 250, [](Movie &) {}, nullptr},
    {"RightTrackAfterTrack", TrackAfterTrack, 0, [](Movie &) {}, nullptr},
    {"SwappedChunks", Interleaved, 250,
     [](Movie &m) {
         m.tracks[1].chunks[0].offset = 1032;
         m.tracks[0].chunks[0].offset = 1072;
     },
     "is stored after"},
    // A0 B0 A1 B1, B0 of no bytes where A1 starts: the file cannot show more.
    {"EmptyChunkWhereTheNextStarts", [] { return WithEmptyChunk(1052); }, 250, [](Movie &) {}, nullptr},
    {"EmptyChunkAfterALaterOne", [] { return WithEmptyChunk(1072); }, 250, [](Movie &) {}, "is stored after"},
    {"ChunkBeyondBound", TrackAfterTrack, 250, [](Movie &) {}, "beyond the bound"},
    {"ChunkShorterThanAllowed", Interleaved, 500, [](Movie &) {}, "could have taken the next sample"},
    {"InterleavedWhenZero", Interleaved, 0, [](Movie &) {}, "split although -inter 0"},
    {"GapInMediaData", Interleaved, 250, [](Movie &m) { m.tracks[1].chunks[1].offset += 1; },
     "does not follow the previous chunk"},
    {"MoovAfterMdat", Interleaved, 250,
     [](Movie &m) { std::swap(m.top_level[1].type, m.top_level[2].type); }, "moov comes after mdat"},
    {"PaddingKept", Interleaved, 250, [](Movie &m) { m.top_level.push_back({"free", 1152, 8, 8}); },
     "padding box 'free' kept"},
    {"NeedlessCo64", Interleaved, 250, [](Movie &m) { m.tracks[1].uses_co64 = true; }, "uses co64"},
    {"StcoForALargeOffset", Interleaved, 250, [](Movie &m) { m.tracks[1].chunks[1].offset = std::uint64_t{5} << 30; },
     "track 2 uses stco though some offset needs 64 bits"},
    {"NeedlessLargeMdatHeader", Interleaved, 250, [](Movie &m) { m.top_level[2].header_size = 16; },
     "64-bit size it does not need"},
};

class LayoutJudge : public ::testing::TestWithParam<Fault>
{
};

TEST_P(LayoutJudge, NamesThePlantedFault)
{
    const Fault &fault = GetParam();
    Movie movie = fault.layout();
    fault.plant(movie);

    const std::string report = Describe(CheckLayout(movie, fault.inter_ms));

    if (fault.reported)
        EXPECT_NE(std::string::npos, report.find(fault.reported)) << report;
    else
        EXPECT_EQ("", report);
}

INSTANTIATE_TEST_SUITE_P(Faults, LayoutJudge, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault> &info) { return info.param.name; });

// What edit lists show. A fragmented video track of five pictures with
// B-frames (decoded at 0, 40 ... 160 ticks of 1000, shown at 40, 160, 80,
// 120 and 200 for 40 each) behind ffmpeg's edit: from its first composition
// time, of duration 0, which in a fragmented file runs to the end. Beside
// it a track of four 0.1 s samples.
Movie FragmentedWithBFrames()
{
    Movie movie;
    movie.fragmented = true;
    Track video = TrackOf(1, 1000, 40, 10, {{1032, 5}});
    video.composition_offsets = {40, 120, 0, 0, 40};
    video.edits = std::vector<Edit>{{0, 40}};
    Track audio = TrackOf(2, 1000, 100, 20, {{1082, 4}});
    audio.composition_offsets.assign(4, 0);
    for (Track *track : {&video, &audio}) {
        track->movie_timescale = 1000;
        track->sync.assign(track->sample_sizes.size(), true);
    }
    movie.tracks = {video, audio};
    return movie;
}

// The same flattened: the video's edit ends at the last picture's end.
Movie FlattenedWithBFrames()
{
    Movie movie = FragmentedWithBFrames();
    movie.fragmented = false;
    movie.tracks[0].edits = std::vector<Edit>{{200, 40}};
    return movie;
}

struct PresentationFault
{
    const char *name;
    std::function<void(Movie &)> plant;  // on the flattened movie
    const char *reported;  // nullptr: shown as before
};

void PrintTo(const PresentationFault &fault, std::ostream *out) { *out << fault.name; }

const PresentationFault kPresentationFaults[] = {
    {"ShownAsBefore", [](Movie &) {}, nullptr},
    {"EverythingHalfASecondLater",
     [](Movie &m) {
         m.tracks[0].edits = std::vector<Edit>{{500, -1}, {200, 40}};
         m.tracks[1].edits = std::vector<Edit>{{500, -1}, {400, 0}};
     },
     nullptr},
    {"ShiftedByLessThanATick", [](Movie &m) { m.tracks[0].edits = std::vector<Edit>{{199, 40}}; }, nullptr},
    // Up to the media duration from the edit's start: the last two pictures go.
    {"LastPicturesCut", [](Movie &m) { m.tracks[0].edits = std::vector<Edit>{{160, 40}}; }, "spans of samples"},
    {"LastPictureShortened", [](Movie &m) { m.tracks[0].edits = std::vector<Edit>{{190, 40}}; }, "not all by one amount"},
    {"OneTrackLater", [](Movie &m) { m.tracks[1].edits = std::vector<Edit>{{1000, -1}, {400, 0}}; },
     "not all by one amount"},
    {"ZeroDurationEditOfAFlatFileShowsNothing", [](Movie &m) { m.tracks[0].edits = std::vector<Edit>{{0, 40}}; },
     "spans of samples"},
    // The first picture moved behind the others.
    {"AnotherPictureFirst", [](Movie &m) { m.tracks[0].edits = std::vector<Edit>{{160, 80}, {40, 40}}; },
     "shows sample"},
};

class PresentationJudge : public ::testing::TestWithParam<PresentationFault>
{
};

TEST_P(PresentationJudge, NamesAChangeInWhatTheEditListsShow)
{
    Movie after = FlattenedWithBFrames();
    GetParam().plant(after);

    const std::string report = Describe(ComparePresentations(FragmentedWithBFrames(), after));

    if (GetParam().reported)
        EXPECT_NE(std::string::npos, report.find(GetParam().reported)) << report;
    else
        EXPECT_EQ("", report);
}

INSTANTIATE_TEST_SUITE_P(Faults, PresentationJudge, ::testing::ValuesIn(kPresentationFaults),
                         [](const ::testing::TestParamInfo<PresentationFault> &info) { return info.param.name; });

TEST(PresentationJudge, SeesWhetherEverySampleIsShown)
{
    const Movie fragmented = FragmentedWithBFrames();
    EXPECT_TRUE(ShowsEverySample(fragmented, fragmented.tracks[0]));
    Movie cut = FlattenedWithBFrames();
    cut.tracks[0].edits = std::vector<Edit>{{160, 40}};
    EXPECT_FALSE(ShowsEverySample(cut, cut.tracks[0]));
    EXPECT_TRUE(ShowsEverySample(cut, cut.tracks[1]));
}

// On real files: ffmpeg's own faststart remux moves every sample and keeps
// every box; one flipped byte in a sample or in a box must be reported.
class ContentJudge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MakeClip(original_, ClipRecipe{});
        Ffmpeg({"-i", original_.string(), "-map", "0", "-c", "copy", "-movflags", "+faststart"}, moved_);
    }

    void FlipByteAt(std::uint64_t offset)
    {
        std::string bytes = ReadFile(moved_);
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
        WriteFile(moved_, bytes);
    }

    TempDir dir_{"layout-judge"};
    fs::path original_ = dir_ / "original.mp4";
    fs::path moved_ = dir_ / "moved.mp4";
};

TEST_F(ContentJudge, AcceptsMovedSamplesAndNamesACorruptOne)
{
    ASSERT_EQ("", Describe(CheckSamplesKept(original_, moved_)));
    const Movie movie = ReadMovie(moved_);
    const Chunk &chunk = movie.tracks.at(0).chunks.at(3);
    FlipByteAt(chunk.offset + 5);

    const std::string report = Describe(CheckSamplesKept(original_, moved_));
    EXPECT_NE(std::string::npos,
              report.find("track 1 sample " + std::to_string(chunk.first_sample + 1) + ": bytes differ"))
        << report;
}

TEST_F(ContentJudge, NamesAChangedBoxInsideMoov)
{
    const std::string bytes = ReadFile(moved_);
    FlipByteAt(bytes.find("hdlr") + 28);  // first letter of the handler's name

    const std::string report = Describe(CheckBoxesKept(original_, moved_));
    EXPECT_NE(std::string::npos, report.find("/hdlr[1]: bytes changed")) << report;
}

TEST_F(ContentJudge, NamesAChangedSyncFlagAndCompositionOffset)
{
    std::string bytes = ReadFile(moved_);
    const std::size_t stss = bytes.find("stss");
    const std::size_t ctts = bytes.find("ctts");
    ASSERT_NE(stss, std::string::npos);
    ASSERT_NE(ctts, std::string::npos) << "the clip has no B-frames";
    bytes[stss + 4 + 4 + 4 + 3] ^= 0x02;  // the first sync sample: 1 becomes 3
    bytes[ctts + 4 + 4 + 4 + 4 + 3] ^= 0x01;  // the first entry's offset
    WriteFile(moved_, bytes);

    const std::string report = Describe(CheckSamplesKept(original_, moved_));
    EXPECT_NE(std::string::npos, report.find("track 1 sample 1: sync flag changed")) << report;
    EXPECT_NE(std::string::npos, report.find("track 1 sample 1: composition offset changed")) << report;
}

// saio locates each sample's encryption data by absolute offset: pointing
// it anywhere else must be reported.
TEST(AuxiliaryInfoJudge, NamesAStaleSaio)
{
    TempDir dir("layout-judge");
    const fs::path original = dir / "original.mp4";
    const fs::path stale = dir / "stale.mp4";
    ClipRecipe recipe;
    recipe.encrypted = true;
    MakeClip(original, recipe);
    fs::copy_file(original, stale);
    ASSERT_EQ("", Describe(CheckSamplesKept(original, stale)));
    ASSERT_EQ(1u, ReadMovie(stale).tracks.at(0).auxiliary_info.size());

    std::string bytes = ReadFile(stale);
    const std::size_t saio = bytes.find("saio");
    bytes[saio + 4 + 4 + 4 + 3] ^= 0x10;  // low byte of its single 32-bit offset
    WriteFile(stale, bytes);

    const std::string report = Describe(CheckSamplesKept(original, stale));
    EXPECT_NE(std::string::npos, report.find("track 1: sample auxiliary information 1 differs")) << report;
}

// Offsets recorded outside the sample tables: an item's extent and the
// auxiliary.tracks.offset key. Both stale ones must be reported.
class RecordedOffsetJudge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MakeClip(original_, ClipRecipe{});
        const std::uint64_t end = fs::file_size(original_);
        // The item is 12 bytes of ftyp: the judge follows any extent.
        corpus::InsertBytes(original_, end, corpus::ImageItemMeta(8, 12));
        fs::copy_file(original_, copy_);
    }

    TempDir dir_{"layout-judge"};
    fs::path original_ = dir_ / "original.mp4";
    fs::path copy_ = dir_ / "copy.mp4";
};

TEST_F(RecordedOffsetJudge, NamesAnItemWhoseBytesChanged)
{
    ASSERT_EQ("", Describe(CheckItemsKept(original_, copy_)));
    std::string bytes = ReadFile(copy_);
    bytes[10] ^= 0x20;
    WriteFile(copy_, bytes);

    const std::string report = Describe(CheckItemsKept(original_, copy_));
    EXPECT_NE(std::string::npos, report.find("item 1 extent 1: bytes differ")) << report;
}

TEST_F(RecordedOffsetJudge, NamesAStaleAuxiliaryTracksOffset)
{
    // moov is last in ffmpeg's clip: the key goes into it, 'axte' after it.
    for (const fs::path &file : {original_, copy_}) {
        fs::resize_file(file, fs::file_size(file) - corpus::ImageItemMeta(8, 12).size());
        const TopLevelBox moov = ReadMovie(file).top_level.back();
        const std::uint64_t axte_at = moov.offset + moov.size + corpus::MdtaMeta("auxiliary.tracks.offset", 0).size();
        const bool stale = file == copy_;
        corpus::InsertBytes(file, moov.offset + moov.size,
                            corpus::MdtaMeta("auxiliary.tracks.offset", axte_at + (stale ? 8 : 0)));
        corpus::PatchUint32(file, moov.offset,
                            static_cast<std::uint32_t>(moov.size + corpus::MdtaMeta("auxiliary.tracks.offset", 0).size()));
        corpus::InsertBytes(file, fs::file_size(file), corpus::Box("axte", std::string(16, 'a')));
    }

    const std::string report = Describe(CheckBoxesKept(original_, copy_));
    EXPECT_NE(std::string::npos, report.find("auxiliary.tracks.offset key points at")) << report;
}

}  // namespace
