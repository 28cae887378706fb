#pragma once

// Runs the rewrite engine over a whole file held in memory and checks what
// must hold whatever the bytes are. Shared by the fuzzer and the replay test.

#include "rewrite.h"

#include <cstdint>
#include <span>
#include <string>

namespace fuzz {

// The -inter values every input is tried with: off, the program's own, the default.
inline constexpr double kInterleaves[] = {0.0, 0.5, 500.0};

struct Outcome
{
    bool accepted = false;  // read and planned: the engine asked for its output
    mp4::ErrorKind refusal_kind = mp4::ErrorKind::Malformed;
    std::string refusal;  // the mp4::Error message when it did not
    std::string fault;    // a broken property; empty when all held
};

// Rewrite into a file in memory, then the same again on the output, which
// must come back byte for byte. Only an mp4::Error counts as a refusal;
// anything else escapes to the caller.
Outcome Exercise(std::span<const std::uint8_t> file, double interleave_ms);

}  // namespace fuzz
