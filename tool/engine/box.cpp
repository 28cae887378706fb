#include "box.h"

#include "fields.h"

#include "rewrite.h"
#include "source.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <cstdio>

namespace mp4 {

namespace {

constexpr FourCC kUuid = MakeFourCC("uuid");
constexpr FourCC kMeta = MakeFourCC("meta");

// Containers opened to reach the tables that are read or rewritten (edit
// lists and fragment defaults included), and the item locations of 'meta' boxes. Everything else stays an opaque leaf.
bool IsOpenedContainer(FourCC type)
{
    static constexpr std::array kTypes = {
        MakeFourCC("moov"), MakeFourCC("trak"), MakeFourCC("mdia"), MakeFourCC("minf"),
        MakeFourCC("stbl"), MakeFourCC("dinf"), MakeFourCC("meta"), MakeFourCC("meco"),
        MakeFourCC("edts"), MakeFourCC("mvex"),
    };
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

// Types a file may start with; anything else is taken for a different format.
bool IsKnownFirstBox(FourCC type)
{
    static constexpr std::array kTypes = {
        MakeFourCC("ftyp"), MakeFourCC("styp"), MakeFourCC("moov"), MakeFourCC("mdat"),
        MakeFourCC("free"), MakeFourCC("skip"), MakeFourCC("wide"), MakeFourCC("pnot"),
        MakeFourCC("uuid"), MakeFourCC("meta"), MakeFourCC("pdin"), MakeFourCC("sidx"),
        MakeFourCC("moof"),
    };
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

std::string Where(const Box &box, const Box *parent)
{
    std::string text = box.Describe();
    if (parent)
        text += " (in " + Quoted(parent->type) + ")";
    return text;
}

// Reads the header at `offset`; the box must end by `end`.
Box ReadHeader(const Source &source, std::uint64_t offset, std::uint64_t end, const Box *parent)
{
    std::uint8_t bytes[32];
    Box box;
    box.offset = offset;
    const std::uint64_t room = end - offset;
    source.ReadAt(offset, bytes, 8);
    box.type = static_cast<FourCC>(LoadBigEndian(bytes + 4, 4));
    const std::uint64_t size32 = LoadBigEndian(bytes, 4);
    box.header_size = 8;
    if (size32 == 1) {
        if (room < 16)
            throw Error(ErrorKind::Malformed, Where(box, parent) + " is cut short in its header");
        source.ReadAt(offset + 8, bytes + 8, 8);
        box.size = LoadBigEndian(bytes + 8, 8);
        box.header_size = 16;
    } else if (size32 == 0) {
        box.size = room;
        box.size_to_end = true;
    } else {
        box.size = size32;
    }
    if (box.type == kUuid)
        box.header_size += 16;
    if (box.size < box.header_size)
        throw Error(ErrorKind::Malformed, Where(box, parent) + " has a size (" + std::to_string(box.size)
                                              + ") smaller than its header");
    if (box.size > room) {
        if (!parent)
            throw Error(ErrorKind::Malformed, "the file is truncated: " + Where(box, parent) + " needs "
                                                  + std::to_string(box.size) + " bytes, only "
                                                  + std::to_string(room) + " are left");
        throw Error(ErrorKind::Malformed, Where(box, parent) + " overruns its parent");
    }
    return box;
}

// QuickTime's 'meta' has no version and flags; the ISO one starts with four zero bytes.
std::uint32_t MetaPrefixSize(const Source &source, const Box &box)
{
    if (box.PayloadSize() < 4)
        return 0;
    std::uint8_t bytes[4];
    source.ReadAt(box.PayloadOffset(), bytes, 4);
    return LoadBigEndian(bytes, 4) == 0 ? 4 : 0;
}

// Every box the reader opens is a node of sizeof(Box) bytes however small it
// is in the file, so a container packed with 8-byte boxes would take eight
// times its size. The nodes of one file may take what the opened boxes take
// in the file, and a fixed allowance besides; a file that needs more is
// refused before its nodes are made.
class NodeBudget
{
public:
    static constexpr std::uint64_t kAllowance = 2u << 20;

    explicit NodeBudget(std::uint64_t opened_bytes) : left_((kAllowance + opened_bytes) / sizeof(Box)) {}

    void Take(std::uint64_t count, const std::string &holder)
    {
        if (count > left_)
            throw Error(ErrorKind::Unsupported, holder + " holds " + std::to_string(count)
                                                    + " boxes: too many small boxes to read within the memory"
                                                      " the tool allows a file of this size");
        left_ -= count;
    }

private:
    std::uint64_t left_;
};

// Whether the bytes from `offset` to the end of the file are no box but a
// trailer that players skip: too few for a box header, or one header alone
// whose size is smaller than a header (JCodec ends its files with
// 00000004 0c000000).
bool IsTrailer(const Source &source, std::uint64_t offset, std::uint64_t end)
{
    const std::uint64_t left = end - offset;
    if (left != 8)
        return left < 8;
    std::uint8_t size[4];
    source.ReadAt(offset, size, 4);
    const std::uint64_t value = LoadBigEndian(size, 4);
    return value > 1 && value < 8;  // 0 and 1 mean "to the end" and "64-bit size"
}

// A 360 camera's trailer (Insta360's .insv and .mp4) is no box: records,
// then its whole length (little-endian, from its start to the file's end), a
// version, and this tag, which readers find from the end of the file.
constexpr std::string_view kCameraTrailerTag = "8db42d694ccc418790edff439fe026bf";
constexpr std::uint64_t kCameraTrailerTail = 8 + kCameraTrailerTag.size();  // length, version, tag

std::uint32_t LoadLittleEndian32(const std::uint8_t *bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Whether the top-level boxes, read from the start of the file, end exactly at `end`.
bool BoxesEndAt(const Source &source, std::uint64_t end)
{
    for (std::uint64_t offset = 0; offset < end;) {
        if (end - offset < 8)
            return false;
        try {
            offset = ReadHeader(source, offset, end, nullptr).End();
        } catch (const Error &error) {
            if (error.kind() != ErrorKind::Malformed)
                throw;
            return false;
        }
    }
    return true;
}

// Where a 360 camera's trailer starts, when the file ends with one. Throws
// when the boxes do not end where its length says it starts: the tag may be
// there by chance, or the trailer damaged, and keeping it whole cannot be promised.
std::optional<std::uint64_t> CameraTrailerStart(const Source &source)
{
    const std::uint64_t size = source.Size();
    if (size < kCameraTrailerTail)
        return std::nullopt;
    std::uint8_t tail[kCameraTrailerTail];
    source.ReadAt(size - kCameraTrailerTail, tail, kCameraTrailerTail);
    if (std::memcmp(tail + 8, kCameraTrailerTag.data(), kCameraTrailerTag.size()) != 0)
        return std::nullopt;
    const std::uint64_t length = LoadLittleEndian32(tail);
    if (length >= kCameraTrailerTail && length <= size && BoxesEndAt(source, size - length))
        return size - length;
    const std::string bytes = std::to_string(length) + " bytes";
    throw Error(ErrorKind::Malformed, "the 360 camera trailer at the end of the file (tag " + std::string(kCameraTrailerTag) +
                                          ") gives its length as " + bytes + ", but the file's boxes do not end " +
                                          bytes + " before its end");
}

// Calls `visit` with the header of every box in [begin, end), in order, and
// returns where the boxes end. Inside a container, fewer than 8 bytes at the
// end (QuickTime's zero terminator) are left to the caller; at the top
// level, a trailer is.
std::uint64_t VisitBoxes(const Source &source, std::uint64_t begin, std::uint64_t end, const Box *parent,
                         const std::function<void(const Box &)> &visit)
{
    for (std::uint64_t offset = begin; offset < end;) {
        if (parent ? end - offset < 8 : IsTrailer(source, offset, end))
            return offset;
        const Box box = ReadHeader(source, offset, end, parent);
        offset = box.End();
        visit(box);
    }
    return end;
}

void ReadChildren(const Source &source, Box &box, int depth, NodeBudget &budget);

// Reads the children of `parent` in [begin, end), counted first so that the
// budget is checked, and no list grown to twice its length, before they are read.
std::vector<Box> ReadBoxes(const Source &source, std::uint64_t begin, std::uint64_t end, Box &parent,
                           int depth, NodeBudget &budget)
{
    std::uint64_t count = 0;
    VisitBoxes(source, begin, end, &parent, [&](const Box &) { ++count; });
    budget.Take(count, parent.Describe());
    std::vector<Box> boxes;
    boxes.reserve(static_cast<std::size_t>(count));
    std::uint64_t last_end = begin;
    VisitBoxes(source, begin, end, &parent, [&](const Box &header) {
        Box box = header;
        if (IsOpenedContainer(box.type))
            ReadChildren(source, box, depth + 1, budget);
        last_end = box.End();
        boxes.push_back(std::move(box));
    });
    parent.trailer_size = static_cast<std::uint32_t>(end - last_end);
    return boxes;
}

void ReadChildren(const Source &source, Box &box, int depth, NodeBudget &budget)
{
    if (depth > kMaxDepth)
        throw Error(ErrorKind::Malformed, Where(box, nullptr) + " is nested too deeply");
    box.container = true;
    if (box.type == kMeta)
        box.prefix_size = MetaPrefixSize(source, box);
    box.children = ReadBoxes(source, box.PayloadOffset() + box.prefix_size, box.End(), box, depth, budget);
}

}  // namespace

std::string Quoted(FourCC type)
{
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>(type >> shift);
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        }
    }
    return text + "'";
}

std::string Box::Describe() const
{
    return "the " + Quoted(type) + " box at offset " + std::to_string(offset);
}

const Box *Box::Child(FourCC child_type) const
{
    const Box *found = nullptr;
    for (const Box &child : children) {
        if (child.type != child_type)
            continue;
        if (found)
            throw Error(ErrorKind::Malformed, Where(child, this) + " is a second " + Quoted(child_type)
                                                  + " where only one may be");
        found = &child;
    }
    return found;
}

const Box &Box::RequiredChild(FourCC child_type, const std::string &owner) const
{
    const Box *child = Child(child_type);
    if (!child)
        throw Error(ErrorKind::Malformed, owner + " has no " + Quoted(child_type) + " box");
    return *child;
}

namespace {

constexpr FourCC kMdat = MakeFourCC("mdat");
constexpr FourCC kMoof = MakeFourCC("moof");

// Top-level boxes a rewrite leaves out: padding, and the movie fragments'
// indexes and signals, which mean nothing once the fragments are flattened
// into 'moov'. ('moof' itself is counted.)
bool IsDropped(FourCC type)
{
    static constexpr std::array kTypes = {
        MakeFourCC("free"), MakeFourCC("skip"), MakeFourCC("wide"), MakeFourCC("sidx"), MakeFourCC("ssix"),
        MakeFourCC("mfra"), MakeFourCC("styp"), MakeFourCC("prft"), MakeFourCC("emsg"),
    };
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

TopLevel ReadTopLevelBoxes(const Source &source)
{
    // Counted first, so that the budget is checked, and no list grows to
    // twice its length, before anything is read.
    std::size_t media_count = 0;
    std::size_t kept_count = 0;
    std::uint64_t opened_bytes = 0;
    TopLevel top;
    const std::uint64_t boxes_end = VisitTopLevel(source, [&](const Box &box) {
        if (box.type == kMdat)
            ++media_count;
        else if (box.type == kMoof)
            ++top.fragment_count;
        else if (!IsDropped(box.type))
            ++kept_count;
        if (IsOpenedContainer(box.type))
            opened_bytes += box.size;
    });
    NodeBudget budget(opened_bytes);
    top.trailing_bytes = {boxes_end, source.Size() - boxes_end};
    budget.Take(kept_count, "the file's top level");
    top.boxes.reserve(kept_count + std::min<std::size_t>(media_count, 2));
    top.media_data.reserve(media_count);
    // The last 'mdat' is known only at the end; it then goes where it was met.
    std::optional<Box> last_media;
    std::size_t last_media_index = 0;
    VisitTopLevel(source, [&](const Box &header) {
        Box box = header;
        if (box.type == kMdat) {
            top.media_data.push_back({box.offset, box.size, box.header_size});
            if (top.media_data.size() == 1) {
                top.boxes.push_back(std::move(box));
            } else {
                last_media = std::move(box);
                last_media_index = top.boxes.size();
            }
            return;
        }
        if (box.type == kMoof || IsDropped(box.type))
            return;
        if (IsOpenedContainer(box.type))
            ReadChildren(source, box, 1, budget);
        top.boxes.push_back(std::move(box));
    });
    if (last_media)
        top.boxes.insert(top.boxes.begin() + static_cast<std::ptrdiff_t>(last_media_index), std::move(*last_media));
    return top;
}

}  // namespace

TopLevel ReadTopLevel(const Source &source)
{
    const std::uint64_t size = source.Size();
    if (size == 0)
        throw Error(ErrorKind::Malformed, "the file is empty");
    if (size < 8)
        throw Error(ErrorKind::Malformed, "not an MP4 file: it is only " + std::to_string(size) + " bytes long");
    std::uint8_t first[8];
    source.ReadAt(0, first, 8);
    if (IsKnownFirstBox(static_cast<FourCC>(LoadBigEndian(first + 4, 4))))
        return ReadTopLevelBoxes(source);
    // Without an 'ftyp' our own output starts with whatever top-level box was
    // kept, so any first box will do when the whole file reads as boxes with a 'moov'.
    const Error not_mp4(ErrorKind::Malformed, "not an MP4 file: it does not start with an ISO base media box");
    TopLevel top;
    try {
        top = ReadTopLevelBoxes(source);
    } catch (const Error &error) {
        if (error.kind() != ErrorKind::Malformed)
            throw;
        throw not_mp4;
    }
    if (std::none_of(top.boxes.begin(), top.boxes.end(), [](const Box &box) { return box.type == MakeFourCC("moov"); }))
        throw not_mp4;
    return top;
}

std::uint64_t VisitTopLevel(const Source &source, const std::function<void(const Box &)> &visit)
{
    const std::optional<std::uint64_t> trailer = CameraTrailerStart(source);
    return VisitBoxes(source, 0, trailer.value_or(source.Size()), nullptr, visit);
}

void VisitChildren(const Source &source, const Box &box, const std::function<void(const Box &)> &visit)
{
    VisitBoxes(source, box.PayloadOffset(), box.End(), &box, visit);
}

std::vector<std::uint8_t> ReadPayload(const Source &source, const Box &box)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(box.PayloadSize()));
    source.ReadAt(box.PayloadOffset(), bytes.data(), bytes.size());
    return bytes;
}

std::uint32_t HeaderSize(FourCC type, std::uint64_t payload_size)
{
    const std::uint32_t extended = type == kUuid ? 16 : 0;
    return payload_size + 8 + extended <= 0xFFFFFFFFu ? 8 + extended : 16 + extended;
}

}  // namespace mp4
