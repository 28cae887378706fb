#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace mp4box {

// Throws `what` followed by the reason errno gives, as one line for the person watching.
[[noreturn]] inline void ThrowErrno(const std::string &what, int error = errno)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace mp4box
