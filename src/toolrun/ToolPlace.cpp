#include "toolrun/ToolPlace.h"

#include "toolrun/ToolFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr char PrivateFolderName[] = "quenlow";
constexpr mode_t PrivateFolderMode = 0700;

QByteArray Environment(const char *name)
{
    return QByteArray(std::getenv(name));
}

bool IsAbsolute(const QByteArray &path)
{
    return path.startsWith('/');
}

QByteArray WithoutTrailingSlashes(QByteArray path)
{
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

// The path with every symbolic link resolved. A part at its end that does
// not exist yet follows the resolved part that does, as given.
QByteArray Resolved(const QByteArray &path)
{
    char resolved[PATH_MAX];
    QByteArray head = WithoutTrailingSlashes(path);
    QByteArray tail;
    while (!::realpath(head.constData(), resolved)) {
        const qsizetype slash = head.lastIndexOf('/');
        if (errno != ENOENT || slash <= 0)
            return WithoutTrailingSlashes(path);
        tail.prepend(head.mid(slash));
        head.truncate(slash);
    }
    const QByteArray found(resolved);
    return found == "/" && !tail.isEmpty() ? tail : found + tail;
}

bool IsInstalledBinDirectory(const ToolPlaceSetting &setting)
{
    const QByteArray folder = Resolved(setting.applicationDirectory);
    for (const QByteArray &bin : setting.installedBinDirectories) {
        if (!bin.isEmpty() && Resolved(bin) == folder)
            return true;
    }
    return false;
}

bool IsTrustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

// 0 when no one but the caller and root can change what a folder of root's
// or the caller's inside `folder` leads to, else why not. Every folder from
// `folder` up to "/" must be root's or the caller's. One that its group or
// others may write is allowed only when it is sticky: the folder below it,
// root's or the caller's, cannot then be renamed away and another put in its
// place. `folder` is resolved: no link on the way.
int AncestorsError(QByteArray folder)
{
    while (true) {
        struct stat status {};
        if (::lstat(folder.constData(), &status) != 0)
            return errno;
        if (!S_ISDIR(status.st_mode))
            return ENOTDIR;
        if (!IsTrustedOwner(status.st_uid))
            return EACCES;
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0)
            return EACCES;
        if (folder == "/")
            return 0;
        folder = ParentFolder(folder);
    }
}

// The path itself, or the nearest folder above it that exists.
QByteArray DeepestExisting(QByteArray path)
{
    struct stat status {};
    while (path != "/" && ::lstat(path.constData(), &status) != 0 && errno == ENOENT)
        path = ParentFolder(path);
    return path;
}

// A tool file on a mount that runs no programs would never start.
int NoExecError(const QByteArray &folder)
{
    struct statvfs mount {};
    if (::statvfs(folder.constData(), &mount) != 0)
        return errno;
    return (mount.f_flag & ST_NOEXEC) != 0 ? EACCES : 0;
}

// 0 when the resolved folder may hold the tool file, else why not: it is
// root's or the caller's, no one else may put files into it (neither group
// nor others write, not sticky), its parents pass AncestorsError, and its
// mount runs programs. Its mode is left as it is.
int PlaceFolderError(const QByteArray &folder)
{
    struct stat status {};
    if (::lstat(folder.constData(), &status) != 0)
        return errno;
    if (!S_ISDIR(status.st_mode))
        return ENOTDIR;
    if (!IsTrustedOwner(status.st_uid) || (status.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX)) != 0)
        return EACCES;
    const int error = folder == "/" ? 0 : AncestorsError(ParentFolder(folder));
    return error != 0 ? error : NoExecError(folder);
}

