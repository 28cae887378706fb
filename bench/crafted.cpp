// crafted KIND OUT [SCALE]: writes a small but extreme MP4 file of the given
// kind, built box by box from the ISO base media file format, to measure the
// tool's memory and time on inputs no ordinary writer makes. Every file is
// valid: counts agree and every sample lies inside the 'mdat' payload. The
// kinds that take a SCALE (1 by default) grow linearly with it.
// crafted moov-size FILE: prints the size of FILE's top-level 'moov' box,
// with a top-level 'meta' counted as part of it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <utility>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends big-endian fields and boxes to a byte buffer.
class Out
{
public:
    Out &U8(std::uint8_t v) { bytes.push_back(v); return *this; }
    Out &U16(std::uint16_t v) { return U8(v >> 8).U8(v & 0xff); }
    Out &U32(std::uint32_t v) { return U16(v >> 16).U16(v & 0xffff); }
    Out &U64(std::uint64_t v) { return U32(v >> 32).U32(v & 0xffffffff); }
    Out &Type(const char *type) { bytes.insert(bytes.end(), type, type + 4); return *this; }
    Out &Zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); return *this; }
    Out &Append(const Bytes &more) { bytes.insert(bytes.end(), more.begin(), more.end()); return *this; }

    // A box whose body `fill` writes; the size is patched in afterwards.
    Out &Box(const char *type, const std::function<void(Out &)> &fill)
    {
        const std::size_t start = bytes.size();
        U32(0).Type(type);
        fill(*this);
        const std::uint64_t size = bytes.size() - start;
        if (size > UINT32_MAX)
            throw std::runtime_error("box too large for a 32-bit size");
        for (int i = 0; i < 4; ++i)
            bytes[start + i] = std::uint8_t(size >> (24 - 8 * i));
        return *this;
    }
    Out &FullBox(const char *type, std::uint8_t version, std::uint32_t flags, const std::function<void(Out &)> &fill)
    {
        return Box(type, [&](Out &o) { o.U32(std::uint32_t(version) << 24 | flags); fill(o); });
    }

    Bytes bytes;
};

void Matrix(Out &o)
{
    o.U32(0x00010000).U32(0).U32(0).U32(0).U32(0x00010000).U32(0).U32(0).U32(0).U32(0x40000000);
}

void Ftyp(Out &o)
{
    o.Box("ftyp", [](Out &b) { b.Type("isom").U32(0x200).Type("isom").Type("iso6").Type("mp41"); });
}

void Mvhd(Out &o, std::uint32_t duration_ms)
{
    o.FullBox("mvhd", 0, 0, [&](Out &b) {
        b.U32(0).U32(0).U32(1000).U32(duration_ms).U32(0x00010000).U16(0x0100).Zeros(10);
        Matrix(b);
        b.Zeros(24).U32(2);  // next track ID
    });
}

// What a track's tables say; the tables themselves are written by the caller.
struct AudioTrack
{
    std::uint32_t id = 1;
    std::uint32_t handler_name_length = 0;  // pads the track
    std::uint32_t timescale = 48000;
    std::uint32_t duration = 0;  // in the timescale
    std::function<void(Out &)> tables;  // everything in 'stbl' after 'stsd'
};

// One track of 8-bit mono PCM ('raw '): one byte per sample in time.
void Trak(Out &o, const AudioTrack &track, std::uint32_t duration_ms)
{
    o.Box("trak", [&](Out &trak) {
        trak.FullBox("tkhd", 0, 3, [&](Out &b) {
            b.U32(0).U32(0).U32(track.id).U32(0).U32(duration_ms).Zeros(8).U16(0).U16(0).U16(0x0100).U16(0);
            Matrix(b);
            b.U32(0).U32(0);
        });
        trak.Box("mdia", [&](Out &mdia) {
            mdia.FullBox("mdhd", 0, 0, [&](Out &b) {
                b.U32(0).U32(0).U32(track.timescale).U32(track.duration).U16(0x55c4).U16(0);
            });
            mdia.FullBox("hdlr", 0, 0, [&](Out &b) {
                b.U32(0).Type("soun").Zeros(12);
                b.bytes.insert(b.bytes.end(), track.handler_name_length, 'q');
                b.U8(0);
            });
            mdia.Box("minf", [&](Out &minf) {
                minf.FullBox("smhd", 0, 0, [](Out &b) { b.U32(0); });
                minf.Box("dinf", [](Out &dinf) {
                    dinf.FullBox("dref", 0, 0, [](Out &b) { b.U32(1).FullBox("url ", 0, 1, [](Out &) {}); });
                });
                minf.Box("stbl", [&](Out &stbl) {
                    stbl.FullBox("stsd", 0, 0, [&](Out &b) {
                        b.U32(1).Box("raw ", [&](Out &e) {
                            e.Zeros(6).U16(1).Zeros(8).U16(1).U16(8).U16(0).U16(0).U32(track.timescale << 16);
                        });
                    });
                    track.tables(stbl);
                });
            });
        });
    });
}

