#include "rewrite_command.h"

#include "atomic_file.h"
#include "file_dates.h"
#include "leftover_sweep.h"
#include "locked_input.h"
#include "paths.h"
#include "progress_display.h"
#include "rewrite.h"
#include "signal_cleanup.h"
#include "system_error.h"
#include "terminal_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <system_error>

namespace mp4box {
namespace {

// Where the result goes, and what it must look like.
struct Target
{
    FolderEntry place;
    std::optional<FileAttributes> kept;   // none for a new file
    std::optional<struct stat> replaced;  // the input as locked, which the name must still hold at the replace
    nlink_t other_names = 0;              // hard links of the replaced file, which keep the old one

    bool replaces_input() const { return replaced.has_value(); }  // by the input's name or another
};

// The file at `place`, described by `status`, is replaced by the result. Its
// extended attributes are read through `fd` when it is open.
Target Replacing(FolderEntry place, const struct stat &status, int fd = -1)
{
    FileAttributes kept = ReadAttributes(status, place.path, fd);
    return {std::move(place), std::move(kept), std::nullopt, status.st_nlink > 1 ? status.st_nlink - 1 : 0};
}

// The input's own file is replaced, at `place`: the input's name or another of its names.
Target ReplacingInput(FolderEntry place, const LockedInput &input)
{
    Target target = Replacing(std::move(place), input.status, input.fd.get());
    target.replaced = input.status;
    return target;
}

// -out: the result replaces an existing file, keeping what it had, or is a
// new file. Symbolic links are followed as for the input.
Target OutputTarget(const std::string &output, const LockedInput &input)
{
    const std::string cannot_open = "cannot open the output " + output;
    const auto require_regular = [&](const struct stat &status) {
        if (!S_ISREG(status.st_mode))
            throw std::runtime_error("the output " + output + " is " + DescribeFileType(status.st_mode));
    };
    struct stat status;
    if (stat(output.c_str(), &status) == 0) {
        require_regular(status);
        FolderEntry place = OpenFolderOf(RealPath(output, cannot_open), cannot_open);
        // From here on, the file of that name in the folder held open.
        if (fstatat(place.folder.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            ThrowErrno(cannot_open);
        require_regular(status);
        // The input itself, perhaps by another name: the result goes to that name.
        if (status.st_dev == input.status.st_dev && status.st_ino == input.status.st_ino)
            return ReplacingInput(std::move(place), input);
        return Replacing(std::move(place), status);
    }
    if (errno != ENOENT)
        ThrowErrno(cannot_open);
    if (lstat(output.c_str(), &status) == 0)
        throw std::runtime_error("the output " + output + " is a broken symbolic link");

    const PathParts parts = SplitPath(output);
    const std::string cannot_open_folder = "cannot open the folder " + parts.folder;
    return {OpenFolderOf(RealPath(parts.folder, cannot_open_folder) + "/" + parts.name, cannot_open_folder), std::nullopt,
            std::nullopt, 0};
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

// A line that shows a path, wrapped on a terminal as the reason is, and after slashes too.
void SayPath(const std::string &line)
{
    Say("%s\n", WrappedPathForTerminal(STDOUT_FILENO, line));
}

// The summary line, without its line break; `facts` follow the base part,
// each as "; fact".
std::string SummaryLine(const mp4::Summary &summary, const std::string &facts)
{
    char base[256];
    std::snprintf(base, sizeof base,
                  "mp4box: done: %" PRIu32 " tracks, %" PRIu64 " samples, %" PRIu64 " chunks, %" PRIu64 " -> %" PRIu64
                  " bytes, moov first: %s (was %s)",
                  summary.tracks, summary.samples, summary.chunks, summary.old_size, summary.new_size,
                  summary.moov_first ? "yes" : "no", summary.moov_was_first ? "yes" : "no");
    return base + facts;
}

// A failure of the system rather than a refusal of the file.
bool IsFailure(const std::exception &error)
{
    if (const auto *engine = dynamic_cast<const mp4::Error *>(&error))
        return engine->kind() == mp4::ErrorKind::Io;
    return dynamic_cast<const std::system_error *>(&error) != nullptr;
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

// The summary's word on what the sweep removed.
std::string ClearedFact(std::size_t cleared)
{
    if (cleared == 0)
        return "";
    return "; cleared " + std::to_string(cleared) + (cleared == 1 ? " file" : " files") +
           " left by an interrupted mp4box";
}

bool SameFolder(int a, int b)
{
    struct stat first;
    struct stat second;
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Clears what killed runs left in `place`'s folder, saying so; returns the
// number of files removed.
std::size_t SweepAndTell(const FolderEntry &place)
{
    const SweepReport report = SweepLeftovers(place.folder.get(), place.FolderPath());
    for (const std::string &name : report.put_back)
        SayPath("  put back " + place.FolderPath() + "/" + name + ", the newer file an interrupted mp4box had moved out");
    for (const std::string &name : report.cleared)
        SayPath("  cleared " + place.FolderPath() + "/" + name + ", left by an interrupted mp4box");
    for (const std::string &sentence : report.kept)
        std::fprintf(stderr, "mp4box: warning: %s\n", sentence.c_str());
    return report.cleared.size();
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

const char *OutcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Rewritten:
        return "rewritten";
    case Outcome::LeftAlone:
        return "left-alone";
    case Outcome::Refused:
        return "refused";
    case Outcome::Failed:
        break;
    }
    return "failed";
}

RewriteResult RunRewrite(const CommandLine &line, const ProgressObserver &observer)
{
    SayPath("mp4box: " + line.input);
    const bool terminal = isatty(STDOUT_FILENO);
    // On a terminal the message starts a fresh line below the progress bar.
    signal_cleanup::SetMessage(std::string(terminal ? "\n" : "") + "mp4box: " + OneLine(line.input) +
                               ": stopped by a signal; nothing was changed\n");
    ProgressDisplay progress(stdout, terminal);
    try {
        // Before the lock, so that a newer save a killed run left is seen as it was.
        std::size_t cleared = SweepAndTell(OpenFolderOfFile(line.input));
        LockedInput input = OpenLocked(line.input, [] { Say("%s", "  waiting for another mp4box to finish with this file\n"); });
        const Target target = line.output ? OutputTarget(*line.output, input) : ReplacingInput(Duplicate(input.place), input);
        struct stat link;
        if (line.output)
            SayPath("  writing " + target.place.path);
        else if (lstat(line.input.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            SayPath("  rewriting " + target.place.path + ", where the link points");
        if (line.output && !SameFolder(target.place.folder.get(), input.place.folder.get()))
            cleared += SweepAndTell(target.place);
        Say("  %s\n", DescribeInterleave(line.interleave_ms));

        mp4::Options options;
        options.interleave_ms = line.interleave_ms;
        // Rewriting a file into the layout it has would change nothing; another file is always written.
        options.leave_alone_if_in_layout = target.replaces_input();
        std::optional<AtomicFile> file;  // made only when there is something to write
        const mp4::Summary summary = [&] {
            try {
                return mp4::Rewrite(
                    input.fd.get(), [&] { return file.emplace(target.place, target.kept, target.replaced).fd(); },
                    options, [&](std::uint64_t done, std::uint64_t total) {
                        progress.Update(done, total);
                        if (observer)
                            observer(done, total);
                    });
            } catch (const std::exception &) {
                RequireUnchanged(input);  // a file written into meanwhile reads as broken: say why
                throw;
            }
        }();
        progress.Finish();
        // Set before the new file takes the name, so that it is never seen with a new date.
        const std::string dates_not_kept =
            !summary.left_alone && line.keep_dates ? KeepDates(file->fd(), input.status) : std::string();
        if (!summary.left_alone) {
            for (const std::string &problem : file->Commit())
                std::fprintf(stderr, "mp4box: warning: %s\n", problem.c_str());
        }
        if (!dates_not_kept.empty())
            std::fprintf(stderr, "mp4box: warning: %s was rewritten, but the date of the input could not be kept: %s\n",
                         target.place.path.c_str(), dates_not_kept.c_str());
        const std::string summary_line =
            SummaryLine(summary, SummaryFacts(summary, target.other_names, signal_cleanup::StopRequested()) +
                                     ClearedFact(cleared));
        Say("%s\n", summary_line);
        return {summary.left_alone ? Outcome::LeftAlone : Outcome::Rewritten, summary_line};
    } catch (const std::exception &error) {
        progress.Finish();
        const bool changed = dynamic_cast<const FailedAfterChange *>(&error) != nullptr;
        const std::string reason =
            "mp4box: " + line.input + ": " + OneLine(error.what()) + (changed ? "" : "; nothing was changed");
        std::fprintf(stderr, "%s\n", WrappedForTerminal(STDERR_FILENO, reason).c_str());
        return {IsFailure(error) ? Outcome::Failed : Outcome::Refused, reason};
    }
}

}  // namespace mp4box