// 0 when the program's folder may keep the tool file, else why not.
int ProgramFolderError(const ToolPlaceSetting &setting, const QByteArray &folder)
{
    if (IsInstalledBinDirectory(setting))
        return EACCES;
    if (::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return errno;
    return PlaceFolderError(folder);
}

// $XDG_RUNTIME_DIR counts only when it is the caller's own, closed to others.
bool IsPrivateRuntimeDirectory(const QByteArray &path)
{
    struct stat status {};
    return IsAbsolute(path) && ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == ::geteuid() && (status.st_mode & 07777) == PrivateFolderMode;
}

// Creates the folders of an absolute path that are missing, mode 0700.
int CreateFolders(const QByteArray &path)
{
    qsizetype slash = 0;
    do {
        slash = path.indexOf('/', slash + 1);
        const QByteArray prefix = slash == -1 ? path : path.left(slash);
        if (::mkdir(prefix.constData(), PrivateFolderMode) != 0 && errno != EEXIST)
            return errno;
    } while (slash != -1);
    return 0;
}

// Whether <base>/quenlow can hold the tool file: a real folder of the
// caller's. Made ready, it is created 0700, or its mode put back to 0700; only
// looked up, a missing one counts as usable, since making it ready creates it.
// 0, or why it cannot be used.
int PrivateFolderError(const QByteArray &folder, ToolPlaceUse use)
{
    if (use == ToolPlaceUse::MakeReady && ::mkdir(folder.constData(), PrivateFolderMode) != 0 && errno != EEXIST)
        return errno;
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return use == ToolPlaceUse::LookUp && errno == ENOENT ? 0 : errno;
    struct stat status {};
    int error = 0;
    if (::fstat(fd, &status) != 0)
        error = errno;
    else if (status.st_uid != ::geteuid())
        error = EPERM;
    else if (use == ToolPlaceUse::MakeReady && (status.st_mode & 07777) != PrivateFolderMode
             && ::fchmod(fd, PrivateFolderMode) != 0)
        error = errno;
    ::close(fd);
    return error;
}

} // namespace

QByteArray PathInFolder(const QByteArray &folder, const QByteArray &name)
{
    return (folder == "/" ? QByteArray() : folder) + '/' + name;
}

QByteArray ParentFolder(const QByteArray &path)
{
    return path.left(std::max<qsizetype>(1, path.lastIndexOf('/')));
}

ToolPlaceSetting CurrentToolPlaceSetting()
{
    return ToolPlaceSetting{
        ApplicationDirectory(),
        {QByteArrayLiteral(QUENLOW_INSTALL_BINDIR), QByteArrayLiteral(QUENLOW_PACKAGE_BINDIR)},
        Environment("XDG_RUNTIME_DIR"),
        Environment("XDG_CACHE_HOME"),
        Environment("HOME"),
    };
}

ToolPlace FindToolPlace(const ToolPlaceSetting &setting, ToolPlaceUse use)
{
    const QByteArray program = Resolved(setting.applicationDirectory);
    ToolPlace tried{PathInFolder(program, ToolFileName), ProgramFolderError(setting, program)};
    if (tried.error == 0)
        return tried;

    const QByteArray runtime = IsAbsolute(setting.runtimeDirectory) ? Resolved(setting.runtimeDirectory) : QByteArray();
    if (IsPrivateRuntimeDirectory(runtime) && AncestorsError(runtime) == 0) {
        const QByteArray folder = PathInFolder(runtime, PrivateFolderName);
        tried = {PathInFolder(folder, ToolFileName), PrivateFolderError(folder, use)};
        if (tried.error == 0)
            tried.error = NoExecError(runtime);
        if (tried.error == 0)
            return tried;
    }

    QByteArray cache = WithoutTrailingSlashes(setting.cacheHome);
    if (!IsAbsolute(cache) && IsAbsolute(setting.home))
        cache = WithoutTrailingSlashes(setting.home) + "/.cache";
    if (IsAbsolute(cache)) {
        // Folders still missing are made by making ready, the caller's.
        const QByteArray resolved = Resolved(cache);
        const QByteArray existing = DeepestExisting(resolved);
        const QByteArray folder = PathInFolder(resolved, PrivateFolderName);
        tried = {PathInFolder(folder, ToolFileName), AncestorsError(existing)};
        if (tried.error == 0 && use == ToolPlaceUse::MakeReady)
            tried.error = CreateFolders(resolved);
        if (tried.error == 0)
            tried.error = PrivateFolderError(folder, use);
        if (tried.error == 0)
            tried.error = NoExecError(existing);
    }
    return tried;
}
