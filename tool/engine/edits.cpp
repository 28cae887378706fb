/*
 * Rebuilds a track's edit list for the flattened output, whose media times count from the track's
 * first decode time, and converts times between the track's and the movie's timescales. FlatEdits
 * first checks the shift against LeadingEmptyTime. With no input list it builds one from the
 * decode delay; otherwise it walks the input's entries, shortening the empty edits by the shift
 * and moving media edits onto the flat timeline. SerializedEditList puts a box header before the
 * result.
 */
#include "edits.h"

#include "basics.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace mp4 {

namespace {

// 1.0 in 16.16 fixed point: the media rate of an edit played at normal speed.
constexpr std::uint32_t kNormalRate = 0x10000;

// Only the entries are compared, so a list that differs from the input only in version or flags
// counts as unchanged.
bool SameEntries(const EditList &a, const EditList &b)
{
    return std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(),
                      [](const EditList::Entry &x, const EditList::Entry &y) {
                          return x.segment_duration == y.segment_duration && x.media_time == y.media_time
                              && x.media_rate == y.media_rate;
                      });
}

// Appends an empty edit, joined with an empty one before it.
void AddEmpty(EditList &list, std::uint64_t duration)
{
    // A negative media time marks an empty edit. Two in a row become one, so 100 followed by 50
    // makes a single edit of 150.
    if (!list.entries.empty() && list.entries.back().media_time < 0) {
        std::uint64_t &joined = list.entries.back().segment_duration;
        if (duration > std::numeric_limits<std::uint64_t>::max() - joined)
            throw Error(ErrorKind::Unsupported, "an edit list is longer than 64 bits of the movie's timescale");
        joined += duration;
    } else
        list.entries.push_back({duration, -1, kNormalRate});
}

std::int64_t FlatMediaTime(std::uint64_t media_time, const TrackTiming &track)
{
    return static_cast<std::int64_t>(media_time - track.first_decode_time);
}

}  // namespace

std::uint64_t Rescale(std::uint64_t ticks, std::uint32_t from, std::uint32_t to)
{
    // Rounds to the nearest tick in 128 bits. For 1001 ticks at 30000 to 600: (600600 + 15000) /
    // 30000 = 20.
    const Wide scaled = (Wide(ticks) * to + from / 2) / from;
    if (scaled > std::numeric_limits<std::uint64_t>::max())
        throw Error(ErrorKind::Unsupported, "a duration does not fit 64 bits in the movie's timescale");
    return static_cast<std::uint64_t>(scaled);
}

std::uint64_t LeadingEmptyTime(const std::optional<EditList> &input, const TrackTiming &track,
                               std::uint32_t movie_timescale)
{
    // Without an edit list, the leading empty time is the first decode time in the movie's
    // timescale. With a list, it is the sum of the empty edits up to the first media edit that has
    // a duration or is the last entry.
    if (!input)
        return Rescale(track.first_decode_time, track.timescale, movie_timescale);
    std::uint64_t empty = 0;
    for (std::size_t k = 0; k < input->entries.size(); ++k) {
        const EditList::Entry &entry = input->entries[k];
        const bool last = k + 1 == input->entries.size();
        if (entry.media_time < 0)
            empty += entry.segment_duration;
        else if (entry.segment_duration != 0 || last)
            break;  // an edit of no duration before others shows nothing
    }
    return empty;
}

std::optional<EditList> FlatEdits(const std::optional<EditList> &input, const TrackTiming &track,
                                  std::uint32_t movie_timescale, std::uint64_t shift)
{
    if (shift > LeadingEmptyTime(input, track, movie_timescale))
        throw std::logic_error("mp4 engine: a track would start before the movie");
    EditList list;
    if (!input) {
        // The media shown from its start, as the input's decode times had it.
        const std::uint64_t delay = Rescale(track.first_decode_time, track.timescale, movie_timescale) - shift;
        if (delay == 0)
            return std::nullopt;
        AddEmpty(list, delay);
        if (track.composition_end > 0)
            list.entries.push_back({Rescale(track.composition_end, track.timescale, movie_timescale), 0, kNormalRate});
        return list;
    }
    list.version = input->version;
    list.flags = input->flags;
    const std::uint64_t composition_end = track.first_decode_time + track.composition_end;
    std::uint64_t to_take = shift;
    for (std::size_t k = 0; k < input->entries.size(); ++k) {
        const EditList::Entry &entry = input->entries[k];
        std::uint64_t duration = entry.segment_duration;
        if (entry.media_time < 0) {
            // The shift is taken out of the leading empty edits in order. With a shift of 300 and
            // empty edits of 200 and 500, the first edit disappears and the second becomes 400; an
            // empty edit of zero duration is kept.
            const std::uint64_t taken = std::min(to_take, duration);
            to_take -= taken;
            if (duration == 0 || duration > taken)
                AddEmpty(list, duration - taken);
            continue;
        }
        auto media_time = static_cast<std::uint64_t>(entry.media_time);
        const bool last = k + 1 == input->entries.size();
        if (duration == 0 && last) {
            // In a fragmented file: up to the end of the media, as shown.
            duration = composition_end > media_time
                ? Rescale(composition_end - media_time, track.timescale, movie_timescale)
                : 0;
        }
        if (media_time < track.first_decode_time && duration > 0) {
            // The input had no samples there: the flat track shows nothing as long.
            const std::uint64_t gap =
                std::min(duration, Rescale(track.first_decode_time - media_time, track.timescale, movie_timescale));
            AddEmpty(list, gap);
            duration -= gap;
            media_time = track.first_decode_time;
            if (duration == 0)
                continue;
        }
        list.entries.push_back({duration, FlatMediaTime(std::max(media_time, track.first_decode_time), track),
                                entry.media_rate});
    }
    // Version 1 is needed once a duration exceeds 32 bits or a media time exceeds the int32 range;
    // otherwise the input's version is kept.
    for (const EditList::Entry &entry : list.entries)
        if (entry.segment_duration > 0xFFFFFFFFu || entry.media_time > std::numeric_limits<std::int32_t>::max())
            list.version = 1;
    if (SameEntries(list, *input))
        return std::nullopt;
    return list;
}

std::uint64_t EditsDuration(const EditList &list)
{
    std::uint64_t total = 0;
    for (const EditList::Entry &entry : list.entries)
        total += entry.segment_duration;
    return total;
}

std::vector<std::uint8_t> SerializedEditList(const EditList &list)
{
    TablePayload<EditList> payload(list);
    VectorWriter out;
    // A 32-bit size covering the 8 header bytes and the body, then the type, ahead of the body.
    out.U32(static_cast<std::uint32_t>(8 + payload.Size()));
    out.U32(list.Type());
    payload.Write(out);
    return out.bytes;
}

}  // namespace mp4
