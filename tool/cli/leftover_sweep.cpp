#include "leftover_sweep.h"

#include "file_identity.h"
#include "hidden_name.h"
#include "unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdio.h>

#include <cstring>
#include <memory>
#include <optional>

namespace mp4box {
namespace {

struct CloseDir
{
    void operator()(DIR *listing) const { closedir(listing); }
};

struct Candidate
{
    std::string name;
    HiddenName hidden;
};

// Every name of the folder that is one of the tool's hidden names; with
// `whole_names`, also every other name.
std::vector<Candidate> ListCandidates(int folder, std::vector<std::string> *whole_names)
{
    std::vector<Candidate> found;
    const int listing_fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0)
        return found;
    std::unique_ptr<DIR, CloseDir> listing(fdopendir(listing_fd));
    if (!listing) {
        close(listing_fd);
        return found;
    }
    while (const dirent *entry = readdir(listing.get())) {
        // Cheap tests first: the folder may hold thousands of files.
        if (entry->d_name[0] == '.' && std::strstr(entry->d_name, ".mp4box-") != nullptr) {
            if (auto hidden = ParseHiddenName(entry->d_name)) {
                found.push_back({entry->d_name, std::move(*hidden)});
                continue;
            }
        }
        if (whole_names)
            whole_names->push_back(entry->d_name);
    }
    return found;
}

// A regular file under `name`, opened without following a link or waiting on a FIFO.
UniqueFd OpenRegular(int folder, const std::string &name, struct stat &status)
{
    UniqueFd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd && (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)))
        fd.Reset();
    return fd;
}

// What the target of a leftover holds.
struct TargetState
{
    bool exists = false;
    bool in_use = false;  // locked by a running tool, or not to be looked into
    struct stat status = {};
};

TargetState LookAtTarget(int folder, const std::string &name)
{
    TargetState state;
    if (fstatat(folder, name.c_str(), &state.status, AT_SYMLINK_NOFOLLOW) != 0) {
        state.in_use = errno != ENOENT;
        return state;
    }
    state.exists = true;
    struct stat opened;
    const UniqueFd fd = OpenRegular(folder, name, opened);
    state.in_use = !fd || !SameFile(opened, state.status) || flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    return state;  // closing the descriptor drops the lock at once
}

class Sweep
{
public:
    Sweep(int folder, const std::string &folder_path) : folder_(folder), folder_path_(folder_path) {}

    void Run()
    {
        for (const Candidate &candidate : ListCandidates(folder_, nullptr))
            Consider(candidate);
    }

    SweepReport report;

private:
    void Consider(const Candidate &candidate)
    {
        struct stat held;
        const UniqueFd fd = OpenRegular(folder_, candidate.name, held);
        // Not a file of ours, or a running tool's: its lock is taken until the
        // end of this function, so that no tool starts using it meanwhile.
        if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return;
        struct stat named;
        if (fstatat(folder_, candidate.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, held))
            return;
        const HiddenName &hidden = candidate.hidden;
        if (hidden.draft || held.st_ino == hidden.new_inode) {
            Remove(candidate.name);
            return;
        }
        const std::optional<std::string> target = TargetOf(hidden);
        const TargetState state = target ? LookAtTarget(folder_, *target) : TargetState{};
        if (state.in_use)
            return;  // a tool may still be putting it back
        const bool rewritten = state.exists && state.status.st_ino == hidden.new_inode;
        const bool was_read = hidden.read && hidden.read->Matches(held);
        if (was_read && rewritten) {
            Remove(candidate.name);
            return;
        }
        if (!was_read && rewritten && PutBack(candidate.name, *target, hidden))
            return;
        const std::string kept = "kept " + folder_path_ + "/" + candidate.name + ": ";
        const std::string what = target ? folder_path_ + "/" + *target : "a file of " + folder_path_ + " now gone";
        if (was_read)
            report.kept.push_back(kept + "the file an interrupted mp4box read, but " + what +
                                  " no longer holds what it wrote; rename it to keep it, or remove it");
        else
            report.kept.push_back(kept + "left by an interrupted mp4box, but not a file it made or read "
                                  "unchanged; it may be a newer save of " + what + ": rename it to keep it, or remove it");
    }

    // The target's name: the tie itself, or the one name of the folder that
    // starts with it and has its hash.
    std::optional<std::string> TargetOf(const HiddenName &hidden)
    {
        if (hidden.TieIsWholeName())
            return hidden.tie;
        if (!whole_names_) {
            whole_names_.emplace();
            ListCandidates(folder_, &*whole_names_);
        }
        for (const std::string &name : *whole_names_)
            if (hidden.BelongsTo(name))
                return name;
        return std::nullopt;
    }

    // What the target held when the killed run exchanged it for the new
    // version gets its name back, as that run would have done; checked as
    // the run checks its own exchange, and undone should anything but the
    // new version come out.
    bool PutBack(const std::string &name, const std::string &target, const HiddenName &hidden)
    {
        if (renameat2(folder_, name.c_str(), folder_, target.c_str(), RENAME_EXCHANGE) != 0)
            return false;
        struct stat moved_out;
        if (fstatat(folder_, name.c_str(), &moved_out, AT_SYMLINK_NOFOLLOW) == 0 &&
            moved_out.st_ino == hidden.new_inode) {
            report.put_back.push_back(target);
            Remove(name);
            return true;
        }
        renameat2(folder_, name.c_str(), folder_, target.c_str(), RENAME_EXCHANGE);
        return false;
    }

    void Remove(const std::string &name)
    {
        if (unlinkat(folder_, name.c_str(), 0) == 0) {
            report.cleared.push_back(name);
            return;
        }
        report.kept.push_back("could not remove " + folder_path_ + "/" + name + ", left by an interrupted mp4box: " +
                              std::strerror(errno));
    }

    int folder_;
    const std::string &folder_path_;
    std::optional<std::vector<std::string>> whole_names_;
};

}  // namespace

SweepReport SweepLeftovers(int folder, const std::string &folder_path)
{
    Sweep sweep(folder, folder_path);
    sweep.Run();
    return std::move(sweep.report);
}

}  // namespace mp4box
