#pragma once

// The hidden names a new version of a file has beside it before it takes the
// file's place. Each records what a later run needs to tell, should the tool
// be killed, what the name holds and which file it belongs to.
//
//   .NAME.mp4box-HASH-RANDOM-w                   being written (no O_TMPFILE):
//                                                only ever the new version
//   .NAME.mp4box-HASH-RANDOM-nNEW                written and linked, about to
//   .NAME.mp4box-HASH-RANDOM-nNEW-rDEV.INO.SIZE.SEC.NSEC    take NAME's place
//
// NAME ties the leftover to its target: the target's whole name, or as much of
// it as fits in NAME_MAX, and HASH (of the whole name) tells which of the
// names that start so it was. NEW is the new version's inode. After the
// exchange the name holds what NAME held: the file that was read, whose
// device, inode, size and modification time follow "r", or a newer save. All
// numbers are lowercase hexadecimal.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mp4box {

// What says that a file is still the one that was read. The change time is
// not kept: an exchange sets it.
struct ReadIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::uint64_t mtime_nanoseconds = 0;

    static ReadIdentity Of(const struct stat &status);
    bool Matches(const struct stat &status) const;
    bool operator==(const ReadIdentity &) const = default;
};

struct HiddenName
{
    std::string tie;  // the target's name, or its start
    std::uint64_t target_hash = 0;
    std::uint32_t random = 0;
    bool draft = true;
    std::uint64_t new_inode = 0;       // when not a draft
    std::optional<ReadIdentity> read;  // when not a draft and a file is replaced

    static HiddenName Draft(const std::string &target, std::uint32_t random);
    static HiddenName Linked(const std::string &target, std::uint32_t random, ino_t new_inode,
                             const std::optional<ReadIdentity> &read);

    std::string ToString() const;
    // Whether this is a leftover of `target` (a plain name in the same folder).
    bool BelongsTo(const std::string &target) const;
    // Whether `tie` is the target's whole name rather than its start.
    bool TieIsWholeName() const;
};

// The hidden name `name` is, when it matches one of the forms exactly.
std::optional<HiddenName> ParseHiddenName(const std::string &name);

}  // namespace mp4box
