/*
 * Reads an input file into a Movie. ReadMovie parses the top-level boxes and stops early for a
 * still image. Otherwise it finds the single 'moov', refuses compressed headers, and flattens any
 * fragments into per-track tables keyed by track ID. ReadTrack then handles each 'trak': it takes
 * the flattened tables when there are some or reads them from 'stbl', checks them against each
 * other and against the media data, and records the 'stsc' and chunk-offset boxes that the new
 * layout replaces. After the tracks, shared sample bytes are refused and each 'iloc' in a 'meta'
 * that has items stored at file offsets is collected. Nothing is written; each refusal is thrown
 * as Malformed or Unsupported.
 */
#include "movie.h"

#include "basics.h"
#include "fragments.h"
#include "rewrite.h"
#include "source.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>

namespace mp4 {

namespace {

constexpr FourCC kMoov = MakeFourCC("moov");
constexpr FourCC kMdat = MakeFourCC("mdat");

// A compressed QuickTime movie header hides its tracks: rewriting would drop their media.
void RefuseCompressedMovie(const Box &moov)
{
    // Any 'cmov' child of the movie box refuses the whole file, even when some tracks are visible
    // beside it.
    if (moov.Child(MakeFourCC("cmov")))
        throw Unsupported("compressed QuickTime movie headers ('cmov') are not supported");
}

Box &FindMoov(std::vector<Box> &top)
{
    Box *moov = nullptr;
    // Every top-level box is scanned rather than stopping at the first 'moov', so that a second
    // one is refused and not silently ignored.
    for (Box &box : top) {
        if (box.type != kMoov)
            continue;
        if (moov)
            throw Malformed("the file has two 'moov' boxes");
        moov = &box;
    }
    if (!moov)
        throw Malformed("the file has no 'moov' box: it is not a complete MP4 file");
    return *moov;
}

// Items in a top-level 'meta' without a single track, and no fragments.
bool IsStillImage(const TopLevel &top)
{
    // For example, 'ftyp', 'meta', 'mdat' is a still image, but the same file with a 'moov'
    // holding one 'trak' is not. Any top-level 'meta' sets `items`, whatever it holds.
    std::size_t movies = 0;
    bool items = false;
    bool tracks = false;
    for (const Box &box : top.boxes) {
        items = items || box.type == MakeFourCC("meta");
        if (box.type == kMoov) {
            ++movies;
            // Only direct children of each 'moov' are looked at for 'trak'.
            tracks = tracks || std::any_of(box.children.begin(), box.children.end(), [](const Box &child) {
                         return child.type == MakeFourCC("trak");
                     });
        }
    }
    return items && movies <= 1 && !tracks && top.fragment_count == 0;
}

void CheckDataReferences(const Source &source, const Box &minf, const std::string &track)
{
    const Box *dinf = minf.Child(MakeFourCC("dinf"));
    const Box *dref = dinf ? dinf->Child(MakeFourCC("dref")) : nullptr;
    if (!dref)
        return;  // QuickTime may leave it out: the data is in this file
    // Every entry is checked, so one external reference refuses the track even if no chunk uses
    // that entry.
    for (const DataReferences::Entry &entry : ReadTable<DataReferences>(source, *dref).entries)
        if (!entry.SelfContained())
            throw Unsupported(track + ": its media data lives in another file (data reference " + Quoted(entry.type)
                              + " is not self-contained)");
}

const Box &OneOf(const Box &stbl, FourCC a, FourCC b, const std::string &track)
{
    // Exactly one of the two alternatives must be present, and both or neither is malformed. It
    // serves 'stco'/'co64' and 'stsz'/'stz2'.
    const Box *first = stbl.Child(a);
    const Box *second = stbl.Child(b);
    if (first && second)
        throw Malformed(track + " has both " + Quoted(a) + " and " + Quoted(b));
    if (!first && !second)
        throw Malformed(track + " has neither " + Quoted(a) + " nor " + Quoted(b));
    return first ? *first : *second;
}

// Checks the sample-to-chunk runs against the chunk and description counts.
void CheckSampleToChunk(const SampleTables &tables, const std::string &track)
{
    const auto &entries = tables.chunks.entries;
    const std::size_t chunk_count = tables.offsets.Count();
    // An empty 'stsc' is allowed only when there are no chunks at all.
    if (chunk_count > 0 && entries.empty())
        throw Malformed(track + ": 'stsc' is empty but there are " + std::to_string(chunk_count) + " chunks");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const SampleToChunk::Entry &entry = entries[i];
        // first_chunk is 1-based: the first entry must be 1, later ones must rise strictly, and
        // none may pass the chunk count.
        if (i == 0 ? entry.first_chunk != 1 : entry.first_chunk <= entries[i - 1].first_chunk)
            throw Malformed(track + ": 'stsc' entries do not start at chunk 1 and ascend");
        if (entry.first_chunk > chunk_count)
            throw Malformed(track + ": 'stsc' refers to chunk " + std::to_string(entry.first_chunk) + " of "
                            + std::to_string(chunk_count));
        // Description indexes are 1-based as well, so 0 is as invalid as one past the 'stsd' entry
        // count.
        if (entry.description_index == 0 || entry.description_index > tables.description_count)
            throw Malformed(track + ": 'stsc' uses sample description " + std::to_string(entry.description_index)
                            + " of " + std::to_string(tables.description_count));
    }
}

// Counts are checked against the table bytes (or the file size) before the
// per-sample vector is sized.
void CheckSampleCounts(const SampleTables &tables, std::uint64_t file_size, const std::string &track)
{
    const SampleSizes &sizes = tables.sizes;
    // Only a constant size (not packed) is checked here. The product is taken in Wide, so 2^32-1
    // samples of 2^32-1 bytes are compared exactly, without overflow.
    if (!sizes.packed && Wide(sizes.sample_count) * sizes.constant_size > file_size)
        throw Malformed(track + ": its samples would need more bytes than the file has");
    std::uint64_t timed = 0;
    // The 'stts' counts are summed in 64 bits and must equal the size count exactly.
    for (const TimeToSample::Entry &entry : tables.times.entries)
        timed += entry.sample_count;
    if (timed != sizes.sample_count)
        throw Malformed(track + ": the sample tables disagree: 'stts' covers " + std::to_string(timed)
                        + " samples, the sample sizes " + std::to_string(sizes.sample_count));
}

// Checks that 'stsc' places exactly the samples that have sizes.
void CheckChunkedSampleCount(const SampleTables &tables, const std::string &track)
{
    const auto &runs = tables.chunks.entries;
    const std::size_t chunk_count = tables.offsets.Count();
    Wide placed = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        // A run ends just before the next entry's first chunk, and the last run reaches the chunk
        // count. With entries at chunks 1 and 4 and 10 chunks, run 0 covers 3 chunks and run 1
        // covers 7, each multiplied by its samples_per_chunk in Wide.
        const std::size_t run_end = r + 1 < runs.size() ? runs[r + 1].first_chunk - 1 : chunk_count;
        placed += Wide(run_end - (runs[r].first_chunk - 1)) * runs[r].samples_per_chunk;
    }
    const std::uint32_t count = tables.sizes.sample_count;
    // Too many and too few are told apart so that the message says which table is ahead.
    if (placed > count)
        throw Malformed(track + ": 'stsc' describes more samples than the " + std::to_string(count)
                        + " that have sizes");
    if (placed < count)
        throw Malformed(track + ": 'stsc' describes " + std::to_string(static_cast<std::uint64_t>(placed))
                        + " samples, the sample sizes " + std::to_string(count));
}

