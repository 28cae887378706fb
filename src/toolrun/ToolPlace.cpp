#include "toolrun/ToolPlace.h"

#include "toolrun/ToolFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char ToolFileName[] = "mp4box";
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

// The path with every symbolic link resolved; as given when it does not exist.
QByteArray Resolved(const QByteArray &path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.constData(), resolved) ? QByteArray(resolved) : WithoutTrailingSlashes(path);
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

// Whether only the caller can put files into the folder: it is the caller's,
// and neither its group nor others may write there. A program started from a
// folder anyone may write (or a folder of someone else's) would otherwise run
// whatever was put there by then. The folder's mode is left as it is.
bool IsOnlyTheCallersToWrite(const QByteArray &folder)
{
    struct stat status {};
    return ::stat(folder.constData(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid()
        && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// 0 when the program's folder may keep the tool file, else why not.
int ProgramFolderError(const ToolPlaceSetting &setting)
{
    if (IsInstalledBinDirectory(setting))
        return EACCES;
    if (::faccessat(AT_FDCWD, setting.applicationDirectory.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return errno;
    if (!IsOnlyTheCallersToWrite(setting.applicationDirectory))
        return EACCES;
    return 0;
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
    ToolPlace tried{setting.applicationDirectory + ToolFileName, ProgramFolderError(setting)};
    if (tried.error == 0)
        return tried;

    const QByteArray runtime = WithoutTrailingSlashes(setting.runtimeDirectory);
    if (IsPrivateRuntimeDirectory(runtime)) {
        const QByteArray folder = runtime + '/' + PrivateFolderName;
        tried = {folder + '/' + ToolFileName, PrivateFolderError(folder, use)};
        if (tried.error == 0)
            return tried;
    }

    QByteArray cache = WithoutTrailingSlashes(setting.cacheHome);
    if (!IsAbsolute(cache) && IsAbsolute(setting.home))
        cache = WithoutTrailingSlashes(setting.home) + "/.cache";
    if (IsAbsolute(cache)) {
        const QByteArray folder = (cache == "/" ? QByteArray() : cache) + '/' + PrivateFolderName;
        tried.toolFile = folder + '/' + ToolFileName;
        tried.error = use == ToolPlaceUse::MakeReady ? CreateFolders(cache) : 0;
        if (tried.error == 0)
            tried.error = PrivateFolderError(folder, use);
    }
    return tried;
}
