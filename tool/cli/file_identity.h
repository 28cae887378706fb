#pragma once

// Telling whether a file is still the one that was read: another program may
// save a newer file over its name, or write into it, at any time.

#include <sys/stat.h>

#include <stdexcept>

namespace mp4box {

// Whether `a` and `b` describe one file: the same inode of the same device.
inline bool SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `now` is the file `then` described with nothing written into it
// since: the same inode, size and modification time, and the same change
// time unless the file was `renamed` since, which sets it. `cp` onto a file,
// or a download still writing, keeps the inode but not the times. Only a
// write of the same size within the clock tick (a few milliseconds) of
// `then` would pass unseen.
bool StillTheSame(const struct stat &then, const struct stat &now, bool renamed = false);

// The file was replaced, written into or removed while it was being
// rewritten: nothing was replaced, and the newer file is kept.
class FileChanged : public std::runtime_error
{
public:
    FileChanged() : std::runtime_error("the file changed while it was being rewritten") {}
};

}  // namespace mp4box
