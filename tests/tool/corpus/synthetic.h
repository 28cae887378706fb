#pragma once

// Hand-made variants of ffmpeg's files, for layouts ffmpeg never writes:
// extra top-level boxes, chunk offsets beyond 4 GiB, and damaged files.

#include <cstdint>
#include <filesystem>
#include <string>

namespace corpus {

// `value` in `bytes` bytes, most significant first.
std::string BigEndian(std::uint64_t value, int bytes);

// A box with a 32-bit size: header, then `payload`.
std::string Box(const std::string &type, const std::string &payload);

// A box with a 32-bit size, version and flags, then `payload`.
std::string FullBox(const std::string &type, std::uint8_t version, std::uint32_t flags, const std::string &payload);

// A `uuid` box: header, the 16-byte user type, then `payload`.
std::string UuidBox(const std::string &payload);

// A 'meta' box (handler 'mdta') with one key, whose value is an 8-byte
// unsigned integer.
std::string MdtaMeta(const std::string &key, std::uint64_t value);

// A top-level 'meta' box (handler 'pict') whose primary item 1 is stored
// at file offset `offset`, `length` bytes, in one extent.
std::string ImageItemMeta(std::uint64_t offset, std::uint64_t length);

// Inserts raw bytes into a file at `offset`.
void InsertBytes(const std::filesystem::path &file, std::uint64_t offset, const std::string &bytes);

// Writes `value` big-endian at `offset`, over what is there.
void PatchUint32(const std::filesystem::path &file, std::uint64_t offset, std::uint32_t value);

// Offset of the first box of `type` after `from` (of its size field), found by
// its four-character code; throws when there is none.
std::uint64_t FindBox(const std::filesystem::path &file, const std::string &type, std::uint64_t from = 0);

// Copies `source` (ftyp ... mdat, moov last, as ffmpeg writes without
// faststart) to `target` with a sparse box of type `gap_type` and `gap_bytes`
// (64-bit size; a `uuid` box gets a user type) just before mdat, and the
// chunk offsets moved along with the media data, as co64. The gap takes no
// disk space.
void WithSparseGapBeforeMedia(const std::filesystem::path &source, const std::filesystem::path &target,
                              const std::string &gap_type, std::uint64_t gap_bytes);

}  // namespace corpus
