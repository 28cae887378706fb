/*
 * Builds ffmpeg argument lists for synthetic test clips, runs ffmpeg and ffprobe through
 * RunOrThrow, and turns their output into text that tests can compare. Generated files can be
 * cached under a name hashed from their arguments: each is written to a per-process partial file
 * and then hard-linked to its final name. Probe parses ffprobe's JSON through JsonFlattener into
 * one flat map keyed by dotted paths. ProbeDifferences lists the keys whose values differ between
 * two such maps. FrameMd5 regroups hash lines by stream, so packet interleaving across streams
 * does not change its result.
 */
#include "toolsupport/media.h"

#include "toolsupport/files.h"
#include "toolsupport/process.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace toolsupport {
namespace {

// %g gives the shortest spelling, e.g. 2.0 -> "2" and 0.5 -> "0.5". This text ends up in the
// ffmpeg arguments and so in the cache name.
std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

std::uint64_t Fnv1a(const std::vector<std::string> &parts)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const auto &part : parts) {
        // A NUL is hashed after every part so part boundaries count: {"ab","c"} and {"a","bc"}
        // hash differently.
        for (unsigned char c : part + '\0')
            hash = (hash ^ c) * 0x100000001b3ull;
    }
    return hash;
}

// Just enough JSON for ffprobe's output: values are flattened into `fields`
// under their dotted path; strings keep their text, numbers their spelling.
class JsonFlattener
{
public:
    // Keeps references to both arguments, so the text and the map must outlive the parser. Fields
    // are added to the map; existing entries are not cleared.
    JsonFlattener(const std::string &text, ProbeFields &fields) : text_(text), fields_(fields) {}

    // Exactly one top-level value is allowed. Anything but whitespace after it throws, with the
    // offset reached.
    void Parse()
    {
        Value("");
        SkipSpace();
        if (at_ != text_.size())
            Fail("trailing text");
    }

private:
    // Object keys are joined with '.' and array elements get "[i]", e.g. streams[0].codec_name. A
    // top-level key has no leading dot. Empty objects and arrays add no entry. A later value at
    // the same path overwrites the earlier one.
    void Value(const std::string &path)
    {
        SkipSpace();
        char c = Peek();
        if (c == '{') {
            ++at_;
            // Next skips whitespace first, so "{ }" is also taken as empty.
            if (Next() == '}') {
                ++at_;
                return;
            }
            do {
                SkipSpace();
                std::string key = String();
                Expect(':');
                Value(path.empty() ? key : path + "." + key);
            } while (Separator('}'));
        } else if (c == '[') {
            ++at_;
            if (Next() == ']') {
                ++at_;
                return;
            }
            int index = 0;
            do
                Value(path + "[" + std::to_string(index++) + "]");
            while (Separator(']'));
        } else if (c == '"') {
            fields_[path] = String();
        } else {
            // Numbers, true, false and null are read as a bare run of letters, digits, '-', '+'
            // and '.'. They are stored exactly as spelled, so 1.50 stays "1.50" and null becomes
            // "null".
            std::size_t start = at_;
            while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) ||
                                          text_[at_] == '-' || text_[at_] == '+' || text_[at_] == '.'))
                ++at_;
            if (start == at_)
                Fail("unexpected character");
            fields_[path] = text_.substr(start, at_ - start);
        }
    }

    // After a member or element: true on ',', false on the closing bracket.
    bool Separator(char close)
    {
        // The character is consumed before it is checked, so a failure reports the offset just
        // past it.
        char c = Next();
        ++at_;
        if (c == ',')
            return true;
        if (c != close)
            Fail("expected ',' or closing bracket");
        return false;
    }

    std::string String()
    {
        Expect('"');
        std::string value;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            // A backslash as the last character is copied as is, and the loop then ends at the end
            // of the text.
            if (c == '\\' && at_ < text_.size()) {
                char e = text_[at_++];
                switch (e) {
                case 'n': value += '\n'; break;
                case 't': value += '\t'; break;
                case 'r': value += '\r'; break;
                case 'b': value += '\b'; break;
                case 'f': value += '\f'; break;
                case 'u': value += "\\u" + text_.substr(at_, 4); at_ += 4; break;  // kept escaped: only compared
                default: value += e;
                }
            } else {
                value += c;
            }
        }
        Expect('"');
        return value;
    }

    void SkipSpace()
    {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])))
            ++at_;
    }
    char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    char Next()
    {
        SkipSpace();
        return Peek();
    }
    void Expect(char c)
    {
        if (Next() != c)
            Fail(std::string("expected '") + c + "'");
        ++at_;
    }
    [[noreturn]] void Fail(const std::string &what) const
    {
        throw std::runtime_error("ffprobe JSON: " + what + " at offset " + std::to_string(at_));
    }

    const std::string &text_;
    ProbeFields &fields_;
    std::size_t at_ = 0;
};

}  // namespace

