#include "file_dates.h"

#include <cstring>

namespace mp4box {
namespace {

bool SameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::string KeepDates(int fd, const struct stat &source)
{
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(fd, times) != 0)
        return std::strerror(errno);
    // FAT keeps modification times to 2 seconds and access times to the day;
    // a date outside what the file system can store is clamped.
    struct stat now;
    if (fstat(fd, &now) != 0)
        return std::strerror(errno);
    if (!SameTime(now.st_mtim, source.st_mtim) || !SameTime(now.st_atim, source.st_atim))
        return "its file system stores dates less exactly";
    return {};
}

}  // namespace mp4box
