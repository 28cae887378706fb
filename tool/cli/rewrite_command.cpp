#include "rewrite_command.h"

#include "atomic_file.h"
#include "locked_input.h"
#include "paths.h"
#include "progress_display.h"
#include "rewrite.h"
#include "signal_cleanup.h"
#include "system_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>

namespace mp4box {
namespace {

// Where the result goes, and what it must look like.
struct Target
{
    std::string path;
    std::optional<FileAttributes> kept;  // none for a new file
    nlink_t other_names = 0;             // hard links of the replaced file, which keep the old one
    bool replaces_input = false;         // the input's own file, by its name or another
};

// The file at `path`, described by `status`, is replaced by the result. Its
// extended attributes are read through `fd` when it is open.
Target Replacing(std::string path, const struct stat &status, int fd = -1)
{
    FileAttributes kept = ReadAttributes(status, path, fd);
    return {std::move(path), std::move(kept), status.st_nlink > 1 ? status.st_nlink - 1 : 0, false};
}

// The input's own file is replaced, at `path`: the input's name or another of its names.
Target ReplacingInput(std::string path, const LockedInput &input)
{
    Target target = Replacing(std::move(path), input.status, input.fd.get());
    target.replaces_input = true;
    return target;
}

// -out: the result replaces an existing file, keeping what it had, or is a
// new file. Symbolic links are followed as for the input.
Target OutputTarget(const std::string &output, const LockedInput &input)
{
    struct stat status;
    if (stat(output.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode))
            throw std::runtime_error("the output " + output + " is " + DescribeFileType(status.st_mode));
        const std::string path = RealPath(output, "cannot open the output " + output);
        // The input itself, perhaps by another name: the result goes to that name.
        if (status.st_dev == input.status.st_dev && status.st_ino == input.status.st_ino)
            return ReplacingInput(path, input);
        return Replacing(path, status);
    }
    if (errno != ENOENT)
        ThrowErrno("cannot open the output " + output);
    if (lstat(output.c_str(), &status) == 0)
        throw std::runtime_error("the output " + output + " is a broken symbolic link");

    const PathParts parts = SplitPath(output);
    return {RealPath(parts.folder, "cannot open the folder " + parts.folder) + "/" + parts.name, std::nullopt, 0};
}

std::string OneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

void Say(const char *format, const std::string &text)
{
    std::printf(format, text.c_str());
    std::fflush(stdout);
}

// `facts` follow the base part, each as "; fact".
void PrintSummary(const mp4::Summary &summary, const std::string &facts)
{
    std::printf("mp4box: done: %" PRIu32 " tracks, %" PRIu64 " samples, %" PRIu64 " chunks, %" PRIu64 " -> %" PRIu64
                " bytes, moov first: %s (was %s)%s\n",
                summary.tracks, summary.samples, summary.chunks, summary.old_size, summary.new_size,
                summary.moov_first ? "yes" : "no", summary.moov_was_first ? "yes" : "no", facts.c_str());
    std::fflush(stdout);
}

// What the summary line adds to its base part: what became of the file, and
// of its replacement.
std::string SummaryFacts(const mp4::Summary &summary, nlink_t other_names, bool interrupted)
{
    if (summary.still_image && summary.left_alone)
        return "; a still image with no tracks: nothing to interleave, left alone";
    if (summary.still_image)
        return "; a still image with no tracks: nothing to interleave, copied as it is";
    if (summary.left_alone)
        return "; already in this layout, left alone";
    std::string facts;
    if (summary.fragments > 0)
        facts += "; flattened from " + std::to_string(summary.fragments) + " fragments";
    if (other_names == 1)
        facts += "; hard link broken: 1 other name keeps the old layout";
    else if (other_names > 1)
        facts += "; hard link broken: " + std::to_string(other_names) + " other names keep the old layout";
    if (interrupted)
        facts += "; interrupted after the file was replaced";
    return facts;
}

std::string DescribeInterleave(double interleave_ms)
{
    if (interleave_ms == 0)
        return "no interleaving: each track's samples stored together";
    char text[64];
    std::snprintf(text, sizeof text, "interleaving in chunks of %g ms", interleave_ms);
    return text;
}

}  // namespace

bool RunRewrite(const CommandLine &line)
{
    Say("mp4box: %s\n", line.input);
    const bool terminal = isatty(STDOUT_FILENO);
    // On a terminal the message starts a fresh line below the progress bar.
    signal_cleanup::SetMessage(std::string(terminal ? "\n" : "") + "mp4box: " + OneLine(line.input) +
                               ": stopped by a signal; nothing was changed\n");
    ProgressDisplay progress(stdout, terminal);
    try {
        LockedInput input = OpenLocked(line.input, [] { Say("%s", "  waiting for another mp4box to finish with this file\n"); });
        const Target target = line.output ? OutputTarget(*line.output, input) : ReplacingInput(input.path, input);
        struct stat link;
        if (line.output)
            Say("  writing %s\n", target.path);
        else if (lstat(line.input.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            Say("  rewriting %s, where the link points\n", target.path);
        Say("  %s\n", DescribeInterleave(line.interleave_ms));

        mp4::Options options;
        options.interleave_ms = line.interleave_ms;
        // Rewriting a file into the layout it has would change nothing; another file is always written.
        options.leave_alone_if_in_layout = target.replaces_input;
        std::optional<AtomicFile> file;  // made only when there is something to write
        const mp4::Summary summary = mp4::Rewrite(
            input.fd.get(), [&] { return file.emplace(target.path, target.kept).fd(); }, options,
            [&](std::uint64_t done, std::uint64_t total) { progress.Update(done, total); });
        progress.Finish();
        const bool flushed = summary.left_alone || file->Commit();
        if (!flushed)
            std::fprintf(stderr, "mp4box: warning: %s was rewritten, but its folder could not be flushed to disk\n",
                         target.path.c_str());
        PrintSummary(summary, SummaryFacts(summary, target.other_names, signal_cleanup::StopRequested()));
        return true;
    } catch (const std::exception &error) {
        progress.Finish();
        std::fprintf(stderr, "mp4box: %s: %s; nothing was changed\n", line.input.c_str(), OneLine(error.what()).c_str());
        return false;
    }
}

}  // namespace mp4box
