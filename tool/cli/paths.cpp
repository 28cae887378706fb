#include "paths.h"

#include "system_error.h"

#include <stdlib.h>

#include <memory>

namespace mp4box {

PathParts SplitPath(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string RealPath(const std::string &path, const std::string &what_failed)
{
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (!resolved)
        ThrowErrno(what_failed);
    return resolved.get();
}

}  // namespace mp4box
