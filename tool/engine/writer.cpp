/*
 * Writes the output file, which includes box headers, box trees with some boxes replaced, and the
 * media data in a planned order. OutputSize and WriteBox apply the same order of cases
 * (replacement, container, size-to-end, verbatim), so each header's size matches the bytes that
 * follow it. OutputStream is the single path to the sink, and flushed_ is its write position. It
 * batches small writes in a buffer, passes long source ranges to the sink's own copy, and serves
 * short pieces from a few read-ahead windows reused on a least-recently-used basis. Finish must
 * come last to write the buffered remainder and send the final progress report.
 */
#include "writer.h"

#include "source.h"

#include <algorithm>
#include <cstring>

namespace mp4 {

namespace {

constexpr std::size_t kBufferSize = 256u << 10;
// The read-ahead windows that serve the pieces of runs shorter than a kernel
// copy: each large enough to span the few frames by which the new order
// strays from the input's, and enough of them for the tracks that alternate
// between places far apart in the input.
constexpr std::size_t kWindowSize = 512u << 10;
constexpr std::size_t kWindows = 4;
// Progress is reported after each 16 MiB of flushed output.
constexpr std::uint64_t kReportEvery = 16u << 20;

constexpr FourCC kUuid = MakeFourCC("uuid");

// The container's own bytes before and after its children, plus each child's output size. A
// replaced descendant therefore changes the size of every ancestor.
std::uint64_t ContainerBodySize(const Box &box, const Replacements &replacements)
{
    std::uint64_t body = box.prefix_size + box.trailer_size;
    for (const Box &child : box.children)
        body += OutputSize(child, replacements);
    return body;
}

// Replacements are keyed by address, so the Box passed in must be the very object the map was
// built from.
const Payload *ReplacementOf(const Box &box, const Replacements &replacements)
{
    const auto found = replacements.find(&box);
    return found == replacements.end() ? nullptr : found->second.get();
}

}  // namespace

std::uint64_t OutputSize(const Box &box, const Replacements &replacements)
{
    if (const Payload *payload = ReplacementOf(box, replacements)) {
        const std::uint64_t size = payload->Size();
        return HeaderSize(payload->Type(), size) + size;
    }
    if (box.container) {
        const std::uint64_t body = ContainerBodySize(box, replacements);
        return HeaderSize(box.type, body) + body;
    }
    // A box that in the input runs to the end of the file is given an explicit size for its
    // payload.
    if (box.size_to_end)
        return HeaderSize(box.type, box.PayloadSize()) + box.PayloadSize();
    return box.size;
}

OutputStream::OutputStream(const Source &source, Sink &sink, std::uint64_t total_size, const Progress &progress)
    : source_(source), sink_(sink), total_size_(total_size), progress_(progress),
      buffer_(new std::uint8_t[kBufferSize])
{
    // The reserve covers every window that will be created, so emplace_back never reallocates and
    // pointers returned by WindowWith stay valid.
    windows_.reserve(kWindows);
}

void OutputStream::Put(const void *data, std::size_t length)
{
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    while (length > 0) {
        const std::size_t take = std::min(length, kBufferSize - used_);
        std::memcpy(buffer_.get() + used_, bytes, take);
        used_ += take;
        bytes += take;
        length -= take;
        if (used_ == kBufferSize)
            Flush();
    }
}

// The sink writes directly at flushed_, so the buffer is flushed first to keep the bytes in order.
// The sink may copy fewer bytes than asked, and the rest goes through the buffered paths below.
void OutputStream::Copy(std::uint64_t offset, std::uint64_t length)
{
    if (length >= sink_.ShortestCopy()) {
        Flush();
        const std::uint64_t copied = sink_.CopyFrom(source_, offset, flushed_, length);
        flushed_ += copied;
        offset += copied;
        length -= copied;
        Report(false);
    }
    if (length == 0)
        return;
    // Most pieces are served from a window; a long one is read directly.
    if (const Window *window = WindowWith(offset, length)) {
        Put(window->bytes.get() + (offset - window->offset), static_cast<std::size_t>(length));
        return;
    }
    // A piece longer than half a window is read straight into the buffer, one buffer's worth at a
    // time, and the windows are left as they are.
    if (length > kWindowSize / 2) {
        while (length > 0) {
            const std::size_t read = ReadIntoBuffer(offset, length);
            offset += read;
            length -= read;
        }
        return;
    }
    Put(FillWindow(offset).bytes.get(), static_cast<std::size_t>(length));
}

std::size_t OutputStream::ReadIntoBuffer(std::uint64_t offset, std::uint64_t length)
{
    // Flushing a full buffer first makes take nonzero, so the loop in Copy always advances.
    if (used_ == kBufferSize)
        Flush();
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize - used_));
    source_.ReadAt(offset, buffer_.get() + used_, take);
    used_ += take;
    return take;
}

