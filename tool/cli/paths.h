#pragma once

#include <string>

namespace mp4box {

struct PathParts
{
    std::string folder;  // "." when the path has no slash
    std::string name;    // empty when the path ends with a slash
};

PathParts SplitPath(const std::string &path);

// The absolute path with every symbolic link resolved; throws
// std::runtime_error with `what_failed` and the reason.
std::string RealPath(const std::string &path, const std::string &what_failed);

}  // namespace mp4box
