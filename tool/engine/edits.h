#pragma once

// The edit lists and durations of a flattened movie. A fragmented track's
// media times start at its first decode time; the flat track's start at 0.
// Its edit list is moved along, so that it shows the same samples at the
// same times as before: the whole movie may start earlier by one amount,
// the same for every track.

#include "box.h"
#include "rewrite.h"
#include "tables.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mp4 {

// `ticks` of `from` per second in `to` per second, rounded.
std::uint64_t Rescale(std::uint64_t ticks, std::uint32_t from, std::uint32_t to);

// What the edit list of a flattened track depends on.
struct TrackTiming
{
    std::string name;
    std::uint32_t timescale = 0;
    std::uint64_t first_decode_time = 0;  // in the input, where the flat media starts
    std::uint64_t media_duration = 0;     // the sum of the samples' durations
    // The latest end of a sample's composition time (its composition time
    // and duration), counted from the first decode time; with B-frames
    // later than the media duration, and never less than 0.
    std::uint64_t composition_end = 0;
};

// How long the track shows nothing at the start of the movie, in the
// movie's timescale: at most this much can be taken off its front.
std::uint64_t LeadingEmptyTime(const std::optional<EditList> &input, const TrackTiming &track,
                               std::uint32_t movie_timescale);

// The edit list that shows in the flat movie what `input` showed in the
// fragmented one, `shift` (at most LeadingEmptyTime) earlier. An edit of
// duration 0 at the end of a fragmented track's list runs to the end of its
// composition times. Returns nothing when the input's list (or its absence)
// shows it already.
std::optional<EditList> FlatEdits(const std::optional<EditList> &input, const TrackTiming &track,
                                  std::uint32_t movie_timescale, std::uint64_t shift);

std::uint64_t EditsDuration(const EditList &list);

// A complete 'elst' box holding `list`: the body of a new 'edts'.
std::vector<std::uint8_t> SerializedEditList(const EditList &list);

// A movie, track or media header (MovieHeader, TrackHeader, MediaHeader)
// read through its field list, whose duration the flattening sets; the
// bytes after the duration stay as they are.
template <class Fields>
class DurationHeader
{
public:
    DurationHeader(const Source &source, const Box &box) : box_(&box), type_(box.type)
    {
        const std::vector<std::uint8_t> body = ReadPayload(source, box);
        ByteReader reader(body, box.Describe());
        FieldIo io(reader);
        fields_.Fields(io);
        if (fields_.version > 1)
            throw Error(ErrorKind::Malformed, box.Describe() + " is of an unknown version");
        const auto rest = reader.Take(reader.Remaining());
        rest_.assign(rest.begin(), rest.end());
    }

    // The box it was read from, while the box stays where it was.
    const Box &Original() const { return *box_; }
    const Fields &Get() const { return fields_; }

    // The body with `duration`, in version 1 when it needs 64 bits.
    std::shared_ptr<BytesPayload> WithDuration(std::uint64_t duration) const
    {
        Fields fields = fields_;
        fields.duration = duration;
        if (duration > 0xFFFFFFFFu)
            fields.version = 1;
        VectorWriter out;
        FieldIo io(out);
        fields.Fields(io);
        out.Put(rest_.data(), rest_.size());
        return std::make_shared<BytesPayload>(type_, std::move(out.bytes));
    }

private:
    const Box *box_;
    FourCC type_;
    Fields fields_;
    std::vector<std::uint8_t> rest_;
};

}  // namespace mp4