void Stts(Out &o, std::uint32_t count, std::uint32_t delta)
{
    o.FullBox("stts", 0, 0, [&](Out &b) { b.U32(1).U32(count).U32(delta); });
}

void Stsc(Out &o, std::uint32_t samples_per_chunk)
{
    o.FullBox("stsc", 0, 0, [&](Out &b) { b.U32(1).U32(1).U32(samples_per_chunk).U32(1); });
}

void Stco(Out &o, const std::vector<std::uint32_t> &offsets)
{
    o.FullBox("stco", 0, 0, [&](Out &b) {
        b.U32(offsets.size());
        for (std::uint32_t offset : offsets)
            b.U32(offset);
    });
}

void Save(const std::string &path, const std::vector<const Bytes *> &parts)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (const Bytes *part : parts)
        file.write(reinterpret_cast<const char *>(part->data()), part->size());
    if (!file.flush())
        throw std::runtime_error("cannot write " + path);
}

Bytes Mdat(std::uint64_t payload_size, std::uint8_t fill = 0x80)
{
    Out o;
    o.U32(std::uint32_t(8 + payload_size)).Type("mdat");
    o.bytes.resize(8 + payload_size, fill);
    return o.bytes;
}

// ftyp, a moov with one PCM track and `extra` boxes appended inside it, mdat.
// The moov is built twice: first to learn its size, then with the real
// chunk offsets, which lie behind it.
void WriteMovie(const std::string &path, std::uint32_t sample_count, std::uint32_t sample_size,
                std::uint32_t chunk_count, const std::function<void(Out &)> &extra_in_moov,
                const Bytes &after = {})
{
    const std::uint32_t per_chunk = sample_count / chunk_count;
    if (per_chunk * chunk_count != sample_count)
        throw std::logic_error("samples must split evenly into chunks");
    const std::uint32_t duration_ms = std::uint32_t(std::uint64_t(sample_count) * 1000 / 48000);
    auto build = [&](std::uint32_t mdat_payload_at) {
        std::vector<std::uint32_t> offsets;
        for (std::uint32_t c = 0; c < chunk_count; ++c)
            offsets.push_back(mdat_payload_at + c * per_chunk * sample_size);
        Out o;
        Ftyp(o);
        o.Box("moov", [&](Out &moov) {
            Mvhd(moov, duration_ms);
            AudioTrack track;
            track.duration = sample_count;
            track.tables = [&](Out &stbl) {
                Stts(stbl, sample_count, 1);
                stbl.FullBox("stsz", 0, 0, [&](Out &b) { b.U32(sample_size).U32(sample_count); });
                Stsc(stbl, per_chunk);
                Stco(stbl, offsets);
            };
            Trak(moov, track, duration_ms);
            extra_in_moov(moov);
        });
        return o.bytes;
    };
    const Bytes head = build(build(0).size() + 8);
    const Bytes mdat = Mdat(std::uint64_t(sample_count) * sample_size);
    Save(path, {&head, &mdat, &after});
}