const OutputStream::Window *OutputStream::WindowWith(std::uint64_t offset, std::uint64_t length)
{
    // The tests use subtraction to avoid overflow, and the whole piece must lie inside the window.
    // A window at 1000 serves 200 bytes at 1100, since 100 ≤ size and 200 ≤ size-100.
    for (Window &window : windows_)
        if (offset >= window.offset && offset - window.offset <= window.size
            && length <= window.size - (offset - window.offset)) {
            // uses_ increases on every hit and fill, so the smallest last_use marks the window
            // used least recently.
            window.last_use = ++uses_;
            return &window;
        }
    return nullptr;
}

const OutputStream::Window &OutputStream::FillWindow(std::uint64_t offset)
{
    // Windows are allocated only when needed, up to four, and each fill after that reuses the
    // least recently used one.
    if (windows_.size() < kWindows)
        windows_.emplace_back().bytes.reset(new std::uint8_t[kWindowSize]);
    Window &window = *std::min_element(windows_.begin(), windows_.end(),
                                       [](const Window &a, const Window &b) { return a.last_use < b.last_use; });
    // A read is cut short at the end of the source, and an offset past the end gives an empty
    // window.
    const std::uint64_t left = source_.Size() > offset ? source_.Size() - offset : 0;
    // If ReadAt throws, the window claims no bytes at the new offset.
    window.size = 0;  // empty until the read succeeds
    window.offset = offset;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowSize, left));
    source_.ReadAt(offset, window.bytes.get(), size);
    window.size = size;
    window.last_use = ++uses_;
    return window;
}

void OutputStream::Flush()
{
    if (used_ == 0)
        return;
    sink_.WriteAt(flushed_, buffer_.get(), used_);
    flushed_ += used_;
    used_ = 0;
    Report(false);
}

void OutputStream::Finish()
{
    Flush();
    Report(true);
}

void OutputStream::Report(bool always)
{
    // Reports only after 16 MiB have passed since the last one, unless the report is forced.
    // Finish forces one so the last figure equals the total written.
    if (!progress_ || (!always && flushed_ - reported_ < kReportEvery))
        return;
    reported_ = flushed_;
    progress_(flushed_, total_size_);
}

void WriteHeader(OutputStream &out, FourCC type, std::uint64_t payload_size, const Box *original)
{
    const std::uint32_t header = HeaderSize(type, payload_size);
    const std::uint64_t total = header + payload_size;
    // A header of 16 bytes, or 32 for 'uuid', uses the 64-bit size form. Headers of 8 or 24 bytes
    // keep the size in 32 bits.
    const bool large = header == 16 || header == 32;
    out.U32(large ? 1 : static_cast<std::uint32_t>(total));
    out.U32(type);
    if (large)
        out.U64(total);
    // The 16-byte extended type is copied from just before the input payload, so a 'uuid' header
    // needs `original`.
    if (type == kUuid)
        out.Copy(original->PayloadOffset() - 16, 16);
}

void WriteBox(OutputStream &out, const Box &box, const Replacements &replacements)
{
    if (const Payload *payload = ReplacementOf(box, replacements)) {
        WriteHeader(out, payload->Type(), payload->Size());
        payload->Write(out);
    } else if (box.container) {
        WriteHeader(out, box.type, ContainerBodySize(box, replacements), &box);
        // The container's own bytes before and after its children are copied from the input around
        // the rewritten children.
        out.Copy(box.PayloadOffset(), box.prefix_size);
        for (const Box &child : box.children)
            WriteBox(out, child, replacements);
        out.Copy(box.End() - box.trailer_size, box.trailer_size);
    } else if (box.size_to_end) {
        WriteHeader(out, box.type, box.PayloadSize(), &box);
        out.Copy(box.PayloadOffset(), box.PayloadSize());
    } else {
        // A box with no replacement, children or size-to-end is copied whole, header included.
        out.Copy(box.offset, box.size);
    }
}

void CopyMedia(OutputStream &out, std::span<const TrackSamples> tracks, std::uint64_t bound_ns)
{
    std::uint64_t run_offset = 0;
    std::uint64_t run_length = 0;
    // Touching pieces grow the current run, so (100,50), (150,30), (400,10) become Copy(100,80)
    // and then Copy(400,10).
    const auto piece = [&](std::uint64_t offset, std::uint64_t length) {
        if (length == 0)
            return;
        if (run_length > 0 && run_offset + run_length == offset) {
            run_length += length;
            return;
        }
        out.Copy(run_offset, run_length);
        run_offset = offset;
        run_length = length;
    };
    PlannedChunk chunk;
    for (ChunkWalk walk(tracks, bound_ns); walk.Next(chunk, piece);) {
    }
    // The walk leaves its last run pending, so it is copied here.
    out.Copy(run_offset, run_length);
}

}  // namespace mp4
