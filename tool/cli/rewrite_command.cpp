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

namespace mp4box {
namespace {

// Where the result goes, and what it must look like.
struct Target
{
    std::string path;
    FileAttributes attributes;
};

FileAttributes AttributesOf(const struct stat &status)
{
    FileAttributes attributes;
    attributes.mode = status.st_mode & 07777;
    if (geteuid() == 0)
        attributes.owner = FileAttributes::Owner{status.st_uid, status.st_gid};
    return attributes;
}

// -out: an existing file keeps its permissions and owner, a new one gets the
// usual 0666 less the umask. Naming the input itself means rewriting in place.
Target OutputTarget(const std::string &output, const LockedInput &input)
{
    struct stat status;
    if (stat(output.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode))
            throw std::runtime_error("the output " + output + " is " + DescribeFileType(status.st_mode));
        if (status.st_dev == input.status.st_dev && status.st_ino == input.status.st_ino)
            return {input.path, AttributesOf(input.status)};
        return {RealPath(output, "cannot open the output " + output), AttributesOf(status)};
    }
    if (errno != ENOENT)
        ThrowErrno("cannot open the output " + output);
    if (lstat(output.c_str(), &status) == 0)
        throw std::runtime_error("the output " + output + " is a broken symbolic link");

    const PathParts parts = SplitPath(output);
    Target target;
    target.path = RealPath(parts.folder, "cannot open the folder " + parts.folder) + "/" + parts.name;
    const mode_t mask = umask(0);
    umask(mask);
    target.attributes.mode = 0666 & ~mask;
    return target;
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

void PrintSummary(const mp4::Summary &summary)
{
    std::printf("mp4box: done: %" PRIu32 " tracks, %" PRIu64 " samples, %" PRIu64 " chunks, %" PRIu64 " -> %" PRIu64
                " bytes, moov first: %s (was %s)",
                summary.tracks, summary.samples, summary.chunks, summary.old_size, summary.new_size,
                summary.moov_first ? "yes" : "no", summary.moov_was_first ? "yes" : "no");
    if (summary.fragments > 0)
        std::printf("; flattened from %" PRIu32 " fragments", summary.fragments);
    std::printf("\n");
    std::fflush(stdout);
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
        const Target target = line.output ? OutputTarget(*line.output, input) : Target{input.path, AttributesOf(input.status)};
        struct stat link;
        if (line.output)
            Say("  writing %s\n", target.path);
        else if (lstat(line.input.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            Say("  rewriting %s, where the link points\n", target.path);
        Say("  %s\n", DescribeInterleave(line.interleave_ms));

        AtomicFile file(target.path);
        mp4::Options options;
        options.interleave_ms = line.interleave_ms;
        const mp4::Summary summary = mp4::Rewrite(input.fd.get(), file.fd(), options,
                                                  [&](std::uint64_t done, std::uint64_t total) { progress.Update(done, total); });
        progress.Finish();
        const bool flushed = file.Commit(target.attributes);
        signal_cleanup::SetMessage({});
        if (!flushed)
            std::fprintf(stderr, "mp4box: warning: %s was rewritten, but its folder could not be flushed to disk\n",
                         target.path.c_str());
        PrintSummary(summary);
        return true;
    } catch (const std::exception &error) {
        progress.Finish();
        std::fprintf(stderr, "mp4box: %s: %s; nothing was changed\n", line.input.c_str(), OneLine(error.what()).c_str());
        return false;
    }
}

}  // namespace mp4box
