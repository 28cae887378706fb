#pragma once

// The engine over any Source and Sink: what Rewrite(int, ...) runs on
// files, usable on a whole file held in memory (tests, fuzzing).

#include "rewrite.h"
#include "source.h"

namespace mp4 {

// Reads, checks and plans `input` exactly as Rewrite does, writing nothing.
// Returns the summary Rewrite would; throws mp4::Error.
Summary Check(const Source &input, const Options &options);

// Writes the new file to `output` from offset 0, once `input` is fully checked
// and planned; writes nothing when the input is left alone (see Options).
Summary Rewrite(const Source &input, Sink &output, const Options &options, const Progress &progress = {});

}  // namespace mp4
