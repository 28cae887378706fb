#pragma once

// The file to rewrite, held under an exclusive flock so that two mp4box runs
// on the same file take turns, the second one reading what the first wrote.

#include "unique_fd.h"

#include <sys/stat.h>

#include <functional>
#include <string>

namespace mp4box {

struct LockedInput
{
    std::string path;  // with every symbolic link resolved: the file to replace
    UniqueFd fd;       // open for reading
    struct stat status;
};

// Refuses anything but a regular file, without ever blocking on opening a
// FIFO or a device. `on_wait` is called once if another run holds the lock.
// Throws std::runtime_error.
LockedInput OpenLocked(const std::string &path, const std::function<void()> &on_wait);

// "a directory", "a FIFO"... for the refusal of a file that is not a regular one.
std::string DescribeFileType(mode_t mode);

}  // namespace mp4box
