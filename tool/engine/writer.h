#pragma once

// Writes boxes and media data to a Sink: buffered, with in-kernel copies for
// long runs, in one pass.

#include "box.h"
#include "fields.h"
#include "planner.h"
#include "rewrite.h"

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace mp4 {

class Sink;
class Source;

// Boxes of the input whose body is generated rather than copied.
using Replacements = std::unordered_map<const Box *, std::shared_ptr<const Payload>>;

// The size `box` will have in the new file.
std::uint64_t OutputSize(const Box &box, const Replacements &replacements);

// Appends to the sink from offset 0, copying input bytes on request.
class OutputStream final : public ByteWriter
{
public:
    OutputStream(const Source &source, Sink &sink, std::uint64_t total_size, const Progress &progress);

    void Put(const void *data, std::size_t length) override;
    // Copies `length` input bytes from `offset` to the end of the output.
    void Copy(std::uint64_t offset, std::uint64_t length);
    // Writes out what is buffered; the final progress report follows.
    void Finish();
    std::uint64_t Position() const { return flushed_ + used_; }

private:
    // Input bytes read ahead. The output visits each track's samples in input
    // order, but alternates between tracks that may lie far apart, so there
    // is a window for each of the last few places read.
    struct Window
    {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::uint64_t offset = 0;
        std::size_t size = 0;
        std::uint64_t last_use = 0;
    };

    void Flush();
    void Report(bool always);
    // Reads input bytes straight into the buffer, as much as fits.
    std::size_t ReadIntoBuffer(std::uint64_t offset, std::uint64_t length);
    // The window holding all of the piece, or null.
    const Window *WindowWith(std::uint64_t offset, std::uint64_t length);
    // Reads ahead from `offset` into the window used least recently.
    const Window &FillWindow(std::uint64_t offset);

    const Source &source_;
    Sink &sink_;
    std::uint64_t total_size_;
    Progress progress_;
    std::uint64_t reported_ = 0;
    std::uint64_t flushed_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
    std::vector<Window> windows_;
    std::uint64_t uses_ = 0;
};

void WriteBox(OutputStream &out, const Box &box, const Replacements &replacements);

// Writes the header of a box of `type` with a body of `payload_size` bytes;
// a 'uuid' box takes its extended type from `original`.
void WriteHeader(OutputStream &out, FourCC type, std::uint64_t payload_size, const Box *original = nullptr);

// Copies the samples in the order of the layout of `bound_ns`, coalescing
// runs that are contiguous in the input.
void CopyMedia(OutputStream &out, std::span<const TrackSamples> tracks, std::uint64_t bound_ns);

}  // namespace mp4