// Each input chunk's samples, which lie one after the other, must lie in the
// media data; the first sample outside is named.
void CheckSamplesInMediaData(const SampleTables &tables, const MediaData &media, const std::string &track)
{
    SampleCursor cursor(tables);
    while (!cursor.AtEnd()) {
        const std::uint32_t first = cursor.Next();
        const std::uint32_t count = cursor.SamplesLeftInChunk();
        cursor.Advance(count, [&](std::uint64_t offset, std::uint64_t length) {
            // The whole chunk is tested first. The per-sample walk runs only when that test fails,
            // to name the first sample outside; sample numbers are reported 1-based.
            if (media.Contains(offset, length))
                return;
            for (std::uint32_t s = first; s < first + count; ++s) {
                const std::uint32_t size = tables.sizes.SizeOf(s);
                if (!media.Contains(offset, size))
                    throw Malformed(track + ": sample " + std::to_string(s + 1) + " (offset " + std::to_string(offset)
                                    + ", " + std::to_string(size) + " bytes) lies outside the media data");
                offset += size;
            }
        });
    }
}

TrackSamples MakeTrackSamples(SampleTables tables, std::uint32_t timescale, const MediaData &media,
                              const std::string &track)
{
    // Chunk placement is checked before a cursor walks the tables. The description runs are
    // derived from `tables` before the tables are moved into the result.
    CheckChunkedSampleCount(tables, track);
    CheckSamplesInMediaData(tables, media, track);
    TrackSamples result;
    result.timescale = timescale;
    result.descriptions = DescriptionRuns(tables);
    result.tables = std::move(tables);
    return result;
}

