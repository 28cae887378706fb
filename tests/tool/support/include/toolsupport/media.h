#pragma once

// Media made and judged by ffmpeg, which knows nothing of the tool under test.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace toolsupport {

// ---- Fixture makers ----------------------------------------------------

enum class ClipKind {
    H264Aac,  // video and stereo AAC audio
    H264,     // video only
    Aac,      // audio only (for .m4a)
    Hevc,     // libx265 video and AAC audio
};

struct ClipRecipe
{
    ClipKind kind = ClipKind::H264Aac;
    double seconds = 2.0;
    bool faststart = false;       // moov before mdat; otherwise ffmpeg puts it at the end
    bool encrypted = false;       // CENC (AES-CTR, fixed test key): saiz/saio/senc boxes in each track
    std::string size = "160x120";
};

// ffmpeg arguments (input and codec options, no output file) that make the
// clip `recipe` describes from synthetic sources.
std::vector<std::string> ClipArgs(const ClipRecipe &recipe);

// Runs `ffmpeg -v error -y <args> <output>`; throws std::runtime_error with
// ffmpeg's message when it fails.
void Ffmpeg(const std::vector<std::string> &args, const std::filesystem::path &output);

// Same, but made once per distinct argument list and kept in `cache_dir`
// (safe when test processes run in parallel). Returns the cached file, whose
// name ends with `extension` (".mp4", ".m4a"...), which picks the muxer.
std::filesystem::path CachedFfmpeg(const std::filesystem::path &cache_dir, const std::vector<std::string> &args,
                                   const std::string &extension);

// A text input for ffmpeg (subtitles, metadata) in `cache_dir`, named after
// its content, so that a recipe naming it is cached by that content too.
std::filesystem::path CachedText(const std::filesystem::path &cache_dir, const std::string &text,
                                 const std::string &extension);

void MakeClip(const std::filesystem::path &output, const ClipRecipe &recipe);

// A long file from a short one: the clip played 1 + extra_loops times,
// stream-copied (no encoding, so it is quick even for hundreds of MB).
void MakeLooped(const std::filesystem::path &clip, int extra_loops, const std::filesystem::path &output);

// ---- Judges -------------------------------------------------------------

// `ffmpeg -v error -i F -map 0 -c copy -f framemd5 -`: the "#" header, then
// each stream's packet lines in their own order, stream after stream.
// Interleaving legitimately changes the order in which packets of different
// streams are demuxed, never the packets of one stream. `maps` are the
// -map arguments ("0", "-0:d", "0:v"...).
std::string FrameMd5(const std::filesystem::path &file, const std::vector<std::string> &maps = {"0"});

// `ffmpeg -i F -map 0 -c copy -f streamhash -hash md5 -`: one hash of all
// packet data per stream, blind to timing and layout.
std::string StreamHash(const std::filesystem::path &file);

// MD5 of the decoded media `map` selects (`ffmpeg -i F -map M -f md5 -`): for
// audio whose packets ffmpeg cuts along chunk boundaries (PCM in QuickTime),
// where only the decoded sound is meant to stay the same.
std::string DecodedMd5(const std::filesystem::path &file, const std::string &map);

// `ffprobe -count_frames`: the number of frames decoded of each stream, in
// stream order. Decoding follows the edit lists.
std::vector<std::string> DecodedFrameCounts(const std::filesystem::path &file);

// `ffprobe -v error -show_streams -show_format -show_chapters -of json F`,
// flattened to one entry per value: "streams[0].codec_name" -> "h264",
// "format.tags.title" -> "x", "chapters[1].start_time" -> "2.000000".
using ProbeFields = std::map<std::string, std::string>;
ProbeFields Probe(const std::filesystem::path &file);

// Human-readable list of the keys whose values differ (or exist on one side
// only), skipping `ignored` keys; empty when the two agree.
std::string ProbeDifferences(const ProbeFields &before, const ProbeFields &after,
                             const std::vector<std::string> &ignored);

}  // namespace toolsupport
