// End-to-end proof that mp4box rewrites real files losslessly and lays them
// out as promised. Every input is made by ffmpeg (sometimes edited by hand
// for layouts ffmpeg never writes); ffmpeg, ffprobe and our own layout judge
// decide whether the result is right.

#include "synthetic.h"
#include "toolsupport/files.h"
#include "toolsupport/layout.h"
#include "toolsupport/media.h"
#include "toolsupport/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

namespace fs = std::filesystem;
using namespace toolsupport;
using namespace corpus;

namespace {

const fs::path kCache = QUENLOW_FIXTURE_CACHE;

// Sources shared by the recipes: 2 s of moving picture and a tone.
const std::vector<std::string> kVideoIn{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2"};
const std::vector<std::string> kToneIn{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2"};
const std::vector<std::string> kH264{"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
const std::vector<std::string> kAac{"-c:a", "aac", "-b:a", "64k"};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

void CopyOf(const fs::path &made, const fs::path &target)
{
    fs::copy_file(made, target);
}

fs::path H264AacClip(bool faststart)
{
    ClipRecipe recipe;
    recipe.faststart = faststart;
    return CachedFfmpeg(kCache, ClipArgs(recipe), ".mp4");
}

// ---- Inputs that must come out the same, only interleaved ----------------

void MakeH264AacMoovAtEnd(const fs::path &target) { CopyOf(H264AacClip(false), target); }
void MakeH264AacFaststart(const fs::path &target) { CopyOf(H264AacClip(true), target); }

void MakeHevc(const fs::path &target)
{
    ClipRecipe recipe;
    recipe.kind = ClipKind::Hevc;
    CopyOf(CachedFfmpeg(kCache, ClipArgs(recipe), ".mp4"), target);
}

void MakeAudioOnlyM4a(const fs::path &target)
{
    ClipRecipe recipe;
    recipe.kind = ClipKind::Aac;
    CopyOf(CachedFfmpeg(kCache, ClipArgs(recipe), ".m4a"), target);
}

void MakeTwoAudioTracks(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache,
                        Join({kToneIn,
                              {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=2", "-map", "0",
                               "-map", "1"},
                              kAac, {"-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fra"}}),
                        ".m4a"),
           target);
}

void MakeMovTextSubtitles(const fs::path &target)
{
    const std::string srt = CachedText(kCache,
                                       "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n"
                                       "2\n00:00:01,200 --> 00:00:02,000\nWorld\n",
                                       ".srt")
                                .string();
    CopyOf(CachedFfmpeg(kCache,
                        Join({kVideoIn, kToneIn, {"-i", srt, "-map", "0", "-map", "1", "-map", "2"}, kH264, kAac,
                              {"-c:s", "mov_text", "-metadata:s:s:0", "language=eng"}}),
                        ".mp4"),
           target);
}

void MakeChapters(const fs::path &target)
{
    const std::string metadata = CachedText(kCache,
                                            ";FFMETADATA1\ntitle=Chaptered\n"
                                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n",
                                            ".ffmeta")
                                     .string();
    CopyOf(CachedFfmpeg(kCache,
                        Join({kVideoIn, kToneIn,
                              {"-i", metadata, "-map", "0", "-map", "1", "-map_metadata", "2", "-map_chapters", "2"},
                              kH264, kAac}),
                        ".mp4"),
           target);
}

void MakeCoverArtAndMetadata(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache,
                        Join({kVideoIn, kToneIn,
                              {"-f", "lavfi", "-i", "color=c=red:s=64x64:d=0.04", "-map", "0", "-map", "1", "-map", "2"},
                              kH264, kAac,
                              {"-c:v:1", "png", "-frames:v:1", "1", "-disposition:v:1", "attached_pic", "-metadata",
                               "title=Cover test", "-metadata", "artist=Quenlow", "-metadata", "comment=with art",
                               "-metadata:s:a:0", "language=deu"}}),
                        ".mp4"),
           target);
}

void MakeBFrames(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache,
                        Join({kVideoIn, kToneIn,
                              {"-c:v", "libx264", "-preset", "medium", "-bf", "3", "-x264-params", "b-pyramid=normal",
                               "-pix_fmt", "yuv420p"},
                              kAac}),
                        ".mp4"),
           target);
}

// Stream-copied from 0.5 s in: ffmpeg keeps the preceding keyframe and hides it with an edit list.
void MakeEditList(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache, {"-ss", "0.5", "-i", H264AacClip(false).string(), "-map", "0", "-c", "copy"}, ".mp4"),
           target);
}

void MakeThreeGp(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache,
                        Join({{"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=15:duration=2"}, kToneIn,
                              {"-c:v", "h263", "-c:a", "aac", "-ar", "22050", "-ac", "1", "-b:a", "32k"}}),
                        ".3gp"),
           target);
}

void MakeQuickTimeMov(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache, Join({kVideoIn, kToneIn, kH264, kAac, {"-metadata", "title=QuickTime"}}), ".mov"),
           target);
}

