#pragma once

// Small MP4 files built byte by byte for the engine's tests, and helpers
// for their tables of cases. Every sample has
// distinct bytes, so a test can tell where each one went.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<std::uint8_t>;

Bytes U8(std::uint8_t value);
Bytes U16(std::uint16_t value);
Bytes U32(std::uint32_t value);
Bytes U64(std::uint64_t value);
Bytes Text(const std::string &text);  // without a terminator
Bytes Zeros(std::size_t count);
Bytes Cat(std::initializer_list<Bytes> parts);

Bytes MakeBox(const char *type, const Bytes &payload);                  // 32-bit size
Bytes MakeLargeBox(const char *type, const Bytes &payload);             // size 1 and a 64-bit size
Bytes MakeFullBox(const char *type, std::uint8_t version, std::uint32_t flags, const Bytes &payload);

struct Track
{
    std::uint32_t id = 1;
    std::uint32_t timescale = 1000;
    std::vector<std::uint32_t> sizes;      // per sample
    std::vector<std::uint32_t> durations;  // per sample
    std::vector<std::uint32_t> chunks;     // samples per input chunk; empty: one chunk
    std::vector<std::uint32_t> chunk_descriptions;  // description index per input chunk; empty: all 1
    std::uint32_t description_count = 1;
    bool wide_offsets = false;  // 'co64' in place of 'stco'

    // Replace what the builder derives, for broken fixtures.
    std::optional<Bytes> stts, stsz, stsc, stco, dinf;
    Bytes extra_stbl;  // appended inside 'stbl'
    Bytes extra_trak;  // appended inside 'trak'
};

struct Movie
{
    std::vector<Track> tracks;
    bool ftyp = true;
    bool moov_first = false;
    Bytes before_mdat;  // top-level boxes between 'ftyp' and the 'mdat'
    Bytes at_end;       // top-level boxes after everything
    Bytes extra_moov;   // appended inside 'moov'
};

// Input chunks of all tracks alternate in the 'mdat': chunk 1 of each track,
// then chunk 2 of each, and so on.
Bytes Build(const Movie &movie);

// A file given by the bytes of some ranges, zeros elsewhere: large files
// without their media bytes.
struct Image
{
    std::uint64_t size = 0;
    std::vector<std::pair<std::uint64_t, Bytes>> parts;
};

// Like Build, but the samples are left as zeros and not held in memory; the
// 'mdat' gets a 64-bit size when it needs one.
Image BuildSparse(const Movie &movie);

Bytes SampleBytes(std::uint32_t track_id, std::uint32_t sample, std::uint32_t size);

// A track of `count` samples of `size` bytes and `duration` ticks.
Track SimpleTrack(std::uint32_t id, std::uint32_t timescale, std::uint32_t count, std::uint32_t size,
                  std::uint32_t duration);

// Names parameterised cases by their `name` field.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

}  // namespace fixture
