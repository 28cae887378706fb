/*
 * Finds the integer stored in 'moov/meta/ilst' under one 'mdta' key, checks that it names the file
 * offset of a top-level 'axte' box, and lets the rewrite overwrite it. KeyIndex gives the key's
 * 1-based position in 'keys', and FindValue finds the 'ilst' item whose type field equals that
 * position and checks its 'data' box. FindAuxiliaryTracksOffset ties the two together and keeps a
 * copy of the 'ilst' body as a replacement payload. MoveAuxiliaryTracksOffset later writes the new
 * offset into that same payload, so Find must run first.
 */
#include "vendor_offsets.h"

#include "rewrite.h"
#include "source.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace mp4 {

namespace {

constexpr std::string_view kKey = "auxiliary.tracks.offset";

// Every refusal is reported as Unsupported rather than Malformed, with the reason put into one
// fixed sentence.
Error CannotKeep(const std::string &why)
{
    return Error(ErrorKind::Unsupported, "the 'mdta' key auxiliary.tracks.offset " + why
                                             + ", so the offset it records cannot be kept true");
}

// The 1-based index of the key in 'keys', or 0.
std::uint32_t KeyIndex(const Source &source, const Box &keys)
{
    const std::vector<std::uint8_t> bytes = ReadPayload(source, keys);
    ByteReader reader(bytes, keys.Describe());
    // The 'keys' body is version and flags, then a count, then entries of size, namespace and
    // name.
    reader.U32();  // version and flags
    const std::uint32_t count = reader.U32();
    reader.CheckCount(count, 8 * 8);
    for (std::uint32_t index = 1; index <= count; ++index) {
        const std::uint32_t size = reader.U32();
        const FourCC name_space = reader.U32();
        // Each entry's size includes its own 8-byte size and namespace, so the name is size-8
        // bytes. A match with the 23-character key needs a size of 31.
        if (size < 8)
            throw Error(ErrorKind::Malformed, keys.Describe() + " has a key of " + std::to_string(size) + " bytes");
        const auto name = reader.Take(size - 8);
        // Positions start at 1, which leaves 0 free for not found. Only the first matching key is
        // used.
        if (name_space == MakeFourCC("mdta") && std::equal(name.begin(), name.end(), kKey.begin(), kKey.end()))
            return index;
    }
    return 0;
}

bool IsIntegerType(std::uint32_t type_indicator)
{
    // Well-known types: big-endian signed and unsigned integers of any width,
    // and those of 32 and 64 bits.
    static constexpr std::array kIntegers = {21u, 22u, 67u, 74u, 77u, 78u};
    return std::find(kIntegers.begin(), kIntegers.end(), type_indicator) != kIntegers.end();
}

// Finds the value of item `index` in the body of 'ilst'; false when the item is absent.
bool FindValue(const std::vector<std::uint8_t> &body, std::uint32_t index, AuxiliaryTracksOffset &found,
               const Box &ilst)
{
    const auto malformed = [&] { return Error(ErrorKind::Malformed, ilst.Describe() + " has a damaged item"); };
    std::size_t at = 0;
    // Leftover bytes too few to hold an item header end the scan without an error.
    while (body.size() - at >= 8) {
        const auto item_size = static_cast<std::size_t>(LoadBigEndian(body.data() + at, 4));
        const auto item_type = static_cast<std::uint32_t>(LoadBigEndian(body.data() + at + 4, 4));
        // A size below 8 would stop the scan from advancing, and a size past the remaining bytes
        // would read beyond the body.
        if (item_size < 8 || item_size > body.size() - at)
            throw malformed();
        // Here the item type field holds the key's position from 'keys' rather than a
        // four-character code.
        if (item_type == index) {
            // The item holds a 'data' box: size, type, type indicator, locale, value.
            if (item_size < 8 + 16)
                throw CannotKeep("has no value");
            const auto data_size = static_cast<std::size_t>(LoadBigEndian(body.data() + at + 8, 4));
            // The 'data' box must sit within the item, after the item's 8-byte header.
            if (LoadBigEndian(body.data() + at + 12, 4) != MakeFourCC("data") || data_size < 16 || data_size > item_size - 8)
                throw CannotKeep("has no 'data' box");
            const auto type_indicator = static_cast<std::uint32_t>(LoadBigEndian(body.data() + at + 16, 4));
            const std::size_t width = data_size - 16;
            if (!IsIntegerType(type_indicator) || (width != 4 && width != 8))
                throw CannotKeep("is not a 4- or 8-byte integer");
            // The value follows the item header and the 'data' header. For an item at 0 with
            // data_size 24, width is 8 and value_at is 24, relative to the 'ilst' body.
            found.value_at = at + 24;
            found.width = static_cast<int>(width);
            return true;
        }
        at += item_size;
    }
    return false;
}

}  // namespace

std::optional<AuxiliaryTracksOffset> FindAuxiliaryTracksOffset(const Source &source, const std::vector<Box> &top,
                                                               const Box &moov)
{
    // Only a 'meta' directly under 'moov' is looked at. A missing 'meta', 'keys', 'ilst', key or
    // item means there is nothing to keep, not an error.
    const Box *meta = moov.Child(MakeFourCC("meta"));
    if (!meta)
        return std::nullopt;
    const Box *keys = meta->Child(MakeFourCC("keys"));
    const Box *ilst = meta->Child(MakeFourCC("ilst"));
    if (!keys || !ilst)
        return std::nullopt;
    const std::uint32_t index = KeyIndex(source, *keys);
    if (index == 0)
        return std::nullopt;
    std::vector<std::uint8_t> body = ReadPayload(source, *ilst);
    AuxiliaryTracksOffset found;
    if (!FindValue(body, index, found, *ilst))
        return std::nullopt;
    const std::uint64_t value = LoadBigEndian(body.data() + found.value_at, found.width);
    // The value must equal the exact start offset of a top-level box, and that box must be 'axte'.
    // Otherwise the search throws rather than leave a wrong offset in the output.
    const auto axte = std::find_if(top.begin(), top.end(), [&](const Box &box) { return box.offset == value; });
    if (axte == top.end() || axte->type != MakeFourCC("axte"))
        throw CannotKeep("does not point at the start of a top-level 'axte' box");
    found.ilst = ilst;
    found.axte = &*axte;
    // The body moves into the payload only after the value has been read from it. value_at still
    // indexes into the same bytes.
    found.payload = std::make_shared<BytesPayload>(ilst->type, std::move(body));
    return found;
}

void MoveAuxiliaryTracksOffset(AuxiliaryTracksOffset &offset, std::uint64_t new_offset)
{
    // An 8-byte value holds any offset. A 4-byte one fails once the box lands past 0xFFFFFFFF.
    if (offset.width == 4 && new_offset > 0xFFFFFFFFu)
        throw CannotKeep("holds 4 bytes, too few for where the 'axte' box goes");
    std::vector<std::uint8_t> &bytes = offset.payload->Edit();
    StoreBigEndian(bytes.data() + offset.value_at, offset.width, new_offset);
}

}  // namespace mp4
