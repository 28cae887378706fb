#include "rewrite.h"

#include "items.h"
#include "movie.h"
#include "planner.h"
#include "rewrite_source.h"
#include "writer.h"

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>

namespace mp4 {

namespace {

constexpr FourCC kFtyp = MakeFourCC("ftyp");
constexpr FourCC kMdat = MakeFourCC("mdat");

using OffsetsPayload = TablePayload<ChunkOffsets>;
using ItemsPayload = TablePayload<ItemLocations>;

// Everything decided before the first byte is written.
struct Plan
{
    Movie movie;
    Layout layout;
    Replacements replacements;
    std::vector<const Box *> head;  // the top-level boxes before 'moov', in order
    std::uint64_t media_offset = 0;  // where the new 'mdat' payload starts
    Summary summary;
};

bool IsLeftOut(FourCC type)
{
    return type == MakeFourCC("moov") || type == kMdat || type == MakeFourCC("free") || type == MakeFourCC("skip")
        || type == MakeFourCC("wide");
}

// 'ftyp' first, then the other kept top-level boxes in their order.
std::vector<const Box *> HeadBoxes(const std::vector<Box> &top)
{
    std::vector<const Box *> head;
    for (const Box &box : top)
        if (box.type == kFtyp) {
            head.push_back(&box);
            break;
        }
    for (const Box &box : top)
        if (!IsLeftOut(box.type) && (head.empty() || &box != head.front()))
            head.push_back(&box);
    return head;
}

std::uint64_t MediaOffset(const Plan &plan)
{
    std::uint64_t offset = 0;
    for (const Box *box : plan.head)
        offset += OutputSize(*box, plan.replacements);
    offset += OutputSize(*plan.movie.moov, plan.replacements);
    return offset + HeaderSize(kMdat, plan.layout.media_size);
}

// A track's offsets go 64-bit when any of them would not fit 32 bits. That
// grows 'moov' and moves the media data, so it is decided until nothing changes.
void PlaceMedia(Plan &plan, const std::vector<std::shared_ptr<OffsetsPayload>> &offsets)
{
    bool changed = true;
    while (changed) {
        plan.media_offset = MediaOffset(plan);
        changed = false;
        for (const auto &payload : offsets) {
            const ChunkOffsets &table = payload->Get();
            if (!table.wide && !table.offsets.empty() && plan.media_offset + table.offsets.back() > 0xFFFFFFFFu) {
                payload->Edit().wide = true;
                changed = true;
            }
        }
    }
    for (const auto &payload : offsets)
        for (std::uint64_t &offset : payload->Edit().offsets)
            offset += plan.media_offset;
}

// Items stored at file offsets get a generated 'iloc', rebased once the
// media data's place is known. Same field widths, so its size is known now.
class ItemsToMove
{
public:
    explicit ItemsToMove(Plan &plan)
    {
        const Movie &movie = plan.movie;
        if (movie.file_items.empty())
            return;
        mover_.emplace(movie.file_items, movie.tracks);
        mover_->Place(plan.layout);
        for (const FileItems &box : movie.file_items) {
            payloads_.push_back(std::make_shared<ItemsPayload>(box.table));
            plan.replacements[box.box] = payloads_.back();
        }
    }