void RefuseAuxInfoOffsets(const Source &source, const Box &stbl, const std::string &track)
{
    // Only a 'saio' that lists offsets refuses the track; an empty one is accepted.
    for (const Box &child : stbl.children)
        if (child.type == MakeFourCC("saio") && !ReadTable<AuxInfoOffsets>(source, child).offsets.empty())
            throw Unsupported(track + ": sample auxiliary information ('saio', as in encrypted files) is not supported");
}

void ReadTrack(const Source &source, const Box &trak, const MediaData &media,
               std::map<std::uint32_t, SampleTables> &flat_tracks, Movie &movie)
{
    // Before 'tkhd' is read the track is named by its 1-based place in the 'moov'; after that, by
    // its track ID.
    const std::string number = "track " + std::to_string(movie.tracks.size() + 1);
    const auto header = ReadTable<TrackHeader>(source, trak.RequiredChild(MakeFourCC("tkhd"), number));
    const std::string track = "track " + std::to_string(header.track_id);

    const Box &mdia = trak.RequiredChild(MakeFourCC("mdia"), track);
    const auto media_header = ReadTable<MediaHeader>(source, mdia.RequiredChild(MakeFourCC("mdhd"), track));
    const Box &minf = mdia.RequiredChild(MakeFourCC("minf"), track);
    CheckDataReferences(source, minf, track);
    const Box &stbl = minf.RequiredChild(MakeFourCC("stbl"), track);
    RefuseAuxInfoOffsets(source, stbl, track);

    SampleTables tables;
    // Tables from flattened fragments replace the 'stbl' ones. Because they skip ReadSampleTables,
    // its count and 'stsc' checks are run on them here.
    if (const auto flat = flat_tracks.find(header.track_id); flat != flat_tracks.end()) {
        tables = std::move(flat->second);
        CheckSampleCounts(tables, source.Size(), track);
        CheckSampleToChunk(tables, track);
    } else {
        tables = ReadSampleTables(source, stbl, track);
    }
    // A zero timescale is allowed only for a track without samples.
    if (media_header.timescale == 0 && tables.sizes.sample_count > 0)
        throw Malformed(track + ": its timescale is 0, so its samples have no time");

    movie.tracks.push_back(MakeTrackSamples(std::move(tables), media_header.timescale, media, track));
    // The recorded boxes are those of this track's own 'stbl', even when its tables came from
    // fragments. The pointers point into movie.top.
    movie.track_boxes.push_back({header.track_id, &stbl.RequiredChild(MakeFourCC("stsc"), track),
                                 &OneOf(stbl, MakeFourCC("stco"), MakeFourCC("co64"), track)});
}

// Every sample is copied on its own, so samples that share bytes would make
// the new media data larger than the old, quadratically so for a crafted file.
// Items only move inside samples and add nothing.
void RefuseSharedBytes(const std::vector<TrackSamples> &tracks, const MediaData &media)
{
    // Every sample already lies inside the media data, and the payloads do not overlap. So a
    // summed size above their total means some bytes belong to more than one sample. For example,
    // two tracks of 600 bytes each in 1000 bytes of media data are refused.
    Wide total = 0;
    for (const TrackSamples &track : tracks)
        total += track.tables.sizes.SizeOf(0, track.SampleCount());
    if (total > media.Size())
        throw Unsupported("samples share bytes of the media data; the tool cannot rewrite such a file without growing it");
}
void CheckFileItems(const FileItems &items)
{
    for (const ItemLocations::Item &item : items.table.items) {
        // Only items stored at file offsets are checked, and each of their extents must have a
        // nonzero length.
        if (!IsStoredInFile(item))
            continue;
        const std::string what = "item " + std::to_string(item.id) + " of " + items.box->Describe();
        if (item.data_reference_index != 0)
            throw Unsupported(what + " is stored through a data reference, which is not supported");
        for (std::size_t e = 0; e < item.extent_count; ++e)
            if (items.table.LengthOf(item, e) == 0)
                throw Unsupported(what + " runs to the end of its data, which cannot be moved");
    }
}

// Item locations live in 'meta' boxes, wherever the opened tree holds one.
void FindFileItems(const Source &source, const Box &box, Movie &movie)
{
    for (const Box &child : box.children) {
        // An 'iloc' counts only as a direct child of a 'meta'. The recursion still enters every
        // container child, so a 'meta' at any depth reached through containers is found. A table
        // with no item stored at file offsets is dropped, having nothing to move.
        if (child.type == MakeFourCC("iloc") && box.type == MakeFourCC("meta")) {
            FileItems items{&child, ReadTable<ItemLocations>(source, child)};
            if (std::any_of(items.table.items.begin(), items.table.items.end(), IsStoredInFile)) {
                CheckFileItems(items);
                movie.file_items.push_back(std::move(items));
            }
        }
        if (child.container)
            FindFileItems(source, child, movie);
    }
}

}  // namespace

