#pragma once

// The rewrite engine of mp4box: reads an ISO base media file, plans an
// interleaved fast-start layout and writes it. It knows nothing of paths,
// locks or temporary files; the command line around it does.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace mp4 {

enum class ErrorKind {
    Malformed,    // the bytes break the format: bad sizes, contradictory tables
    Unsupported,  // valid, but cannot be rewritten losslessly (encrypted, external data...)
    Io,           // reading or writing failed
};

class Error : public std::runtime_error
{
public:
    Error(ErrorKind kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

struct Options
{
    // Chunk length bound in milliseconds; 0 stores each track's samples together.
    double interleave_ms = 500.0;
    // Writes nothing when the input already is, byte for byte, what would be
    // written: for a rewrite in place, where the result would be the same file.
    bool leave_alone_if_in_layout = false;
};

struct Summary
{
    std::uint32_t tracks = 0;
    std::uint64_t samples = 0;
    std::uint64_t chunks = 0;
    std::uint64_t old_size = 0;
    std::uint64_t new_size = 0;
    bool moov_was_first = false;  // moov came before the media data in the input
    bool moov_first = false;      // ... and in the output
    bool left_alone = false;      // the input had this layout already, and nothing was written
    std::uint32_t fragments = 0;  // movie fragments flattened into an ordinary movie
    bool still_image = false;     // items and no tracks (HEIF, AVIF): nothing to interleave, copied as it is
};

// Called now and then while the media data is copied.
using Progress = std::function<void(std::uint64_t bytes_done, std::uint64_t bytes_total)>;

// Reads and checks the whole structure of `in_fd` (a regular file opened for
// reading) before writing anything, then writes the new file from offset 0 to
// the empty file opened for writing that `open_output` returns, called only
// once it is known that something is written. Throws mp4::Error.
Summary Rewrite(int in_fd, const std::function<int()> &open_output, const Options &options,
                const Progress &progress = {});

}  // namespace mp4