// 40 million empty samples, their sizes in 4-bit 'stz2' entries (20 MB).
void Stz2Empty(const std::string &path)
{
    const std::uint32_t count = 40'000'000;
    Out o;
    Ftyp(o);
    std::size_t stco_field = 0;
    o.Box("moov", [&](Out &moov) {
        Mvhd(moov, count / 48);
        AudioTrack track;
        track.duration = count;
        track.tables = [&](Out &stbl) {
            Stts(stbl, count, 1);
            stbl.FullBox("stz2", 0, 0, [&](Out &b) { b.U32(4).U32(count).Zeros(count / 2); });
            Stsc(stbl, count);
            Stco(stbl, {0});
            stco_field = stbl.bytes.size() - 4;
        };
        Trak(moov, track, count / 48);
    });
    const std::uint32_t payload_at = std::uint32_t(o.bytes.size() + 8);
    for (int i = 0; i < 4; ++i)
        o.bytes[stco_field + i] = std::uint8_t(payload_at >> (24 - 8 * i));
    const Bytes mdat = Mdat(16);
    Save(path, {&o.bytes, &mdat});
}

// 50 million one-byte samples of one size in 5 chunks: a 50 MB 'mdat'
// described by a moov of a few hundred bytes.
void ManySamplesOneSize(const std::string &path)
{
    WriteMovie(path, 50'000'000, 1, 5, [](Out &) {});
}

// An ordinary little track beside a million empty 'free' boxes in moov.
void ManySmallBoxesInMoov(const std::string &path)
{
    WriteMovie(path, 48000, 1, 10, [](Out &moov) {
        for (int i = 0; i < 1'000'000; ++i)
            moov.U32(8).Type("free");
    });
}

// An ordinary little movie followed by a million empty top-level boxes of a
// type no one defines, which the tool carries over.
void ManyTopLevelBoxes(const std::string &path)
{
    Out tail;
    for (int i = 0; i < 1'000'000; ++i)
        tail.U32(8).Type("qnlw");
    WriteMovie(path, 48000, 1, 10, [](Out &) {}, tail.bytes);
}

// The moov of a fragmented file: one track with no samples, defaults in 'trex'.
Bytes FragmentedHead()
{
    Out o;
    Ftyp(o);
    o.Box("moov", [](Out &moov) {
        Mvhd(moov, 0);
        AudioTrack track;
        track.tables = [](Out &stbl) {
            stbl.FullBox("stts", 0, 0, [](Out &b) { b.U32(0); });
            stbl.FullBox("stsz", 0, 0, [](Out &b) { b.U32(0).U32(0); });
            stbl.FullBox("stsc", 0, 0, [](Out &b) { b.U32(0); });
            Stco(stbl, {});
        };
        Trak(moov, track, 0);
        moov.Box("mvex", [](Out &mvex) {
            mvex.FullBox("trex", 0, 0, [](Out &b) { b.U32(1).U32(1).U32(1).U32(0).U32(0); });
        });
    });
    return o.bytes;
}

// Sample sizes alternate so that the flattened 'stsz' needs an entry each.
std::uint32_t AlternatingSize(std::uint32_t sample) { return 1 + sample % 2; }

// moof(mfhd, traf(tfhd, tfdt, trun...)) with one sample per 'trun', data
// offsets counted from the moof (default-base-is-moof).
Bytes Moof(std::uint32_t sequence, std::uint32_t first_sample, std::uint32_t trun_count)
{
    constexpr std::uint32_t kHeaderBytes = 8 + 16 + 8 + 16 + 20;  // moof, mfhd, traf, tfhd, tfdt
    constexpr std::uint32_t kTrunBytes = 24;
    const std::uint32_t moof_size = kHeaderBytes + trun_count * kTrunBytes;
    Out o;
    o.Box("moof", [&](Out &moof) {
        moof.FullBox("mfhd", 0, 0, [&](Out &b) { b.U32(sequence); });
        moof.Box("traf", [&](Out &traf) {
            traf.FullBox("tfhd", 0, 0x020000, [](Out &b) { b.U32(1); });
            traf.FullBox("tfdt", 1, 0, [&](Out &b) { b.U64(first_sample); });
            std::uint32_t data_at = moof_size + 8;
            for (std::uint32_t s = first_sample; s < first_sample + trun_count; ++s) {
                traf.FullBox("trun", 0, 0x000201, [&](Out &b) { b.U32(1).U32(data_at).U32(AlternatingSize(s)); });
                data_at += AlternatingSize(s);
            }
        });
    });
    if (o.bytes.size() != moof_size)
        throw std::logic_error("moof size miscounted");
    std::uint64_t payload = 0;
    for (std::uint32_t s = first_sample; s < first_sample + trun_count; ++s)
        payload += AlternatingSize(s);
    o.Append(Mdat(payload));
    return o.bytes;
}