// Aac gives audio input only, H264 video only, and every other kind both. Hevc encodes with
// libx265; other video kinds use libx264 with -g 25, which at rate=25 is one keyframe per second.
// No output path is added, so the same list serves MakeClip and the cache key in CachedFfmpeg.
std::vector<std::string> ClipArgs(const ClipRecipe &recipe)
{
    const std::string duration = Seconds(recipe.seconds);
    const bool video = recipe.kind != ClipKind::Aac;
    const bool audio = recipe.kind != ClipKind::H264;
    std::vector<std::string> args;
    if (video)
        args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc2=size=" + recipe.size + ":rate=25:duration=" + duration});
    if (audio)
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + duration});
    if (recipe.kind == ClipKind::Hevc)
        args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"});
    else if (video)
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25"});
    if (audio)
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k", "-ac", "2"});
    // The key and key ID are fixed, so every encrypted clip uses the same pair.
    if (recipe.encrypted)
        args.insert(args.end(), {"-encryption_scheme", "cenc-aes-ctr", "-encryption_key",
                                 "00112233445566778899aabbccddeeff", "-encryption_kid",
                                 "000102030405060708090a0b0c0d0e0f"});
    if (recipe.faststart)
        args.insert(args.end(), {"-movflags", "+faststart"});
    return args;
}

void Ffmpeg(const std::vector<std::string> &args, const fs::path &output)
{
    // -y lets ffmpeg overwrite the output, and the output path always goes last. Errors are left
    // to RunOrThrow.
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(output.string());
    RunOrThrow(argv);
}

namespace {

std::string HashName(const std::vector<std::string> &parts)
{
    char name[32];
    // Always 16 zero-padded lowercase hex digits, so names have a fixed length.
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(Fnv1a(parts)));
    return name;
}

// Made under a private name and renamed, so a parallel test never sees half a file.
fs::path CachedFile(const fs::path &cache_dir, const std::string &name,
                    const std::function<void(const fs::path &)> &make)
{
    const fs::path cached = cache_dir / name;
    // An existing file is reused without checking its contents.
    if (fs::exists(cached))
        return cached;
    fs::create_directories(cache_dir);
    // The process ID keeps concurrent processes from writing to the same partial file.
    const fs::path partial = cache_dir / (".partial-" + std::to_string(getpid()) + "-" + name);
    make(partial);
    // Tests running at once may make the same file. The first one made is
    // kept: another test may already have copied it and will compare with it
    // later, and a second encoding need not be the same byte for byte.
    if (::link(partial.c_str(), cached.c_str()) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot keep " + cached.string());
    // The partial name is removed in both cases. After a successful link, the cached name still
    // refers to the data.
    fs::remove(partial);
    return cached;
}

}  // namespace

fs::path CachedFfmpeg(const fs::path &cache_dir, const std::vector<std::string> &args, const std::string &extension)
{
    // The key covers only the caller's arguments, not the fixed options Ffmpeg adds. The same
    // arguments with a different extension give a different file.
    return CachedFile(cache_dir, HashName(args) + extension, [&](const fs::path &partial) { Ffmpeg(args, partial); });
}

