#pragma once

// Readable gtest names for table rows that are command lines: the row's
// number, then its arguments with everything but letters and digits as '_'.

#include <cctype>
#include <string>

namespace clitest {

template <typename Arguments>
std::string CommandLineName(std::size_t row, const Arguments &arguments)
{
    std::string name = std::to_string(row);
    for (const auto &argument : arguments) {
        name += '_';
        for (char c : argument)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name.substr(0, 60);
}

}  // namespace clitest
