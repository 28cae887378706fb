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

// A track's new 'stco', or 'co64' once an offset needs 64 bits: its chunk
// offsets, which count from the start of the new media data, moved to
// where that lands in the file.
class NewChunkOffsets final : public Payload
{
public:
    explicit NewChunkOffsets(MediaOffsets offsets) : offsets_(std::move(offsets)) {}

    FourCC Type() const override { return wide_ ? MakeFourCC("co64") : MakeFourCC("stco"); }
    std::uint64_t Size() const override { return 8 + std::uint64_t{offsets_.Size()} * (wide_ ? 8 : 4); }

    void Write(ByteWriter &out) const override
    {
        out.U32(0);  // version and flags
        out.U32(static_cast<std::uint32_t>(offsets_.Size()));
        // Encoded a block at a time: a table of short chunks has millions of entries.
        std::uint8_t block[64u << 10];
        std::size_t used = 0;
        const int width = wide_ ? 8 : 4;
        offsets_.ForEach([&](std::uint64_t offset) {
            StoreBigEndian(block + used, width, media_offset_ + offset);
            used += width;
            if (used == sizeof block) {
                out.Put(block, used);
                used = 0;
            }
        });
        out.Put(block, used);
    }

    // Moves the offsets by where the media data starts; returns whether that
    // made the table go 64-bit, which grows it.
    bool Place(std::uint64_t media_offset)
    {
        media_offset_ = media_offset;
        const std::size_t count = offsets_.Size();
        if (wide_ || count == 0 || media_offset + offsets_.Last() <= 0xFFFFFFFFu)
            return false;
        wide_ = true;
        return true;
    }

private:
    MediaOffsets offsets_;
    std::uint64_t media_offset_ = 0;
    bool wide_ = false;
};

// Everything decided before the first byte is written.
struct Plan
{
    Movie movie;
    std::uint64_t bound_ns = 0;  // the chunk length bound
    Layout layout;
    Replacements replacements;
    std::vector<const Box *> head;  // the top-level boxes before 'moov', in order
    std::vector<const Box *> tail;  // those after the new 'mdat', in order
    std::vector<ItemMover::Piece> loose_items;  // item bytes in no sample, after the samples
    std::uint64_t loose_item_bytes = 0;
    std::uint64_t media_offset = 0;  // where the new 'mdat' payload starts
    // Every sample and loose item would be copied to where it lies already:
    // the new media data is the input's own, byte for byte.
    bool media_in_place = false;
    Summary summary;
};

// 'ftyp' first, then the kept boxes that came before the last 'mdat' in
// their order (boxes between two 'mdat's count as before); those after the
// last 'mdat' (a trailer that readers find from the end of the file) stay after.
void SortTopLevel(Plan &plan)
{
    const std::vector<Box> &top = plan.movie.top;
    const auto first_ftyp = std::find_if(top.begin(), top.end(), [](const Box &box) { return box.type == kFtyp; });
    const auto last_mdat = std::find_if(top.rbegin(), top.rend(), [](const Box &box) { return box.type == kMdat; });
    const Box *ftyp = first_ftyp == top.end() ? nullptr : &*first_ftyp;
    const Box *media_end = last_mdat == top.rend() ? nullptr : &*last_mdat;
    if (ftyp)
        plan.head.push_back(ftyp);
    bool after_media = false;
    for (const Box &box : top) {
        if (&box == media_end)
            after_media = true;
        const bool left_out = box.type == MakeFourCC("moov") || box.type == kMdat || &box == ftyp;
        if (!left_out)
            (after_media ? plan.tail : plan.head).push_back(&box);
    }
}

// Bytes of the new 'mdat' payload: the samples, then the items outside them.
std::uint64_t MediaSize(const Plan &plan)
{
    return plan.layout.media_size + plan.loose_item_bytes;
}