fs::path CachedText(const fs::path &cache_dir, const std::string &text, const std::string &extension)
{
    return CachedFile(cache_dir, HashName({text}) + extension,
                      [&](const fs::path &partial) { WriteFile(partial, text); });
}

void MakeClip(const fs::path &output, const ClipRecipe &recipe)
{
    Ffmpeg(ClipArgs(recipe), output);
}

void MakeLooped(const fs::path &clip, int extra_loops, const fs::path &output)
{
    // -stream_loop plays the input that many extra times, so 2 yields three copies. Packets are
    // copied without re-encoding.
    Ffmpeg({"-stream_loop", std::to_string(extra_loops), "-i", clip.string(), "-map", "0", "-c", "copy"}, output);
}

std::string FrameMd5(const fs::path &file, const std::vector<std::string> &maps)
{
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-i", file.string()};
    for (const auto &map : maps)
        argv.insert(argv.end(), {"-map", map});
    argv.insert(argv.end(), {"-c", "copy", "-f", "framemd5", "-"});
    std::string raw = RunOrThrow(argv);
    std::string header;
    std::map<int, std::string> streams;
    std::istringstream lines(raw);
    // Empty lines and '#' lines form the header. Every other line goes to the stream given by its
    // leading number; e.g. "1, 0, 0, 1024, ..." goes to stream 1. The map then emits streams in
    // ascending index order, and each stream keeps its packets in their original order.
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            header += line + '\n';
        else
            streams[std::stoi(line)] += line + '\n';
    }
    std::string grouped = header;
    for (const auto &[index, packets] : streams)
        grouped += packets;
    return grouped;
}

std::string StreamHash(const fs::path &file)
{
    return RunOrThrow({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0", "-c", "copy", "-f",
                       "streamhash", "-hash", "md5", "-"});
}

std::string DecodedMd5(const fs::path &file, const std::string &map)
{
    // Unlike FrameMd5 and StreamHash, there is no stream copy, so the hash covers the decoded data
    // of the one mapped stream.
    return RunOrThrow({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", map, "-f", "md5", "-"});
}

std::vector<std::string> DecodedFrameCounts(const fs::path &file)
{
    // -count_frames decodes the whole file. csv=p=0 prints one bare count per stream, and the
    // lines are kept in ffprobe's order.
    std::istringstream lines(RunOrThrow({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                         "stream=nb_read_frames", "-of", "csv=p=0", file.string()}));
    std::vector<std::string> counts;
    for (std::string line; std::getline(lines, line);)
        counts.push_back(line);
    return counts;
}

ProbeFields Probe(const fs::path &file)
{
    std::string json = RunOrThrow({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-show_chapters", "-of",
                                   "json", file.string()});
    ProbeFields fields;
    // Malformed output throws std::runtime_error from the parser.
    JsonFlattener(json, fields).Parse();
    return fields;
}

std::string ProbeDifferences(const ProbeFields &before, const ProbeFields &after,
                             const std::vector<std::string> &ignored)
{
    // Keys are matched exactly against full dotted paths by linear search.
    auto skip = [&](const std::string &key) {
        return std::find(ignored.begin(), ignored.end(), key) != ignored.end();
    };
    // An empty report means no differences. Keys from before are reported first, then keys present
    // only in after.
    std::string report;
    for (const auto &[key, value] : before) {
        if (skip(key))
            continue;
        auto other = after.find(key);
        if (other == after.end())
            report += key + ": \"" + value + "\" -> (missing)\n";
        else if (other->second != value)
            report += key + ": \"" + value + "\" -> \"" + other->second + "\"\n";
    }
    for (const auto &[key, value] : after) {
        if (!skip(key) && !before.count(key))
            report += key + ": (missing) -> \"" + value + "\"\n";
    }
    return report;
}

}  // namespace toolsupport