std::uint64_t MediaData::Size() const
{
    // Only payload bytes are counted, without box headers; with no 'mdat' the size is 0.
    std::uint64_t size = 0;
    for (const BoxPlace &box : boxes_)
        size += box.End() - box.PayloadOffset();
    return size;
}

bool MediaData::Contains(std::uint64_t offset, std::uint64_t size) const
{
    if (size == 0)
        return true;  // nothing to copy, wherever it points
    // The boxes ascend, as they lie in the file.
    auto after = std::upper_bound(boxes_.begin(), boxes_.end(), offset,
                                  [](std::uint64_t value, const BoxPlace &box) { return value < box.PayloadOffset(); });
    if (after == boxes_.begin())
        return false;
    const BoxPlace &box = *(after - 1);
    // The size is compared with the room left, not offset + size with the end, so a huge size
    // cannot overflow.
    return offset < box.End() && size <= box.End() - offset;
}

SampleSizes ReadSampleSizesOf(const Source &source, const Box &stbl, const std::string &track)
{
    return ReadSampleSizes(source, OneOf(stbl, MakeFourCC("stsz"), MakeFourCC("stz2"), track));
}

SampleTables ReadSampleTables(const Source &source, const Box &stbl, const std::string &track)
{
    SampleTables tables;
    tables.description_count =
        ReadTable<SampleDescriptions>(source, stbl.RequiredChild(MakeFourCC("stsd"), track)).entry_count;
    tables.times = ReadTable<TimeToSample>(source, stbl.RequiredChild(MakeFourCC("stts"), track));
    tables.sizes = ReadSampleSizesOf(source, stbl, track);
    // The counts are checked as soon as the sizes are read, before the chunk tables;
    // CheckSampleToChunk needs the chunk offsets and so comes last.
    CheckSampleCounts(tables, source.Size(), track);
    tables.chunks = ReadTable<SampleToChunk>(source, stbl.RequiredChild(MakeFourCC("stsc"), track));
    tables.offsets = ReadChunkOffsets(source, OneOf(stbl, MakeFourCC("stco"), MakeFourCC("co64"), track));
    CheckSampleToChunk(tables, track);
    return tables;
}

bool IsStoredInFile(const ItemLocations::Item &item)
{
    // Construction method 0 means file offsets; an item with no extents has nothing to move.
    return item.construction_method == 0 && item.extent_count > 0;
}

Movie ReadMovie(const Source &source)
{
    Movie movie;
    TopLevel top = ReadTopLevel(source);
    movie.still_image = IsStillImage(top);
    movie.top = std::move(top.boxes);
    movie.media_data = std::move(top.media_data);
    movie.trailing_bytes = top.trailing_bytes;
    if (movie.still_image)
        return movie;
    // The 'moov' is looked up in movie.top after the move, so the Box pointers kept in Movie point
    // into the tree that Movie owns.
    Box &moov = FindMoov(movie.top);
    movie.moov = &moov;
    RefuseCompressedMovie(moov);
    std::map<std::uint32_t, SampleTables> flat_tracks;
    // Whether fragments were seen is passed in. When a flattened movie comes back, its per-track
    // tables are used by ReadTrack in place of the 'stbl' ones.
    if (std::optional<FlatMovie> flat = FlattenFragments(source, top.fragment_count > 0, moov)) {
        movie.fragments = flat->fragments;
        movie.generated = std::move(flat->generated);
        flat_tracks = std::move(flat->tracks);
    }

    // MediaData only views movie.media_data, which is not changed for the rest of reading.
    const MediaData media(movie.media_data);
    for (const Box &child : moov.children)
        if (child.type == MakeFourCC("trak"))
            ReadTrack(source, child, media, flat_tracks, movie);
    RefuseSharedBytes(movie.tracks, media);
    for (const Box &box : movie.top)
        if (box.container)
            FindFileItems(source, box, movie);
    movie.auxiliary_tracks_offset = FindAuxiliaryTracksOffset(source, movie.top, moov);

    const auto first_mdat = std::find_if(movie.top.begin(), movie.top.end(),
                                         [](const Box &box) { return box.type == kMdat; });
    // With no 'mdat' at all, the 'moov' counts as first; otherwise only the first 'mdat' in box
    // order is compared.
    movie.moov_was_first = first_mdat == movie.top.end() || moov.offset < first_mdat->offset;
    return movie;
}

}  // namespace mp4
