#pragma once

// Clears what a killed run of the tool left beside the files of a folder (see
// hidden_name.h), and only that. A running tool holds an exclusive flock on
// its new version for its whole life, and on the file it read: a leftover,
// or its target, that is locked belongs to a running tool and is not touched.
// What is removed:
// - a draft, or a linked name holding the new version it records: a copy
//   the file never got;
// - a linked name holding, unchanged, the file it records as read, while the
//   target holds the new version: the old file, which the run was removing.
// A file the exchange moved out that is not the one that was read (a newer
// save) gets its name back while the target still holds the new version,
// which is then removed. Anything else under such a name (a file put there
// by hand, a newer save whose name has changed hands since) is kept and
// reported by name.

#include <string>
#include <vector>

namespace mp4box {

struct SweepReport
{
    std::vector<std::string> cleared;   // names of the leftovers removed
    std::vector<std::string> put_back;  // names that got their newer file back
    std::vector<std::string> kept;     // a sentence for each left in place, naming it
};

// Sweeps the folder open as `folder`, named `folder_path` in the sentences.
// Never throws: a folder that cannot be read is left as it is.
SweepReport SweepLeftovers(int folder, const std::string &folder_path);

}  // namespace mp4box