// Padding and an unknown box between mdat and moov, another after moov:
// nothing before mdat moves, so every offset stays valid.
void MakeFreeAndUuidBoxes(const fs::path &target)
{
    CopyOf(H264AacClip(false), target);
    const Movie movie = ReadMovie(target);
    const TopLevelBox &moov = movie.top_level.back();
    InsertBytes(target, moov.offset + moov.size, UuidBox("after moov") + Box("skip", std::string(7, 'x')));
    InsertBytes(target, moov.offset,
                Box("free", std::string(100, '\0')) + UuidBox("between mdat and moov") +
                    Box("wide", ""));
}

// Chunk offsets beyond 4 GiB (co64) behind a sparse `free` box, which the
// rewrite drops: the output is small again and must go back to stco.
void MakeCo64BehindSparsePadding(const fs::path &target)
{
    WithSparseGapBeforeMedia(H264AacClip(false), target, "free", (std::uint64_t{1} << 32) + 4096);
}

// What phones keep after the media data: a trailer that its reader finds
// by the tag in the file's last bytes.
std::string Trailer()
{
    return Box("sefd", std::string("slow motion: 120 fps from 0.5 s to 1.5 s") + "SEFT");
}

void MakeTrailerAfterMdat(const fs::path &target)
{
    CopyOf(H264AacClip(false), target);
    InsertBytes(target, fs::file_size(target), Trailer());
}

void MakeTrailerAfterFaststartMdat(const fs::path &target)
{
    CopyOf(H264AacClip(true), target);
    InsertBytes(target, fs::file_size(target), Trailer());
}

// Android's auxiliary tracks: an 'axte' box after everything, its offset
// kept in moov/meta under an 'mdta' key, as an 8-byte integer.
void MakeAuxiliaryTracksOffset(const fs::path &target)
{
    CopyOf(H264AacClip(false), target);
    const TopLevelBox moov = ReadMovie(target).top_level.back();
    const std::uint64_t moov_end = moov.offset + moov.size;
    const std::string probe = MdtaMeta("auxiliary.tracks.offset", 0);
    const std::string meta = MdtaMeta("auxiliary.tracks.offset", moov_end + probe.size());
    InsertBytes(target, moov_end, meta);
    PatchUint32(target, moov.offset, static_cast<std::uint32_t>(moov.size + meta.size()));
    InsertBytes(target, fs::file_size(target), Box("axte", std::string(64, '\x5a')) + Trailer());
}

// A still image stored beside the tracks, as an item of a top-level 'meta'
// after everything: its bytes lie in an 'mdat' of their own, in no sample.
void MakeItemBesideTheTracks(const fs::path &target)
{
    CopyOf(H264AacClip(false), target);
    const std::string image =
        ReadFile(CachedFfmpeg(kCache, {"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1"}, ".png"));
    const TopLevelBox moov = ReadMovie(target).top_level.back();
    InsertBytes(target, moov.offset, Box("mdat", image));
    const std::uint64_t image_at = moov.offset + 8;
    InsertBytes(target, fs::file_size(target), ImageItemMeta(image_at, image.size()));
}

// ---- Fragmented files, flattened ------------------------------------------

// Video with B-frames (composition offsets) and a keyframe every 0.4 s, so
// that every option writes several fragments.
std::vector<std::string> FragmentedArgs(std::initializer_list<std::string> options)
{
    return Join({kVideoIn, kToneIn, kH264, {"-g", "10"}, kAac, std::vector<std::string>(options)});
}

void MakeFragmentedEmptyMoov(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache, FragmentedArgs({"-movflags", "frag_keyframe+empty_moov"}), ".mp4"), target);
}

void MakeFragmentedDefaultBaseMoof(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache, FragmentedArgs({"-movflags", "frag_keyframe+empty_moov+default_base_moof"}), ".mp4"),
           target);
}

void MakeFragmentedSeparateMoof(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache, FragmentedArgs({"-movflags", "frag_keyframe+empty_moov+separate_moof"}), ".mp4"),
           target);
}

void MakeFragmentedEveryFrame(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache, FragmentedArgs({"-movflags", "frag_every_frame+empty_moov"}), ".mp4"), target);
}

void MakeFragmentedByDuration(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache, FragmentedArgs({"-movflags", "empty_moov", "-frag_duration", "300000"}), ".mp4"),
           target);
}

// Without empty_moov the first fragment's samples are in moov itself.
void MakeFragmentedSamplesInMoovToo(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache, FragmentedArgs({"-movflags", "frag_keyframe"}), ".mp4"), target);
}

// One index of all fragments at the front, as DASH on-demand files have it.
void MakeFragmentedWithSidx(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache, FragmentedArgs({"-movflags", "frag_keyframe+empty_moov+default_base_moof+global_sidx"}),
                        ".mp4"),
           target);
}

