#include "box.h"

#include "fields.h"

#include "rewrite.h"
#include "source.h"

#include <algorithm>
#include <array>
#include <optional>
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

// Movie fragments, opened one at a time while they are flattened: a file
// may have tens of thousands, and their trees are needed only once.
bool IsFragmentContainer(FourCC type)
{
    return type == MakeFourCC("moof") || type == MakeFourCC("traf");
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

void ReadChildren(const Source &source, Box &box, int depth, bool fragments);

// How many boxes lie in [begin, end), from their headers only.
std::size_t CountBoxes(const Source &source, std::uint64_t begin, std::uint64_t end, Box *parent)
{
    std::size_t count = 0;
    for (std::uint64_t offset = begin; offset < end && end - offset >= 8; ++count)
        offset = ReadHeader(source, offset, end, parent).End();
    return count;
}

// Reads the boxes in [begin, end). Inside a container, fewer than 8 bytes at
// the end (QuickTime's zero terminator) are kept as the container's trailer.
std::vector<Box> ReadBoxes(const Source &source, std::uint64_t begin, std::uint64_t end, Box *parent,
                           int depth, bool fragments = false)
{
    std::vector<Box> boxes;
    // Counted first, so that a long list is not grown to twice its size.
    boxes.reserve(CountBoxes(source, begin, end, parent));
    std::uint64_t offset = begin;
    while (offset < end) {
        if (end - offset < 8) {
            if (!parent)
                throw Error(ErrorKind::Malformed, "the file is truncated: " + std::to_string(end - offset)
                                                      + " stray bytes at its end");
            parent->trailer_size = static_cast<std::uint32_t>(end - offset);
            break;
        }
        Box box = ReadHeader(source, offset, end, parent);
        if (IsOpenedContainer(box.type) || (fragments && IsFragmentContainer(box.type)))
            ReadChildren(source, box, depth + 1, fragments);
        offset = box.End();
        boxes.push_back(std::move(box));
    }
    return boxes;
}

void ReadChildren(const Source &source, Box &box, int depth, bool fragments)
{
    if (depth > kMaxDepth)
        throw Error(ErrorKind::Malformed, Where(box, nullptr) + " is nested too deeply");
    box.container = true;
    if (box.type == kMeta)
        box.prefix_size = MetaPrefixSize(source, box);
    box.children = ReadBoxes(source, box.PayloadOffset() + box.prefix_size, box.End(), &box, depth, fragments);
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

TopLevel ReadTopLevelBoxes(const Source &source)
{
    // Counted first, so that no list grows to twice its length.
    std::size_t media_count = 0;
    std::size_t other_count = 0;
    TopLevel top;
    VisitTopLevel(source, [&](const Box &box) {
        (box.type == kMdat ? media_count : box.type == kMoof ? top.fragment_count : other_count) += 1;
    });
    top.boxes.reserve(other_count + std::min<std::size_t>(media_count, 2));
    top.media_data.reserve(media_count);
    // The last 'mdat' is known only at the end; it then goes where it was met.
    std::optional<Box> last_media;
    std::size_t last_media_index = 0;
    VisitTopLevel(source, [&](const Box &header) {
        Box box = header;
        if (box.type == kMoof)
            return;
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
        if (IsOpenedContainer(box.type))
            ReadChildren(source, box, 1, false);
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

void VisitTopLevel(const Source &source, const std::function<void(const Box &)> &visit)
{
    const std::uint64_t end = source.Size();
    for (std::uint64_t offset = 0; offset < end;) {
        if (end - offset < 8)
            throw Error(ErrorKind::Malformed, "the file is truncated: " + std::to_string(end - offset)
                                                  + " stray bytes at its end");
        const Box box = ReadHeader(source, offset, end, nullptr);
        offset = box.End();
        visit(box);
    }
}

Box ReadFragment(const Source &source, const Box &moof)
{
    Box tree = moof;
    ReadChildren(source, tree, 1, true);
    return tree;
}

std::vector<std::uint8_t> ReadPayload(const Source &source, const Box &box)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(box.PayloadSize()));
    source.ReadAt(box.PayloadOffset(), bytes.data(), bytes.size());
    return bytes;
}

TopLevelFate FateOf(FourCC type)
{
    static constexpr std::array kPadding = {MakeFourCC("free"), MakeFourCC("skip"), MakeFourCC("wide")};
    static constexpr std::array kFragmentBoxes = {
        MakeFourCC("moof"), MakeFourCC("sidx"), MakeFourCC("ssix"), MakeFourCC("mfra"),
        MakeFourCC("styp"), MakeFourCC("prft"), MakeFourCC("emsg"),
    };
    if (std::find(kPadding.begin(), kPadding.end(), type) != kPadding.end())
        return TopLevelFate::DroppedPadding;
    if (std::find(kFragmentBoxes.begin(), kFragmentBoxes.end(), type) != kFragmentBoxes.end())
        return TopLevelFate::DroppedWithFragments;
    return TopLevelFate::Kept;
}

std::uint32_t HeaderSize(FourCC type, std::uint64_t payload_size)
{
    const std::uint32_t extended = type == kUuid ? 16 : 0;
    return payload_size + 8 + extended <= 0xFFFFFFFFu ? 8 + extended : 16 + extended;
}

}  // namespace mp4
