#pragma once

// A rewrite changes where the bytes lie, not the picture or the sound, so the
// new file keeps the dates people sort their videos by.

#include <sys/stat.h>

#include <string>

namespace mp4box {

// Gives the file open as `fd` the access and modification times of the file
// `source` describes, to the nanosecond. Returns why they could not be kept
// (not permitted, or a file system that stores them less exactly), or empty.
// The change time cannot be kept.
std::string KeepDates(int fd, const struct stat &source);

}  // namespace mp4box