// Adds `later(n)` to the decode time of the nth fragment (from 0) of the
// track at `track_index` (in moov order), whose 'tfdt' boxes ffmpeg writes in version 1.
void MoveDecodeTimes(const fs::path &target, std::size_t track_index,
                     const std::function<std::uint64_t(int fragment)> &later)
{
    std::uint64_t at = 0;
    int fragments = 0;
    const std::string bytes = ReadFile(target);
    const auto track = ReadMovie(target).tracks.at(track_index).track_id;
    while ((at = bytes.find("tfhd", at + 1)) != std::string::npos) {
        const std::uint64_t tfhd = at - 4;
        const auto id = static_cast<std::uint32_t>((static_cast<unsigned char>(bytes[tfhd + 12]) << 24) |
                                                   (static_cast<unsigned char>(bytes[tfhd + 13]) << 16) |
                                                   (static_cast<unsigned char>(bytes[tfhd + 14]) << 8) |
                                                   static_cast<unsigned char>(bytes[tfhd + 15]));
        if (id != track)
            continue;
        const std::uint64_t tfdt = FindBox(target, "tfdt", tfhd);
        const std::string current = ReadFile(target).substr(tfdt + 12, 8);  // version 1: 64 bits
        std::uint64_t time = 0;
        for (char c : current)
            time = time << 8 | static_cast<unsigned char>(c);
        time += later(fragments++);
        PatchUint32(target, tfdt + 12, static_cast<std::uint32_t>(time >> 32));
        PatchUint32(target, tfdt + 16, static_cast<std::uint32_t>(time));
    }
}

// The video's fragments after the first start 0.1 s later than the samples
// before them end, as when a recorder dropped frames: the last frame before
// each gap lasts longer.
void MakeFragmentedWithDecodeTimeGap(const fs::path &target)
{
    MakeFragmentedEmptyMoov(target);
    const std::uint64_t gap = 1280;  // at 12800 ticks per second
    MoveDecodeTimes(target, 0, [gap](int fragment) { return gap * static_cast<std::uint64_t>(fragment); });
}

// ffmpeg's own edit lists in a fragmented file: each track's one edit starts
// at its first composition time (the B-frames' delay, the audio's priming)
// and, of duration 0, runs to the end of the media. With B-frames the last
// pictures are shown after the end of the last decode time.
void MakeFragmentedEditListsWithBFrames(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache,
                        FragmentedArgs({"-use_editlist", "1", "-movflags", "frag_keyframe+empty_moov+delay_moov"}),
                        ".mp4"),
           target);
}

// As above, with the audio's decode times 1 s later and its edit mapping
// from there (its first decode time and priming), as other writers do: the
// audio is still shown from the start.
void MakeFragmentedLaterTrackMappedByItsEditList(const fs::path &target)
{
    MakeFragmentedEditListsWithBFrames(target);
    const std::uint32_t later = 44100;  // 1 s of the audio's timescale
    MoveDecodeTimes(target, 1, [later](int) { return later; });
    const std::uint64_t video_elst = FindBox(target, "elst");
    const std::uint64_t audio_elst = FindBox(target, "elst", video_elst + 8);
    const std::string media_time = ReadFile(target).substr(audio_elst + 20, 4);  // version 0, first entry
    std::uint32_t time = 0;
    for (char c : media_time)
        time = time << 8 | static_cast<unsigned char>(c);
    PatchUint32(target, audio_elst + 20, time + later);
}

// Smooth Streaming: tfxd/tfrf 'uuid' boxes in each traf, an 'mfra' at the end.
void MakeSmoothStreaming(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache, FragmentedArgs({}), ".ismv"), target);
}

void MakeQuickTimeMovWithPcm(const fs::path &target)
{
    CopyOf(CachedFfmpeg(kCache,
                        Join({kVideoIn, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2"}, kH264,
                              {"-c:a", "pcm_s16le"}}),
                        ".mov"),
           target);
}

// How ffmpeg judges that the media stayed the same.
enum class FrameJudge {
    AllPackets,
    // ffmpeg exposes a chapter text track as a data stream that it discards
    // while probing, so it loses whichever of its samples the probe happens
    // to read: the count depends on the layout. Its samples are still proven
    // byte for byte by the layout judge, and the chapters by ffprobe.
    PacketsWithoutChapterText,
    // ffmpeg cuts PCM into packets along chunk boundaries, so only the
    // decoded sound can be compared.
    VideoPacketsAndDecodedAudio,
    // ffmpeg takes a packet's duration in a fragmented file from the next
    // fragment's decode time or a default, not from the run's sample duration,
    // and counts no frames: the packets' times, sizes and bytes must stay.
    FlattenedPackets,
    // ffmpeg also reads negative composition offsets differently in a
    // fragment (trun version 1) and in a flat file (ctts version 1), and
    // shifts the times of the latter: only the packets' bytes must stay (the
    // layout judge proves each sample's times).
    FlattenedPacketBytes,
    // As FlattenedPackets, across gaps between fragments that the frame
    // before each now fills: ffprobe's frame rate and the file's duration
    // (mvhd's now, without the last frame's composition offset) change.
    FlattenedPacketsAcrossGaps,
    // ffmpeg applies the edit lists of a fragmented file only in part (not
    // the audio's priming, not all of the video's delay), and a flat file's
    // in full: the packets' times and the audio's start and duration change.
    // Their bytes must stay, and the decoded frames (strict); the layout
    // judge proves when the edit lists show each sample.
    FlattenedWithEditLists,
};

struct RewriteCase
{
    const char *name;
    void (*make)(const fs::path &target);
    const char *extension;
    FrameJudge frames = FrameJudge::AllPackets;
};

void PrintTo(const RewriteCase &source, std::ostream *out) { *out << source.name; }

