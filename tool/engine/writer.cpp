#include "writer.h"

#include "source.h"

#include <algorithm>
#include <cstring>

namespace mp4 {

namespace {

constexpr std::size_t kBufferSize = 256u << 10;
// The read-ahead window that serves the pieces of runs shorter than a kernel
// copy; large enough to span the few frames by which the new order strays
// from the input's.
constexpr std::size_t kWindowSize = 1u << 20;
// Runs at least this long go through copy_file_range.
constexpr std::uint64_t kKernelCopyMin = 512u << 10;
constexpr std::uint64_t kReportEvery = 16u << 20;

constexpr FourCC kUuid = MakeFourCC("uuid");

std::uint64_t ContainerBodySize(const Box &box, const Replacements &replacements)
{
    std::uint64_t body = box.prefix_size + box.trailer_size;
    for (const Box &child : box.children)
        body += OutputSize(child, replacements);
    return body;
}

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
    if (box.size_to_end)
        return HeaderSize(box.type, box.PayloadSize()) + box.PayloadSize();
    return box.size;
}

OutputStream::OutputStream(const Source &source, Sink &sink, std::uint64_t total_size, const Progress &progress)
    : source_(source), sink_(sink), total_size_(total_size), progress_(progress),
      buffer_(new std::uint8_t[kBufferSize]), window_(new std::uint8_t[kWindowSize])
{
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

void OutputStream::Copy(std::uint64_t offset, std::uint64_t length)
{
    if (length == 0)
        return;
    if (length >= kKernelCopyMin) {
        Flush();
        const std::uint64_t copied = sink_.CopyFrom(source_, offset, flushed_, length);
        flushed_ += copied;
        offset += copied;
        length -= copied;
        Report(false);
    }
    // The output visits the input almost in order, so most pieces are served
    // from the read-ahead window. A piece just behind it (a small step back)
    // or a long one is read directly, leaving the window where it is.
    if (InWindow(offset, length)) {
        Put(window_.get() + (offset - window_offset_), static_cast<std::size_t>(length));
        return;
    }
    const bool just_behind = offset < window_offset_ && window_offset_ - offset <= kWindowSize;
    if (just_behind || length > kWindowSize / 2) {
        while (length > 0) {
            const std::size_t read = ReadIntoBuffer(offset, length);
            offset += read;
            length -= read;
        }
        return;
    }
    FillWindow(offset);
    Put(window_.get(), static_cast<std::size_t>(length));
}

std::size_t OutputStream::ReadIntoBuffer(std::uint64_t offset, std::uint64_t length)
{
    if (used_ == kBufferSize)
        Flush();
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize - used_));
    source_.ReadAt(offset, buffer_.get() + used_, take);
    used_ += take;
    return take;
}

bool OutputStream::InWindow(std::uint64_t offset, std::uint64_t length) const
{
    return offset >= window_offset_ && offset - window_offset_ <= window_size_
        && length <= window_size_ - (offset - window_offset_);
}

void OutputStream::FillWindow(std::uint64_t offset)
{
    const std::uint64_t left = source_.Size() > offset ? source_.Size() - offset : 0;
    window_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowSize, left));
    window_offset_ = offset;
    source_.ReadAt(offset, window_.get(), window_size_);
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
    if (!progress_ || (!always && flushed_ - reported_ < kReportEvery))
        return;
    reported_ = flushed_;
    progress_(flushed_, total_size_);
}

void WriteHeader(OutputStream &out, FourCC type, std::uint64_t payload_size, const Box *original)
{
    const std::uint32_t header = HeaderSize(type, payload_size);
    const std::uint64_t total = header + payload_size;
    const bool large = header == 16 || header == 32;
    out.U32(large ? 1 : static_cast<std::uint32_t>(total));
    out.U32(type);
    if (large)
        out.U64(total);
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
        out.Copy(box.PayloadOffset(), box.prefix_size);
        for (const Box &child : box.children)
            WriteBox(out, child, replacements);
        out.Copy(box.End() - box.trailer_size, box.trailer_size);
    } else if (box.size_to_end) {
        WriteHeader(out, box.type, box.PayloadSize(), &box);
        out.Copy(box.PayloadOffset(), box.PayloadSize());
    } else {
        out.Copy(box.offset, box.size);
    }
}

void CopyMedia(OutputStream &out, std::span<const TrackSamples> tracks, const Layout &layout)
{
    std::uint64_t run_offset = 0;
    std::uint64_t run_length = 0;
    for (const ChunkRef &chunk : layout.chunks) {
        const auto &samples = tracks[chunk.track].samples;
        for (std::uint32_t s = chunk.first_sample; s < chunk.first_sample + chunk.sample_count; ++s) {
            const Sample &sample = samples[s];
            if (sample.size == 0)
                continue;
            if (run_length > 0 && run_offset + run_length == sample.offset) {
                run_length += sample.size;
                continue;
            }
            out.Copy(run_offset, run_length);
            run_offset = sample.offset;
            run_length = sample.size;
        }
    }
    out.Copy(run_offset, run_length);
}

}  // namespace mp4
