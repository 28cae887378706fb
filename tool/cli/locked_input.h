#pragma once

// The file to rewrite, held under an exclusive flock so that two mp4box runs
// on the same file take turns, the second one reading what the first wrote.

#include "paths.h"
#include "unique_fd.h"

#include <sys/stat.h>

#include <functional>
#include <string>

namespace mp4box {

struct LockedInput
{
    // The file to replace: its path with every symbolic link resolved, and
    // its folder, opened before anything was looked up in it.
    FolderEntry place;
    UniqueFd fd;  // open for reading
    struct stat status;
};

// Resolves `path` once, opens its folder, and opens and locks the file of
// that name there. Refuses anything but a regular file, without ever
// blocking on opening a FIFO or a device. `on_wait` is called once if
// another run holds the lock. Throws std::runtime_error.
LockedInput OpenLocked(const std::string &path, const std::function<void()> &on_wait);

// Resolves `path` and opens its folder; throws std::runtime_error naming the
// folder when it is the folder that cannot be opened.
FolderEntry OpenFolderOfFile(const std::string &path);

// Throws FileChanged when the input is no longer as it was locked: another
// program wrote into it meanwhile. Claims nothing when that cannot be seen.
void RequireUnchanged(const LockedInput &input);

// "a directory", "a FIFO"... for the refusal of a file that is not a regular one.
std::string DescribeFileType(mode_t mode);

}  // namespace mp4box