const RewriteCase kRewriteCases[] = {
    {"H264AacMoovAtEnd", MakeH264AacMoovAtEnd, ".mp4"},
    {"H264AacFaststart", MakeH264AacFaststart, ".mp4"},
    {"Hevc", MakeHevc, ".mp4"},
    {"AudioOnlyM4a", MakeAudioOnlyM4a, ".m4a"},
    {"TwoAudioTracks", MakeTwoAudioTracks, ".m4a"},
    {"MovTextSubtitles", MakeMovTextSubtitles, ".mp4"},
    {"Chapters", MakeChapters, ".mp4", FrameJudge::PacketsWithoutChapterText},
    {"CoverArtAndMetadata", MakeCoverArtAndMetadata, ".mp4"},
    {"BFrames", MakeBFrames, ".mp4"},
    {"EditList", MakeEditList, ".mp4"},
    {"ThreeGp", MakeThreeGp, ".3gp"},
    {"QuickTimeMov", MakeQuickTimeMov, ".mov"},
    {"QuickTimeMovWithPcm", MakeQuickTimeMovWithPcm, ".mov", FrameJudge::VideoPacketsAndDecodedAudio},
    {"FreeAndUuidBoxes", MakeFreeAndUuidBoxes, ".mp4"},
    {"Co64BehindSparsePadding", MakeCo64BehindSparsePadding, ".mp4"},
    {"TrailerAfterMdat", MakeTrailerAfterMdat, ".mp4"},
    {"TrailerAfterFaststartMdat", MakeTrailerAfterFaststartMdat, ".mp4"},
    {"AuxiliaryTracksOffset", MakeAuxiliaryTracksOffset, ".mp4"},
    {"ItemBesideTheTracks", MakeItemBesideTheTracks, ".mp4"},
    {"FragmentedEmptyMoov", MakeFragmentedEmptyMoov, ".mp4", FrameJudge::FlattenedPackets},
    {"FragmentedDefaultBaseMoof", MakeFragmentedDefaultBaseMoof, ".mp4", FrameJudge::FlattenedPackets},
    {"FragmentedSeparateMoof", MakeFragmentedSeparateMoof, ".mp4", FrameJudge::FlattenedPackets},
    {"FragmentedEveryFrame", MakeFragmentedEveryFrame, ".mp4", FrameJudge::FlattenedPackets},
    {"FragmentedByDuration", MakeFragmentedByDuration, ".mp4", FrameJudge::FlattenedPackets},
    {"FragmentedSamplesInMoovToo", MakeFragmentedSamplesInMoovToo, ".mp4", FrameJudge::FlattenedPackets},
    {"FragmentedWithSidx", MakeFragmentedWithSidx, ".mp4", FrameJudge::FlattenedPackets},
    {"SmoothStreaming", MakeSmoothStreaming, ".ismv", FrameJudge::FlattenedPacketBytes},
    {"FragmentedWithDecodeTimeGap", MakeFragmentedWithDecodeTimeGap, ".mp4", FrameJudge::FlattenedPacketsAcrossGaps},
    {"FragmentedEditListsWithBFrames", MakeFragmentedEditListsWithBFrames, ".mp4", FrameJudge::FlattenedWithEditLists},
    {"FragmentedLaterTrackMappedByItsEditList", MakeFragmentedLaterTrackMappedByItsEditList, ".mp4",
     FrameJudge::FlattenedWithEditLists},
};

struct Interleave
{
    const char *name;
    std::vector<std::string> before_input;
    std::vector<std::string> after_input;  // options may follow the input too
    double bound_ms;
};

void PrintTo(const Interleave &interleave, std::ostream *out) { *out << interleave.name; }

const Interleave kInterleaves[] = {
    {"Inter0", {"-inter", "0"}, {}, 0},
    {"Inter0_5", {}, {"-inter", "0.5"}, 0.5},
    {"Inter500", {"-inter", "500"}, {}, 500},
};

// What legitimately changes: the file's size, and the overall bit rate
// ffprobe derives from it (dropped padding, new chunk tables). The name
// differs when the result went elsewhere with -out. Every stream field, tag,
// disposition, duration, start time and chapter must stay.
const std::vector<std::string> kFieldsThatMayChange{"format.filename", "format.size", "format.bit_rate"};
// ... and in a flattened file, ffprobe counts the frames, and derives the
// streams' bit rates from the sample durations, which it reads from the file
// now (see FrameJudge::FlattenedPackets).
const std::vector<std::string> kFieldsThatMayChangeWhenFlattened{
    "format.filename",      "format.size",          "format.bit_rate",     "streams[0].nb_frames",
    "streams[1].nb_frames", "streams[0].bit_rate", "streams[1].bit_rate"};