std::uint64_t MediaOffset(const Plan &plan)
{
    std::uint64_t offset = 0;
    for (const Box *box : plan.head)
        offset += OutputSize(*box, plan.replacements);
    offset += OutputSize(*plan.movie.moov, plan.replacements);
    return offset + HeaderSize(kMdat, MediaSize(plan));
}

// Items stored at file offsets get a generated 'iloc', rebased once the
// media data's place is known.
class ItemsToMove
{
public:
    explicit ItemsToMove(Plan &plan)
    {
        Movie &movie = plan.movie;
        if (movie.file_items.empty())
            return;
        std::vector<const Box *> boxes;
        for (const FileItems &items : movie.file_items)
            boxes.push_back(items.box);
        // The tables move to their new boxes: an 'iloc' can be as large as its 'moov'.
        ItemMover mover(std::move(movie.file_items), movie.tracks, MediaData(movie.media_data));
        movie.file_items.clear();
        ItemMover::Placed placed = std::move(mover).Place(plan.bound_ns, plan.layout.media_size);
        plan.loose_item_bytes = placed.pieces_size;
        plan.loose_items = std::move(placed.pieces);
        tables_ = std::move(placed.tables);
        for (std::size_t b = 0; b < boxes.size(); ++b)
            plan.replacements[boxes[b]] = tables_[b];
    }

    // Returns whether an 'iloc' grew.
    bool Rebase(std::uint64_t media_offset)
    {
        bool widened = false;
        for (const auto &table : tables_)
            widened = table->Place(media_offset) || widened;
        return widened;
    }

private:
    std::vector<std::shared_ptr<NewItemLocations>> tables_;
};

// A track's offsets go 64-bit when any of them would not fit 32 bits, and an
// item's offset field widens when its value needs it. Either grows 'moov'
// and moves the media data, so it is decided until nothing changes.
void PlaceMedia(Plan &plan, const std::vector<std::shared_ptr<NewChunkOffsets>> &offsets, ItemsToMove &items)
{
    bool changed = true;
    while (changed) {
        plan.media_offset = MediaOffset(plan);
        changed = items.Rebase(plan.media_offset);
        for (const auto &payload : offsets)
            changed = payload->Place(plan.media_offset) || changed;
    }
}

// Hands the planned tables of each track to the boxes they replace.
std::vector<std::shared_ptr<NewChunkOffsets>> ReplaceChunkTables(Plan &plan)
{
    std::vector<std::shared_ptr<NewChunkOffsets>> offsets;
    for (std::size_t t = 0; t < plan.movie.tracks.size(); ++t) {
        TrackLayout &track = plan.layout.tracks[t];
        const TrackBoxes &boxes = plan.movie.track_boxes[t];
        SampleToChunk sample_to_chunk;
        sample_to_chunk.entries = std::move(track.sample_to_chunk);
        plan.replacements[boxes.sample_to_chunk] = std::make_shared<TablePayload<SampleToChunk>>(std::move(sample_to_chunk));
        offsets.push_back(std::make_shared<NewChunkOffsets>(std::move(track.chunk_offsets)));
        plan.replacements[boxes.chunk_offsets] = offsets.back();
    }
    return offsets;
}

std::uint64_t TailOffset(const Plan &plan)
{
    return plan.media_offset + MediaSize(plan);
}

// Where `box` lands in the new file.
std::uint64_t NewOffset(const Plan &plan, const Box &box)
{
    std::uint64_t offset = 0;
    for (const Box *head : plan.head) {
        if (head == &box)
            return offset;
        offset += OutputSize(*head, plan.replacements);
    }
    offset = TailOffset(plan);
    for (const Box *tail : plan.tail) {
        if (tail == &box)
            return offset;
        offset += OutputSize(*tail, plan.replacements);
    }
    throw std::logic_error("mp4 engine: a kept box has no place in the new file");
}

void FollowAuxiliaryTracks(Plan &plan)
{
    if (auto &offset = plan.movie.auxiliary_tracks_offset)
        MoveAuxiliaryTracksOffset(*offset, NewOffset(plan, *offset->axte));
}