// One moof holding 500,000 'trun' boxes of one sample each (12 MB), one mdat.
void ManyTruns(const std::string &path)
{
    const Bytes head = FragmentedHead();
    const Bytes fragment = Moof(1, 0, 500'000);
    Save(path, {&head, &fragment});
}

// 200,000 moof + mdat pairs of one sample each.
void ManyFragments(const std::string &path)
{
    Out o;
    o.Append(FragmentedHead());
    for (std::uint32_t i = 0; i < 200'000; ++i)
        o.Append(Moof(i + 1, i, 1));
    Save(path, {&o.bytes});
}

// ---------------------------------------------------------------- kinds that scale

// 'iloc' version 1 with 4-byte extent offsets and lengths, no base offsets:
// items of at most 65,535 extents each, taking `extents` in order.
void Iloc(Out &o, std::uint64_t count, const std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint64_t)> &extent)
{
    o.FullBox("iloc", 1, 0, [&](Out &b) {
        const std::uint64_t items = (count + 65534) / 65535;
        b.U8(0x44).U8(0x00).U16(std::uint16_t(items));
        for (std::uint64_t i = 0, next = 0; i < items; ++i) {
            const std::uint64_t take = std::min<std::uint64_t>(65535, count - next);
            b.U16(std::uint16_t(i + 1)).U16(0).U16(0).U16(std::uint16_t(take));
            for (std::uint64_t e = 0; e < take; ++e, ++next) {
                const auto [offset, length] = extent(next);
                b.U32(offset).U32(length);
            }
        }
    });
}

// ftyp, a top-level 'meta' whose 'iloc' `iloc` writes, a moov with one
// track of one-byte samples, `per_chunk` to a chunk, whose chunk `c` lies
// `first_chunk + c * chunk_step` bytes into the mdat payload, and an mdat of
// `payload` bytes. Built twice: first to learn where the payload starts.
void WriteItemsMovie(const std::string &path, std::uint32_t chunk_count, std::uint32_t per_chunk,
                     std::uint32_t first_chunk, std::uint32_t chunk_step, std::uint64_t payload,
                     const std::function<void(Out &, std::uint32_t payload_at)> &iloc)
{
    const std::uint32_t sample_count = chunk_count * per_chunk;
    const std::uint32_t duration_ms = std::uint32_t(std::uint64_t(sample_count) * 1000 / 48000);
    auto build = [&](std::uint32_t payload_at) {
        Out o;
        Ftyp(o);
        o.FullBox("meta", 0, 0, [&](Out &meta) {
            meta.FullBox("hdlr", 0, 0, [](Out &b) { b.U32(0).Type("pict").Zeros(12).U8(0); });
            iloc(meta, payload_at);
        });
        std::vector<std::uint32_t> offsets;
        for (std::uint32_t c = 0; c < chunk_count; ++c)
            offsets.push_back(payload_at + first_chunk + c * chunk_step);
        o.Box("moov", [&](Out &moov) {
            Mvhd(moov, duration_ms);
            AudioTrack track;
            track.duration = sample_count;
            track.tables = [&](Out &stbl) {
                Stts(stbl, sample_count, 1);
                stbl.FullBox("stsz", 0, 0, [&](Out &b) { b.U32(1).U32(sample_count); });
                Stsc(stbl, per_chunk);
                Stco(stbl, offsets);
            };
            Trak(moov, track, duration_ms);
        });
        return o.bytes;
    };
    const Bytes head = build(std::uint32_t(build(0).size() + 8));
    const Bytes mdat = Mdat(payload);
    Save(path, {&head, &mdat});
}

// A million one-byte extents per SCALE (an 'iloc' of 8 MB), each inside a
// sample of a track of as many one-byte samples in chunks of 1,000.
void IlocExtents(const std::string &path, std::uint32_t scale)
{
    const std::uint32_t count = 1'000'000 * scale;
    WriteItemsMovie(path, count / 1000, 1000, 0, 1000, count, [&](Out &meta, std::uint32_t payload_at) {
        Iloc(meta, count, [&](std::uint64_t e) { return std::pair{payload_at + std::uint32_t(e), 1u}; });
    });
}

// 50,000 one-byte extents per SCALE in no sample, then 600,000 chunks of one
// one-byte sample with a byte between them, and one more extent from the
// first gap among the chunks to their end: it lies partly inside samples,
// so the file is refused, once every chunk has been looked at (4 MB).
void LooseItemScan(const std::string &path, std::uint32_t scale)
{
    const std::uint32_t loose = 50'000 * scale;
    const std::uint32_t chunks = 600'000 * scale;
    const std::uint32_t first_chunk = 2 * loose;
    WriteItemsMovie(path, chunks, 1, first_chunk, 2, first_chunk + 2 * std::uint64_t(chunks),
                    [&](Out &meta, std::uint32_t payload_at) {
                        Iloc(meta, loose + 1, [&](std::uint64_t e) {
                            if (e < loose)
                                return std::pair{payload_at + 2 * std::uint32_t(e), 1u};
                            return std::pair{payload_at + first_chunk + 1, 2 * chunks - 1};
                        });
                    });
}

// A fragment of `samples` one-byte samples, grouped by an 'sbgp' of
// `grouped` entries (entry i: one sample, the fragment's own description
// i + 1), beside the fragment's own 'sgpd' of `entry_count` entries of
// `entry_size` bytes (entry i starts with i).
void FragmentGroups(const std::string &path, std::uint32_t samples, std::uint32_t grouped,
                    std::uint32_t entry_count, std::uint32_t entry_size)
{
    auto moof = [&](std::uint32_t data_offset) {
        Out o;
        o.Box("moof", [&](Out &moof) {
            moof.FullBox("mfhd", 0, 0, [](Out &b) { b.U32(1); });
            moof.Box("traf", [&](Out &traf) {
                // default-base-is-moof, default duration and size
                traf.FullBox("tfhd", 0, 0x020018, [](Out &b) { b.U32(1).U32(1).U32(1); });
                traf.FullBox("tfdt", 1, 0, [](Out &b) { b.U64(0); });
                traf.FullBox("trun", 0, 0x000001, [&](Out &b) { b.U32(samples).U32(data_offset); });
                traf.FullBox("sbgp", 0, 0, [&](Out &b) {
                    b.Type("qnlw").U32(grouped);
                    for (std::uint32_t i = 0; i < grouped; ++i)
                        b.U32(1).U32(0x10000 + i + 1);
                });
                traf.FullBox("sgpd", 1, 0, [&](Out &b) {
                    b.Type("qnlw").U32(entry_size).U32(entry_count);
                    for (std::uint32_t i = 0; i < entry_count; ++i) {
                        std::uint8_t entry[4] = {std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
                        for (std::uint32_t k = 0; k < entry_size; ++k)
                            b.U8(k < 4 && entry_size >= 4 ? entry[k] : std::uint8_t(i));
                    }
                });
            });
        });
        return o.bytes;
    };
    const Bytes head = FragmentedHead();
    Out fragment;
    fragment.Append(moof(std::uint32_t(moof(0).size() + 8)));
    fragment.Append(Mdat(samples));
    Save(path, {&head, &fragment.bytes});
}

// A fragment's own 'sgpd' of 8 M one-byte entries per SCALE (8 MB), of
// which its one sample uses the first.
void FragmentGroupEntries(const std::string &path, std::uint32_t scale)
{
    FragmentGroups(path, 1, 1, 8'000'000 * scale, 1);
}

// 100,000 samples per SCALE, each in a group of its own, described by the
// fragment's own 'sgpd' (entries of 90 bytes, all different): each joins
// the movie's descriptions (10 MB).
void FragmentGroupMerge(const std::string &path, std::uint32_t scale)
{
    const std::uint32_t samples = 100'000 * scale;
    FragmentGroups(path, samples, samples, samples, 90);
}

// 8,500 fragmented tracks per SCALE (11 MB), each with its 'trex'; one
// fragment of one sample, for track 1. Each track carries a long handler
// name, so that its boxes take more bytes than their nodes.
void ManyTracks(const std::string &path, std::uint32_t scale)
{
    const std::uint32_t count = 8'500 * scale;
    Out o;
    Ftyp(o);
    o.Box("moov", [&](Out &moov) {
        Mvhd(moov, 0);
        for (std::uint32_t id = 1; id <= count; ++id) {
            AudioTrack track;
            track.id = id;
            track.handler_name_length = 900;
            track.tables = [](Out &stbl) {
                stbl.FullBox("stts", 0, 0, [](Out &b) { b.U32(0); });
                stbl.FullBox("stsz", 0, 0, [](Out &b) { b.U32(0).U32(0); });
                stbl.FullBox("stsc", 0, 0, [](Out &b) { b.U32(0); });
                Stco(stbl, {});
            };
            Trak(moov, track, 0);
        }
        moov.Box("mvex", [&](Out &mvex) {
            for (std::uint32_t id = 1; id <= count; ++id)
                mvex.FullBox("trex", 0, 0, [&](Out &b) { b.U32(id).U32(1).U32(1).U32(0).U32(0); });
        });
    });
    const Bytes fragment = Moof(1, 0, 1);
    Save(path, {&o.bytes, &fragment});
}

std::uint64_t ReadBigEndian(std::ifstream &file, int width)
{
    std::uint8_t bytes[8];
    if (!file.read(reinterpret_cast<char *>(bytes), width))
        throw std::runtime_error("truncated box header");
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// Walks the top-level boxes; prints the size of the moov and any top-level
// meta, or 0 when there is none.
void PrintMoovSize(const std::string &path)
{
    std::uint64_t total = 0;
    std::ifstream file(path, std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::uint64_t file_size = file.tellg();
    for (std::uint64_t at = 0; at + 8 <= file_size;) {
        file.seekg(at);
        std::uint64_t size = ReadBigEndian(file, 4);
        char type[4];
        file.read(type, 4);
        if (size == 1)
            size = ReadBigEndian(file, 8);
        else if (size == 0)
            size = file_size - at;
        if (size < 8 || size > file_size - at)
            throw std::runtime_error("bad box size at " + std::to_string(at));
        if (std::memcmp(type, "moov", 4) == 0 || std::memcmp(type, "meta", 4) == 0)
            total += size;
        at += size;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(total));
}

}  // namespace

int main(int argc, char **argv)
{
    using Make = std::function<void(const std::string &, std::uint32_t)>;
    auto fixed = [](void (*make)(const std::string &)) { return Make([make](const std::string &path, std::uint32_t) { make(path); }); };
    const std::map<std::string, Make> kinds = {
        {"stz2-empty", fixed(Stz2Empty)},
        {"many-samples-one-size", fixed(ManySamplesOneSize)},
        {"many-truns", fixed(ManyTruns)},
        {"many-fragments", fixed(ManyFragments)},
        {"many-small-boxes-in-moov", fixed(ManySmallBoxesInMoov)},
        {"many-top-level-boxes", fixed(ManyTopLevelBoxes)},
        {"fragment-group-entries", FragmentGroupEntries},
        {"iloc-extents", IlocExtents},
        {"loose-item-scan", LooseItemScan},
        {"many-tracks", ManyTracks},
        {"fragment-group-merge", FragmentGroupMerge},
        {"moov-size", fixed(PrintMoovSize)},
    };
    const auto kind = argc == 3 || argc == 4 ? kinds.find(argv[1]) : kinds.end();
    const long scale = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1;
    if (kind == kinds.end() || scale < 1 || scale > 64) {
        std::fprintf(stderr, "usage: crafted KIND OUT [SCALE] | crafted moov-size FILE\nkinds:");
        for (const auto &[name, make] : kinds)
            if (name != "moov-size")
                std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    try {
        kind->second(argv[2], std::uint32_t(scale));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "crafted: %s\n", e.what());
        return 1;
    }
    return 0;
}
