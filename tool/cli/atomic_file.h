#pragma once

// A new version of a file, written beside it and put in its place in one
// step, so that the path names at every moment either the whole old file or
// the whole new one. Until Commit() the new version is an unnamed temporary
// file (O_TMPFILE) where the file system allows, else a hidden file with a
// unique name; if the tool fails, or a signal stops it, nothing is left.

#include "file_attributes.h"
#include "unique_fd.h"

#include <optional>
#include <string>

namespace mp4box {

class AtomicFile
{
public:
    enum class Naming { UnnamedIfPossible, AlwaysNamed };

    // `target` is the path to replace. Its folder must not be reached through
    // a symbolic link that changes meanwhile, so pass a resolved path. `kept`
    // are the attributes of the file it replaces, which the new version gets;
    // none for a new file, which gets what the folder gives any new file (the
    // usual 0666 under the umask, or the folder's default ACL). Throws
    // std::runtime_error when the folder cannot take a temporary file, or at
    // once, before anything is written, when the attributes cannot be kept.
    AtomicFile(std::string target, std::optional<FileAttributes> kept, Naming naming = Naming::UnnamedIfPossible);
    ~AtomicFile();  // drops the new version unless committed
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // The new version, empty and open for reading and writing.
    int fd() const { return file_.get(); }
    bool named() const { return !temp_name_.empty(); }

    // Gives the new version the kept attributes again (writing clears set-id
    // bits and security.capability), flushes it to disk, renames it over the
    // target and flushes the folder. Throws std::runtime_error with the target
    // unchanged. Returns false if all went well but the folder flush: the new
    // file is in place then, but a crash could still bring back the old.
    // From the rename on, a stop signal is only noted (see
    // signal_cleanup::StopRequested), since the change cannot be undone.
    [[nodiscard]] bool Commit();

private:
    std::string NewTempName() const;
    void LinkUnnamed();
    void ForgetTempName();
    void Discard();

    std::string target_;
    std::string folder_;
    std::string base_name_;
    UniqueFd folder_fd_;
    UniqueFd file_;
    std::optional<FileAttributes> kept_;
    std::string temp_name_;  // set while a named temporary file exists
    bool committed_ = false;
};

}  // namespace mp4box
