#pragma once

#include "unique_fd.h"

#include <string>

namespace mp4box {

struct PathParts
{
    std::string folder;  // "." when the path has no slash
    std::string name;    // empty when the path ends with a slash
};

PathParts SplitPath(const std::string &path);

// The absolute path with every symbolic link resolved; throws
// std::runtime_error with `what_failed` and the reason.
std::string RealPath(const std::string &path, const std::string &what_failed);

// A name in a folder that is held open. Everything done to the name goes
// through the folder's descriptor, so that a folder renamed, or swapped for a
// link to another one, after it was opened changes nothing.
struct FolderEntry
{
    UniqueFd folder;   // O_DIRECTORY and readable, so that it can be flushed
    std::string path;  // for messages
    std::string name;  // a plain name in that folder, no slash

    std::string FolderPath() const { return SplitPath(path).folder; }
};

// Opens the folder of `path` at once; a resolved path gives the folder
// meant. Throws std::runtime_error with `what_failed` and the reason, or
// when `path` names no file in its folder ("/", "x/", "..").
FolderEntry OpenFolderOf(const std::string &path, const std::string &what_failed);

// The same entry, through a descriptor of its own.
FolderEntry Duplicate(const FolderEntry &entry);

}  // namespace mp4box
