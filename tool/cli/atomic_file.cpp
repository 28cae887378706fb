#include "atomic_file.h"

#include "paths.h"
#include "signal_cleanup.h"
#include "system_error.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace mp4box {
namespace {

constexpr int kNameAttempts = 16;

bool UnnamedUnsupported(int error)
{
    // What open(O_TMPFILE) says on file systems and kernels without it.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

AtomicFile::AtomicFile(std::string target, std::optional<FileAttributes> kept, Naming naming)
    : target_(std::move(target)), kept_(std::move(kept))
{
    PathParts parts = SplitPath(target_);
    folder_ = std::move(parts.folder);
    base_name_ = std::move(parts.name);
    if (base_name_.empty() || base_name_ == "." || base_name_ == "..")
        throw std::runtime_error("'" + target_ + "' does not name a file");

    folder_fd_.Reset(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd_)
        ThrowErrno("cannot open the folder " + folder_);

    // A new file is created as any would be, so that the kernel applies the
    // umask or the folder's default ACL; a replacement stays private until it
    // gets the attributes of the file it replaces.
    const mode_t create_mode = kept_ ? 0600 : 0666;
    const std::string cannot_create = "cannot create a temporary file in " + folder_;
    if (naming == Naming::UnnamedIfPossible) {
        file_.Reset(openat(folder_fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, create_mode));
        if (!file_ && !UnnamedUnsupported(errno))
            ThrowErrno(cannot_create);
    }

    for (int attempt = 0; attempt < kNameAttempts && !file_; ++attempt) {
        const std::string name = NewTempName();
        signal_cleanup::Blocker blocker;  // no signal between creating and recording it
        file_.Reset(openat(folder_fd_.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, create_mode));
        if (file_) {
            temp_name_ = name;
            signal_cleanup::SetTempName(folder_fd_.get(), temp_name_);
        } else if (errno != EEXIST) {
            ThrowErrno(cannot_create);
        }
    }
    if (!file_)
        ThrowErrno(cannot_create, EEXIST);

    // Tried on the empty file, so that attributes that cannot be kept refuse
    // the file before the long work of writing it.
    try {
        if (kept_)
            ApplyAttributes(file_.get(), *kept_, target_);
    } catch (...) {
        Discard();
        throw;
    }
}

AtomicFile::~AtomicFile()
{
    Discard();
}

void AtomicFile::Discard()
{
    if (!committed_ && !temp_name_.empty()) {
        signal_cleanup::Blocker blocker;
        unlinkat(folder_fd_.get(), temp_name_.c_str(), 0);
        ForgetTempName();
    }
}

std::string AtomicFile::NewTempName() const
{
    unsigned long long random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
        random = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this)) ^ static_cast<unsigned long long>(getpid());
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".mp4box-%d-%016llx", static_cast<int>(getpid()), random);
    // Hidden, and short enough for NAME_MAX whatever the file is called.
    return "." + base_name_.substr(0, 200) + suffix;
}

void AtomicFile::LinkUnnamed()
{
    const std::string proc_path = "/proc/self/fd/" + std::to_string(file_.get());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = NewTempName();
        int result = linkat(AT_FDCWD, proc_path.c_str(), folder_fd_.get(), name.c_str(), AT_SYMLINK_FOLLOW);
        if (result != 0 && errno == ENOENT)  // no /proc mounted
            result = linkat(file_.get(), "", folder_fd_.get(), name.c_str(), AT_EMPTY_PATH);
        if (result == 0) {
            temp_name_ = name;
            signal_cleanup::SetTempName(folder_fd_.get(), temp_name_);
            return;
        }
        if (errno != EEXIST)
            ThrowErrno("cannot give the new file a name in " + folder_);
    }
    ThrowErrno("cannot give the new file a name in " + folder_, EEXIST);
}

void AtomicFile::ForgetTempName()
{
    temp_name_.clear();
    signal_cleanup::ClearTempName();
}

bool AtomicFile::Commit()
{
    if (kept_)
        ApplyAttributes(file_.get(), *kept_, target_);
    if (fsync(file_.get()) != 0)
        ThrowErrno("cannot write the new file to disk");

    {
        // A named file exists from here until the rename; keep signals out of
        // that window so that it is never left behind.
        signal_cleanup::Blocker blocker;
        if (temp_name_.empty())
            LinkUnnamed();
        if (renameat(folder_fd_.get(), temp_name_.c_str(), folder_fd_.get(), base_name_.c_str()) != 0) {
            const int error = errno;
            unlinkat(folder_fd_.get(), temp_name_.c_str(), 0);
            ForgetTempName();
            ThrowErrno("cannot put the new file in place of " + target_, error);
        }
        committed_ = true;
        ForgetTempName();
        signal_cleanup::DeferStops();
    }
    file_.Reset();

    return fsync(folder_fd_.get()) == 0;
}

}  // namespace mp4box
