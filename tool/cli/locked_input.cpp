#include "locked_input.h"

#include "file_identity.h"
#include "system_error.h"

#include <fcntl.h>
#include <sys/file.h>


namespace mp4box {
namespace {

void RequireRegular(const struct stat &status)
{
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error("not a regular file but " + DescribeFileType(status.st_mode));
}

void Lock(int fd, const std::function<void()> &on_wait)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return;
    if (errno != EWOULDBLOCK)
        ThrowErrno("cannot lock the file");
    if (on_wait)
        on_wait();
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            ThrowErrno("cannot lock the file");
    }
}

}  // namespace

std::string DescribeFileType(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "a special file";
}

LockedInput OpenLocked(const std::string &path, const std::function<void()> &on_wait)
{
    bool first_attempt = true;
    for (;;) {
        LockedInput input;
        input.place = OpenFolderOfFile(path);
        const int folder = input.place.folder.get();
        const char *name = input.place.name.c_str();

        struct stat named;
        if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0)
            ThrowErrno("cannot open the file");
        RequireRegular(named);

        // O_NONBLOCK: should a FIFO take the file's place meanwhile, opening it
        // must not wait for a writer. O_NOFOLLOW: nor may a link take it.
        // O_NOATIME: reading leaves the access time as it was, where the
        // kernel lets us (our own file, or root); the rewrite keeps it too.
        constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
        input.fd.Reset(openat(folder, name, kFlags | O_NOATIME));
        if (!input.fd && errno == EPERM)
            input.fd.Reset(openat(folder, name, kFlags));
        if (!input.fd)
            ThrowErrno("cannot open the file");
        if (fstat(input.fd.get(), &input.status) != 0)
            ThrowErrno("cannot read the file");
        RequireRegular(input.status);
        const int flags = fcntl(input.fd.get(), F_GETFL);
        fcntl(input.fd.get(), F_SETFL, flags & ~O_NONBLOCK);

        Lock(input.fd.get(), first_attempt ? on_wait : std::function<void()>());
        first_attempt = false;

        // Another run may have replaced the file while we waited: then lock the new one.
        const bool still_named = fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0;
        if (!still_named && errno != ENOENT)
            ThrowErrno("cannot open the file");
        if (still_named && SameFile(named, input.status)) {
            if (fstat(input.fd.get(), &input.status) != 0)
                ThrowErrno("cannot read the file");
            return input;
        }
    }
}

FolderEntry OpenFolderOfFile(const std::string &path)
{
    const std::string resolved = RealPath(path, "cannot open the file");
    return OpenFolderOf(resolved, "cannot open the folder " + SplitPath(resolved).folder);
}

void RequireUnchanged(const LockedInput &input)
{
    struct stat now;
    if (fstat(input.fd.get(), &now) == 0 && !StillTheSame(input.status, now))
        throw FileChanged();
}

}  // namespace mp4box
