/*
 * Compares two stat results field by field to tell whether a file is unchanged, checking the
 * change time only when no rename happened in between.
 */
#include "file_identity.h"

namespace mp4box {
namespace {

bool SameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool StillTheSame(const struct stat &then, const struct stat &now, bool renamed)
{
    return then.st_dev == now.st_dev && then.st_ino == now.st_ino && then.st_size == now.st_size &&
           SameTime(then.st_mtim, now.st_mtim) && (renamed || SameTime(then.st_ctim, now.st_ctim));
}

}  // namespace mp4box
