#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mp4box {

// Throws `what` followed by the reason errno gives, as one line for the person watching.
[[noreturn]] inline void ThrowErrno(const std::string &what, int error = errno)
{
    throw std::system_error(error, std::generic_category(), what);
}

// A failure after the file's name was already given to something else: the
// message says where things are, and nothing may be added that says the file
// is as it was.
class FailedAfterChange : public std::system_error
{
public:
    FailedAfterChange(int error, const std::string &what) : std::system_error(error, std::generic_category(), what) {}
};

}  // namespace mp4box
