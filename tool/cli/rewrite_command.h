#pragma once

#include "options.h"

namespace mp4box {

// Rewrites the file the command line names, telling the person watching what
// happens. Returns false when the file was refused or could not be written;
// the reason is then on stderr and nothing was changed.
bool RunRewrite(const CommandLine &line);

}  // namespace mp4box
