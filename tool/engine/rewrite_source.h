#pragma once

// The engine over any Source and Sink: what Rewrite(int, ...) runs on
// files, usable on any other input and output (the tests hold theirs in memory).

#include "rewrite.h"
#include "source.h"

namespace mp4 {

// Writes the new file to `output` from offset 0, once `input` is fully checked
// and planned; writes nothing when the input is left alone (see Options).
Summary Rewrite(const Source &input, Sink &output, const Options &options, const Progress &progress = {});

}  // namespace mp4
