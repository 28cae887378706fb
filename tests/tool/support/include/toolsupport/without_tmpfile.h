#pragma once

// A thread that meets what file systems without unnamed temporary files
// (vfat, exFAT, some network ones) and older kernels answer: open(O_TMPFILE)
// fails with EOPNOTSUPP. The kernel itself answers so, through a seccomp
// filter, so the code under test runs unchanged.

#include <filesystem>

namespace toolsupport {

// From now on, in the calling thread only (and in processes it starts),
// open(O_TMPFILE) fails with EOPNOTSUPP; nothing else changes. Cannot be
// undone: call it in a thread or child process of its own. Throws
// std::system_error when the kernel refuses the filter.
void RefuseUnnamedTemporaryFiles();

// Whether `folder` takes an unnamed temporary file from the calling thread:
// tried, not assumed.
bool UnnamedTemporaryFilesWork(const std::filesystem::path &folder);

}  // namespace toolsupport
