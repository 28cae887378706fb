/*
 * Copies what a rewritten file must keep from the file it replaces. ReadAttributes takes the mode
 * bits, owner and group from a stat result, and reads the extended attributes, sorted by name,
 * through a descriptor or a path. ApplyAttributes writes these onto the new file's descriptor in a
 * fixed order: owner and group, then permissions, then extended attributes. Failures throw a
 * message naming the source, and a file system without extended attributes reads as having none.
 */
#include "file_attributes.h"

#include "system_error.h"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace mp4box {
namespace {

// The user's or the group's name when the system knows it, else the number.
std::string UserName(uid_t uid)
{
    // A uid with no passwd entry makes getpwuid return null, and the number is used instead: uid
    // 1234 gives "1234".
    const passwd *entry = getpwuid(uid);
    return entry ? entry->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid)
{
    const group *entry = getgrgid(gid);
    return entry ? entry->gr_name : std::to_string(gid);
}

// A file whose extended attributes are reached through `fd`, or through
// `path` when `fd` is -1.
struct AttributeHolder
{
    // Any negative value, not only -1, routes the calls to path, since the helpers test fd >= 0.
    int fd;
    const char *path;
};

ssize_t ListNames(const AttributeHolder &file, char *buffer, std::size_t size)
{
    // The l-prefixed calls act on a final symbolic link itself rather than on what it points to.
    return file.fd >= 0 ? flistxattr(file.fd, buffer, size) : llistxattr(file.path, buffer, size);
}

ssize_t GetValue(const AttributeHolder &file, const char *name, char *buffer, std::size_t size)
{
    return file.fd >= 0 ? fgetxattr(file.fd, name, buffer, size) : lgetxattr(file.path, name, buffer, size);
}

// Asks for the size, then for the bytes, again if they grew in between.
// Returns nothing, with errno set, when `read` fails otherwise.
template <typename Read>
std::optional<std::string> ReadGrowing(Read read)
{
    // Only ERANGE repeats the loop, which happens when the bytes outgrew the size just asked for.
    // For example, a list of 40 bytes that becomes 52 before the second call fails, and the next
    // pass allocates 52.
    for (;;) {
        const ssize_t size = read(nullptr, 0);
        if (size <= 0)  // asking with a size of 0 would give the size again
            return size < 0 ? std::nullopt : std::optional<std::string>(std::string());
        std::string buffer(static_cast<std::size_t>(size), '\0');
        const ssize_t got = read(buffer.data(), buffer.size());
        if (got >= 0) {
            // got is below size when the bytes shrank between the two calls, so the buffer is cut
            // to what was actually written.
            buffer.resize(static_cast<std::size_t>(got));
            return buffer;
        }
        if (errno != ERANGE)
            return std::nullopt;
    }
}

std::vector<ExtendedAttribute> ReadExtended(const AttributeHolder &file, const std::string &shown)
{
    const std::optional<std::string> names =
        ReadGrowing([&](char *buffer, std::size_t size) { return ListNames(file, buffer, size); });
    if (!names) {
        if (errno == ENOTSUP)  // a file system without them
            return {};
        ThrowErrno("cannot read the extended attributes of " + shown);
    }

    std::vector<ExtendedAttribute> attributes;
    for (std::size_t start = 0; start < names->size();) {
        // std::min turns npos into the list's end when the last name lacks its zero byte. With
        // "user.a\0user.b\0", start 0 gives end 6 and name "user.a", then start 7 gives end 13,
        // and start 14 ends the loop.
        const std::size_t end = std::min(names->find('\0', start), names->size());
        std::string name = names->substr(start, end - start);
        start = end + 1;
        if (name.empty())
            continue;
        std::optional<std::string> value =
            ReadGrowing([&](char *buffer, std::size_t size) { return GetValue(file, name.c_str(), buffer, size); });
        if (!value) {
            if (errno == ENODATA)  // removed since the list was read
                continue;
            ThrowErrno("cannot read the extended attribute " + name + " of " + shown);
        }
        attributes.push_back({std::move(name), std::move(*value)});
    }
    // Sorting gives the by-name order that FileAttributes::extended keeps, whatever order the
    // kernel listed them in.
    std::sort(attributes.begin(), attributes.end(),
              [](const ExtendedAttribute &a, const ExtendedAttribute &b) { return a.name < b.name; });
    return attributes;
}

bool HasName(const std::vector<ExtendedAttribute> &attributes, const std::string &name)
{
    return std::any_of(attributes.begin(), attributes.end(),
                       [&](const ExtendedAttribute &attribute) { return attribute.name == name; });
}

void KeepOwnerAndGroup(int fd, const FileAttributes &attributes, const std::string &source)
{
    struct stat now;
    if (fstat(fd, &now) != 0)
        ThrowErrno("cannot read the new file's owner");
    // Passing -1 below leaves the one that already matches unchanged, so a change of group alone
    // needs no right to change the owner.
    const bool owner_differs = now.st_uid != attributes.owner;
    const bool group_differs = now.st_gid != attributes.group;
    if (!owner_differs && !group_differs)
        return;
    // The kernel decides who may: root, or the owner for a group it is a member of.
    if (fchown(fd, owner_differs ? attributes.owner : static_cast<uid_t>(-1),
               group_differs ? attributes.group : static_cast<gid_t>(-1)) == 0)
        return;
    // Errors other than EPERM are reported through errno. EPERM names what could not be kept, and
    // names the owner when both differ.
    if (errno != EPERM)
        ThrowErrno("cannot give the new file the owner and group of " + source);
    if (owner_differs)
        throw std::runtime_error("cannot keep the owner " + UserName(attributes.owner) + " of " + source);
    throw std::runtime_error("cannot keep the group " + GroupName(attributes.group) + " of " + source);
}

void KeepExtended(int fd, const std::vector<ExtendedAttribute> &wanted, const std::string &source)
{
    // What the new file has already: a default ACL of the folder, a security label.
    const std::vector<ExtendedAttribute> present = ReadExtended({fd, nullptr}, "the new file");
    for (const ExtendedAttribute &attribute : present) {
        if (!HasName(wanted, attribute.name) && fremovexattr(fd, attribute.name.c_str()) != 0 && errno != ENODATA)
            ThrowErrno("cannot remove the extended attribute " + attribute.name + ", which " + source +
                       " does not have, from the new file");
    }
    for (const ExtendedAttribute &attribute : wanted) {
        // Whole attributes are compared, name and value, so a same-named attribute with another
        // value is written again; fsetxattr with flags 0 creates or replaces it.
        if (std::find(present.begin(), present.end(), attribute) != present.end())
            continue;
        if (fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) != 0)
            ThrowErrno("cannot keep the extended attribute " + attribute.name + " of " + source);
    }
}

}  // namespace

FileAttributes ReadAttributes(const struct stat &status, const std::string &path, int fd)
{
    FileAttributes attributes;
    // 07777 keeps the permission, set-id and sticky bits and drops the file-type bits.
    attributes.mode = status.st_mode & 07777;
    attributes.owner = status.st_uid;
    attributes.group = status.st_gid;
    attributes.extended = ReadExtended({fd, path.c_str()}, path);
    return attributes;
}

void ApplyAttributes(int fd, const FileAttributes &attributes, const std::string &source)
{
    KeepOwnerAndGroup(fd, attributes, source);
    if (fchmod(fd, attributes.mode & 07777) != 0)
        ThrowErrno("cannot give the new file the permissions of " + source);
    KeepExtended(fd, attributes.extended, source);
}

}  // namespace mp4box
