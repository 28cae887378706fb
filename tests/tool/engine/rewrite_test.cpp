// Whole rewrites of hand-built files: what is kept, where samples go, and
// what is refused before anything is written.

#include "fixture.h"
#include "movie.h"
#include "rewrite_source.h"
#include "track_samples.h"

#include "toolsupport/memory_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <tuple>
#include <unistd.h>

namespace mp4 {
namespace {

using toolsupport::MemorySink;
using toolsupport::MemorySource;

using fixture::Bytes;
using fixture::Cat;
using fixture::Image;
using fixture::MakeBox;
using fixture::MakeFullBox;
using fixture::SampleBytes;
using fixture::Text;
using fixture::U16;
using fixture::U32;
using fixture::U64;
using fixture::U8;
using fixture::Zeros;

// ---------------------------------------------------------------- helpers

struct Output
{
    // What Rewrite returned, kept next to the bytes the MemorySink collected, so one run can be
    // checked both ways.
    Summary summary;
    Bytes bytes;
};

// A file of the engine's own, for its real entry point; removed when it goes.
class TempFile
{
public:
    // A default TempFile writes nothing and stays empty; it is the output file handed to the
    // engine. Failures here are recorded with EXPECT and the test goes on.
    explicit TempFile(const Bytes &bytes = {})
    {
        path_ = testing::TempDir() + "engine_test_XXXXXX";
        // mkstemp replaces the trailing XXXXXX of path_ in place, which is why it gets the
        // string's own buffer; the file is opened for reading and writing, so the engine can read
        // and write through one descriptor.
        fd_ = ::mkstemp(path_.data());
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        // The whole input goes in with one write and is checked against its full length. The file
        // position is left at the end.
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The descriptor is closed and the name unlinked together, so the file lasts exactly as long
    // as the object.
    ~TempFile()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    // Reads back everything the engine wrote, whatever file position it left behind.
    Bytes Read() const
    {
        // lseek to SEEK_END gives the current length. pread then reads from offset 0 without
        // depending on the position that lseek just moved.
        Bytes bytes(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)));
        EXPECT_EQ(::pread(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        return bytes;
    }

private:
    std::string path_;
    // Stays -1 when mkstemp fails, which the constructor has already reported.
    int fd_ = -1;
};

// The in-memory path: a MemorySource over the input and a MemorySink that keeps every byte
// written.
Output RewriteBytes(const Bytes &input, double interleave_ms)
{
    MemorySink sink;
    // The one-member Options sets only the interleave bound. Tests that pass true as a second
    // member let a file that needs no change be left alone.
    const Summary summary = Rewrite(MemorySource(input), sink, Options{interleave_ms});
    return {summary, sink.Bytes()};
}

// Counts every attempt to write.
class WatchingSink final : public Sink
{
public:
    // Every call counts, whatever its offset or length, so writes == 0 shows that nothing at all
    // reached the sink.
    void WriteAt(std::uint64_t, const void *, std::size_t) override { ++writes; }
    // A copy counts as a write too. It moves no bytes and reports 0 copied.
    std::uint64_t CopyFrom(const Source &, std::uint64_t, std::uint64_t, std::uint64_t) override
    {
        ++writes;
        return 0;
    }
    int writes = 0;
};

// A fixture::Image: the listed bytes, zeros elsewhere.
class ImageSource final : public Source
{
public:
    // The image is a total size plus parts, each a start offset and its bytes.
    explicit ImageSource(Image image) : image_(std::move(image)) {}
    std::uint64_t Size() const override { return image_.size; }
    // Zero-fills the requested range, then lays over it the overlap of each part. For example, a
    // 10-byte part at 100 read with offset 95 and length 10 gives begin 100 and end 105, and part
    // bytes 0..4 land at out+5.
    void ReadAt(std::uint64_t offset, void *buffer, std::size_t length) const override
    {
        // A read past the image's size fails the test and returns before the buffer is touched.
        ASSERT_LE(offset + length, image_.size);
        auto *out = static_cast<std::uint8_t *>(buffer);
        std::fill_n(out, length, 0);
        // Parts are applied in list order, so where two parts overlap the later one wins.
        for (const auto &[start, bytes] : image_.parts) {
            const std::uint64_t begin = std::max(start, offset);
            const std::uint64_t end = std::min(start + bytes.size(), offset + length);
            if (begin < end)
                std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(begin - start),
                          bytes.begin() + static_cast<std::ptrdiff_t>(end - start), out + (begin - offset));
        }
    }

private:
    Image image_;
};

// Keeps the head of a huge output (everything up to the media data) and
// takes long copies as done.
class HeadSink final : public Sink
{
public:
    // Only bytes below kHeadLimit are stored. head grows to cover each stored offset, and any gap
    // is filled with zeros. end still moves for writes far past the limit.
    void WriteAt(std::uint64_t offset, const void *data, std::size_t length) override
    {
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        // The bound stops a write at 4 GiB from storing anything or resizing head, while still
        // counting toward end.
        for (std::size_t i = 0; i < length && offset + i < kHeadLimit; ++i) {
            if (head.size() <= offset + i)
                head.resize(offset + i + 1);
            head[offset + i] = bytes[i];
        }
        end = std::max(end, offset + length);
    }
    // Reports the whole length as copied without reading the source and only moves end. This is
    // how gigabytes of sample bytes are never materialised.
    std::uint64_t CopyFrom(const Source &, std::uint64_t, std::uint64_t to, std::uint64_t length) override
    {
        end = std::max(end, to + length);
        return length;
    }
    // 1 MiB; this must hold 'ftyp', 'moov' and the 'mdat' header, because RewriteBig re-reads the
    // movie from the head alone.
    static constexpr std::uint64_t kHeadLimit = 1 << 20;
    Bytes head;
    std::uint64_t end = 0;
};

// There is no bounds check: offset + length must lie within file.
Bytes Slice(const Bytes &file, std::uint64_t offset, std::uint64_t length)
{
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                 file.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Every sample of every track has the same bytes, duration and description.
void ExpectSameSamples(const Bytes &input, const Bytes &output)
{
    // Both files are parsed on their own. Tracks are paired by position and samples by index
    // within each track.
    const Movie before = ReadMovie(MemorySource(input));
    const Movie after = ReadMovie(MemorySource(output));
    ASSERT_EQ(before.tracks.size(), after.tracks.size());
    for (std::size_t t = 0; t < before.tracks.size(); ++t) {
        // Each sample carries its own file offset, size and duration, so samples that moved still
        // compare by content.
        const auto old_samples = SamplesOf(before.tracks[t]);
        const auto new_samples = SamplesOf(after.tracks[t]);
        ASSERT_EQ(old_samples.size(), new_samples.size()) << "track " << t;
        for (std::size_t s = 0; s < old_samples.size(); ++s) {
            ASSERT_EQ(old_samples[s].duration, new_samples[s].duration) << "track " << t << " sample " << s;
            // The bytes at each sample's old and new place must match. Moving a sample passes;
            // changing or swapping its bytes fails.
            ASSERT_EQ(Slice(input, old_samples[s].offset, old_samples[s].size),
                      Slice(output, new_samples[s].offset, new_samples[s].size))
                << "track " << t << " sample " << s;
        }
        // Description runs start at a sample and name a description index. Re-chunking must not
        // shift which description a sample uses.
        const auto &old_runs = before.tracks[t].descriptions;
        const auto &new_runs = after.tracks[t].descriptions;
        ASSERT_EQ(old_runs.size(), new_runs.size());
        for (std::size_t r = 0; r < old_runs.size(); ++r) {
            EXPECT_EQ(old_runs[r].first_sample, new_runs[r].first_sample);
            EXPECT_EQ(old_runs[r].index, new_runs[r].index);
        }
    }
}

// These are the tables that the rewrite builds anew: 'stsc', 'stco' and 'co64'.
bool IsChunkTable(FourCC type)
{
    return type == MakeFourCC("stsc") || type == MakeFourCC("stco") || type == MakeFourCC("co64");
}

// Apart from the chunk tables, the boxes of 'moov' are the same bytes.
void ExpectSameBoxes(const Bytes &input, const Box &a, const Bytes &output, const Box &b)
{
    // Types are compared quoted so that a failure prints readable four-character codes.
    ASSERT_EQ(Quoted(a.type), Quoted(b.type)) << "at offset " << b.offset;
    // A chunk table is skipped whole, size included, since its entry count and offset width may
    // change. A 'stco' may even face a 'co64' of the same position, and it is the type check above
    // that would catch that.
    if (IsChunkTable(a.type))
        return;
    ASSERT_EQ(a.container, b.container);
    // For a leaf box the payload must match byte for byte; the header is left out.
    if (!a.container) {
        EXPECT_EQ(Slice(input, a.PayloadOffset(), a.PayloadSize()), Slice(output, b.PayloadOffset(), b.PayloadSize()))
            << Quoted(a.type);
        return;
    }
    // For a container, the bytes before the first child and after the last must match. Its own
    // size may differ, since a chunk table inside it can change size.
    EXPECT_EQ(Slice(input, a.PayloadOffset(), a.prefix_size), Slice(output, b.PayloadOffset(), b.prefix_size));
    EXPECT_EQ(Slice(input, a.End() - a.trailer_size, a.trailer_size), Slice(output, b.End() - b.trailer_size, b.trailer_size));
    ASSERT_EQ(a.children.size(), b.children.size()) << "in " << Quoted(a.type);
    // Children are paired by index, so the rewrite must keep their count and order at every level.
    for (std::size_t i = 0; i < a.children.size(); ++i)
        ExpectSameBoxes(input, a.children[i], output, b.children[i]);
}

// The samples fill the one 'mdat' exactly, with no gap and no overlap.
void ExpectSamplesFillTheMediaData(const Bytes &output)
{
    // Only the first 'mdat' found is checked. The round trip expects exactly one in the output.
    const Movie movie = ReadMovie(MemorySource(output));
    const auto found = std::find_if(movie.top.begin(), movie.top.end(),
                                    [](const Box &box) { return box.type == MakeFourCC("mdat"); });
    ASSERT_NE(found, movie.top.end());
    const Box &mdat = *found;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    // Empty samples take no bytes and would repeat an offset, so they are left out. The Audio
    // fixture has one.
    for (const TrackSamples &track : movie.tracks)
        for (const Sample &sample : SamplesOf(track))
            if (sample.size > 0)
                pieces.emplace_back(sample.offset, sample.size);
    // Samples of all tracks are sorted by offset, which makes interleaving irrelevant here.
    std::sort(pieces.begin(), pieces.end());
    std::uint64_t expected = mdat.PayloadOffset();
    for (const auto &[offset, size] : pieces) {
        // Each sample must begin where the previous one ended. For example, with a payload at 1000
        // and sizes 900 then 120, the expected offsets are 1000 then 1900, ending at 2020.
        ASSERT_EQ(offset, expected);
        expected += size;
    }
    // The last sample must end at the box's end, so nothing else sits in the payload.
    EXPECT_EQ(expected, mdat.End());
}


// ---------------------------------------------------------------- fixtures

fixture::Track Video()
{
    // Ten samples of 512 ticks at 12800 per second, one every 40 ms. Their sizes total 3310 bytes,
    // stored in two chunks of five.
    fixture::Track track;
    track.id = 1;
    track.timescale = 12800;
    track.sizes = {900, 120, 130, 700, 110, 140, 800, 100, 150, 160};
    track.durations.assign(10, 512);
    track.chunks = {5, 5};
    return track;
}

fixture::Track Audio()
{
    // Fifteen 21-byte samples of 1024 ticks at 44100 per second, about 23.2 ms apart. The chunks
    // of 8 and 7 cover all fifteen.
    fixture::Track track = fixture::SimpleTrack(2, 44100, 15, 21, 1024);
    track.sizes[3] = 0;  // an empty sample has no bytes to place
    track.chunks = {8, 7};
    return track;
}

// The base of almost every case: video as track 1 and audio as track 2, with 25 samples in all.
fixture::Movie TwoTracks()
{
    fixture::Movie movie;
    movie.tracks = {Video(), Audio()};
    return movie;
}

// A 32-bit size of 0 makes a top-level box run to the end of the file, so this is only valid when
// 'mdat' is the last box.
Bytes MdatToEndOfFile(Bytes file)
{
    const auto top = ReadTopLevel(MemorySource(file)).boxes;
    const Box &last = top.back();
    EXPECT_EQ(Quoted(last.type), "'mdat'");
    // The first four bytes of a box are its 32-bit size.
    std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(last.offset), 4, 0);
    return file;
}

// Size 28 is the 8-byte header, the 16-byte extended type and a 4-byte payload. The two boxes
// differ only in fill and payload, so each one can be told apart from the other wherever it lands.
const Bytes kUuidOne = Cat({U32(24 + 4), Text("uuid"), Bytes(16, 0x11), Text("one!")});
const Bytes kUuidTwo = Cat({U32(24 + 4), Text("uuid"), Bytes(16, 0x22), Text("two!")});

// A 'meta' whose item lives in its own 'idat': it moves with the box and needs nothing.
Bytes MetaWithIdatItem()
{
    // A 'hdlr' with handler type 'pict'. The item itself is the 4 bytes of 'idat' inside this
    // 'meta', so no file offset needs changing when the box moves.
    const Bytes hdlr = MakeFullBox("hdlr", 0, 0, Cat({U32(0), Text("pict"), Zeros(13)}));
    const Bytes iloc = MakeFullBox("iloc", 1, 0,
                                   Cat({U8(0x44), U8(0x00), U16(1), U16(1), U16(1), U16(0), U16(1), U32(0), U32(4)}));
    return MakeFullBox("meta", 0, 0, Cat({hdlr, iloc, MakeBox("idat", Text("data"))}));
}

// name becomes part of the test name. build makes a fresh input for each case.
struct Fixture
{
    const char *name;
    std::function<Bytes()> build;
};

// Each case changes one thing about TwoTracks, or builds it without change ("moov_last").
const std::vector<Fixture> kFixtures = {
    {"moov_last", [] { return fixture::Build(TwoTracks()); }},
    {"moov_first",
     [] {
         auto movie = TwoTracks();
         movie.moov_first = true;
         return fixture::Build(movie);
     }},
    {"padding_and_unknown_boxes",
     [] {
         auto movie = TwoTracks();
         // 'free' is padding and is dropped, the 'uuid' is kept, and the extra 'mdat' holds bytes
         // that no sample uses, so they do not reach the output's single 'mdat'.
         movie.before_mdat = Cat({MakeBox("free", Zeros(30)), kUuidOne, MakeBox("mdat", Text("unused"))});
         // These follow the last 'mdat'. 'skip' and 'wide' are dropped, while the 'uuid' must stay
         // after the new 'mdat'.
         movie.at_end = Cat({MakeBox("skip", Zeros(5)), kUuidTwo, MakeBox("wide", {})});
         // A user-data box and an item 'meta' inside 'moov' must pass through with the same bytes.
         movie.extra_moov = Cat({MakeBox("udta", MakeBox("\xA9""nam", Text("title"))), MetaWithIdatItem()});
         movie.tracks[0].extra_stbl = MakeBox("sdtp", Zeros(10));
         movie.tracks[1].extra_trak = MakeBox("edts", MakeFullBox("elst", 0, 0, Cat({U32(1), U32(1000), U32(0), U32(0x10000)})));
         movie.tracks[1].extra_stbl = MakeFullBox("saio", 0, 0, U32(0));  // no offsets: nothing to move
         return fixture::Build(movie);
     }},
    {"quicktime_without_ftyp",
     [] {
         auto movie = TwoTracks();
         movie.ftyp = false;
         movie.extra_moov = U32(0);  // the zero terminator some QuickTime writers add
         for (auto &track : movie.tracks)
             track.dinf = MakeBox("dinf", MakeFullBox("dref", 0, 0, Cat({U32(1), MakeFullBox("alis", 0, 1, {})})));
         return fixture::Build(movie);
     }},
    {"mdat_up_to_the_end_of_the_file",
     [] {
         auto movie = TwoTracks();
         movie.moov_first = true;
         return MdatToEndOfFile(fixture::Build(movie));
     }},
    {"uuid_up_to_the_end_of_the_file",
     [] {
         auto movie = TwoTracks();
         // Size 0 again: this 'uuid' runs to the end of the input and must still come out after
         // the new 'mdat'.
         movie.at_end = Cat({U32(0), Text("uuid"), Bytes(16, 0x33), Text("the rest")});
         return fixture::Build(movie);
     }},
    {"sample_descriptions_change",
     [] {
         auto movie = TwoTracks();
         // The chunks of 2, 3 and 5 samples use descriptions 1, 2 and 1. Description 2 thus covers
         // only the middle three video samples, however the rewrite regroups them.
         movie.tracks[0].description_count = 2;
         movie.tracks[0].chunks = {2, 3, 5};
         movie.tracks[0].chunk_descriptions = {1, 2, 1};
         return fixture::Build(movie);
     }},
    {"empty_track",
     [] {
         auto movie = TwoTracks();
         fixture::Track empty;
         empty.id = 3;
         // A third track with no samples at all. The refusal for a zero timescale concerns a track
         // that has samples.
         empty.timescale = 0;  // harmless without samples
         movie.tracks.push_back(empty);
         return fixture::Build(movie);
     }},
};

// ---------------------------------------------------------------- round trips

class RoundTrip : public testing::TestWithParam<std::tuple<Fixture, double>>
{
};

TEST_P(RoundTrip, KeepsEverythingButTheChunkTables)
{
    // Each case is the product of a fixture and an interleave bound in milliseconds.
    const Bytes input = std::get<0>(GetParam()).build();
    const double interleave_ms = std::get<1>(GetParam());
    const Output output = RewriteBytes(input, interleave_ms);

    ExpectSameSamples(input, output.bytes);
    ExpectSamplesFillTheMediaData(output.bytes);
    // Both files are read in full so their top-level boxes can be compared.
    const mp4::Movie before = ReadMovie(MemorySource(input));
    const mp4::Movie after = ReadMovie(MemorySource(output.bytes));
    ExpectSameBoxes(input, *before.moov, output.bytes, *after.moov);

    // ftyp, the other kept boxes from before the last mdat in their order,
    // moov, one mdat, then the boxes that followed the last mdat; all with their bytes.
    std::vector<const Box *> head, tail;
    // The input's last 'mdat' divides kept boxes into those before it and those after. Every
    // fixture has at least one 'mdat'.
    const auto last_mdat = std::find_if(before.top.rbegin(), before.top.rend(),
                                        [](const Box &box) { return box.type == MakeFourCC("mdat"); });
    for (const Box &box : before.top) {
        const std::string type = Quoted(box.type);
        // 'ftyp' goes to the front of the expected head wherever it stood.
        if (type == "'ftyp'")
            head.insert(head.begin(), &box);
        else if (type != "'moov'" && type != "'mdat'" && type != "'free'" && type != "'skip'" && type != "'wide'")
            (box.offset > last_mdat->offset ? tail : head).push_back(&box);
    }
    std::vector<const Box *> expected = head;
    expected.push_back(before.moov);
    expected.push_back(nullptr);  // the new mdat
    expected.insert(expected.end(), tail.begin(), tail.end());
    ASSERT_EQ(after.top.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (!expected[i]) {
            EXPECT_EQ(Quoted(after.top[i].type), "'mdat'");
            continue;
        }
        EXPECT_EQ(Quoted(after.top[i].type), Quoted(expected[i]->type));
        // 'moov' is left out here, since its chunk tables differ and ExpectSameBoxes has already
        // covered it. The others are compared past their 8-byte header.
        if (expected[i] != before.moov)
            EXPECT_EQ(Slice(output.bytes, after.top[i].offset + 8, after.top[i].size - 8),
                      Slice(input, expected[i]->offset + 8, expected[i]->size - 8))
                << "top-level box " << i;
    }

    const Summary &summary = output.summary;
    // The empty third track counts as a track, and its zero samples add nothing to the sample
    // total.
    EXPECT_EQ(summary.tracks, before.tracks.size());
    std::uint64_t samples = 0;
    for (const TrackSamples &track : before.tracks)
        samples += track.SampleCount();
    EXPECT_EQ(summary.samples, samples);
    EXPECT_EQ(summary.old_size, input.size());
    EXPECT_EQ(summary.new_size, output.bytes.size());
    // The output has 'moov' before the media data in every case. The flag for the input reports
    // where 'moov' was.
    EXPECT_TRUE(summary.moov_first);
    EXPECT_EQ(summary.moov_was_first, before.moov_was_first);

    // The tool's own entry point, on files, reports and writes the same.
    const TempFile in(input);
    const TempFile out;
    const Summary from_files = Rewrite(in.fd(), [&] { return out.fd(); }, Options{interleave_ms});
    // Size, chunk count and bytes must equal the in-memory run with the same bound.
    EXPECT_EQ(from_files.new_size, summary.new_size);
    EXPECT_EQ(from_files.chunks, summary.chunks);
    EXPECT_EQ(out.Read(), output.bytes);
}

// 8 fixtures times 3 bounds gives 24 cases. Both RoundTrip tests use this instantiation.
INSTANTIATE_TEST_SUITE_P(Rewrite, RoundTrip, testing::Combine(testing::ValuesIn(kFixtures), testing::Values(0.0, 0.5, 500.0)),
                         [](const testing::TestParamInfo<std::tuple<Fixture, double>> &info) {
                             const double ms = std::get<1>(info.param);
                             // Case names must be unique and use only letters, digits and
                             // underscores, so the bound is spelled out: 0 becomes _at_0, 0.5
                             // becomes _at_half_ms, and 500 becomes _at_500.
                             return std::string(std::get<0>(info.param).name) + (ms == 0 ? "_at_0" : ms < 1 ? "_at_half_ms" : "_at_500");
                         });

TEST(Rewrite, WritesTheChunksThePlannerChose)
{
    const Bytes input = fixture::Build(TwoTracks());
    const Output output = RewriteBytes(input, 0.5);
    const mp4::Movie after = ReadMovie(MemorySource(output.bytes));
    // The planner, run on the rewritten tracks with the same bound, must reproduce the
    // sample-to-chunk tables that were written.
    const Layout layout = PlanLayout(after.tracks, InterleaveNanoseconds(0.5));
    // At 0.5 ms no two samples of a track fall within the bound, so each of the 10 video and 15
    // audio samples is a chunk of its own.
    EXPECT_EQ(output.summary.chunks, 25u);  // one sample per chunk
    // Reading the output back gives chunks in the same places as planned.
    for (std::size_t t = 0; t < after.tracks.size(); ++t) {
        const auto stsc = ReadTable<SampleToChunk>(MemorySource(output.bytes), *after.track_boxes[t].sample_to_chunk);
        EXPECT_EQ(stsc.entries, layout.tracks[t].sample_to_chunk);
    }
    // And the samples are stored by start time: video and audio alternate.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_offset;
    for (std::uint32_t t = 0; t < after.tracks.size(); ++t)
        for (const Sample &sample : SamplesOf(after.tracks[t]))
            if (sample.size > 0)
                by_offset.emplace_back(sample.offset, t);
    std::sort(by_offset.begin(), by_offset.end());
    std::string tracks;
    for (const auto &[offset, track] : by_offset)
        tracks += static_cast<char>('0' + track);
    // By start time: video at 0 ms before audio at 0, then audio at 23.2, video at 40 and audio at
    // 46.4. The empty audio sample at 69.7 is skipped, then video at 80 and audio at 92.9, giving
    // 24 characters for 25 samples.
    EXPECT_EQ(tracks, "011010110101101101101010");
}

// Without 'ftyp' the output starts with the first kept box, whatever its
// type: the tool must still take its own output, and leave it as it is.
TEST(Rewrite, TakesItsOwnOutputThatStartsWithAnUnknownBox)
{
    // With no 'ftyp', an unknown box of type 'xyz1' comes first in the output.
    auto movie = TwoTracks();
    movie.ftyp = false;
    movie.before_mdat = MakeBox("xyz1", Text("kept"));
    const Output once = RewriteBytes(fixture::Build(movie), 0.5);
    ASSERT_EQ(Quoted(ReadTopLevel(MemorySource(once.bytes)).boxes.front().type), "'xyz1'");
    // The second run must take that output and produce the same bytes, reporting that 'moov' was
    // already first.
    const Output twice = RewriteBytes(once.bytes, 0.5);
    EXPECT_EQ(twice.bytes, once.bytes);
    EXPECT_TRUE(twice.summary.moov_was_first);
}

// ---------------------------------------------------------------- files left alone

// A file that already is what the rewrite would write is left alone when the
// caller allows it: nothing is written at all.
TEST_P(RoundTrip, LeavesItsOwnOutputAlone)
{
    const double interleave_ms = std::get<1>(GetParam());
    // The tool's own output at the same bound is the input here.
    const Output once = RewriteBytes(std::get<0>(GetParam()).build(), interleave_ms);
    WatchingSink sink;
    // The second Options member set to true allows the file to be left untouched.
    const Summary summary = Rewrite(MemorySource(once.bytes), sink, Options{interleave_ms, true});
    EXPECT_TRUE(summary.left_alone);
    EXPECT_EQ(sink.writes, 0);
    // A file left alone reports its existing size as the new size.
    EXPECT_EQ(summary.new_size, once.bytes.size());
}

// Zeroes the size of every 'mdat'. In the tool's output of TwoTracks there is one, and it is the
// last box, so size 0 still describes it.
Bytes WithMdatSizedToEnd(Bytes file)
{
    for (const Box &box : ReadTopLevel(MemorySource(file)).boxes)
        if (Quoted(box.type) == "'mdat'")
            std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(box.offset), 4, 0);
    return file;
}

// A small change to the tool's output at 0.5 ms, the bound for the second run, and whether that
// run must leave the file alone.
struct NearMiss
{
    const char *name;
    std::function<Bytes(const Bytes &)> change;  // of the tool's own output at 0.5 ms
    double interleave_ms;
    bool left_alone;
};

const NearMiss kNearMisses[] = {
    {"as_written", [](const Bytes &file) { return file; }, 0.5, true},
    // Chunks of one sample either way: the same layout.
    {"other_bound_same_layout", [](const Bytes &file) { return file; }, 0.3, true},
    {"other_layout", [](const Bytes &file) { return file; }, 500, false},
    // The same media data in the same place, but a header that differs.
    {"mdat_sized_to_end", WithMdatSizedToEnd, 0.5, false},
    {"padding_after", [](const Bytes &file) { return Cat({file, MakeBox("free", Zeros(8))}); }, 0.5, false},
};

class LeftAlone : public testing::TestWithParam<NearMiss>
{
};

// Left alone exactly when the output would be the input, byte for byte;
// otherwise written in full.
TEST_P(LeftAlone, OnlyWhenNothingWouldChange)
{
    const NearMiss &near = GetParam();
    // The change is applied to the tool's own output at 0.5 ms.
    const Bytes input = near.change(RewriteBytes(fixture::Build(TwoTracks()), 0.5).bytes);
    const Bytes rewritten = RewriteBytes(input, near.interleave_ms).bytes;
    // The expected flag is checked against an actual rewrite, so the table cannot drift from what
    // the tool writes.
    ASSERT_EQ(rewritten == input, near.left_alone);

    MemorySink sink;
    const Summary summary = Rewrite(MemorySource(input), sink, Options{near.interleave_ms, true});
    EXPECT_EQ(summary.left_alone, near.left_alone);
    // Left alone means the sink stays empty. Otherwise it holds exactly what an ordinary rewrite
    // writes.
    EXPECT_EQ(sink.Bytes(), near.left_alone ? Bytes{} : rewritten);
}

INSTANTIATE_TEST_SUITE_P(Rewrite, LeftAlone, testing::ValuesIn(kNearMisses),
                         [](const testing::TestParamInfo<NearMiss> &info) { return std::string(info.param.name); });

Bytes ItemsBesideTheSamplesPlaced();
Bytes WithAuxiliaryTracks(std::uint32_t width, std::uint32_t type, std::int64_t miss);

// Boxes after the media data and items carried after the samples are part of
// what is compared: the tool's own output of such files is left alone too.
TEST(Rewrite, LeavesItsOwnOutputWithBoxesAfterTheMediaOrItemsBesideItAlone)
{
    // One input has 'axte' and a trailer after the media data; the other has items in an 'mdat' of
    // their own and inside a sample.
    for (const Bytes &input : {WithAuxiliaryTracks(8, 78, 0), ItemsBesideTheSamplesPlaced()}) {
        const Output once = RewriteBytes(input, 0.5);
        WatchingSink sink;
        const Summary summary = Rewrite(MemorySource(once.bytes), sink, Options{0.5, true});
        EXPECT_TRUE(summary.left_alone);
        EXPECT_EQ(sink.writes, 0);
    }
}

// ---------------------------------------------------------------- files without tracks, and bytes after the boxes

Bytes ItemLocationsBox(std::uint8_t version, std::uint16_t data_reference, std::uint32_t base_offset, std::uint32_t length);
Bytes MetaWith(const Bytes &iloc);

// A still image as HEIF and AVIF writers store it: 'ftyp', a 'meta' whose
// item 1 is the 12 bytes of the 'mdat' payload, then the 'mdat'; with
// `movie`, a 'moov' that has no tracks (a header only) in front of it.
Bytes StillImage(bool movie)
{
    // The 'ftyp' payload is a major brand, a zero minor version and compatible brands.
    const Bytes ftyp = MakeBox("ftyp", Cat({Text("avif"), U32(0), Text("avifmif1miaf")}));
    // The movie variant is a 'moov' holding only an 'mvhd', with no 'trak'.
    const Bytes moov = movie ? MakeBox("moov", MakeFullBox("mvhd", 0, 0, Cat({U32(0), U32(0), U32(1000), U32(0), Zeros(80)})))
                             : Bytes{};
    // The 'meta' is measured with offset 0 first. The offset field has a fixed width, so the final
    // 'meta' has the same size. The item then starts right after 'ftyp', 'meta', 'moov' and the
    // 8-byte 'mdat' header: the 12 bytes of the payload.
    const std::size_t meta_size = MetaWith(ItemLocationsBox(1, 0, 0, 12)).size();
    const auto media = static_cast<std::uint32_t>(ftyp.size() + meta_size + moov.size() + 8);
    return Cat({ftyp, MetaWith(ItemLocationsBox(1, 0, media, 12)), moov, MakeBox("mdat", Text("AV1 picture!"))});
}

// Nothing to interleave: left alone in place, copied as it is to another file.
TEST(Rewrite, LeavesStillImagesWithoutTracksAsTheyAre)
{
    // The same checks run with and without the track-less 'moov'.
    for (const bool movie : {false, true}) {
        const Bytes image = StillImage(movie);
        WatchingSink watching;
        // When leaving the file alone is allowed, nothing is written and the size is reported as
        // it stands.
        const Summary in_place = Rewrite(MemorySource(image), watching, Options{500, true});
        EXPECT_TRUE(in_place.still_image) << "with a moov: " << movie;
        EXPECT_TRUE(in_place.left_alone);
        EXPECT_EQ(watching.writes, 0);
        EXPECT_EQ(in_place.new_size, image.size());

        // Without that permission the image is copied byte for byte and is not reported as left
        // alone.
        const Output copied = RewriteBytes(image, 500);
        EXPECT_TRUE(copied.summary.still_image);
        EXPECT_FALSE(copied.summary.left_alone);
        EXPECT_EQ(copied.bytes, image);
    }
}

// A 'moov' without tracks beside media data and no items is no image, and
// a file of tracks with items besides is a movie: both are rewritten.
TEST(Rewrite, TakesForAStillImageOnlyItemsWithoutTracks)
{
    const Bytes ftyp = MakeBox("ftyp", Cat({Text("isom"), U32(0)}));
    // A 'moov' with no tracks after an 'mdat', and no 'meta' items, is not taken for a still
    // image.
    const Bytes empty_movie = Cat({ftyp, MakeBox("mdat", Text("x")),
                                   MakeBox("moov", MakeFullBox("mvhd", 0, 0, Cat({U32(0), U32(0), U32(1000), U32(0), Zeros(80)})))});
    EXPECT_FALSE(RewriteBytes(empty_movie, 500).summary.still_image);
    fixture::Movie movie = TwoTracks();
    // Items beside real tracks: the file is treated as a movie, with both tracks counted.
    movie.before_mdat = MetaWithIdatItem();
    const Output rewritten = RewriteBytes(fixture::Build(movie), 500);
    EXPECT_FALSE(rewritten.summary.still_image);
    EXPECT_EQ(rewritten.summary.tracks, 2u);
}

// Low byte first, keeping only the low 32 bits. For example, 0x1234 gives 34 12 00 00.
Bytes LittleEndian32(std::uint64_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
}

// A 360 camera's trailer: records that could pass for a box header, then its
// whole length (off by `length_error`), its version and its tag.
Bytes CameraTrailer(std::int64_t length_error = 0)
{
    // The records total 4 + 8 + 300 + 32 = 344 bytes, and the tag is 32 bytes, so the length is
    // 344 + 8 + 32 = 384 and covers the whole trailer. A length_error of 1 claims 385.
    const Bytes records = Cat({U32(11), Text("abcdefgh"), Bytes(300, 0x36), Zeros(32)});
    const Bytes tag = Text("8db42d694ccc418790edff439fe026bf");
    const auto length = static_cast<std::int64_t>(records.size() + 8 + tag.size()) + length_error;
    return Cat({records, LittleEndian32(static_cast<std::uint64_t>(length)), LittleEndian32(3), tag});
}

// Bytes at the end that form no box (JCodec's 8, a 360 camera's trailer) stay
// at the end of the new file, byte for byte, and are part of the layout a
// second run leaves alone.
TEST(Rewrite, KeepsBytesThatFormNoBoxAtTheEnd)
{
    const Bytes movie = fixture::Build(TwoTracks());
    const Bytes rewritten = RewriteBytes(movie, 0.5).bytes;
    // Three endings: 8 bytes whose first word is a size of 4, too small for a box header; 3 bytes,
    // too short for any header; and the camera trailer.
    for (const Bytes &end : {Cat({U32(4), U32(0x0c000000)}), Bytes{0xAB, 0xCD, 0xEF}, CameraTrailer()}) {
        const Output once = RewriteBytes(Cat({movie, end}), 0.5);
        // The ending comes after the same rewrite the movie gets alone, unchanged.
        EXPECT_EQ(once.bytes, Cat({rewritten, end}));
        EXPECT_EQ(once.summary.new_size, once.bytes.size());

        WatchingSink watching;
        // The output with its ending kept is itself a layout that a second run leaves alone.
        EXPECT_TRUE(Rewrite(MemorySource(once.bytes), watching, Options{0.5, true}).left_alone);
        EXPECT_EQ(watching.writes, 0);
    }
}

// ---------------------------------------------------------------- refusals

struct Refusal
{
    // name becomes part of the test name. message_part must appear somewhere in the error text.
    const char *name;
    std::function<Bytes()> build;
    ErrorKind kind;
    const char *message_part;
};

// TwoTracks with one change applied before it is built.
fixture::Movie With(const std::function<void(fixture::Movie &)> &change)
{
    fixture::Movie movie = TwoTracks();
    change(movie);
    return movie;
}

Bytes Built(const std::function<void(fixture::Movie &)> &change)
{
    return fixture::Build(With(change));
}

// One item with id 1 and one extent of length bytes at offset 0 from base_offset. Version 1 and up
// carry one more 16-bit field, written as 0. A length of 0 is used for an item that runs to the
// end of its data.
Bytes ItemLocationsBox(std::uint8_t version, std::uint16_t data_reference, std::uint32_t base_offset, std::uint32_t length)
{
    return MakeFullBox("iloc", version, 0,
                       Cat({U8(0x44), U8(0x40), U16(1), U16(1), version >= 1 ? U16(0) : Bytes{}, U16(data_reference),
                            U32(base_offset), U16(1), U32(0), U32(length)}));
}

// The 'hdlr' declares handler 'pict'; iloc follows it inside the 'meta'.
Bytes MetaWith(const Bytes &iloc)
{
    return MakeFullBox("meta", 0, 0, Cat({MakeFullBox("hdlr", 0, 0, Cat({U32(0), Text("pict"), Zeros(13)})), iloc}));
}

// A 'meta' of handler 'mdta' with the key auxiliary.tracks.offset and its
// value, `width` bytes of well-known type `type`.
Bytes AuxiliaryTracksMeta(std::uint64_t value, std::uint32_t width = 8, std::uint32_t type = 78)
{
    // The key is stored in 'keys' as its size (8 plus the key's length), the namespace 'mdta' and
    // the text, with no terminator.
    const std::string key = "auxiliary.tracks.offset";
    const Bytes hdlr = MakeFullBox("hdlr", 0, 0, Cat({U32(0), Text("mdta"), Zeros(13)}));
    const Bytes keys = MakeFullBox("keys", 0, 0, Cat({U32(1), U32(static_cast<std::uint32_t>(8 + key.size())), Text("mdta"), Text(key)}));
    Bytes number;
    // Writes width bytes high byte first; positions past the eighth byte are zeros. For example,
    // width 4 with value 0x0102030405 gives 02 03 04 05, and width 2 keeps the two lowest bytes.
    for (std::uint32_t i = width; i-- > 0;)
        number.push_back(static_cast<std::uint8_t>(i < 8 ? value >> (8 * i) : 0));
    const Bytes data = MakeBox("data", Cat({U32(type), U32(0), number}));
    // An 'ilst' entry is its size, the 1-based key index 1, then the 'data' box with its type, a
    // zero word and the number.
    const Bytes item = Cat({U32(static_cast<std::uint32_t>(8 + data.size())), U32(1), data});
    return MakeFullBox("meta", 0, 0, Cat({hdlr, keys, MakeBox("ilst", item)}));
}

// 'axte' has a 40-byte payload. The 'sefd' trailer ends with the text "SEFT" so it can be
// recognised at the end of the output.
const Bytes kAxte = MakeBox("axte", Bytes(40, 0xA7));
const Bytes kTrailer = MakeBox("sefd", Cat({Bytes(20, 0x5E), Text("SEFT")}));

// moov last, then 'axte' and a trailer; moov/meta notes where 'axte' is.
Bytes WithAuxiliaryTracks(std::uint32_t width, std::uint32_t type, std::int64_t miss)
{
    // The first build uses value 0 only to measure. The value does not change the width, so the
    // second build has the same size, and 'axte' starts at the draft size minus 'axte' and the
    // trailer. miss moves the noted offset off that start.
    auto movie = TwoTracks();
    movie.extra_moov = AuxiliaryTracksMeta(0, width, type);
    movie.at_end = Cat({kAxte, kTrailer});
    const Bytes draft = fixture::Build(movie);
    movie.extra_moov = AuxiliaryTracksMeta(draft.size() - kAxte.size() - kTrailer.size() + miss, width, type);
    return fixture::Build(movie);
}

// An item whose one extent starts 4 bytes before the first video sample.
Bytes ItemPartlyInsideASample()
{
    // Built twice as well: the first to find where the first video sample lands, the second with
    // the item placed relative to it. The offset field's width keeps both builds the same size.
    auto movie = TwoTracks();
    movie.moov_first = true;
    movie.before_mdat = MetaWith(ItemLocationsBox(1, 0, 0, 8));
    const Bytes draft = fixture::Build(movie);
    const auto first = static_cast<std::uint32_t>(SamplesOf(ReadMovie(MemorySource(draft)).tracks[0])[0].offset);
    movie.before_mdat = MetaWith(ItemLocationsBox(1, 0, first - 4, 8));
    return fixture::Build(movie);
}

// Three samples of one chunk each, all pointing at the one sample stored.
Bytes SamplesSharingBytes()
{
    // A one-track, one-sample build only to find where the 'mdat' payload starts. 'mdat' precedes
    // 'moov' in this build, so the larger tables below do not move it.
    fixture::Movie movie;
    movie.tracks = {fixture::SimpleTrack(1, 1000, 1, 64, 40)};
    const Bytes stored = fixture::Build(movie);
    const auto top = ReadTopLevel(MemorySource(stored)).boxes;
    const auto mdat = std::find_if(top.begin(), top.end(), [](const Box &box) { return box.type == MakeFourCC("mdat"); });
    const auto offset = static_cast<std::uint32_t>(mdat->PayloadOffset());
    fixture::Track &track = movie.tracks[0];
    // Three samples of 40 ticks, each 64 bytes, one per chunk, and all three chunks at the same
    // offset: every sample is the same 64 stored bytes.
    track.stts = MakeFullBox("stts", 0, 0, Cat({U32(1), U32(3), U32(40)}));
    track.stsz = MakeFullBox("stsz", 0, 0, Cat({U32(64), U32(3)}));
    track.stsc = MakeFullBox("stsc", 0, 0, Cat({U32(1), U32(1), U32(1), U32(1)}));
    track.stco = MakeFullBox("stco", 0, 0, Cat({U32(3), U32(offset), U32(offset), U32(offset)}));
    return fixture::Build(movie);
}

const std::vector<Refusal> kRefusals = {
    {"fragments_without_mvex", [] { return Built([](auto &m) { m.at_end = MakeBox("moof", MakeBox("mfhd", Zeros(8))); }); },
     ErrorKind::Malformed, "no 'mvex'"},
    {"data_in_another_file_by_url",
     [] {
         return Built([](auto &m) {
             // A 'url ' entry with flags 0 puts the track's data outside this file.
             m.tracks[1].dinf = MakeBox("dinf", MakeFullBox("dref", 0, 0, Cat({U32(1), MakeFullBox("url ", 0, 0, Text("x.mp4"))})));
         });
     },
     ErrorKind::Unsupported, "another file"},
    {"data_in_another_file_by_alias",
     [] {
         return Built([](auto &m) {
             m.tracks[0].dinf = MakeBox("dinf", MakeFullBox("dref", 0, 0, Cat({U32(1), MakeFullBox("alis", 0, 0, Zeros(20))})));
         });
     },
     ErrorKind::Unsupported, "another file"},
    {"durations_and_sizes_disagree",
     [] { return Built([](auto &m) { m.tracks[1].stts = MakeFullBox("stts", 0, 0, Cat({U32(1), U32(16), U32(1024)})); }); },
     ErrorKind::Malformed, "'stts' covers 16 samples"},
    {"sample_to_chunk_past_the_chunks",
     [] {
         return Built([](auto &m) {
             // The second entry starts at chunk 3, but the video track has only 2 chunks.
             m.tracks[0].stsc = MakeFullBox("stsc", 0, 0, Cat({U32(2), U32(1), U32(5), U32(1), U32(3), U32(5), U32(1)}));
         });
     },
     ErrorKind::Malformed, "refers to chunk 3 of 2"},
    {"sample_to_chunk_out_of_order",
     [] {
         return Built([](auto &m) {
             // The first entry starts at chunk 2 instead of 1.
             m.tracks[0].stsc = MakeFullBox("stsc", 0, 0, Cat({U32(2), U32(2), U32(5), U32(1), U32(1), U32(5), U32(1)}));
         });
     },
     ErrorKind::Malformed, "do not start at chunk 1"},
    {"sample_description_out_of_range", [] { return Built([](auto &m) { m.tracks[0].chunk_descriptions = {1, 2}; }); },
     ErrorKind::Malformed, "sample description 2 of 1"},
    {"chunks_hold_more_samples_than_sized",
     [] { return Built([](auto &m) { m.tracks[0].stsc = MakeFullBox("stsc", 0, 0, Cat({U32(1), U32(1), U32(6), U32(1)})); }); },
     ErrorKind::Malformed, "more samples"},
    {"chunks_hold_fewer_samples_than_sized",
     [] { return Built([](auto &m) { m.tracks[0].stsc = MakeFullBox("stsc", 0, 0, Cat({U32(1), U32(1), U32(4), U32(1)})); }); },
     ErrorKind::Malformed, "describes 8 samples"},
    {"chunk_offset_past_the_end",
     [] { return Built([](auto &m) { m.tracks[1].stco = MakeFullBox("stco", 0, 0, Cat({U32(2), U32(40), U32(0x7FFFFFF0)})); }); },
     ErrorKind::Malformed, "outside the media data"},
    {"chunk_offset_outside_the_mdat",
     [] { return Built([](auto &m) { m.tracks[0].stco = MakeFullBox("stco", 0, 0, Cat({U32(2), U32(0), U32(100)})); }); },
     ErrorKind::Malformed, "outside the media data"},
    {"no_timescale", [] { return Built([](auto &m) { m.tracks[0].timescale = 0; }); }, ErrorKind::Malformed, "timescale is 0"},
    {"no_sample_sizes",
     [] { return Built([](auto &m) { m.tracks[0].stsz = MakeBox("free", {}); }); }, ErrorKind::Malformed,
     "neither 'stsz' nor 'stz2'"},
    {"compressed_movie_header", [] { return Built([](auto &m) { m.extra_moov = MakeBox("cmov", MakeBox("dcom", Text("zlib"))); }); },
     ErrorKind::Unsupported, "'cmov'"},
    {"two_moov", [] { return Built([](auto &m) { m.at_end = MakeBox("moov", {}); }); }, ErrorKind::Malformed, "two 'moov'"},
    {"no_moov", [] { return Cat({MakeBox("ftyp", Text("isom")), MakeBox("mdat", Zeros(10))}); }, ErrorKind::Malformed,
     "no 'moov'"},
    {"aux_info_offsets",
     [] { return Built([](auto &m) { m.tracks[0].extra_stbl = MakeFullBox("saio", 0, 0, Cat({U32(1), U32(200)})); }); },
     ErrorKind::Unsupported, "'saio'"},
    {"item_outside_the_media_data", [] { return Built([](auto &m) { m.before_mdat = MetaWith(ItemLocationsBox(1, 0, 8, 4)); }); },
     ErrorKind::Unsupported, "outside the media data"},
    {"item_in_dropped_padding",
     [] {
         // Offset 8 lies among the boxes at the head of the file, not in any 'mdat'.
         return Built([](auto &m) {
             const Bytes meta = MetaWith(ItemLocationsBox(1, 0, 0, 4));
             // The item points into the 'free' payload, which a rewrite drops. The 'meta' is
             // measured with offset 0, since the value does not change its size.
             const auto padding = static_cast<std::uint32_t>(24 + meta.size() + 8);  // ftyp, meta, then the 'free' payload
             m.before_mdat = Cat({MetaWith(ItemLocationsBox(1, 0, padding, 4)), MakeBox("free", Zeros(16))});
         });
     },
     ErrorKind::Unsupported, "outside the media data"},
    {"item_partly_inside_a_sample", ItemPartlyInsideASample, ErrorKind::Unsupported, "partly inside a sample"},
    {"item_through_a_data_reference",
     [] { return Built([](auto &m) { m.before_mdat = MetaWith(ItemLocationsBox(0, 1, 8, 4)); }); }, ErrorKind::Unsupported,
     "data reference"},
    {"item_running_to_the_end", [] { return Built([](auto &m) { m.before_mdat = MetaWith(ItemLocationsBox(1, 0, 8, 0)); }); },
     ErrorKind::Unsupported, "end of its data"},
    {"auxiliary_tracks_offset_off_its_box", [] { return WithAuxiliaryTracks(8, 78, 8); }, ErrorKind::Unsupported,
     "does not point at the start of a top-level 'axte'"},
    {"auxiliary_tracks_offset_of_two_bytes", [] { return WithAuxiliaryTracks(2, 22, 0); }, ErrorKind::Unsupported,
     "not a 4- or 8-byte integer"},
    {"auxiliary_tracks_offset_as_text", [] { return WithAuxiliaryTracks(8, 1, 0); }, ErrorKind::Unsupported,
     "not a 4- or 8-byte integer"},
    {"samples_sharing_bytes", SamplesSharingBytes, ErrorKind::Unsupported, "share bytes"},
    {"truncated", [] { const Bytes file = fixture::Build(TwoTracks()); return Bytes(file.begin(), file.end() - 10); },
     ErrorKind::Malformed, "truncated"},
    {"camera_trailer_longer_than_it_is", [] { return Cat({fixture::Build(TwoTracks()), CameraTrailer(1)}); },
     ErrorKind::Malformed, "the 360 camera trailer at the end of the file"},
    {"camera_trailer_shorter_than_it_is", [] { return Cat({fixture::Build(TwoTracks()), CameraTrailer(-1)}); },
     ErrorKind::Malformed, "the 360 camera trailer at the end of the file"},
    {"camera_trailer_length_past_the_start", [] { return Cat({fixture::Build(TwoTracks()), CameraTrailer(1 << 30)}); },
     ErrorKind::Malformed, "the 360 camera trailer at the end of the file"},
};

class Refused : public testing::TestWithParam<Refusal>
{
};

TEST_P(Refused, BeforeWritingAnything)
{
    // No permission to leave the file alone: a file that passes the checks would be written.
    const Bytes input = GetParam().build();
    WatchingSink sink;
    try {
        Rewrite(MemorySource(input), sink, Options{0.5});
        // FAIL returns at once. An exception of another type escapes the block and gtest reports
        // it as a failure.
        FAIL() << "not refused";
    } catch (const Error &error) {
        EXPECT_EQ(error.kind(), GetParam().kind) << error.what();
        EXPECT_NE(std::string(error.what()).find(GetParam().message_part), std::string::npos) << error.what();
    }
    // Checked after the catch: refusal must come before the first byte reaches the sink.
    EXPECT_EQ(sink.writes, 0);
}

INSTANTIATE_TEST_SUITE_P(Rewrite, Refused, testing::ValuesIn(kRefusals),
                         fixture::CaseName<Refusal>);

// ---------------------------------------------------------------- boxes after the media data

class AfterTheMediaData : public testing::TestWithParam<std::tuple<std::uint32_t, std::uint32_t>>
{
};

// The trailer still ends the file; the key follows 'axte' and keeps its width.
TEST_P(AfterTheMediaData, TrailerEndsTheFileAndTheKeyFollowsAxte)
{
    // Each case gives the width of the stored offset and the type written with it.
    const auto [width, type] = GetParam();
    const Bytes input = WithAuxiliaryTracks(width, type, 0);
    const Output output = RewriteBytes(input, 0.5);

    ExpectSameSamples(input, output.bytes);
    ASSERT_GE(output.bytes.size(), kTrailer.size());
    EXPECT_EQ(Slice(output.bytes, output.bytes.size() - kTrailer.size(), kTrailer.size()), kTrailer);
    const mp4::Movie after = ReadMovie(MemorySource(output.bytes));
    // ftyp, moov, mdat, then 'axte' and the trailer after the media data.
    ASSERT_EQ(after.top.size(), 5u);
    EXPECT_EQ(Quoted(after.top[1].type), "'moov'");
    EXPECT_EQ(Quoted(after.top[2].type), "'mdat'");
    const Box &axte = after.top[3];
    // 'axte' keeps its bytes and comes right after the new 'mdat'.
    EXPECT_EQ(Slice(output.bytes, axte.offset, axte.size), kAxte);
    ASSERT_TRUE(after.auxiliary_tracks_offset);
    // The key read back from the output must point at exactly this box, with the width it had in
    // the input.
    EXPECT_EQ(after.auxiliary_tracks_offset->axte, &axte);
    EXPECT_EQ(after.auxiliary_tracks_offset->width, static_cast<int>(width));
}

INSTANTIATE_TEST_SUITE_P(Rewrite, AfterTheMediaData,
                         testing::Values(std::make_tuple(8u, 78u), std::make_tuple(4u, 77u), std::make_tuple(4u, 22u)));

// ---------------------------------------------------------------- items at file offsets

TEST(Rewrite, MovesItemsStoredInsideSamplesWithThem)
{
    // Item 1 is 5 bytes inside audio sample 6 (one extent: its base offset moves).
    // Item 2 has extents in video samples 1 and 7, which move by different
    // amounts, so its extent offsets move instead. Item 3, in 'idat' and
    // listed between them, stays as it is.
    auto build = [](const std::vector<Sample> &video, const std::vector<Sample> &audio) {
        // With empty vectors all positions are 0; this gives a draft of the same size. The second
        // build uses the real sample offsets. Item 1 is 5 bytes from byte 2 of audio sample 6.
        const std::uint64_t item1 = audio.empty() ? 0 : audio[6].offset + 2;
        // Item 2: 3 bytes from byte 1 of video sample 1, and 6 bytes from the start of video
        // sample 7.
        const std::uint64_t item2a = video.empty() ? 0 : video[1].offset + 1;
        const std::uint64_t item2b = video.empty() ? 0 : video[7].offset;
        const Bytes iloc = MakeFullBox(
            "iloc", 1, 0,
            Cat({U8(0x44), U8(0x40), U16(3),                                                                  // widths, 3 items
                 U16(1), U16(0), U16(0), U32(static_cast<std::uint32_t>(item1)), U16(1), U32(0), U32(5),      // item 1
                 U16(3), U16(1), U16(0), U32(0), U16(1), U32(4), U32(2),                                      // item 3
                 U16(2), U16(0), U16(0), U32(0), U16(2), U32(static_cast<std::uint32_t>(item2a)), U32(3),     // item 2 ...
                 U32(static_cast<std::uint32_t>(item2b)), U32(6)}));
        auto movie = TwoTracks();
        movie.before_mdat = MetaWith(iloc);
        return fixture::Build(movie);
    };
    const Bytes draft = build({}, {});
    const mp4::Movie placed = ReadMovie(MemorySource(draft));
    // Sample positions come from the draft. The second build has the same size, so they still
    // hold.
    const Bytes input = build(SamplesOf(placed.tracks[0]), SamplesOf(placed.tracks[1]));

    const Output output = RewriteBytes(input, 0.5);
    ExpectSameSamples(input, output.bytes);
    const mp4::Movie after = ReadMovie(MemorySource(output.bytes));
    // One 'meta' with file offsets, so one table.
    ASSERT_EQ(after.file_items.size(), 1u);
    const ItemLocations &table = after.file_items[0].table;
    const auto &items = table.items;
    auto item_bytes = [&](const ItemLocations::Item &item, std::size_t e) {
        return Slice(output.bytes, item.base_offset + table.OffsetOf(item, e), table.LengthOf(item, e));
    };
    const Bytes audio6 = SampleBytes(2, 6, 21);
    // The 21-byte audio sample 6 is rebuilt from its track, index and size. Item 1 must still read
    // its bytes 2 to 6.
    EXPECT_EQ(item_bytes(items[0], 0), Bytes(audio6.begin() + 2, audio6.begin() + 7));
    // Item 3 is unchanged: id 3, base 0, extent offset 4 and length 2.
    EXPECT_EQ(std::tuple(items[1].id, items[1].base_offset, table.OffsetOf(items[1], 0), table.LengthOf(items[1], 0)),
              std::tuple(3u, 0u, 4u, 2u));
    const Bytes video1 = SampleBytes(1, 1, 120);
    EXPECT_EQ(item_bytes(items[2], 0), Bytes(video1.begin() + 1, video1.begin() + 4));
    const Bytes video7 = SampleBytes(1, 7, 100);
    EXPECT_EQ(item_bytes(items[2], 1), Bytes(video7.begin(), video7.begin() + 6));
    // Item 2 keeps base 0 because each of its extents moved on its own.
    EXPECT_EQ(items[2].base_offset, 0u);
}

// An image beside the tracks: items whose bytes lie in an 'mdat' of their
// own, two of them overlapping, and one inside a sample.
Bytes ItemsBesideTheSamples(std::uint32_t image_at, std::uint32_t audio6_at)
{
    // Item 1 has two overlapping extents, bytes 0 to 4 and 3 to 8 of the image. Item 2 is bytes 20
    // to 23. Item 3 is 5 bytes from byte 2 of audio sample 6.
    const Bytes iloc = MakeFullBox(
        "iloc", 1, 0,
        Cat({U8(0x44), U8(0x40), U16(3),
             U16(1), U16(0), U16(0), U32(image_at), U16(2), U32(0), U32(5), U32(3), U32(6),  // "ABCDE", "DEFGHI"
             U16(2), U16(0), U16(0), U32(0), U16(1), U32(image_at + 20), U32(4),              // "UVWX"
             U16(3), U16(0), U16(0), U32(audio6_at + 2), U16(1), U32(0), U32(5)}));
    auto movie = TwoTracks();
    // A second 'mdat' of 26 letters, after the 'meta' and before the samples.
    movie.before_mdat = Cat({MetaWith(iloc), MakeBox("mdat", Text("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))});
    return fixture::Build(movie);
}

// Items in the media data beside the samples, and one inside a sample.
Bytes ItemsBesideTheSamplesPlaced()
{
    // A draft with zero offsets fixes the layout. top[2] is the letters' 'mdat', after 'ftyp' and
    // 'meta', and the type check confirms it.
    const Bytes draft = ItemsBesideTheSamples(0, 0);
    const mp4::Movie placed = ReadMovie(MemorySource(draft));
    const auto image_at = static_cast<std::uint32_t>(placed.top[2].PayloadOffset());
    EXPECT_EQ(Quoted(placed.top[2].type), "'mdat'");
    return ItemsBesideTheSamples(image_at, static_cast<std::uint32_t>(SamplesOf(placed.tracks[1])[6].offset));
}

TEST(Rewrite, CarriesItemsOutsideTheSamplesOverOnceAfterThem)
{
    const Bytes input = ItemsBesideTheSamplesPlaced();

    const Output output = RewriteBytes(input, 0.5);

    ExpectSameSamples(input, output.bytes);
    const mp4::Movie after = ReadMovie(MemorySource(output.bytes));
    // at(0) throws if the output has no table, which fails the test.
    const ItemLocations &table = after.file_items.at(0).table;
    const auto &items = table.items;
    auto item_bytes = [&](const ItemLocations::Item &item, std::size_t e) {
        return Slice(output.bytes, item.base_offset + table.OffsetOf(item, e), table.LengthOf(item, e));
    };
    EXPECT_EQ(item_bytes(items[0], 0), Text("ABCDE"));
    EXPECT_EQ(item_bytes(items[0], 1), Text("DEFGHI"));
    EXPECT_EQ(item_bytes(items[1], 0), Text("UVWX"));
    const Bytes audio6 = SampleBytes(2, 6, 21);
    EXPECT_EQ(item_bytes(items[2], 0), Bytes(audio6.begin() + 2, audio6.begin() + 7));
    // One 'mdat': the samples, then each outside byte once ("ABCDEFGHI", "UVWX").
    const auto mdats = std::count_if(after.top.begin(), after.top.end(),
                                     [](const Box &box) { return box.type == MakeFourCC("mdat"); });
    EXPECT_EQ(mdats, 1);
    std::uint64_t sample_bytes = 0;
    for (const TrackSamples &track : after.tracks)
        for (const Sample &sample : SamplesOf(track))
            sample_bytes += sample.size;
    const Box &mdat = after.top.back();
    // The payload holds the samples, 9 bytes for the union of item 1's overlapping extents, and 4
    // for item 2. The letters J to T, used by no item, are dropped. Item 3 adds nothing, as it
    // lies inside a sample.
    EXPECT_EQ(mdat.PayloadSize(), sample_bytes + 9 + 4);
    EXPECT_EQ(Slice(output.bytes, mdat.PayloadOffset() + sample_bytes, 13), Text("ABCDEFGHIUVWX"));
}

// ---------------------------------------------------------------- 64-bit chunk offsets

// Media data past 4 GiB, held as zeros that are never materialised.
struct BigOutput
{
    // What Rewrite reported; movie and offsets are read back from the kept head.
    Summary summary;
    mp4::Movie movie;
    // In track order, as written into each 'stco' or 'co64'.
    std::vector<ChunkOffsets> offsets;  // per track, as written
};

BigOutput RewriteBig(const fixture::Movie &movie)
{
    // Sparse parts with zeros elsewhere, so a 2 GiB sample costs no memory.
    const ImageSource input(fixture::BuildSparse(movie));
    HeadSink sink;
    BigOutput result;
    result.summary = Rewrite(input, sink, Options{0.5});
    // The furthest byte written or copied must equal the size Rewrite reports.
    EXPECT_EQ(sink.end, result.summary.new_size);
    // The output is rebuilt from its head alone; anything past the head reads as zeros. Only the
    // boxes up to the media data are read back.
    Image written;
    written.size = sink.end;
    written.parts.emplace_back(0, sink.head);
    const ImageSource output(written);
    result.movie = ReadMovie(output);
    for (const TrackBoxes &boxes : result.movie.track_boxes)
        result.offsets.push_back(ReadChunkOffsets(output, *boxes.chunk_offsets));
    return result;
}

// Two video samples, the second 2 GiB, and two 100-byte audio samples, one time unit each. Both
// tracks start with 64-bit offsets.
fixture::Movie BigMovie(std::uint32_t first_video_size)
{
    fixture::Movie movie;
    fixture::Track video = fixture::SimpleTrack(1, 1, 2, 0, 1);
    video.sizes = {first_video_size, 0x80000000u};
    video.wide_offsets = true;
    fixture::Track audio = fixture::SimpleTrack(2, 1, 2, 100, 1);
    audio.wide_offsets = true;
    movie.tracks = {video, audio};
    return movie;
}

TEST(Rewrite, UsesSixtyFourBitOffsetsOnlyForTracksThatNeedThem)
{
    // Written in time order: video 0, audio 0, video 1, audio 1. Only audio 1
    // lies beyond 4 GiB, so only the audio track needs 'co64'.
    const BigOutput out = RewriteBig(BigMovie(0x80000000u));
    ASSERT_EQ(out.offsets.size(), 2u);
    EXPECT_FALSE(out.offsets[0].Wide());
    EXPECT_TRUE(out.offsets[1].Wide());
    // The first video sample is written first, so media is the start of the 'mdat' payload.
    const std::uint64_t media = out.offsets[0].At(0);
    // Audio 0 follows the 2 GiB video 0. Audio 1 follows video 1 at media + 0x80000064, past 4
    // GiB.
    EXPECT_EQ(ValuesOf(out.offsets[1]), (std::vector<std::uint64_t>{media + 0x80000000u, media + 0x100000064u}));
    EXPECT_EQ(out.offsets[0].At(1), media + 0x80000064u);
    // The file ends with the second audio sample, 200 bytes past media + 4 GiB.
    EXPECT_EQ(out.summary.new_size, media + 0x1000000C8u);
}

TEST(Rewrite, RedecidesOffsetWidthsWhenMoovGrows)
{
    // Put video 1 four bytes below 4 GiB as long as every track uses 'stco'.
    // The audio track's switch to 'co64' grows 'moov' by 8 bytes and pushes
    // it over, so the video track must switch too.
    const BigOutput small = RewriteBig(BigMovie(0x10000));
    ASSERT_FALSE(small.offsets[1].Wide());
    // That output is below 4 GiB; this one's 'mdat' needs a 64-bit size.
    const std::uint64_t media_with_stco = small.offsets[0].At(0) + 8;
    // Chosen so that video 1, at media + first_video + 100, lands at 0xFFFFFFFC while both tables
    // are 'stco'.
    const auto first_video = static_cast<std::uint32_t>(0xFFFFFFFCu - 100 - media_with_stco);
    const BigOutput out = RewriteBig(BigMovie(first_video));
    // Audio 1 past 4 GiB forces 'co64' on audio, adding 8 bytes for its 2 chunks. That moves video
    // 1 to 0x100000004, so video switches too.
    EXPECT_TRUE(out.offsets[0].Wide());
    EXPECT_TRUE(out.offsets[1].Wide());
    const std::uint64_t media = out.offsets[0].At(0);
    EXPECT_EQ(media, media_with_stco + 8 + 8);  // both tables grew by 4 bytes per chunk
    EXPECT_GT(out.offsets[0].At(1), 0xFFFFFFFFu);
}

// An item after 4 GiB of samples no longer fits its 32-bit offset field,
// which widens: its base offset where the box has them, else its extent's.
TEST(Rewrite, WidensItemOffsetsThatNoLongerFit)
{
    // No base-offset field is written, so the item's position sits in its extent offset. The
    // widths byte differs from ItemLocationsBox's.
    const auto without_base_offsets = [](std::uint32_t at) {
        return MakeFullBox("iloc", 1, 0, Cat({U8(0x44), U8(0x00), U16(1), U16(1), U16(0), U16(0), U16(1), U32(at), U32(4)}));
    };
    for (const bool base_offsets : {true, false}) {
        const auto iloc = [&](std::uint32_t at) {
            return base_offsets ? ItemLocationsBox(1, 0, at, 4) : without_base_offsets(at);
        };
        fixture::Movie movie = BigMovie(0x80000000u);
        // The item's bytes are the payload of an 'mdat' after 'ftyp', counted as 28 bytes, and the
        // 'meta'.
        const auto image_at = static_cast<std::uint32_t>(28 + MetaWith(iloc(0)).size() + 8);  // ftyp, meta, mdat header
        movie.before_mdat = Cat({MetaWith(iloc(image_at)), MakeBox("mdat", Text("item"))});
        const BigOutput out = RewriteBig(movie);

        ASSERT_EQ(out.movie.file_items.size(), 1u);
        const ItemLocations &table = out.movie.file_items[0].table;
        const ItemLocations::Item &item = table.items.at(0);
        EXPECT_EQ(base_offsets ? table.base_offset_size : table.offset_size, 8) << "base offsets: " << base_offsets;
        // The item is carried after the 4 GiB of samples as the last 4 bytes of the new 'mdat'.
        // Without base offsets, the base stays 0.
        EXPECT_EQ(item.base_offset, base_offsets ? out.summary.new_size - 4 : 0);
        EXPECT_EQ(item.base_offset + table.OffsetOf(item, 0), out.summary.new_size - 4);  // the last bytes of the new 'mdat'
    }
}

// ---------------------------------------------------------------- files and errors

// Large samples, so that the kernel copy path is taken.
fixture::Movie LargeSamples()
{
    // Six 3 MiB video samples in two chunks of three, and six 1000-byte audio samples in one
    // chunk.
    fixture::Movie movie;
    movie.tracks = {fixture::SimpleTrack(1, 1000, 6, 3 << 20, 40), fixture::SimpleTrack(2, 1000, 6, 1000, 40)};
    movie.tracks[0].chunks = {3, 3};
    movie.tracks[1].chunks = {6};
    return movie;
}

TEST(Rewrite, FilesComeOutAsInMemory)
{
    const Bytes input = fixture::Build(LargeSamples());
    for (const double interleave_ms : {0.0, 0.5, 500.0}) {
        TempFile in(input);
        TempFile out;
        // Each progress report is a pair of bytes done and total.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
        const Summary summary = Rewrite(in.fd(), [&] { return out.fd(); }, Options{interleave_ms},
                                        [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
        EXPECT_EQ(out.Read(), RewriteBytes(input, interleave_ms).bytes) << interleave_ms;
        ASSERT_GE(reports.size(), 2u);
        // Pairs sort by done first, so progress must never go backwards.
        EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
        // The final report is the new size out of the new size.
        EXPECT_EQ(reports.back(), std::make_pair(summary.new_size, summary.new_size));
    }
}

TEST(Rewrite, FullDiskIsAnIoErrorWithItsReason)
{
    TempFile in(fixture::Build(LargeSamples()));
    // Writes to /dev/full fail with ENOSPC.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    try {
        Rewrite(in.fd(), [full] { return full; }, Options{0.5});
        ADD_FAILURE() << "no error";
    } catch (const Error &error) {
        EXPECT_EQ(error.kind(), ErrorKind::Io);
        // The message must carry the system's text for ENOSPC.
        EXPECT_NE(std::string(error.what()).find(std::strerror(ENOSPC)), std::string::npos) << error.what();
    }
    ::close(full);
}

// Runs in a child process: the limit and the ignored signal must not leak
// into other tests. The exit code tells what was thrown.
[[noreturn]] void RewriteUnderFileSizeLimit(int in_fd, int out_fd)
{
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    // 1 MiB, far below the over 18 MiB of output.
    const rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
        Rewrite(in_fd, [out_fd] { return out_fd; }, Options{0.5});
    } catch (const Error &error) {
        std::fprintf(stderr, "%s\n", error.what());
        // Exit 0 for an Io error and 1 for any other Error; stderr holds the message that
        // EXPECT_EXIT matches.
        std::_Exit(error.kind() == ErrorKind::Io ? 0 : 1);
    }
    // Reached only if nothing was thrown.
    std::_Exit(2);
}

TEST(Rewrite, FileSizeLimitIsAnIoErrorWithItsReason)
{
    TempFile in(fixture::Build(LargeSamples()));
    TempFile out;
    // The child must exit with 0, and its stderr must contain the system's text for EFBIG.
    EXPECT_EXIT(RewriteUnderFileSizeLimit(in.fd(), out.fd()), testing::ExitedWithCode(0), std::strerror(EFBIG));
}

}  // namespace
}  // namespace mp4
