#pragma once

// The generic box tree. Every box keeps its place in the input; only the
// containers on the way to the tables the engine reads are opened, every
// other box is a leaf carried through byte for byte.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mp4 {

class Source;
class ByteWriter;

using FourCC = std::uint32_t;

constexpr FourCC MakeFourCC(const char (&text)[5])
{
    return (FourCC(std::uint8_t(text[0])) << 24) | (FourCC(std::uint8_t(text[1])) << 16)
        | (FourCC(std::uint8_t(text[2])) << 8) | FourCC(std::uint8_t(text[3]));
}

// "'moov'", with anything unprintable escaped.
std::string Quoted(FourCC type);

// A box body the writer generates instead of copying the input's bytes.
class Payload
{
public:
    virtual ~Payload() = default;
    virtual FourCC Type() const = 0;
    virtual std::uint64_t Size() const = 0;
    virtual void Write(ByteWriter &out) const = 0;
};

// Fields are ordered without padding: every box the reader opens is a node,
// and a file's nodes must fit in a budget set by the boxes they describe.
struct Box
{
    FourCC type = 0;
    std::uint32_t header_size = 0;  // 8 or 16, plus 16 for a 'uuid' type
    std::uint64_t offset = 0;       // of the header, in the input
    std::uint64_t size = 0;         // header included, never 0
    bool size_to_end = false;       // the header said "up to the end of the parent"

    bool container = false;
    std::uint32_t prefix_size = 0;   // bytes before the first child (version and flags of 'meta')
    std::uint32_t trailer_size = 0;  // bytes after the last child, too few for a box
    std::vector<Box> children;

    std::uint64_t PayloadOffset() const { return offset + header_size; }
    std::uint64_t PayloadSize() const { return size - header_size; }
    std::uint64_t End() const { return offset + size; }

    // The single child of that type; nullptr when there is none. Throws
    // Malformed when there are several.
    const Box *Child(FourCC child_type) const;
    // Like Child, but throws Malformed when it is missing; `owner` names the box.
    const Box &RequiredChild(FourCC child_type, const std::string &owner) const;
    // "the 'stsz' box at offset 1234", for messages.
    std::string Describe() const;
};

// Deepest nesting of opened containers the reader accepts.
constexpr int kMaxDepth = 16;

// Where a box lies, for top-level boxes that need no node of their own.
struct BoxPlace
{
    std::uint64_t offset = 0;  // of the header
    std::uint64_t size = 0;    // header included
    std::uint32_t header_size = 0;

    std::uint64_t PayloadOffset() const { return offset + header_size; }
    std::uint64_t End() const { return offset + size; }
};

// The top level of a file. A fragmented file has a 'moof' and an 'mdat' for
// every fragment, hundreds of thousands of them in a long recording, often
// with a 'styp', 'sidx', 'prft' or 'emsg' each: none of those needs a node.
struct TopLevel
{
    // The top-level boxes a rewrite keeps, in file order; of the 'mdat'
    // boxes only the first and the last.
    std::vector<Box> boxes;
    std::vector<BoxPlace> media_data;  // every 'mdat', in file order
    std::size_t fragment_count = 0;    // of 'moof' boxes
};

TopLevel ReadTopLevel(const Source &source);

// Calls `visit` with the header of every top-level box, in file order, and
// reads nothing else: for what is needed once and need not be kept.
void VisitTopLevel(const Source &source, const std::function<void(const Box &)> &visit);

// Calls `visit` with the header of every child of `box`, in order, keeping
// none: for movie fragments, whose trees are needed once.
void VisitChildren(const Source &source, const Box &box, const std::function<void(const Box &)> &visit);

// Reads a box's body whole into memory. Bounded by the box, which lies in the file.
std::vector<std::uint8_t> ReadPayload(const Source &source, const Box &box);

// Size of a header for a body of `payload_size` bytes.
std::uint32_t HeaderSize(FourCC type, std::uint64_t payload_size);

}  // namespace mp4
