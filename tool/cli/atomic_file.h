#pragma once

// A new version of a file, written beside it and put in its place in one
// step, so that the path names at every moment either the whole old file or
// the whole new one. Until Commit() the new version is an unnamed temporary
// file (O_TMPFILE) where the file system allows, else a hidden file with a
// unique name; if the tool fails, or a signal stops it, nothing is left.

#include "unique_fd.h"

#include <sys/types.h>

#include <optional>
#include <string>

namespace mp4box {

struct FileAttributes
{
    struct Owner
    {
        uid_t uid;
        gid_t gid;
    };
    mode_t mode = 0600;          // permission bits, set-id and sticky bits included
    std::optional<Owner> owner;  // left as created when absent
};

class AtomicFile
{
public:
    enum class Naming { UnnamedIfPossible, AlwaysNamed };

    // `target` is the path to replace; it may not exist yet. Its folder must
    // not be reached through a symbolic link that changes meanwhile, so pass
    // a resolved path. Throws std::runtime_error when the folder cannot take
    // a temporary file.
    explicit AtomicFile(std::string target, Naming naming = Naming::UnnamedIfPossible);
    ~AtomicFile();  // drops the new version unless committed
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // The new version, empty and open for reading and writing.
    int fd() const { return file_.get(); }
    bool named() const { return !temp_name_.empty(); }

    // Gives the new version `attributes`, flushes it to disk, renames it over
    // the target and flushes the folder. Throws std::runtime_error with the
    // target unchanged. Returns false if all went well but the folder flush:
    // the new file is in place then, but a crash could still bring back the old.
    [[nodiscard]] bool Commit(const FileAttributes &attributes);

private:
    std::string NewTempName() const;
    void LinkUnnamed();
    void ForgetTempName();

    std::string target_;
    std::string folder_;
    std::string base_name_;
    UniqueFd folder_fd_;
    UniqueFd file_;
    std::string temp_name_;  // set while a named temporary file exists
    bool committed_ = false;
};

}  // namespace mp4box