Summary Summarize(const Plan &plan, std::uint64_t old_size)
{
    Summary summary;
    summary.tracks = static_cast<std::uint32_t>(plan.movie.tracks.size());
    for (const TrackSamples &track : plan.movie.tracks)
        summary.samples += track.SampleCount();
    summary.chunks = plan.layout.chunk_count;
    summary.old_size = old_size;
    summary.new_size = TailOffset(plan);
    for (const Box *box : plan.tail)
        summary.new_size += OutputSize(*box, plan.replacements);
    summary.new_size += plan.movie.trailing_bytes.size;
    summary.moov_was_first = plan.movie.moov_was_first;
    summary.moov_first = true;
    summary.fragments = plan.movie.fragments;
    return summary;
}

// Whether every sample, and then every item outside them, would be copied to
// the offset it comes from, one after the other from the start of the new
// media data.
bool MediaStaysInPlace(const Plan &plan)
{
    const Layout &layout = plan.layout;
    std::uint64_t next = plan.media_offset;
    if (layout.media_size > 0) {
        if (!layout.input_in_order || layout.input_start != next)
            return false;
        next += layout.media_size;
    }
    for (const ItemMover::Piece &piece : plan.loose_items) {
        if (piece.length == 0)
            continue;
        if (piece.offset != next)
            return false;
        next += piece.length;
    }
    return next == TailOffset(plan);
}

// A still image is left as it is.
Summary StillImageSummary(const Movie &movie, std::uint64_t size)
{
    Summary summary;
    summary.old_size = size;
    summary.new_size = size;
    summary.moov_was_first = movie.moov_was_first;
    summary.moov_first = movie.moov_was_first;
    summary.still_image = true;
    return summary;
}

Plan MakePlan(const Source &source, const Options &options)
{
    Plan plan;
    plan.bound_ns = InterleaveNanoseconds(options.interleave_ms);  // a bad option fails before any reading
    plan.movie = ReadMovie(source);
    if (plan.movie.still_image) {
        plan.summary = StillImageSummary(plan.movie, source.Size());
        return plan;
    }
    plan.replacements = plan.movie.generated;
    plan.layout = PlanLayout(plan.movie.tracks, plan.bound_ns);
    SortTopLevel(plan);
    if (plan.movie.auxiliary_tracks_offset)
        plan.replacements[plan.movie.auxiliary_tracks_offset->ilst] = plan.movie.auxiliary_tracks_offset->payload;
    ItemsToMove items(plan);
    PlaceMedia(plan, ReplaceChunkTables(plan), items);
    FollowAuxiliaryTracks(plan);
    plan.media_in_place = MediaStaysInPlace(plan);
    plan.summary = Summarize(plan, source.Size());
    return plan;
}

// Everything in front of the media data: the head boxes, 'moov', the 'mdat' header.
void WriteHead(OutputStream &out, const Plan &plan)
{
    for (const Box *box : plan.head)
        WriteBox(out, *box, plan.replacements);
    WriteBox(out, *plan.movie.moov, plan.replacements);
    WriteHeader(out, kMdat, MediaSize(plan));
    if (out.Position() != plan.media_offset)
        throw std::logic_error("mp4 engine: 'moov' came out at a different size than planned");
}

void WritePlan(const Source &source, Sink &sink, const Plan &plan, const Progress &progress)
{
    OutputStream out(source, sink, plan.summary.new_size, progress);
    WriteHead(out, plan);
    if (plan.media_in_place) {
        out.Copy(plan.media_offset, MediaSize(plan));  // what walking the samples would copy, at once
    } else {
        CopyMedia(out, plan.movie.tracks, plan.bound_ns);
        for (const ItemMover::Piece &piece : plan.loose_items)
            out.Copy(piece.offset, piece.length);
    }
    for (const Box *box : plan.tail)
        WriteBox(out, *box, plan.replacements);
    out.Copy(plan.movie.trailing_bytes.offset, plan.movie.trailing_bytes.size);
    out.Finish();
    if (out.Position() != plan.summary.new_size)
        throw std::logic_error("mp4 engine: the media data came out at a different size than planned");
}

