/*
 * Builds and parses the hidden names of new file versions. Draft and Linked fill a HiddenName, and
 * Named adds the hash of the whole target and cuts the target so that the full name fits NAME_MAX.
 * ToString joins a dot, that cut and the fields. ParseHiddenName reads the fields back and accepts
 * a name only when ToString of the result gives it back unchanged. BelongsTo and TieIsWholeName
 * use the stored hash to match a cut name to the target it came from.
 */
#include "hidden_name.h"

#include <limits.h>
#include <sys/stat.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace mp4box {
namespace {

constexpr std::string_view kMarker = ".mp4box-";

// FNV-1a: a stable hash of the whole target name.
std::uint64_t NameHash(const std::string &name)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : name) {
        // Each byte is mixed in before the multiply, as FNV-1a does, and the unsigned multiply
        // wraps modulo 2^64.
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string Hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIx64, value);
    return text;
}

std::string Fields(const HiddenName &name)
{
    char fixed[32];
    // The hash is padded to 16 digits and random to 8, so a draft's fields are always 8 + 25 + 2 =
    // 35 bytes; the later Hex fields are unpadded and vary in length.
    std::snprintf(fixed, sizeof fixed, "%016" PRIx64 "-%08" PRIx32, name.target_hash, name.random);
    std::string fields = std::string(kMarker) + fixed;
    if (name.draft)
        return fields + "-w";
    fields += "-n" + Hex(name.new_inode);
    if (const auto &read = name.read)
        fields += "-r" + Hex(read->device) + "." + Hex(read->inode) + "." + Hex(read->size) + "." +
                  Hex(static_cast<std::uint64_t>(read->mtime_seconds)) + "." + Hex(read->mtime_nanoseconds);
    return fields;
}

// As much of `target` as leaves room for `fields` within NAME_MAX, cut
// before a UTF-8 continuation byte so that a character stays whole.
std::string Tie(const std::string &target, const std::string &fields)
{
    // One byte is reserved for the leading dot that ToString adds. For a draft on Linux, where
    // NAME_MAX is 255, room is 255 - 1 - 35 = 219 bytes.
    const std::size_t room = NAME_MAX - 1 - fields.size();
    if (target.size() <= room)
        return target;
    std::size_t end = room;
    // target[end] is the first byte left out. If the byte at room is the second byte of a two-byte
    // character, end drops by one to that character's first byte, and substr stops before the
    // whole character.
    while (end > 0 && (static_cast<unsigned char>(target[end]) & 0xC0) == 0x80)
        --end;
    return target.substr(0, end);
}

HiddenName Named(HiddenName name, const std::string &target)
{
    name.target_hash = NameHash(target);
    // The hash is set before Fields runs because Fields prints it; the tie is not part of Fields,
    // so its length does not change room.
    name.tie = Tie(target, Fields(name));
    return name;
}

// Parses one lowercase hexadecimal number from `text` at `at`, up to a
// character not in it; exactness is checked by the caller.
bool TakeHex(const std::string &text, std::size_t &at, std::uint64_t &value)
{
    const std::size_t start = at;
    value = 0;
    // At most 16 digits are taken, as many as 64 bits hold, so value cannot overflow. An uppercase
    // digit stops the scan. Leading zeros pass here and are rejected by the final ToString
    // comparison.
    while (at < text.size() && at - start < 16 && std::isxdigit(static_cast<unsigned char>(text[at])) &&
           !std::isupper(static_cast<unsigned char>(text[at]))) {
        const char c = text[at++];
        value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return at > start;
}

bool Take(const std::string &text, std::size_t &at, char expected)
{
    if (at >= text.size() || text[at] != expected)
        return false;
    ++at;
    return true;
}

}  // namespace

ReadIdentity ReadIdentity::Of(const struct stat &status)
{
    // Casting to fixed-width types makes the identity compare and print alike whatever widths
    // dev_t, ino_t and off_t have.
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
            static_cast<std::uint64_t>(status.st_mtim.tv_nsec)};
}

bool ReadIdentity::Matches(const struct stat &status) const
{
    return Of(status) == *this;
}

HiddenName HiddenName::Draft(const std::string &target, std::uint32_t random)
{
    HiddenName name;
    name.random = random;
    return Named(name, target);
}

HiddenName HiddenName::Linked(const std::string &target, std::uint32_t random, ino_t new_inode,
                              const std::optional<ReadIdentity> &read)
{
    HiddenName name;
    name.random = random;
    name.draft = false;
    name.new_inode = new_inode;
    name.read = read;
    return Named(name, target);
}

std::string HiddenName::ToString() const
{
    return "." + tie + Fields(*this);
}

bool HiddenName::TieIsWholeName() const
{
    return NameHash(tie) == target_hash;
}

bool HiddenName::BelongsTo(const std::string &target) const
{
    // The tie must begin the target, and the full target must hash to target_hash. A target
    // shorter than the tie fails the compare.
    return target.compare(0, tie.size(), tie) == 0 && NameHash(target) == target_hash;
}

std::optional<HiddenName> ParseHiddenName(const std::string &name)
{
    const std::size_t marker = name.rfind(kMarker);
    // rfind takes the last marker, so a target whose own name contains ".mp4box-" still splits at
    // the fields. marker < 2 rejects an empty tie.
    if (name.empty() || name[0] != '.' || marker == std::string::npos || marker < 2)
        return std::nullopt;
    HiddenName parsed;
    parsed.tie = name.substr(1, marker - 1);
    std::size_t at = marker + kMarker.size();
    std::uint64_t random = 0;
    // random is read into 64 bits and checked against UINT32_MAX before it is narrowed.
    if (!TakeHex(name, at, parsed.target_hash) || !Take(name, at, '-') || !TakeHex(name, at, random) ||
        random > UINT32_MAX || !Take(name, at, '-'))
        return std::nullopt;
    parsed.random = static_cast<std::uint32_t>(random);
    if (Take(name, at, 'w')) {
        parsed.draft = true;
    } else {
        parsed.draft = false;
        if (!Take(name, at, 'n') || !TakeHex(name, at, parsed.new_inode))
            return std::nullopt;
        if (Take(name, at, '-')) {
            ReadIdentity read;
            std::uint64_t seconds = 0;
            if (!Take(name, at, 'r') || !TakeHex(name, at, read.device) || !Take(name, at, '.') ||
                !TakeHex(name, at, read.inode) || !Take(name, at, '.') || !TakeHex(name, at, read.size) ||
                !Take(name, at, '.') || !TakeHex(name, at, seconds) || !Take(name, at, '.') ||
                !TakeHex(name, at, read.mtime_nanoseconds) || read.mtime_nanoseconds >= 1000000000)
                return std::nullopt;
            read.mtime_seconds = static_cast<std::int64_t>(seconds);
            parsed.read = read;
        }
    }
    // Exactly one of the forms, as this tool writes it: no leading zeros, nothing after.
    if (at != name.size() || parsed.ToString() != name)
        return std::nullopt;
    return parsed;
}

}  // namespace mp4box