    void Rebase(std::uint64_t media_offset)
    {
        if (!mover_)
            return;
        std::vector<ItemLocations> rebased = mover_->Rebase(media_offset);
        for (std::size_t b = 0; b < rebased.size(); ++b)
            payloads_[b]->Edit() = std::move(rebased[b]);
    }

private:
    std::optional<ItemMover> mover_;
    std::vector<std::shared_ptr<ItemsPayload>> payloads_;
};

// Hands the planned tables of each track to the boxes they replace.
std::vector<std::shared_ptr<OffsetsPayload>> ReplaceChunkTables(Plan &plan)
{
    std::vector<std::shared_ptr<OffsetsPayload>> offsets;
    for (std::size_t t = 0; t < plan.movie.tracks.size(); ++t) {
        TrackLayout &track = plan.layout.tracks[t];
        const TrackBoxes &boxes = plan.movie.track_boxes[t];
        SampleToChunk sample_to_chunk;
        sample_to_chunk.entries = std::move(track.sample_to_chunk);
        plan.replacements[boxes.sample_to_chunk] = std::make_shared<TablePayload<SampleToChunk>>(std::move(sample_to_chunk));
        ChunkOffsets chunk_offsets;
        chunk_offsets.offsets = std::move(track.chunk_offsets);
        offsets.push_back(std::make_shared<OffsetsPayload>(std::move(chunk_offsets)));
        plan.replacements[boxes.chunk_offsets] = offsets.back();
    }
    return offsets;
}

Summary Summarize(const Plan &plan, std::uint64_t old_size)
{
    Summary summary;
    summary.tracks = static_cast<std::uint32_t>(plan.movie.tracks.size());
    for (const TrackSamples &track : plan.movie.tracks)
        summary.samples += track.samples.size();
    summary.chunks = plan.layout.chunks.size();
    summary.old_size = old_size;
    summary.new_size = plan.media_offset + plan.layout.media_size;
    summary.moov_was_first = plan.movie.moov_was_first;
    summary.moov_first = true;
    return summary;
}

Plan MakePlan(const Source &source, const Options &options)
{
    InterleaveNanoseconds(options.interleave_ms);  // a bad option fails before any reading
    Plan plan;
    plan.movie = ReadMovie(source);
    plan.layout = PlanLayout(plan.movie.tracks, options.interleave_ms);
    plan.head = HeadBoxes(plan.movie.top);
    ItemsToMove items(plan);
    PlaceMedia(plan, ReplaceChunkTables(plan));
    items.Rebase(plan.media_offset);
    plan.summary = Summarize(plan, source.Size());
    return plan;
}

// Everything in front of the media data: the head boxes, 'moov', the 'mdat' header.
void WriteHead(OutputStream &out, const Plan &plan)
{
    for (const Box *box : plan.head)
        WriteBox(out, *box, plan.replacements);
    WriteBox(out, *plan.movie.moov, plan.replacements);
    WriteHeader(out, kMdat, plan.layout.media_size);
    if (out.Position() != plan.media_offset)
        throw std::logic_error("mp4 engine: 'moov' came out at a different size than planned");
}

void WritePlan(const Source &source, Sink &sink, const Plan &plan, const Progress &progress)
{
    OutputStream out(source, sink, plan.summary.new_size, progress);
    WriteHead(out, plan);
    CopyMedia(out, plan.movie.tracks, plan.layout);
    out.Finish();
    if (out.Position() != plan.summary.new_size)
        throw std::logic_error("mp4 engine: the media data came out at a different size than planned");
}

// Whether every sample would be copied to the offset it comes from, one after
// the other from the start of the new media data: then the new media data is
// the input's own, byte for byte, without reading it.
bool MediaStaysInPlace(const Plan &plan)
{
    std::uint64_t next = plan.media_offset;
    for (const ChunkRef &chunk : plan.layout.chunks) {
        const auto &samples = plan.movie.tracks[chunk.track].samples;
        for (std::uint32_t s = chunk.first_sample; s < chunk.first_sample + chunk.sample_count; ++s) {
            if (samples[s].size == 0)
                continue;
            if (samples[s].offset != next)
                return false;
            next += samples[s].size;
        }
    }
    return next == plan.summary.new_size;
}

// Takes the bytes a new file would get and compares them with the input's
// bytes at the same offsets, instead of writing them.
class ComparingSink final : public Sink
{
public:
    explicit ComparingSink(const Source &input) : input_(input) {}

    void WriteAt(std::uint64_t offset, const void *data, std::size_t length) override
    {
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        while (same_ && length > 0) {
            const std::size_t take = std::min(length, sizeof input_bytes_);
            input_.ReadAt(offset, input_bytes_, take);
            same_ = std::equal(bytes, bytes + take, input_bytes_);
            offset += take;
            bytes += take;
            length -= take;
        }
    }

    // Bytes that would be copied to where they are need no comparing.
    std::uint64_t CopyFrom(const Source &, std::uint64_t from, std::uint64_t to, std::uint64_t length) override
    {
        return from == to ? length : 0;
    }

    bool Same() const { return same_; }

private:
    const Source &input_;
    bool same_ = true;
    std::uint8_t input_bytes_[64u << 10];
};

// Whether writing `plan` would reproduce the input exactly. Reads only the
// bytes in front of the media data.
bool InputHasLayout(const Source &input, const Plan &plan)
{
    if (input.Size() != plan.summary.new_size || !MediaStaysInPlace(plan))
        return false;
    const auto sink = std::make_unique<ComparingSink>(input);
    OutputStream out(input, *sink, plan.summary.new_size, {});
    WriteHead(out, plan);
    out.Finish();
    return sink->Same();
}

// Plans, then writes to the sink `open_output` gives, unless the input is left alone.
template <class OpenOutput>
Summary PlanAndWrite(const Source &input, const Options &options, const Progress &progress, OpenOutput open_output)
{
    const Plan plan = MakePlan(input, options);
    if (options.leave_alone_if_in_layout && InputHasLayout(input, plan)) {
        Summary summary = plan.summary;
        summary.left_alone = true;
        return summary;
    }
    WritePlan(input, open_output(), plan, progress);
    return plan.summary;
}

}  // namespace

Summary Check(const Source &input, const Options &options)
{
    return MakePlan(input, options).summary;
}

Summary Rewrite(const Source &input, Sink &output, const Options &options, const Progress &progress)
{
    return PlanAndWrite(input, options, progress, [&]() -> Sink & { return output; });
}

Summary Rewrite(int in_fd, const std::function<int()> &open_output, const Options &options, const Progress &progress)
{
    const FdSource input(in_fd);
    // The media data is read mostly front to back; a larger read-ahead helps.
    ::posix_fadvise(in_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::optional<FdSink> output;
    return PlanAndWrite(input, options, progress, [&]() -> Sink & { return output.emplace(open_output()); });
}

Summary Rewrite(int in_fd, int out_fd, const Options &options, const Progress &progress)
{
    return Rewrite(in_fd, [out_fd] { return out_fd; }, options, progress);
}

}  // namespace mp4