// ... and when ffmpeg shifts a flat file's video by its negative composition
// offsets (ctts version 1), which it does not for the same offsets in a
// fragment's trun, the start and the file's duration (then mvhd's, where
// ffmpeg computed one from the packets before) too.
std::vector<std::string> FieldsThatMayChange(FrameJudge frames)
{
    std::vector<std::string> fields = frames == FrameJudge::AllPackets || frames == FrameJudge::PacketsWithoutChapterText ||
                                              frames == FrameJudge::VideoPacketsAndDecodedAudio
                                          ? kFieldsThatMayChange
                                          : kFieldsThatMayChangeWhenFlattened;
    if (frames == FrameJudge::FlattenedPacketBytes)
        fields.insert(fields.end(), {"streams[0].start_pts", "streams[0].start_time", "format.duration"});
    if (frames == FrameJudge::FlattenedPacketsAcrossGaps)
        fields.insert(fields.end(), {"streams[0].avg_frame_rate", "format.duration"});
    if (frames == FrameJudge::FlattenedWithEditLists)
        fields.insert(fields.end(), {"streams[1].start_pts", "streams[1].start_time", "streams[1].duration",
                                     "streams[1].duration_ts", "format.start_time", "format.duration"});
    return fields;
}

// ffmpeg's and ffprobe's view of a file, taken before it is rewritten.
struct Judgement
{
    std::string frames;
    ProbeFields probe;
};

// framemd5 lines without their duration column (stream, dts, pts, duration, size, hash).
std::string WithoutDurations(const std::string &framemd5)
{
    std::istringstream lines(framemd5);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            std::size_t third = line.find(',', line.find(',', line.find(',') + 1) + 1);
            std::size_t fourth = line.find(',', third + 1);
            if (third != std::string::npos && fourth != std::string::npos)
                line.erase(third, fourth - third);
        }
        kept += line + '\n';
    }
    return kept;
}

Judgement Judge(const fs::path &file, FrameJudge frames = FrameJudge::AllPackets)
{
    switch (frames) {
    case FrameJudge::AllPackets:
        return {FrameMd5(file), Probe(file)};
    case FrameJudge::PacketsWithoutChapterText:
        return {FrameMd5(file, {"0", "-0:d"}), Probe(file)};
    case FrameJudge::VideoPacketsAndDecodedAudio:
        return {FrameMd5(file, {"0:v"}) + DecodedMd5(file, "0:a"), Probe(file)};
    case FrameJudge::FlattenedPackets:
    case FrameJudge::FlattenedPacketsAcrossGaps:
        return {WithoutDurations(FrameMd5(file)) + StreamHash(file), Probe(file)};
    case FrameJudge::FlattenedPacketBytes:
    case FrameJudge::FlattenedWithEditLists:
        return {StreamHash(file), Probe(file)};
    }
    throw std::logic_error("unknown frame judge");
}

Outcome RunTool(const std::vector<std::string> &before, const fs::path &input, const std::vector<std::string> &after,
                std::chrono::seconds timeout = std::chrono::minutes(5))
{
    Command command;
    command.argv.push_back(MP4BOX_PATH);
    command.argv.insert(command.argv.end(), before.begin(), before.end());
    command.argv.push_back(input.string());
    command.argv.insert(command.argv.end(), after.begin(), after.end());
    return Run(command, timeout);
}

bool Flattened(FrameJudge frames)
{
    return frames == FrameJudge::FlattenedPackets || frames == FrameJudge::FlattenedPacketBytes ||
           frames == FrameJudge::FlattenedPacketsAcrossGaps || frames == FrameJudge::FlattenedWithEditLists;
}

void ExpectSameMedia(const Judgement &before, const fs::path &rewritten, const fs::path &original, double bound_ms,
                     FrameJudge frames = FrameJudge::AllPackets)
{
    const Judgement after = Judge(rewritten, frames);
    EXPECT_EQ(before.frames, after.frames) << "framemd5 changed";
    // ffprobe's nb_frames of a flattened file may change (see the fields
    // that may change), so the frames ffmpeg decodes must not. It ignores
    // where an edit ends in a fragmented file (and an audio track's priming),
    // so only of tracks whose edit lists show every sample; the layout judge
    // compares what they show.
    if (Flattened(frames)) {
        const Movie movie = ReadMovie(original);
        const std::vector<std::string> before_counts = DecodedFrameCounts(original);
        const std::vector<std::string> after_counts = DecodedFrameCounts(rewritten);
        ASSERT_EQ(before_counts.size(), movie.tracks.size());
        ASSERT_EQ(after_counts.size(), movie.tracks.size());
        for (std::size_t t = 0; t < movie.tracks.size(); ++t) {
            if (ShowsEverySample(movie, movie.tracks[t])) {
                EXPECT_EQ(before_counts[t], after_counts[t]) << "decoded frames of track " << t + 1 << " changed";
            }
        }
    }
    EXPECT_EQ("", ProbeDifferences(before.probe, after.probe, FieldsThatMayChange(frames))) << "ffprobe changed";
    EXPECT_EQ("", Describe(CheckRewrite(original, rewritten, bound_ms)));
}

// ---- The rewrite table ---------------------------------------------------

class RewriteCorpus : public ::testing::TestWithParam<std::tuple<RewriteCase, Interleave>>
{
};

TEST_P(RewriteCorpus, KeepsEveryFrameAndInterleaves)
{
    const auto &[source, interleave] = GetParam();
    TempDir work("corpus-work"), reference("corpus-reference");
    const std::string name = std::string("input") + source.extension;
    const fs::path input = work / name;
    const fs::path original = reference / name;
    source.make(input);
    source.make(original);
    const Judgement before = Judge(input, source.frames);

    const Outcome outcome = RunTool(interleave.before_input, input, interleave.after_input);

    ASSERT_EQ(0, outcome.exit_code) << outcome.Describe() << "\n" << outcome.err;
    EXPECT_EQ(std::vector<std::string>{name}, ListDir(work.path())) << "something was left beside the input";
    ExpectSameMedia(before, input, original, interleave.bound_ms, source.frames);
}

