/*
 * Splits paths into folder and name, resolves them with realpath, and opens a name's folder as a
 * directory descriptor. FolderEntry carries that descriptor together with the path and name.
 */
#include "paths.h"

#include "system_error.h"

#include <fcntl.h>
#include <stdlib.h>

#include <memory>

namespace mp4box {

PathParts SplitPath(const std::string &path)
{
    // Examples: "a.mp4" gives {".", "a.mp4"}, "/a.mp4" gives {"/", "a.mp4"}, and "d/" gives {"d",
    // ""}, which OpenFolderOf refuses.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string RealPath(const std::string &path, const std::string &what_failed)
{
    // With a null buffer, realpath allocates the result. The unique_ptr frees it on both the
    // return and the throw.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (!resolved)
        ThrowErrno(what_failed);
    return resolved.get();
}

FolderEntry OpenFolderOf(const std::string &path, const std::string &what_failed)
{
    PathParts parts = SplitPath(path);
    if (parts.name.empty() || parts.name == "." || parts.name == "..")
        throw std::runtime_error("'" + path + "' does not name a file");
    FolderEntry entry;
    entry.folder.Reset(open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!entry.folder)
        ThrowErrno(what_failed);
    entry.path = path;
    entry.name = std::move(parts.name);
    return entry;
}

FolderEntry Duplicate(const FolderEntry &entry)
{
    FolderEntry copy;
    // F_DUPFD_CLOEXEC gives the copy its own close-on-exec descriptor, so either entry can be
    // closed without affecting the other.
    copy.folder.Reset(fcntl(entry.folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.folder)
        ThrowErrno("cannot hold the folder " + entry.FolderPath() + " open");
    copy.path = entry.path;
    copy.name = entry.name;
    return copy;
}

}  // namespace mp4box
