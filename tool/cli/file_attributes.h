#pragma once

// What a rewritten file keeps of the file it replaces: permissions, owner,
// group and extended attributes (user.*, POSIX ACLs, trusted.*, security.*).

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace mp4box {

struct ExtendedAttribute
{
    std::string name;   // with its namespace: "user.xdg.origin.url", "system.posix_acl_access"
    std::string value;  // raw bytes
    bool operator==(const ExtendedAttribute &) const = default;
};

struct FileAttributes
{
    mode_t mode = 0600;  // permission bits, set-id and sticky bits included
    uid_t owner = 0;
    gid_t group = 0;
    std::vector<ExtendedAttribute> extended;  // sorted by name
};

// The attributes of the file `status` describes, its extended attributes
// read through `fd`, or through `path` (not following a final symbolic link)
// when `fd` is -1. `path` names the file in messages. Throws
// std::runtime_error when an attribute cannot be read. A file system without
// extended attributes has none.
FileAttributes ReadAttributes(const struct stat &status, const std::string &path, int fd = -1);

// Makes the file open as `fd` have exactly `attributes`: fchown, then fchmod
// (fchown clears the set-id bits and security.capability), then extended
// attributes are set or removed until the file has the same as the original.
// Writes only what differs, so attributes the kernel gives every file keep
// working when they are already right. Throws std::runtime_error naming what
// cannot be kept of `source`, the file the attributes come from.
void ApplyAttributes(int fd, const FileAttributes &attributes, const std::string &source);

}  // namespace mp4box
