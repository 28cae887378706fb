#pragma once

// A new version of a file, written beside it and put in its place in one
// step, so that the path names at every moment either the whole old file or
// the whole new one. Until Commit() the new version is an unnamed temporary
// file (O_TMPFILE) where the file system allows, else a hidden draft (see
// hidden_name.h); if the tool fails, or a signal stops it, nothing is left.
// The new version is under an exclusive flock for the object's whole life, so
// that a sweep (leftover_sweep.h) knows it from a killed run's leftover.

#include "file_attributes.h"
#include "paths.h"
#include "unique_fd.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace mp4box {

class AtomicFile
{
public:
    // `target` is the name to replace, in the folder it holds open; the new
    // version goes to that folder whatever becomes of its path. `kept` are
    // the attributes of the file it replaces, which the new version gets;
    // none for a new file, which gets what the folder gives any new file (the
    // usual 0666 under the umask, or the folder's default ACL). `replaced`,
    // when given, is the file the name must still hold, unchanged, at the
    // replace (see Commit). Throws std::runtime_error when the folder cannot
    // take a temporary file, or at once, before anything is written, when the
    // attributes cannot be kept.
    AtomicFile(const FolderEntry &target, std::optional<FileAttributes> kept,
               std::optional<struct stat> replaced = std::nullopt);
    ~AtomicFile();  // drops the new version unless committed
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // The new version, empty and open for reading and writing.
    int fd() const { return file_.get(); }

    // Gives the new version the kept attributes again (writing clears set-id
    // bits and security.capability), flushes it to disk, puts it in place of
    // the target and flushes the folder. With `replaced`, it is put in place
    // by an exchange that is undone unless it moved out that file, unchanged.
    // Throws std::runtime_error with the target unchanged; FileChanged when
    // the name no longer holds `replaced` as it was (a file saved over it,
    // written into or removed meanwhile), and whatever holds it now stays.
    // Returns what went wrong once the new file was in place, each a
    // sentence for the person watching: the old file that could not be
    // removed, the folder that could not be flushed (a crash could then still
    // bring back the old file). Empty when all went well.
    // From the rename on, a stop signal is only noted (see
    // signal_cleanup::StopRequested), since the change cannot be undone.
    [[nodiscard]] std::vector<std::string> Commit();

private:
    void CreateDraft(mode_t create_mode);
    std::string LinkedName() const;
    bool LinkUnnamedAs(const std::string &name);
    void LinkUnnamed();
    void RenameDraftToLinked();
    void RememberTempName(const std::string &name);
    void ForgetTempName();
    void Discard();
    void RenameOverTarget();
    std::vector<std::string> Finish();
    void ExchangeWithReplaced();
    void RemoveMovedOut(const std::string &moved_out);
    enum class MovedOut { Newer, Unchecked };
    void PutBack(const std::string &moved_out, MovedOut what);
    // Whether `name` holds the replaced file as it was read; nothing when
    // it cannot be told, with errno set.
    std::optional<bool> Holds(const std::string &name, bool renamed) const;
    int folder() const { return target_.folder.get(); }

    FolderEntry target_;
    UniqueFd file_;
    std::optional<FileAttributes> kept_;
    std::optional<struct stat> replaced_;
    std::string temp_name_;  // set while a named temporary file exists
    std::vector<std::string> problems_;  // after the commit
    bool committed_ = false;
};

}  // namespace mp4box
