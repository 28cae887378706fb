#include "atomic_file.h"

#include "file_identity.h"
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

// What renameat2(RENAME_EXCHANGE) says where the file system cannot
// exchange (exFAT, NFS, CIFS) or the kernel predates it.
bool ExchangeUnsupported(int error)
{
    return error == EINVAL || error == ENOSYS;
}

}  // namespace

AtomicFile::AtomicFile(const FolderEntry &target, std::optional<FileAttributes> kept,
                       std::optional<struct stat> replaced)
    : target_(Duplicate(target)), kept_(std::move(kept)), replaced_(replaced)
{
    // A new file is created as any would be, so that the kernel applies the
    // umask or the folder's default ACL; a replacement stays private until it
    // gets the attributes of the file it replaces.
    const mode_t create_mode = kept_ ? 0600 : 0666;
    const std::string cannot_create = "cannot create a temporary file in " + target_.FolderPath();
    file_.Reset(openat(folder(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, create_mode));
    if (!file_ && !UnnamedUnsupported(errno))
        ThrowErrno(cannot_create);

    for (int attempt = 0; attempt < kNameAttempts && !file_; ++attempt) {
        const std::string name = NewTempName();
        signal_cleanup::Blocker blocker;  // no signal between creating and recording it
        file_.Reset(openat(folder(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, create_mode));
        if (file_)
            RememberTempName(name);
        else if (errno != EEXIST)
            ThrowErrno(cannot_create);
    }
    if (!file_)
        ThrowErrno(cannot_create, EEXIST);

    // Tried on the empty file, so that attributes that cannot be kept refuse
    // the file before the long work of writing it.
    try {
        if (kept_)
            ApplyAttributes(file_.get(), *kept_, target_.path);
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
        unlinkat(folder(), temp_name_.c_str(), 0);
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
    return "." + target_.name.substr(0, 200) + suffix;
}

void AtomicFile::LinkUnnamed()
{
    const std::string proc_path = "/proc/self/fd/" + std::to_string(file_.get());
    const std::string cannot_name = "cannot give the new file a name in " + target_.FolderPath();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = NewTempName();
        int result = linkat(AT_FDCWD, proc_path.c_str(), folder(), name.c_str(), AT_SYMLINK_FOLLOW);
        if (result != 0 && errno == ENOENT)  // no /proc mounted
            result = linkat(file_.get(), "", folder(), name.c_str(), AT_EMPTY_PATH);
        if (result == 0) {
            RememberTempName(name);
            return;
        }
        if (errno != EEXIST)
            ThrowErrno(cannot_name);
    }
    ThrowErrno(cannot_name, EEXIST);
}

void AtomicFile::RememberTempName(const std::string &name)
{
    temp_name_ = name;
    signal_cleanup::SetTempName(folder(), temp_name_);
}

void AtomicFile::ForgetTempName()
{
    temp_name_.clear();
    signal_cleanup::ClearTempName();
}

bool AtomicFile::Commit()
{
    if (kept_)
        ApplyAttributes(file_.get(), *kept_, target_.path);
    if (fsync(file_.get()) != 0)
        ThrowErrno("cannot write the new file to disk");

    {
        // A named file exists from here until the rename, or the exchange and
        // the removal of what it moved out; keep signals out of that window
        // so that nothing is left behind. Only SIGKILL can still leave the
        // old file (or a newer one) under the hidden name.
        signal_cleanup::Blocker blocker;
        if (temp_name_.empty())
            LinkUnnamed();
        if (replaced_)
            ExchangeWithReplaced();
        else
            RenameOverTarget();
        committed_ = true;
        signal_cleanup::DeferStops();
    }
    file_.Reset();

    return fsync(folder()) == 0;
}

void AtomicFile::RenameOverTarget()
{
    if (renameat(folder(), temp_name_.c_str(), folder(), target_.name.c_str()) != 0) {
        const int error = errno;
        Discard();
        ThrowErrno("cannot put the new file in place of " + target_.path, error);
    }
    ForgetTempName();
}

// An editor or a download may have saved a newer file over the name while
// the new version was made, or `cp` written into the file; either must
// survive. A check and a rename could not be one step, so the new version
// is exchanged with what the name holds, and whatever that moves out is
// checked: anything but the file that was read goes back at once.
void AtomicFile::ExchangeWithReplaced()
{
    if (!Holds(target_.name, false)) {
        Discard();
        throw FileChanged();
    }
    // From the exchange on, the hidden name holds the old file or a newer
    // one: a stop signal must not remove it as a temporary file.
    const std::string moved_out = temp_name_;
    ForgetTempName();
    if (renameat2(folder(), moved_out.c_str(), folder(), target_.name.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        RememberTempName(moved_out);  // nothing moved: it is still the new version
        if (error == ENOENT) {  // the name was removed since the check
            Discard();
            throw FileChanged();
        }
        if (ExchangeUnsupported(error)) {
            // The plain rename follows the check within microseconds; a file
            // saved over the name in that instant would be lost.
            RenameOverTarget();
            return;
        }
        Discard();
        ThrowErrno("cannot put the new file in place of " + target_.path, error);
    }
    if (!Holds(moved_out, true)) {
        PutBack(moved_out);
        throw FileChanged();
    }
    // The file that was read, now only under the hidden name (and under any
    // other hard links it has). Should this fail, it stays there, hidden.
    unlinkat(folder(), moved_out.c_str(), 0);
}

// Undoes the exchange: the newer file gets its name back, and the new
// version, under the hidden name again, is removed.
void AtomicFile::PutBack(const std::string &moved_out)
{
    if (renameat2(folder(), moved_out.c_str(), folder(), target_.name.c_str(), RENAME_EXCHANGE) != 0)
        throw FailedAfterChange(errno, "the file changed while it was being rewritten, and the newer file could not "
                                       "be given its name back: it is " + target_.FolderPath() + "/" + moved_out);
    struct stat ours;
    struct stat held;
    if (fstat(file_.get(), &ours) == 0 && fstatat(folder(), moved_out.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 &&
        ours.st_dev == held.st_dev && ours.st_ino == held.st_ino)
        unlinkat(folder(), moved_out.c_str(), 0);
}

bool AtomicFile::Holds(const std::string &name, bool renamed) const
{
    struct stat now;
    return fstatat(folder(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && StillTheSame(*replaced_, now, renamed);
}

}  // namespace mp4box
