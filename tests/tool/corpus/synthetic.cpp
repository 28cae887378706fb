/*
 * Builds ISO base media boxes byte by byte and edits movie files on disk, so tests can make
 * layouts an encoder does not write. The box builders all end in BigEndian and Box, which put a
 * 32-bit size before the type. FullBox, UuidBox, MdtaMeta and ImageItemMeta add fields on top of
 * Box. InsertBytes, PatchUint32 and FindBox read the whole file into memory, change or search it,
 * and write it back. WithSparseGapBeforeMedia instead writes its target with pwrite at chosen
 * offsets, leaving a hole, and uses ShiftedChunkOffsets to rebuild moov so the stco and co64
 * tables follow the moved mdat.
 */
#include "synthetic.h"

#include "toolsupport/files.h"
#include "toolsupport/layout.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;
using toolsupport::ReadFile;
using toolsupport::WriteFile;

namespace corpus {
namespace {

// Reads `length` bytes from `at` into one integer, most significant byte first; callers pass 4 or
// 8. For example, the bytes 00 00 01 00 read with length 4 give 256.
std::uint64_t ReadBigEndian(const std::string &bytes, std::size_t at, int length)
{
    // The bound is checked once before the loop, so a box whose count outruns its bytes throws
    // here instead of reading beyond the string.
    if (at + static_cast<std::size_t>(length) > bytes.size())
        throw std::runtime_error("synthetic: read past the end of a box");
    std::uint64_t value = 0;
    for (int i = 0; i < length; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

const char kUserType[] = "quenlow-test-box";  // 16 bytes, the uuid box's user type

// `box` (one whole box with a 32-bit size, as ffmpeg writes inside moov) with
// every chunk offset in it moved by `shift` and written as co64.
std::string ShiftedChunkOffsets(const std::string &box, std::uint64_t shift)
{
    // The caller has already cut `box` to the length its size field gives, so bytes 4 to 7 are its
    // type.
    const std::string type = box.substr(4, 4);
    // Only this chain of containers is walked down to the sample tables; any other box, udta or
    // meta among them, is returned unchanged by the last line.
    if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
        std::string children;
        for (std::size_t at = 8; at < box.size();) {
            const auto size = static_cast<std::size_t>(ReadBigEndian(box, at, 4));
            // A size below 8 would never move `at` forward, and one past the parent's end would
            // reach into the next box, so both stop the copy.
            if (size < 8 || size > box.size() - at)
                throw std::runtime_error("synthetic: unexpected box size in " + type);
            children += ShiftedChunkOffsets(box.substr(at, size), shift);
            at += size;
        }
        // The container is rebuilt rather than copied because an stco child grows when it becomes
        // co64, so each size up to moov must be recomputed. For example, an stco with two entries
        // is 24 bytes and its co64 is 32, so stbl, minf, mdia, trak and moov each grow by 8.
        return Box(type, children);
    }
    if (type == "stco" || type == "co64") {
        const int width = type == "stco" ? 4 : 8;
        // The entry count follows the 8-byte header and the version-and-flags word, at bytes 12 to
        // 15, and the entries start at 16.
        const std::uint64_t count = ReadBigEndian(box, 12, 4);
        std::string payload = box.substr(8, 8);  // version, flags, entry count
        for (std::uint64_t i = 0; i < count; ++i)
            payload += BigEndian(ReadBigEndian(box, 16 + i * static_cast<std::uint64_t>(width), width) + shift, 8);
        // A co64 source is also rewritten, which only adds the shift to its values.
        return Box("co64", payload);
    }
    return box;
}

void WriteAt(int fd, std::uint64_t offset, const std::string &bytes)
{
    // pwrite writes at an absolute offset without moving the file position, which lets the caller
    // jump over the gap. A short write is treated as a failure, like an error.
    if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error(std::string("synthetic: write failed: ") + std::strerror(errno));
}

}  // namespace

std::string BigEndian(std::uint64_t value, int bytes)
{
    std::string out(static_cast<std::size_t>(bytes), '\0');
    // Fills from the last byte backwards, shifting `value` right by 8 each step, so only its low
    // `bytes` bytes are kept. For example, 0x0102 in 4 bytes gives 00 00 01 02, and 0x1FF in 1
    // byte gives FF.
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    return out;
}

std::string Box(const std::string &type, const std::string &payload)
{
    // The size counts the 4-byte size field and a `type` of four characters. An empty payload
    // therefore gives 00 00 00 08 and then the type.
    return BigEndian(8 + payload.size(), 4) + type + payload;
}

std::string FullBox(const std::string &type, std::uint8_t version, std::uint32_t flags, const std::string &payload)
{
    // The version takes one byte and the flags take the low three bytes of `flags`, forming the
    // 4-byte prefix of a full box.
    return Box(type, BigEndian(version, 1) + BigEndian(flags, 3) + payload);
}

std::string UuidBox(const std::string &payload)
{
    // The fixed 16-byte user type comes between the header and the payload.
    // WithSparseGapBeforeMedia writes the same one in a uuid gap.
    return Box("uuid", std::string(kUserType, 16) + payload);
}

void InsertBytes(const fs::path &file, std::uint64_t offset, const std::string &bytes)
{
    std::string content = ReadFile(file);
    // std::string::insert throws std::out_of_range when `offset` is past the end. An offset equal
    // to the size appends.
    content.insert(static_cast<std::size_t>(offset), bytes);
    WriteFile(file, content);
}

void PatchUint32(const fs::path &file, std::uint64_t offset, std::uint32_t value)
{
    std::string content = ReadFile(file);
    // Near the end of the file, replace removes only the bytes that remain but still writes all
    // four, so the file grows.
    content.replace(static_cast<std::size_t>(offset), 4, BigEndian(value, 4));
    WriteFile(file, content);
}

std::uint64_t FindBox(const fs::path &file, const std::string &type, std::uint64_t from)
{
    const std::string content = ReadFile(file);
    // The search starts 4 bytes past `from`, where the type of a box beginning at `from` would
    // sit, so such a box is found. The type is matched as plain bytes, and the size field is taken
    // to be the 4 bytes before it.
    const std::size_t at = content.find(type, static_cast<std::size_t>(from) + 4);
    if (at == std::string::npos)
        throw std::runtime_error("synthetic: no '" + type + "' box in " + file.string());
    return at - 4;
}

void WithSparseGapBeforeMedia(const fs::path &source, const fs::path &target, const std::string &gap_type,
                              std::uint64_t gap_bytes)
{
    // The box list supplies offsets and sizes, and the raw bytes come from a second read of the
    // same file.
    const toolsupport::Movie movie = toolsupport::ReadMovie(source);
    const std::string content = ReadFile(source);
    const auto &top = movie.top_level;
    // The gap goes between the last two boxes, so the source must end with mdat and then moov; a
    // faststart file with moov first throws.
    if (top.size() < 2 || top[top.size() - 2].type != "mdat" || top.back().type != "moov")
        throw std::runtime_error("synthetic: " + source.string() + " does not end with mdat, moov");
    const toolsupport::TopLevelBox &mdat = top[top.size() - 2];
    const toolsupport::TopLevelBox &moov = top.back();

    // A size field of 1 announces a 64-bit size after the type, so the gap box can exceed 4 GiB;
    // that size is all of `gap_bytes`. The header is 16 bytes, or 32 bytes for a uuid.
    std::string header = BigEndian(1, 4) + gap_type + BigEndian(gap_bytes, 8);
    if (gap_type == "uuid")
        header += std::string(kUserType, 16);
    // The written header must fit inside the declared box. A plain gap needs at least 16 bytes and
    // a uuid gap at least 32.
    if (gap_bytes < header.size())
        throw std::runtime_error("synthetic: gap too small for its header");

    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("synthetic: cannot create " + target.string());
    try {
        std::uint64_t at = 0;
        // The boxes before mdat are copied back to back from offset 0, in their order in the
        // source.
        for (const auto &box : top) {
            if (&box == &mdat)
                break;
            WriteAt(fd, at, content.substr(box.offset, box.size));
            at += box.size;
        }
        WriteAt(fd, at, header);  // the rest of the gap stays a hole
        at += gap_bytes;
        // `shift` is how far mdat moves. For example, if 48 bytes of boxes precede an mdat at 48,
        // a gap of 0x100000000 puts mdat at 0x100000030, so the shift equals the gap.
        const std::uint64_t shift = at - mdat.offset;
        WriteAt(fd, at, content.substr(mdat.offset, mdat.size));
        at += mdat.size;
        // moov stays last and is rebased by `shift`. Its rebuilt size can exceed moov.size,
        // because each stco entry widens to 8 bytes.
        WriteAt(fd, at, ShiftedChunkOffsets(content.substr(moov.offset, moov.size), shift));
    } catch (...) {
        // The descriptor is closed on the failing path as on the normal one, and the exception is
        // then rethrown unchanged.
        close(fd);
        throw;
    }
    close(fd);
}

std::string MdtaMeta(const std::string &key, std::uint64_t value)
{
    const std::string full = BigEndian(0, 4);  // version and flags
    // The hdlr body holds a version-and-flags word, a zero pre-defined word, the handler type
    // mdta, 12 reserved zero bytes and a one-byte empty name.
    const std::string hdlr = Box("hdlr", full + BigEndian(0, 4) + "mdta" + std::string(12, '\0') + '\0');
    // keys holds one entry. Its size counts its own 4 bytes and the 4-byte namespace, so a
    // 5-character key gives 13.
    const std::string keys = Box("keys", full + BigEndian(1, 4) + BigEndian(8 + key.size(), 4) + "mdta" + key);
    // A zero locale word sits between the type indicator and the 8-byte value, which makes the
    // data box 24 bytes.
    const std::string data = Box("data", BigEndian(78, 4) + BigEndian(0, 4) + BigEndian(value, 8));  // 64-bit unsigned
    // The item is a box of 8 + 24 = 32 bytes around the data box.
    const std::string item = BigEndian(8 + data.size(), 4) + BigEndian(1, 4) + data;  // its type is the key's index
    // This meta is a full box, so its version and flags come before hdlr, keys and ilst.
    return Box("meta", full + hdlr + keys + Box("ilst", item));
}

std::string ImageItemMeta(std::uint64_t offset, std::uint64_t length)
{
    const std::string full = BigEndian(0, 4);  // version and flags
    const std::string hdlr = Box("hdlr", full + BigEndian(0, 4) + "pict" + std::string(12, '\0') + '\0');
    // pitm uses version 0, which names item 1 with a 16-bit id, the same item id iloc describes.
    const std::string pitm = Box("pitm", full + BigEndian(1, 2));
    // Version 1, 4-byte offsets and lengths, no base offset: item 1, stored in this file, one extent.
    const std::string iloc = Box("iloc", BigEndian(1, 1) + BigEndian(0, 3) + BigEndian(0x44, 1) + BigEndian(0, 1) +
                                             BigEndian(1, 2) + BigEndian(1, 2) + BigEndian(0, 2) + BigEndian(0, 2) +
                                             BigEndian(1, 2) + BigEndian(offset, 4) + BigEndian(length, 4));
    // `offset` and `length` are written in 4 bytes each, so values of 4 GiB or more keep only
    // their low 32 bits.
    return Box("meta", full + hdlr + pitm + iloc);
}

}  // namespace corpus
