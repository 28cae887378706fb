// The bounded reader, the field lists and the box tree.

#include "box.h"
#include "fixture.h"
#include "rewrite.h"
#include "source.h"
#include "tables.h"
#include "track_samples.h"

#include "toolsupport/memory_io.h"

#include <gtest/gtest.h>

#include <functional>

namespace mp4 {
namespace {

using toolsupport::MemorySource;

using namespace fixture;

// Runs `action` and returns the kind of the mp4::Error it throws, copying the error text into
// `message` when one is given. Exceptions of any other type are not caught and pass through.
ErrorKind KindOf(const std::function<void()> &action, std::string *message = nullptr)
{
    try {
        action();
    } catch (const Error &error) {
        if (message)
            *message = error.what();
        return error.kind();
    }
    // Reaching this point means nothing was thrown. The failure is already recorded, and Io is
    // returned only so that the caller's comparison has a value.
    ADD_FAILURE() << "no mp4::Error was thrown";
    return ErrorKind::Io;
}

// A table's Fields both reads and writes, depending on the FieldIo it is handed. Here it reads
// from `body`, and "the box" names the body in error messages.
template <class Table>
Table ReadBody(const Bytes &body)
{
    ByteReader reader(body, "the box");
    FieldIo io(reader);
    Table table;
    table.Fields(io);
    return table;
}

// A chunk offset table read from a box of `type` with `body`, as from a file.
ChunkOffsets ReadOffsetsBody(const char *type, const Bytes &body)
{
    // The Box is filled in by hand as a plain 8-byte header spanning the whole made box.
    // ReadChunkOffsets then reads the body through a source, as from a file, not from a byte
    // vector.
    const Bytes file = MakeBox(type, body);
    Box box;
    // The type is taken from bytes 4 to 7 of the made box.
    box.type = static_cast<FourCC>(LoadBigEndian(file.data() + 4, 4));
    box.header_size = 8;
    box.size = file.size();
    return ReadChunkOffsets(MemorySource(file), box);
}

// This is the counterpart of ReadBody: the same Fields, given a writer, appends the table's bytes
// to a vector.
template <class Table>
Bytes WriteBody(Table table)
{
    VectorWriter writer;
    FieldIo io(writer);
    table.Fields(io);
    return writer.bytes;
}

TEST(ByteReader, StopsAtTheEndOfItsBytes)
{
    const Bytes bytes = {1, 2, 3};
    ByteReader reader(bytes, "the 'test' box");
    EXPECT_EQ(reader.U16(), 0x0102);
    std::string message;
    // After the first U16 only one byte remains, so the second U16 must fail instead of reading
    // past the buffer. The message names the reader by the text it was given.
    EXPECT_EQ(KindOf([&] { reader.U16(); }, &message), ErrorKind::Malformed);
    EXPECT_EQ(message, "the 'test' box is too short");
}

TEST(ByteReader, ChecksCountsAgainstTheBytesLeft)
{
    // The second argument of CheckCount is in bits per entry. The 24 bytes are 192 bits: 3 entries
    // of 64 bits and 48 entries of 4 bits fit exactly, 4 entries of 64 bits need 256, and
    // 0xFFFFFFFF entries of 32 bits need far more.
    const Bytes bytes(24);
    ByteReader reader(bytes, "the box");
    EXPECT_NO_THROW(reader.CheckCount(3, 64));
    EXPECT_NO_THROW(reader.CheckCount(48, 4));
    EXPECT_EQ(KindOf([&] { reader.CheckCount(4, 64); }), ErrorKind::Malformed);
    EXPECT_EQ(KindOf([&] { reader.CheckCount(0xFFFFFFFFu, 32); }), ErrorKind::Malformed);
}

// A box body read a piece at a time gives the bytes a whole one does, across
// the pieces, and stops at the box's end, not the file's.
TEST(ByteReader, ReadsABoxBodyAPieceAtATime)
{
    Bytes body(300'000);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    // A second box of 0xEE bytes follows, so a reader that ran past the first box would get those
    // bytes instead of failing.
    const Bytes file = Cat({MakeBox("free", body), MakeBox("free", Bytes(64, 0xEE))});
    Box box;
    box.type = MakeFourCC("free");
    box.header_size = 8;
    box.size = 8 + body.size();
    const MemorySource source(file);
    ByteReader whole(body, "the box");
    ByteReader pieces = PieceReader(source, box);
    EXPECT_NO_THROW(pieces.CheckCount(body.size() / 4, 32));  // counted against the box, not the piece
    // One entry more than the 300000 body bytes hold is refused.
    EXPECT_EQ(KindOf([&] { pieces.CheckCount(body.size() / 4 + 1, 32); }), ErrorKind::Malformed);
    auto same = [&](std::size_t length) {
        const auto expected = whole.Take(length);
        const auto taken = pieces.Take(length);
        EXPECT_TRUE(std::equal(taken.begin(), taken.end(), expected.begin(), expected.end())) << length;
    };
    // The reads take 4 and 8 bytes, skip 70000, then take 100000, 3 and 65536. They end at offset
    // 235551, with 64449 bytes left in both readers.
    same(4);
    same(8);
    pieces.Skip(70'000);  // past the first piece
    whole.Skip(70'000);
    same(100'000);  // longer than a piece
    same(3);
    same(65'536);  // across two pieces
    EXPECT_EQ(pieces.Remaining(), whole.Remaining());
    // Skipping to the last 3 bytes checks that the piece reader reaches the box's final byte. The
    // U8 after it must fail rather than read the following 0xEE box.
    pieces.Skip(pieces.Remaining() - 3);
    EXPECT_EQ(pieces.Take(3).back(), body.back());
    std::string message;
    EXPECT_EQ(KindOf([&] { pieces.U8(); }, &message), ErrorKind::Malformed);
    EXPECT_EQ(message, box.Describe() + " is too short");
}

// A huge entry count in a short box is refused before the table is sized,
// so reading it neither allocates gigabytes nor throws std::bad_alloc.
struct CountCase
{
    const char *name;
    // Parses `body` as one table type. The test expects it to throw Malformed.
    std::function<void(const Bytes &)> read;
    Bytes body;
};

class CountBeforeAllocation : public testing::TestWithParam<CountCase>
{
};

TEST_P(CountBeforeAllocation, IsMalformed)
{
    // Only the error kind is checked. A std::bad_alloc is not caught by KindOf, so it would end
    // the test with an uncaught exception.
    EXPECT_EQ(KindOf([&] { GetParam().read(GetParam().body); }), ErrorKind::Malformed);
}

// Version 0 and zero flags: the 4-byte start of each full-box body below.
const Bytes kFullBoxStart = Cat({U8(0), U8(0), U16(0)});

// Each body declares more entries than its bytes hold. stts claims 0x7FFFFFFF entries in 8 bytes,
// stsz claims 0x40000000 sizes in 4 bytes, stz2 claims 0xFFFFFFFF 4-bit sizes in one byte, stco
// claims 0x3FFFFFFF offsets in 4 bytes, co64 claims two 8-byte offsets in 12 bytes, and stsc
// claims two 12-byte entries in 20 bytes. In the last iloc case the offsets and lengths are 0
// bytes wide, so its 0xFFFF extents take no bytes, yet it must still be refused.
INSTANTIATE_TEST_SUITE_P(
    Tables, CountBeforeAllocation,
    testing::Values(
        CountCase{"stts", [](const Bytes &b) { ReadBody<TimeToSample>(b); }, Cat({kFullBoxStart, U32(0x7FFFFFFF), U64(1)})},
        CountCase{"stsz", [](const Bytes &b) { ReadBody<SampleSizeBox>(b); },
                  Cat({kFullBoxStart, U32(0), U32(0x40000000), U32(5)})},
        CountCase{"stz2",
                  [](const Bytes &b) {
                      ByteReader reader(b, "stz2");
                      CompactSampleSizeBox().Read(reader);
                  },
                  Cat({kFullBoxStart, Zeros(3), U8(4), U32(0xFFFFFFFF), U8(0x12)})},
        CountCase{"stsc", [](const Bytes &b) { ReadBody<SampleToChunk>(b); }, Cat({kFullBoxStart, U32(2), Zeros(20)})},
        CountCase{"stco", [](const Bytes &b) { ReadOffsetsBody("stco", b); }, Cat({kFullBoxStart, U32(0x3FFFFFFF), U32(8)})},
        CountCase{"co64", [](const Bytes &b) { ReadOffsetsBody("co64", b); }, Cat({kFullBoxStart, U32(2), U64(8), U32(8)})},
        CountCase{"stsd", [](const Bytes &b) { ReadBody<SampleDescriptions>(b); }, Cat({kFullBoxStart, U32(3), Zeros(16)})},
        CountCase{"dref", [](const Bytes &b) { ReadBody<DataReferences>(b); }, Cat({kFullBoxStart, U32(1000), Zeros(12)})},
        CountCase{"iloc_items", [](const Bytes &b) { ReadBody<ItemLocations>(b); },
                  Cat({U8(1), U8(0), U16(0), U8(0x44), U8(0x40), U16(0xFFFF), Zeros(10)})},
        CountCase{"iloc_extents", [](const Bytes &b) { ReadBody<ItemLocations>(b); },
                  Cat({U8(1), U8(0), U16(0), U8(0x44), U8(0x40), U16(1), U16(1), U16(0), U16(0), U32(0), U16(0xFFFF),
                       Zeros(8)})},
        CountCase{"iloc_extents_of_no_bytes", [](const Bytes &b) { ReadBody<ItemLocations>(b); },
                  Cat({kFullBoxStart, U8(0), U8(0), U16(1), U16(1), U16(0), U16(0xFFFF)})}),
    fixture::CaseName<CountCase>);

// One field list reads and writes: writing what was read gives back the same bytes.
struct RoundTripCase
{
    const char *name;
    // Reads `body` into a table and writes it straight back.
    std::function<Bytes(const Bytes &)> read_and_write;
    Bytes body;
};

class FieldList : public testing::TestWithParam<RoundTripCase>
{
};

TEST_P(FieldList, WritesBackWhatItRead)
{
    EXPECT_EQ(GetParam().read_and_write(GetParam().body), GetParam().body);
}

// Reads and writes in one call, so each FieldList case can hold a plain function.
template <class Table>
Bytes Again(const Bytes &body)
{
    return WriteBody(ReadBody<Table>(body));
}

// The stsc body holds the entries (1, 5, 1) and (9, 2, 2). The version 0 iloc uses 4-byte offsets,
// lengths and base offsets, with item 7 at base 1000 and extents (5, 10) and (20, 30). In the
// version 1 iloc, item 1 uses construction method 1. The version 2 iloc has a 32-bit item count
// and an item id of 70000, above 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Tables, FieldList,
    testing::Values(
        RoundTripCase{"stsc", Again<SampleToChunk>, Cat({kFullBoxStart, U32(2), U32(1), U32(5), U32(1), U32(9), U32(2), U32(2)})},
        RoundTripCase{"stsz", Again<SampleSizeBox>, Cat({kFullBoxStart, U32(0), U32(2), U32(300), U32(400)})},
        RoundTripCase{"iloc_v0_with_base_offsets", Again<ItemLocations>,
                      Cat({U8(0), U8(0), U16(0), U8(0x44), U8(0x40), U16(1),  // one item
                           U16(7), U16(0), U32(1000), U16(2), U32(5), U32(10), U32(20), U32(30)})},
        RoundTripCase{"iloc_v1_with_methods_and_indices", Again<ItemLocations>,
                      Cat({U8(1), U8(0), U16(0), U8(0x84), U8(0x04), U16(2),  // 8-byte offsets, 4-byte indices
                           U16(1), U16(1), U16(0), U16(1), U32(3), U64(0x100000000), U32(16),  // in 'idat'
                           U16(2), U16(0), U16(0), U16(1), U32(0), U64(77), U32(5)})},
        // Each extent column holds 0, then values of 32 bits, then of 64.
        RoundTripCase{"iloc_extents_that_widen_as_they_come", Again<ItemLocations>,
                      Cat({U8(1), U8(0), U16(0), U8(0x88), U8(0x48), U16(2),  // all 8 bytes but base offsets
                           U16(1), U16(0), U16(0), U32(0), U16(2), U64(0), U64(0), U64(0), U64(5), U64(7), U64(9),
                           U16(2), U16(1), U16(0), U32(3), U16(1), U64(0x100000000), U64(0x200000000),
                           U64(0x300000000)})},
        RoundTripCase{"iloc_v2", Again<ItemLocations>,
                      Cat({U8(2), U8(0), U16(0), U8(0x44), U8(0x00), U32(1), U32(70000), U16(0), U16(0), U16(1), U32(9),
                           U32(1)})}),
    fixture::CaseName<RoundTripCase>);

TEST(ChunkOffsets, ReadThirtyTwoOrSixtyFourBitEntries)
{
    // 0xFFFFFFFF is the largest value an stco entry holds. Wide follows the box type that was
    // read, so the co64 table is wide even though its first value is small.
    const ChunkOffsets narrow = ReadOffsetsBody("stco", Cat({kFullBoxStart, U32(2), U32(0x10), U32(0xFFFFFFFF)}));
    EXPECT_FALSE(narrow.Wide());
    EXPECT_EQ(ValuesOf(narrow), (std::vector<std::uint64_t>{0x10, 0xFFFFFFFF}));
    const ChunkOffsets wide = ReadOffsetsBody("co64", Cat({kFullBoxStart, U32(2), U64(0x10), U64(0x123456789)}));
    EXPECT_TRUE(wide.Wide());
    EXPECT_EQ(ValuesOf(wide), (std::vector<std::uint64_t>{0x10, 0x123456789}));
}

// Collected offsets are 4 bytes wide until one needs more; then all widen, keeping their values.
TEST(ChunkOffsets, BuilderWidensOnlyForAnOffsetBeyondThirtyTwoBits)
{
    // 0xFFFFFFFF still fits in 4 bytes, so this list stays narrow. In the next list 0x100000000
    // widens every entry, and the 7 after it keeps its value.
    const std::vector<std::uint64_t> narrow = {0x10, 0xFFFFFFFF, 0};
    EXPECT_FALSE(ChunkOffsetsOf(narrow).Wide());
    EXPECT_EQ(ValuesOf(ChunkOffsetsOf(narrow)), narrow);
    const std::vector<std::uint64_t> wide = {0x10, 0xFFFFFFFF, 0x100000000, 7};
    EXPECT_TRUE(ChunkOffsetsOf(wide).Wide());
    EXPECT_EQ(ValuesOf(ChunkOffsetsOf(wide)), wide);
}

std::vector<Box> TopLevelBoxes(const Bytes &file)
{
    // Only the top-level box list is returned; the trailing bytes, media places and fragment count
    // are dropped.
    return ReadTopLevel(MemorySource(file)).boxes;
}

struct MalformedCase
{
    const char *name;
    Bytes file;
    const char *message_part;
};

class MalformedTree : public testing::TestWithParam<MalformedCase>
{
};

TEST_P(MalformedTree, IsRefused)
{
    std::string message;
    EXPECT_EQ(KindOf([&] { TopLevelBoxes(GetParam().file); }, &message), ErrorKind::Malformed);
    // Only part of the message is matched, so fuller wording around it still passes.
    EXPECT_NE(message.find(GetParam().message_part), std::string::npos) << message;
}

// Wraps a free box in `depth` trak boxes inside one moov, making a chain `depth` + 2 boxes deep.
Bytes Nested(int depth)
{
    Bytes box = MakeBox("free", {});
    for (int i = 0; i < depth; ++i)
        box = MakeBox("trak", box);
    return MakeBox("moov", box);
}

// The ftyp is 16 bytes: its header, the brand isom and a zero version, so the box after it starts
// at offset 16.
const Bytes kFtyp = MakeBox("ftyp", Cat({Text("isom"), U32(0)}));

// In box_past_the_end the mdat claims 1000 bytes with only 18 present. large_size_cut_short ends
// right after a size of 1, which promises a 64-bit size. A size-4 box followed by three more bytes
// is refused, while an 8-byte header alone at the end counts as trailing bytes. A large size of 8
// is below its 16-byte header, and a uuid of 12 is below its 24-byte header.
INSTANTIATE_TEST_SUITE_P(
    Boxes, MalformedTree,
    testing::Values(
        MalformedCase{"empty", {}, "empty"},
        MalformedCase{"shorter_than_a_header", Text("ftyp"), "not an MP4 file"},
        MalformedCase{"text", Text("Hello, this is a plain text file and nothing else\n"), "not an MP4 file"},
        MalformedCase{"unknown_boxes_without_moov", Cat({MakeBox("abcd", Zeros(4)), MakeBox("mdat", Zeros(4))}),
                      "not an MP4 file"},
        MalformedCase{"box_past_the_end", Cat({kFtyp, U32(1000), Text("mdat"), Zeros(10)}), "truncated"},
        MalformedCase{"large_size_cut_short_at_the_end", Cat({kFtyp, U32(1), Text("free")}), "cut short"},
        MalformedCase{"child_overruns_its_parent", Cat({kFtyp, MakeBox("moov", Cat({U32(100), Text("trak"), Zeros(8)}))}),
                      "overruns its parent"},
        MalformedCase{"size_below_the_header", Cat({kFtyp, U32(4), Text("free"), Zeros(8)}), "smaller than its header"},
        MalformedCase{"size_below_the_header_before_the_last_bytes", Cat({kFtyp, U32(4), Text("free"), Zeros(3)}),
                      "smaller than its header"},
        MalformedCase{"large_size_below_the_header", Cat({kFtyp, U32(1), Text("free"), U64(8)}), "smaller than its header"},
        MalformedCase{"uuid_without_room_for_its_type", Cat({kFtyp, U32(12), Text("uuid"), Zeros(4)}),
                      "smaller than its header"},
        MalformedCase{"nested_too_deeply", Cat({kFtyp, Nested(kMaxDepth + 1)}), "nested too deeply"}),
    fixture::CaseName<MalformedCase>);

struct TrailingCase
{
    const char *name;
    Bytes end;
};

class TrailingBytes : public testing::TestWithParam<TrailingCase>
{
};

// Bytes at the very end that form no box are no box, and no fault either.
TEST_P(TrailingBytes, AreKeptApartFromTheBoxes)
{
    // kFtyp, an empty moov and a 3-byte mdat end at offset 16 + 8 + 11 = 35, so whatever `end`
    // holds must be reported from there.
    const Bytes boxes = Cat({kFtyp, MakeBox("moov", {}), MakeBox("mdat", Text("abc"))});
    const TopLevel top = ReadTopLevel(MemorySource(Cat({boxes, GetParam().end})));
    EXPECT_EQ(top.boxes.size(), 3u);
    EXPECT_EQ(top.trailing_bytes.offset, boxes.size());
    EXPECT_EQ(top.trailing_bytes.size, GetParam().end.size());
}

// Each end is 8 bytes or fewer and forms no complete box after the mdat.
INSTANTIATE_TEST_SUITE_P(Boxes, TrailingBytes,
                         testing::Values(TrailingCase{"none", {}}, TrailingCase{"fewer_than_a_header", Zeros(7)},
                                         TrailingCase{"one_byte", U8(0xFF)},
                                         // As JCodec ends its files.
                                         TrailingCase{"a_header_alone_of_size_4", Cat({U32(4), U32(0x0c000000)})},
                                         TrailingCase{"a_header_alone_of_size_7", Cat({U32(7), Text("free")})}),
                         fixture::CaseName<TrailingCase>);

TEST(Boxes, ReadsEveryHeaderForm)
{
    // The 24-byte header is a 4-byte size, a 4-byte type and a 16-byte user type, followed by 3
    // payload bytes, 27 in all.
    const Bytes uuid = Cat({U32(24 + 3), Text("uuid"), Bytes(16, 0xAB), Text("abc")});
    const Bytes large = MakeLargeBox("xyz0", Text("xyz"));
    const Bytes to_end = Cat({U32(0), Text("mdat"), Text("rest of file")});
    const auto top = TopLevelBoxes(Cat({kFtyp, uuid, large, to_end}));
    ASSERT_EQ(top.size(), 4u);
    EXPECT_EQ(top[1].header_size, 24u);
    EXPECT_EQ(top[1].PayloadSize(), 3u);
    // A large box has a 16-byte header: a size field of 1, the type and a 64-bit size, so 3
    // payload bytes make 19.
    EXPECT_EQ(top[2].header_size, 16u);
    EXPECT_EQ(top[2].size, 19u);
    // A size of 0 means the box runs to the end of the file: 8 header bytes plus the 12 bytes of
    // text.
    EXPECT_TRUE(top[3].size_to_end);
    EXPECT_EQ(top[3].size, 8u + 12u);
}

// A fragmented file has a 'moof' and an 'mdat' per fragment, often with an
// index or a signal each: of those only the first and the last 'mdat' are
// boxes, in their places among the others; every 'mdat' is kept as a place,
// the fragments are only counted, and what a rewrite drops is not kept.
TEST(Boxes, KeepsMediaDataAsPlacesAndCountsFragments)
{
    const Bytes moof = MakeBox("moof", MakeFullBox("mfhd", 0, 0, U32(1)));
    const Bytes signals = Cat({MakeBox("styp", Text("iso6")), MakeBox("sidx", {}), MakeBox("prft", {}), MakeBox("free", {})});
    const Bytes file = Cat({kFtyp, MakeBox("moov", {}), MakeBox("mdat", Text("a")), signals, moof, MakeBox("mdat", Text("bb")),
                            MakeBox("xyz1", {}), signals, moof, MakeBox("mdat", Text("ccc")), MakeBox("xyz2", {})});
    const TopLevel top = ReadTopLevel(MemorySource(file));
    std::string order;
    for (const Box &box : top.boxes)
        order += Quoted(box.type) + " ";
    // Only the first and last mdat appear in the box list. styp, sidx, prft, free and moof do not,
    // and the middle mdat is known only through media_data.
    EXPECT_EQ(order, "'ftyp' 'moov' 'mdat' 'xyz1' 'mdat' 'xyz2' ");
    ASSERT_EQ(top.media_data.size(), 3u);
    for (std::uint64_t m = 0; m < 3; ++m)
        EXPECT_EQ(top.media_data[m].End() - top.media_data[m].PayloadOffset(), m + 1);
    // The last mdat in the box list is the same box as the third place.
    EXPECT_EQ(top.boxes[4].offset, top.media_data[2].offset);
    // The two moof boxes give a fragment count of 2.
    EXPECT_EQ(top.fragment_count, 2u);
}

// Every box read is a node of its own, eight times an 8-byte box: a file
// packed with tiny boxes is refused before their nodes are made, while one
// with many, each of a more usual size, is read.
struct ManyBoxesCase
{
    const char *name;
    Bytes file;
    const char *refusal;  // a part of the message, or null when the file is read
};

class ManyBoxes : public testing::TestWithParam<ManyBoxesCase>
{
};

Bytes Repeated(const Bytes &box, int count)
{
    Bytes bytes;
    for (int i = 0; i < count; ++i)
        bytes.insert(bytes.end(), box.begin(), box.end());
    return bytes;
}

TEST_P(ManyBoxes, AreReadWithinTheirBudget)
{
    // A null refusal means the file must be read without any exception.
    if (!GetParam().refusal) {
        EXPECT_NO_THROW(TopLevelBoxes(GetParam().file));
        return;
    }
    std::string message;
    // A file over the box budget is reported as Unsupported, not Malformed.
    EXPECT_EQ(KindOf([&] { TopLevelBoxes(GetParam().file); }, &message), ErrorKind::Unsupported);
    EXPECT_NE(message.find(GetParam().refusal), std::string::npos) << message;
}

// The cases are as follows. 40000 empty free boxes in moov are refused, with moov at offset 16
// after kFtyp. 40000 empty boxes at the top, plus ftyp and moov, make 40002 and are refused. 40000
// empty free boxes at the top are read, since free boxes are not kept there. 40000 free boxes of
// 72 bytes each in moov are read, so the budget depends on the size of the boxes, not on their
// count alone.
INSTANTIATE_TEST_SUITE_P(
    Boxes, ManyBoxes,
    testing::Values(
        ManyBoxesCase{"tiny_ones_in_moov", Cat({kFtyp, MakeBox("moov", Repeated(MakeBox("free", {}), 40000))}),
                      "'moov' box at offset 16 holds 40000 boxes"},
        ManyBoxesCase{"tiny_ones_at_the_top", Cat({kFtyp, Repeated(MakeBox("xyz0", {}), 40000), MakeBox("moov", {})}),
                      "top level holds 40002 boxes"},
        ManyBoxesCase{"tiny_dropped_ones_at_the_top", Cat({kFtyp, Repeated(MakeBox("free", {}), 40000), MakeBox("moov", {})}),
                      nullptr},
        ManyBoxesCase{"usual_ones_in_moov", Cat({kFtyp, MakeBox("moov", Repeated(MakeBox("free", Zeros(64)), 40000))}), nullptr}),
    fixture::CaseName<ManyBoxesCase>);

TEST(Boxes, AcceptsNestingUpToTheLimit)
{
    // One level below the limit is read, while kMaxDepth + 1 is refused in the MalformedTree
    // cases.
    EXPECT_NO_THROW(TopLevelBoxes(Cat({kFtyp, Nested(kMaxDepth - 1)})));
}

TEST(Boxes, OpensOnlyTheContainersOnTheWayToTheTables)
{
    // The trak inside udta is not opened, so descent follows the path from moov rather than the
    // type of a child alone.
    const Bytes moov = MakeBox("moov", Cat({MakeBox("udta", MakeBox("trak", {})), MakeBox("trak", MakeBox("mdia", {}))}));
    const auto top = TopLevelBoxes(Cat({kFtyp, moov}));
    const Box &opened = top[1];
    ASSERT_TRUE(opened.container);
    EXPECT_FALSE(opened.children[0].container);  // 'udta' stays opaque
    EXPECT_TRUE(opened.children[1].container);
    EXPECT_TRUE(opened.children[1].children[0].container);
}

TEST(Boxes, KeepsShortLeftoversInAContainerAsItsTrailer)
{
    // QuickTime may end an atom list with four zero bytes.
    const auto top = TopLevelBoxes(Cat({kFtyp, MakeBox("moov", Cat({MakeBox("free", {}), U32(0)}))}));
    EXPECT_EQ(top[1].children.size(), 1u);
    EXPECT_EQ(top[1].trailer_size, 4u);
}

TEST(Boxes, TellsTheTwoKindsOfMeta)
{
    // The hdlr body is a zero pre-defined word, the handler mdir and 13 zero bytes.
    const Bytes hdlr = MakeFullBox("hdlr", 0, 0, Cat({U32(0), Text("mdir"), Zeros(13)}));
    const auto iso = TopLevelBoxes(Cat({kFtyp, MakeFullBox("meta", 0, 0, hdlr)}));
    // The ISO meta is a full box, so 4 bytes of version and flags come before its children. The
    // QuickTime meta has its children right after the header, and both forms still find hdlr as
    // their first child.
    EXPECT_EQ(iso[1].prefix_size, 4u);
    EXPECT_EQ(iso[1].children.at(0).type, MakeFourCC("hdlr"));
    const auto quicktime = TopLevelBoxes(Cat({kFtyp, MakeBox("meta", hdlr)}));
    EXPECT_EQ(quicktime[1].prefix_size, 0u);
    EXPECT_EQ(quicktime[1].children.at(0).type, MakeFourCC("hdlr"));
}

TEST(Boxes, ASecondSingleChildIsMalformed)
{
    const auto top = TopLevelBoxes(Cat({kFtyp, MakeBox("moov", Cat({MakeBox("trak", {}), MakeBox("trak", {})}))}));
    // Reading the tree succeeds. Only the lookup throws, because Child expects a single child of
    // its type and finds two.
    EXPECT_EQ(KindOf([&] { top[1].Child(MakeFourCC("trak")); }), ErrorKind::Malformed);
}

}  // namespace
}  // namespace mp4