std::string RewriteCaseName(const ::testing::TestParamInfo<RewriteCorpus::ParamType> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Files, RewriteCorpus,
                         ::testing::Combine(::testing::ValuesIn(kRewriteCases), ::testing::ValuesIn(kInterleaves)),
                         RewriteCaseName);

// ---- Defaults -------------------------------------------------------------

TEST(DefaultInterleave, IsThatOf500Milliseconds)
{
    TempDir work("corpus-default");
    const fs::path by_default = work / "default.mp4";
    const fs::path explicit_500 = work / "explicit.mp4";
    MakeH264AacMoovAtEnd(by_default);
    MakeH264AacMoovAtEnd(explicit_500);

    const Outcome first = RunTool({}, by_default, {});
    const Outcome second = RunTool({"-inter", "500"}, explicit_500, {});

    ASSERT_EQ(0, first.exit_code) << first.Describe() << "\n" << first.err;
    ASSERT_EQ(0, second.exit_code) << second.Describe() << "\n" << second.err;
    EXPECT_TRUE(SameBytes(by_default, explicit_500));
}

// ---- The summary of a flattened file ---------------------------------------

TEST(FlattenedFile, SummarySaysHowManyFragmentsThereWere)
{
    TempDir work("corpus-flattened");
    const fs::path input = work / "fragmented.mp4";
    MakeFragmentedEveryFrame(input);
    const std::uint32_t fragments = ReadMovie(input).fragments;
    ASSERT_GT(fragments, 10u);

    const Outcome outcome = RunTool({}, input, {});

    ASSERT_EQ(0, outcome.exit_code) << outcome.Describe() << "\n" << outcome.err;
    EXPECT_NE(outcome.out.find("moov first: yes (was yes); flattened from " + std::to_string(fragments) +
                               " fragments\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(0u, ReadMovie(input).fragments);
}

// ---- -out ----------------------------------------------------------------

TEST(RewriteToOtherFile, LeavesInputAloneAndWritesTheResult)
{
    TempDir in_dir("corpus-in"), out_dir("corpus-out");
    const fs::path input = in_dir / "clip.mp4";
    const fs::path output = out_dir / "result.mp4";
    MakeH264AacMoovAtEnd(input);
    const std::string input_hash = Sha256(input);
    const Judgement before = Judge(input);

    const Outcome outcome = RunTool({"-out", output.string()}, input, {"-inter", "0.5"});

    ASSERT_EQ(0, outcome.exit_code) << outcome.Describe() << "\n" << outcome.err;
    EXPECT_EQ(input_hash, Sha256(input)) << "the input was modified";
    EXPECT_EQ(std::vector<std::string>{"clip.mp4"}, ListDir(in_dir.path()));
    EXPECT_EQ(std::vector<std::string>{"result.mp4"}, ListDir(out_dir.path()));
    ExpectSameMedia(before, output, input, 0.5);
}

// ---- co64 in the output --------------------------------------------------

// A 4 GiB unknown box before the media must be kept, so the media lands above
// 4 GiB and the output needs co64. The output really holds those 4 GiB.
// (Not a `uuid` box: ffmpeg refuses uuid boxes of 2 GiB or more.)
TEST(LargeCo64, KeepsAHugeUnknownBoxAndWritesCo64)
{
    TempDir work("corpus-large"), reference("corpus-large-ref");
    struct statvfs fs_info {};
    ASSERT_EQ(0, statvfs(work.path().c_str(), &fs_info));
    if (std::uint64_t{fs_info.f_bavail} * fs_info.f_frsize < (std::uint64_t{10} << 30))
        GTEST_SKIP() << "needs 10 GiB free in " << work.path();

    const fs::path input = work / "big.mp4";
    const fs::path original = reference / "big.mp4";
    const std::uint64_t gap = (std::uint64_t{1} << 32) + 65536;
    WithSparseGapBeforeMedia(H264AacClip(false), input, "qnlw", gap);
    WithSparseGapBeforeMedia(H264AacClip(false), original, "qnlw", gap);
    const Judgement before = Judge(input);

    const Outcome outcome = RunTool({"-inter", "500"}, input, {});

    ASSERT_EQ(0, outcome.exit_code) << outcome.Describe() << "\n" << outcome.err;
    EXPECT_EQ(std::vector<std::string>{"big.mp4"}, ListDir(work.path()));
    ExpectSameMedia(before, input, original, 500);
    for (const Track &track : ReadMovie(input).tracks)
        EXPECT_TRUE(track.uses_co64) << "track " << track.track_id;
}

// ---- Real files with nothing to interleave, or bytes after the last box ---

// An AVIF still as ffmpeg writes it: 'ftyp', a 'meta' with its items, 'mdat'; no tracks.
TEST(StillImage, IsLeftAloneAndTheSummarySaysWhy)
{
    TempDir work("corpus-still");
    const fs::path input = work / "still.avif";
    CopyOf(CachedFfmpeg(kCache,
                        {"-f", "lavfi", "-i", "color=c=red:s=64x64:d=0.04", "-frames:v", "1", "-c:v", "libaom-av1",
                         "-still-picture", "1"},
                        ".avif"),
           input);
    const std::string content = ReadFile(input);
    ASSERT_NE(std::string::npos, content.find("meta"));
    ASSERT_EQ(std::string::npos, content.find("trak"));
    const std::string before = Sha256(input);

    const Outcome outcome = RunTool({}, input, {});

    ASSERT_EQ(0, outcome.exit_code) << outcome.Describe() << "\n" << outcome.err;
    EXPECT_NE(std::string::npos, outcome.out.find("; a still image with no tracks: nothing to interleave, left alone\n"))
        << outcome.out;
    EXPECT_EQ(before, Sha256(input));
    EXPECT_EQ(std::vector<std::string>{"still.avif"}, ListDir(work.path()));
}

// JCodec ends its files with 8 bytes that form no box. They stay at the end;
// everything before them is rewritten as if they were not there.
TEST(BytesAfterTheLastBox, StayAtTheEndOfTheRewrittenFile)
{
    TempDir work("corpus-jcodec"), reference("corpus-jcodec-reference");
    const std::string jcodec_end("\x00\x00\x00\x04\x0c\x00\x00\x00", 8);
    const fs::path input = work / "jcodec.mp4";
    const fs::path original = reference / "jcodec.mp4";
    const fs::path without_end = reference / "without-end.mp4";
    MakeH264AacMoovAtEnd(without_end);
    for (const fs::path &file : {input, original})
        WriteFile(file, ReadFile(without_end) + jcodec_end);
    const Judgement before = Judge(without_end);

    const Outcome outcome = RunTool({"-inter", "500"}, input, {});

    ASSERT_EQ(0, outcome.exit_code) << outcome.Describe() << "\n" << outcome.err;
    const std::string rewritten = ReadFile(input);
    ASSERT_GT(rewritten.size(), jcodec_end.size());
    EXPECT_EQ(jcodec_end, rewritten.substr(rewritten.size() - jcodec_end.size()));
    const fs::path rewritten_without_end = reference / "rewritten-without-end.mp4";
    WriteFile(rewritten_without_end, rewritten.substr(0, rewritten.size() - jcodec_end.size()));
    ExpectSameMedia(before, rewritten_without_end, without_end, 500);
    EXPECT_EQ(FrameMd5(original), FrameMd5(input)) << "ffmpeg reads other frames from the file with its end";

    const Outcome again = RunTool({"-inter", "500"}, input, {});
    ASSERT_EQ(0, again.exit_code) << again.Describe() << "\n" << again.err;
    EXPECT_NE(std::string::npos, again.out.find("already in this layout, left alone")) << again.out;
    EXPECT_EQ(rewritten, ReadFile(input));
}

// ---- Inputs that must be refused -----------------------------------------

// Makes the input in `folder` and returns its path.
using RefusedInputMaker = fs::path (*)(const fs::path &folder);

fs::path RandomBytes(const fs::path &folder)
{
    std::string bytes(4096, '\0');
    std::uint32_t state = 12345;
    for (char &c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    WriteFile(folder / "noise.mp4", bytes);
    return folder / "noise.mp4";
}

fs::path EmptyFile(const fs::path &folder)
{
    WriteFile(folder / "empty.mp4", "");
    return folder / "empty.mp4";
}

fs::path TruncatedInMediaData(const fs::path &folder)
{
    const fs::path file = folder / "cut.mp4";
    MakeH264AacFaststart(file);
    fs::resize_file(file, fs::file_size(file) * 3 / 5);
    return file;
}

fs::path TruncatedInMoov(const fs::path &folder)
{
    const fs::path file = folder / "cut.mp4";
    MakeH264AacMoovAtEnd(file);
    fs::resize_file(file, fs::file_size(file) - 100);
    return file;
}

// A trak claiming more bytes than its moov holds.
fs::path BoxSizeOverrun(const fs::path &folder)
{
    const fs::path file = folder / "overrun.mp4";
    MakeH264AacFaststart(file);
    for (const TopLevelBox &box : ReadMovie(file).top_level)
        if (box.type == "moov")
            PatchUint32(file, FindBox(file, "trak", box.offset), static_cast<std::uint32_t>(box.size));
    return file;
}

// The first chunk offset pointing past the end of the file.
fs::path ChunkOffsetPastEnd(const fs::path &folder)
{
    const fs::path file = folder / "offset.mp4";
    MakeH264AacMoovAtEnd(file);
    const std::uint64_t stco = FindBox(file, "stco", FindBox(file, "moov"));
    PatchUint32(file, stco + 16, static_cast<std::uint32_t>(fs::file_size(file) + 1000));
    return file;
}

// A data reference without the "self-contained" flag: the media would live in another file.
fs::path ExternalDataReference(const fs::path &folder)
{
    const fs::path file = folder / "external.mp4";
    MakeH264AacMoovAtEnd(file);
    const std::uint64_t url = FindBox(file, "url ", FindBox(file, "moov"));
    PatchUint32(file, url + 8, 0);
    return file;
}

fs::path Directory(const fs::path &folder)
{
    fs::create_directory(folder / "folder.mp4");
    WriteFile(folder / "folder.mp4" / "inside.txt", "x");
    return folder / "folder.mp4";
}

// A traf child the tool does not know (here: a renamed 'tfdt').
fs::path FragmentWithUnknownBox(const fs::path &folder)
{
    const fs::path file = folder / "unknown-in-traf.mp4";
    MakeFragmentedEmptyMoov(file);
    const std::uint64_t tfdt = FindBox(file, "tfdt", FindBox(file, "moof"));
    PatchUint32(file, tfdt + 4, 0x716e6c77);  // 'qnlw'
    return file;
}

fs::path EncryptedFragments(const fs::path &folder)
{
    const fs::path file = folder / "encrypted-fragments.mp4";
    ClipRecipe recipe;
    recipe.encrypted = true;
    std::vector<std::string> args = ClipArgs(recipe);
    args.insert(args.end(), {"-movflags", "frag_keyframe+empty_moov"});
    CopyOf(CachedFfmpeg(kCache, args, ".mp4"), file);
    return file;
}

fs::path Fifo(const fs::path &folder)
{
    const fs::path fifo = folder / "pipe.mp4";
    if (mkfifo(fifo.c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo failed");
    return fifo;
}

struct RefusalCase
{
    const char *name;
    RefusedInputMaker make;
};

void PrintTo(const RefusalCase &refusal, std::ostream *out) { *out << refusal.name; }

const RefusalCase kRefusalCases[] = {
    {"RandomBytes", RandomBytes},
    {"EmptyFile", EmptyFile},
    {"TruncatedInMediaData", TruncatedInMediaData},
    {"TruncatedInMoov", TruncatedInMoov},
    {"BoxSizeOverrun", BoxSizeOverrun},
    {"ChunkOffsetPastEnd", ChunkOffsetPastEnd},
    {"ExternalDataReference", ExternalDataReference},
    {"FragmentWithUnknownBox", FragmentWithUnknownBox},
    {"EncryptedFragments", EncryptedFragments},
    {"Directory", Directory},
    {"Fifo", Fifo},
};

// What a refused input looks like from outside: its folder's names, and for
// regular files their content.
std::vector<std::string> Snapshot(const fs::path &folder)
{
    std::vector<std::string> view;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        view.push_back(fs::relative(entry.path(), folder).string());
        if (entry.is_regular_file())
            view.push_back(Sha256(entry.path()));
    }
    return view;
}

class RefusedInput : public ::testing::TestWithParam<RefusalCase>
{
};

// A refusal: exit 1, one line on stderr, the folder exactly as it was.
void ExpectRefused(const Outcome &outcome, const std::vector<std::string> &folder_before, const fs::path &folder)
{
    EXPECT_FALSE(outcome.timed_out) << "the tool hung";
    EXPECT_EQ(1, outcome.exit_code) << outcome.Describe() << "\n" << outcome.err;
    const bool one_line = outcome.err.size() > 1 && outcome.err.back() == '\n' &&
                          outcome.err.find('\n') == outcome.err.size() - 1;
    EXPECT_TRUE(one_line) << "stderr was: [" << outcome.err << "]";
    EXPECT_EQ(folder_before, Snapshot(folder)) << "the input or its folder changed";
}

TEST_P(RefusedInput, ExitsOneWithOneLineAndTouchesNothing)
{
    TempDir folder("corpus-refused");
    const fs::path input = GetParam().make(folder.path());
    const std::vector<std::string> before = Snapshot(folder.path());

    // A generous limit: a tool blocked opening a FIFO must fail, not hang the suite.
    const Outcome outcome = RunTool({}, input, {}, std::chrono::seconds(60));

    ExpectRefused(outcome, before, folder.path());
}

INSTANTIATE_TEST_SUITE_P(Inputs, RefusedInput, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

// ---- Offsets outside the sample tables -----------------------------------

// saio points at each sample's encryption data by absolute offset, and moov
// (which holds that data, in senc) moves to the front: the tool must either
// rebase saio correctly or refuse the file. Both are allowed; stale is not.
TEST(EncryptedFile, IsRebasedCorrectlyOrRefused)
{
    TempDir work("corpus-encrypted"), reference("corpus-encrypted-ref");
    ClipRecipe recipe;
    recipe.encrypted = true;
    const fs::path input = work / "encrypted.mp4";
    const fs::path original = reference / "encrypted.mp4";
    CopyOf(CachedFfmpeg(kCache, ClipArgs(recipe), ".mp4"), input);
    CopyOf(CachedFfmpeg(kCache, ClipArgs(recipe), ".mp4"), original);
    ASSERT_FALSE(ReadMovie(input).tracks.at(0).auxiliary_info.empty()) << "the fixture has no saio";
    const std::vector<std::string> folder_before = Snapshot(work.path());
    const Judgement before = Judge(input);

    const Outcome outcome = RunTool({"-inter", "0.5"}, input, {});

    if (outcome.exit_code == 0)
        ExpectSameMedia(before, input, original, 0.5);
    else
        ExpectRefused(outcome, folder_before, work.path());
}

}  // namespace
