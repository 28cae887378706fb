#include "toolsupport/memory_io.h"

#include "rewrite.h"

#include <algorithm>
#include <limits>

namespace toolsupport {

void MemorySource::ReadAt(std::uint64_t offset, void *buffer, std::size_t length) const
{
    // Checked so that offset + length is never summed and cannot wrap; e.g. size 10, offset 8,
    // length 4 fails because 4 > 10 - 8.
    if (offset > bytes_.size() || length > bytes_.size() - offset)
        throw mp4::Error(mp4::ErrorKind::Io, "cannot read the input: it ended early (was it changed meanwhile?)");
    std::copy_n(bytes_.data() + offset, length, static_cast<std::uint8_t *>(buffer));
}

void MemorySink::WriteAt(std::uint64_t offset, const void *data, std::size_t length)
{
    if (offset > std::numeric_limits<std::size_t>::max() - length)
        throw mp4::Error(mp4::ErrorKind::Io, "cannot write the new file: it is too large for memory");
    const auto end = static_cast<std::size_t>(offset) + length;
    // Growing zero-fills any gap between the old end and offset.
    if (bytes_.size() < end)
        bytes_.resize(end);
    std::copy_n(static_cast<const std::uint8_t *>(data), length, bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace toolsupport
