#pragma once

// What every part of the engine uses: its two refusals, and an integer wide
// enough that sums of 64-bit sizes and counts cannot overflow.

#include "rewrite.h"

#include <string>

namespace mp4 {

using Wide = unsigned __int128;

// The bytes break the format.
inline Error Malformed(const std::string &message)
{
    return Error(ErrorKind::Malformed, message);
}

// Valid, but the tool cannot rewrite it losslessly.
inline Error Unsupported(const std::string &message)
{
    return Error(ErrorKind::Unsupported, message);
}

}  // namespace mp4