// Compares what is written with the input's bytes at the same offsets, and
// opens the real output only at the first difference: the input's bytes in
// front of it, the same as those written, are copied there first. So a file
// that has the layout already is never written, and one that has not is
// planned and written in one pass.
class WriteFromFirstDifference final : public Sink
{
public:
    WriteFromFirstDifference(const Source &input, const std::function<Sink &()> &open_output)
        : input_(input), open_output_(open_output)
    {
    }

    void WriteAt(std::uint64_t offset, const void *data, std::size_t length) override
    {
        if (!output_ && !SameAsInput(offset, static_cast<const std::uint8_t *>(data), length))
            Open(offset);
        if (output_)
            output_->WriteAt(offset, data, length);
    }

    // Bytes copied to where they are need no comparing, nor reading, however
    // few: most of a file in its layout is.
    std::uint64_t CopyFrom(const Source &source, std::uint64_t from, std::uint64_t to, std::uint64_t length) override
    {
        if (output_)
            return output_->CopyFrom(source, from, to, length);
        return from == to ? length : 0;
    }
    std::uint64_t ShortestCopy() const override { return output_ ? output_->ShortestCopy() : 1; }

    bool Writing() const { return output_ != nullptr; }

private:
    bool SameAsInput(std::uint64_t offset, const std::uint8_t *bytes, std::size_t length)
    {
        while (length > 0) {
            const std::size_t take = std::min(length, sizeof input_bytes_);
            input_.ReadAt(offset, input_bytes_, take);
            if (!std::equal(bytes, bytes + take, input_bytes_))
                return false;
            offset += take;
            bytes += take;
            length -= take;
        }
        return true;
    }

    void Open(std::uint64_t same_until)
    {
        Sink &output = open_output_();
        for (std::uint64_t done = 0; done < same_until;) {
            std::uint64_t copied = output.CopyFrom(input_, done, done, same_until - done);
            if (copied == 0) {
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(same_until - done, sizeof input_bytes_));
                input_.ReadAt(done, input_bytes_, take);
                output.WriteAt(done, input_bytes_, take);
                copied = take;
            }
            done += copied;
        }
        output_ = &output;
    }

    const Source &input_;
    const std::function<Sink &()> &open_output_;
    Sink *output_ = nullptr;
    std::uint8_t input_bytes_[64u << 10];
};

// A still image is copied as it is, or left alone.
Summary KeepStillImage(const Source &input, const Plan &plan, const Options &options, const Progress &progress,
                       const std::function<Sink &()> &open_output)
{
    Summary summary = plan.summary;
    if (options.leave_alone_if_in_layout) {
        summary.left_alone = true;
        return summary;
    }
    OutputStream out(input, open_output(), input.Size(), progress);
    out.Copy(0, input.Size());
    out.Finish();
    return summary;
}

// Plans, then writes to the sink `open_output` gives, unless the input is left alone.
Summary PlanAndWrite(const Source &input, const Options &options, const Progress &progress,
                     const std::function<Sink &()> &open_output)
{
    const Plan plan = MakePlan(input, options);
    if (plan.movie.still_image)
        return KeepStillImage(input, plan, options, progress, open_output);
    // Only a file of the new size whose media data stays where it is may have the layout already.
    if (!options.leave_alone_if_in_layout || input.Size() != plan.summary.new_size || !plan.media_in_place) {
        WritePlan(input, open_output(), plan, progress);
        return plan.summary;
    }
    const auto sink = std::make_unique<WriteFromFirstDifference>(input, open_output);
    WritePlan(input, *sink, plan, [&](std::uint64_t done, std::uint64_t total) {
        if (sink->Writing() && progress)
            progress(done, total);
    });
    Summary summary = plan.summary;
    summary.left_alone = !sink->Writing();
    return summary;
}

}  // namespace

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

}  // namespace mp4
