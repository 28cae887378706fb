#pragma once

#include "options.h"

#include <cstdint>
#include <functional>
#include <string>

namespace mp4box {

enum class Outcome {
    Rewritten,
    LeftAlone,  // already in the layout: nothing was written
    Refused,    // the file cannot be rewritten as it is: nothing was changed
    Failed,     // reading, writing or the file system failed: nothing was changed
};

// "rewritten", "left-alone", "refused", "failed".
const char *OutcomeName(Outcome outcome);

struct RewriteResult
{
    Outcome outcome = Outcome::Failed;
    std::string last_line;  // the summary, or the reason; without the line break
};

// Called with the bytes written so far, of all there are to write.
using ProgressObserver = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Rewrites the file the command line names, telling the person watching what
// happens. On a refusal or failure the reason is on stderr and nothing was
// changed.
RewriteResult RunRewrite(const CommandLine &line, const ProgressObserver &observer = {});

}  // namespace mp4box
