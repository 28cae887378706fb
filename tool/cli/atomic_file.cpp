#include "atomic_file.h"

#include "file_identity.h"
#include "hidden_name.h"
#include "paths.h"
#include "signal_cleanup.h"
#include "system_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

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

std::uint32_t RandomNumber()
{
    std::uint32_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
        random = static_cast<std::uint32_t>(getpid()) * 2654435761u ^ static_cast<std::uint32_t>(clock());
    return random;
}

bool LockWaiting(int fd)
{
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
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
    file_.Reset(openat(folder(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, create_mode));
    if (!file_ && !UnnamedUnsupported(errno))
        ThrowErrno("cannot create a temporary file in " + target_.FolderPath());
    if (!file_)
        CreateDraft(create_mode);
    else if (!LockWaiting(file_.get()))  // nobody else can reach it yet
        ThrowErrno("cannot lock the new file in " + target_.FolderPath());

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

// A draft can be swept between its creation and its lock, should another run
// find it unlocked; then its name leads elsewhere, or nowhere, and another
// name is tried.
void AtomicFile::CreateDraft(mode_t create_mode)
{
    const std::string cannot_create = "cannot create a temporary file in " + target_.FolderPath();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = HiddenName::Draft(target_.name, RandomNumber()).ToString();
        signal_cleanup::Blocker blocker;  // no signal between creating and recording it
        UniqueFd fd(openat(folder(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, create_mode));
        if (!fd) {
            if (errno != EEXIST)
                ThrowErrno(cannot_create);
            continue;
        }
        if (!LockWaiting(fd.get())) {
            const int error = errno;
            unlinkat(folder(), name.c_str(), 0);
            ThrowErrno("cannot lock the new file in " + target_.FolderPath(), error);
        }
        struct stat ours;
        struct stat named;
        if (fstat(fd.get(), &ours) != 0)
            ThrowErrno(cannot_create);
        if (fstatat(folder(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(ours, named)) {
            file_ = std::move(fd);
            RememberTempName(name);
            return;
        }
    }
    ThrowErrno(cannot_create, EEXIST);
}

void AtomicFile::Discard()
{
    if (!committed_ && !temp_name_.empty()) {
        signal_cleanup::Blocker blocker;
        unlinkat(folder(), temp_name_.c_str(), 0);
        ForgetTempName();
    }
}

// The name the new version takes the target's place from: it records the
// new version's inode and the file that was read.
std::string AtomicFile::LinkedName() const
{
    struct stat ours;
    if (fstat(file_.get(), &ours) != 0)
        ThrowErrno("cannot give the new file a name in " + target_.FolderPath());
    std::optional<ReadIdentity> read;
    if (replaced_)
        read = ReadIdentity::Of(*replaced_);
    return HiddenName::Linked(target_.name, RandomNumber(), ours.st_ino, read).ToString();
}

bool AtomicFile::LinkUnnamedAs(const std::string &name)
{
    const std::string proc_path = "/proc/self/fd/" + std::to_string(file_.get());
    if (linkat(AT_FDCWD, proc_path.c_str(), folder(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    // No /proc mounted.
    return linkat(file_.get(), "", folder(), name.c_str(), AT_EMPTY_PATH) == 0;
}

void AtomicFile::LinkUnnamed()
{
    const std::string cannot_name = "cannot give the new file a name in " + target_.FolderPath();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = LinkedName();
        if (LinkUnnamedAs(name)) {
            RememberTempName(name);
            return;
        }
        if (errno != EEXIST)
            ThrowErrno(cannot_name);
    }
    ThrowErrno(cannot_name, EEXIST);
}

// The draft gets the name that records what it is, never over another file.
void AtomicFile::RenameDraftToLinked()
{
    const std::string cannot_name = "cannot give the new file a name in " + target_.FolderPath();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = LinkedName();
        if (renameat2(folder(), temp_name_.c_str(), folder(), name.c_str(), RENAME_NOREPLACE) == 0) {
            RememberTempName(name);
            return;
        }
        if (errno == EINVAL) {  // no RENAME_NOREPLACE here: the random part keeps the name unused
            struct stat existing;
            if (fstatat(folder(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
                renameat(folder(), temp_name_.c_str(), folder(), name.c_str()) == 0) {
                RememberTempName(name);
                return;
            }
            continue;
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

std::vector<std::string> AtomicFile::Commit()
{
    if (kept_)
        ApplyAttributes(file_.get(), *kept_, target_.path);
    if (fsync(file_.get()) != 0)
        ThrowErrno("cannot write the new file to disk");

    {
        // A named file exists from here until the rename, or the exchange and
        // the removal of what it moved out; keep signals out of that window
        // so that nothing is left behind. SIGKILL can still leave the new
        // version, or the old file, under the hidden name, which the next
        // run in the folder clears (see leftover_sweep.h).
        signal_cleanup::Blocker blocker;
        try {
            // A new file with no name yet gets its own at once: no hidden
            // name, so nothing a kill could leave.
            if (temp_name_.empty() && !replaced_ && !kept_ && LinkUnnamedAs(target_.name)) {
                committed_ = true;
                signal_cleanup::DeferStops();
                return Finish();
            }
            if (temp_name_.empty())
                LinkUnnamed();
            else
                RenameDraftToLinked();
        } catch (...) {
            Discard();
            throw;
        }
        if (replaced_)
            ExchangeWithReplaced();
        else
            RenameOverTarget();
        committed_ = true;
        signal_cleanup::DeferStops();
    }
    return Finish();
}

std::vector<std::string> AtomicFile::Finish()
{
    file_.Reset();
    if (fsync(folder()) != 0)
        problems_.push_back(target_.path + " was rewritten, but its folder could not be flushed to disk: " +
                            std::strerror(errno));
    return problems_;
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
    const std::optional<bool> holds = Holds(target_.name, false);
    if (holds != true) {
        const int error = errno;
        Discard();
        if (!holds && error != ENOENT)
            ThrowErrno("cannot check whether the file changed while it was being rewritten", error);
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
    const std::optional<bool> moved_out_holds = Holds(moved_out, true);
    if (!moved_out_holds) {
        const int error = errno;
        PutBack(moved_out, MovedOut::Unchecked);
        ThrowErrno("cannot check whether the file changed while it was being rewritten", error);
    }
    if (!*moved_out_holds) {
        PutBack(moved_out, MovedOut::Newer);
        throw FileChanged();
    }
    RemoveMovedOut(moved_out);
}

// The file that was read, now only under the hidden name (and under any
// other hard links it has). Should it stay, the next run clears it.
void AtomicFile::RemoveMovedOut(const std::string &moved_out)
{
    if (unlinkat(folder(), moved_out.c_str(), 0) != 0)
        problems_.push_back("the old file could not be removed: it is left as " + target_.FolderPath() + "/" +
                            moved_out + " (" + std::strerror(errno) +
                            "); the next run of mp4box in this folder removes it");
}

// Undoes the exchange: what the name held gets it back, and the new
// version, under the hidden name again, is removed.
void AtomicFile::PutBack(const std::string &moved_out, MovedOut what)
{
    if (renameat2(folder(), moved_out.c_str(), folder(), target_.name.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        const std::string where = target_.FolderPath() + "/" + moved_out;
        if (what == MovedOut::Newer)
            throw FailedAfterChange(error, "the file changed while it was being rewritten, and the newer file could "
                                           "not be given its name back: it is " + where);
        throw FailedAfterChange(error, "the file could not be checked after the new version took its name, and "
                                       "could not be given its name back: it is " + where);
    }
    struct stat ours;
    struct stat held;
    if (fstat(file_.get(), &ours) == 0 && fstatat(folder(), moved_out.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(ours, held))
        unlinkat(folder(), moved_out.c_str(), 0);
}

std::optional<bool> AtomicFile::Holds(const std::string &name, bool renamed) const
{
    struct stat now;
    if (fstatat(folder(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
    return StillTheSame(*replaced_, now, renamed);
}

}  // namespace mp4box
