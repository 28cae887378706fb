/*
 * Makes, finds and removes the per-window folders that hold a report FIFO, under the places
 * CurrentReportPlaces lists from the environment. The constructor tries each place in turn through
 * MakeIn, which builds the folder under a staging name, takes a shared flock on it, makes and
 * opens the FIFO, and only then renames it into place. SweepReportFolders relies on that order: a
 * folder under its final name whose exclusive flock can be taken belongs to no live window. The
 * destructor empties and removes the folder and closes both descriptors, which ends the hold.
 */
#include "toolrun/ReportFolder.h"

#include "shell/Exception.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char FifoName[] = "reports";
// Between the prefix and the random part while a folder is being made.
constexpr char StagingMark[] = ".staging";

// Empty when the variable is unset or is not an absolute path, so a relative value never places a
// folder.
QByteArray AbsoluteVariable(const char *name)
{
    const QByteArray value = qgetenv(name);
    return value.startsWith('/') ? value : QByteArray();
}

// A real folder (not a link) of the caller's, with none of `forbidden`'s mode bits.
bool IsCallersFolder(const QByteArray &path, mode_t forbidden)
{
    // lstat, so a link to a folder is refused rather than followed.
    struct stat status {};
    return ::lstat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid()
        && (status.st_mode & forbidden) == 0;
}

QString Describe(const QByteArray &path, int error)
{
    return QFile::decodeName(path) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

// Removes the entries of the folder open as `folderFd`: the FIFO and the
// markers, never folders.
void RemoveEntries(int folderFd)
{
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and the caller's folderFd stays open.
    const int listFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    DIR *entries = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!entries) {
        if (listFd >= 0)
            ::close(listFd);
        return;
    }
    ::rewinddir(entries);
    // unlinkat without AT_REMOVEDIR fails on a folder, so any subfolder stays where it is.
    while (const dirent *entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ::unlinkat(folderFd, entry->d_name, 0);
    }
    ::closedir(entries);
}

} // namespace

QList<ReportPlace> CurrentReportPlaces()
{
    QList<ReportPlace> places;
    const QByteArray runtime = AbsoluteVariable("XDG_RUNTIME_DIR");
    // With 077 forbidden, the runtime folder is used only when no group or other bits are set on
    // it.
    if (!runtime.isEmpty() && IsCallersFolder(runtime, 077))
        places.append({runtime + "/quenlow", "reports", true});
    QByteArray cache = AbsoluteVariable("XDG_CACHE_HOME");
    const QByteArray home = AbsoluteVariable("HOME");
    if (cache.isEmpty() && !home.isEmpty())
        cache = home + "/.cache";
    if (!cache.isEmpty())
        places.append({cache + "/quenlow", "reports", true});
    // Tried last and not made, since /tmp always exists; the report folder is made directly in it.
    places.append({"/tmp", "quenlow-reports", false});
    return places;
}

void SweepReportFolders(const QList<ReportPlace> &places)
{
    for (const ReportPlace &place : places) {
        const int placeFd = ::open(place.folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *entries = placeFd < 0 ? nullptr : ::fdopendir(placeFd);
        if (!entries) {
            if (placeFd >= 0)
                ::close(placeFd);
            continue;
        }
        // The dash keeps staging folders out: "reports.staging-a1B2c3" does not start with
        // "reports-", so a folder still being made is never swept.
        const QByteArray named = place.prefix + '-';
        while (const dirent *entry = ::readdir(entries)) {
            if (!QByteArray(entry->d_name).startsWith(named))
                continue;
            const int fd = ::openat(placeFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat status {};
            // Under its name and held by nobody: its window is gone.
            if (fd >= 0 && ::fstat(fd, &status) == 0 && status.st_uid == ::geteuid()
                && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                RemoveEntries(fd);
                ::unlinkat(placeFd, entry->d_name, AT_REMOVEDIR);
            }
            if (fd >= 0)
                ::close(fd);
        }
        ::closedir(entries);
    }
}

ReportFolder::ReportFolder(const QList<ReportPlace> &places)
{
    QStringList reasons;
    for (const ReportPlace &place : places) {
        QByteArray reason;
        // The first place that succeeds ends the search; each failure leaves its reason for the
        // message.
        if (MakeIn(place, reason))
            return;
        reasons.append(QString::fromUtf8(reason));
    }
    throw Exception(QStringLiteral("The tools cannot report to this window: no folder can hold their report "
                                   "channel (%1). Nothing was started")
                        .arg(reasons.join(QStringLiteral("; "))));
}

bool ReportFolder::MakeIn(const ReportPlace &place, QByteArray &reason)
{
    if (place.makeFolder) {
        // The parent is made when missing, and its result is not checked: a failure shows in the
        // mkdir of the folder itself.
        const QByteArray parent = place.folder.left(place.folder.lastIndexOf('/'));
        ::mkdir(parent.constData(), 0700);
        if (::mkdir(place.folder.constData(), 0700) != 0 && errno != EEXIST) {
            reason = Describe(place.folder, errno).toUtf8();
            return false;
        }
        // The folder may have existed already, so ownership, type and mode are checked: with 022
        // forbidden, neither group nor others may write to it.
        if (!IsCallersFolder(place.folder, 022)) {
            reason = place.folder + ": not a folder that only its user may change";
            return false;
        }
    }
    QByteArray staging = place.folder + '/' + place.prefix + StagingMark + "-XXXXXX";
    if (!::mkdtemp(staging.data())) {
        reason = Describe(place.folder, errno).toUtf8();
        return false;
    }
    // The same six random characters, with a dash in place of the staging mark:
    // "reports.staging-a1B2c3" becomes "reports-a1B2c3".
    const QByteArray path = place.folder + '/' + place.prefix + '-' + staging.right(6);
    const int fd = ::open(staging.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fifoFd = -1;
    // The shared lock is taken before the rename, so a sweep never sees this folder under its
    // final name unheld.
    if (fd >= 0 && ::flock(fd, LOCK_SH) == 0 && ::mkfifoat(fd, FifoName, 0600) == 0)
        fifoFd = ::openat(fd, FifoName, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // RENAME_NOREPLACE makes the rename fail rather than replace another folder already under that
    // name.
    if (fifoFd >= 0 && ::renameat2(AT_FDCWD, staging.constData(), AT_FDCWD, path.constData(), RENAME_NOREPLACE) == 0) {
        path_ = path;
        fd_ = fd;
        fifoFd_ = fifoFd;
        return true;
    }
    // errno here comes from whichever call failed first above.
    reason = Describe(staging, errno).toUtf8();
    if (fifoFd >= 0)
        ::close(fifoFd);
    if (fd >= 0) {
        RemoveEntries(fd);
        ::close(fd);
    }
    ::rmdir(staging.constData());
    return false;
}

ReportFolder::~ReportFolder()
{
    // Entries go through the folder's descriptor first, since rmdir only removes an empty folder;
    // closing fd_ last releases the shared lock.
    RemoveEntries(fd_);
    ::rmdir(path_.constData());
    ::close(fifoFd_);
    ::close(fd_);
}

QByteArray ReportFolder::FifoPath() const
{
    return path_ + '/' + FifoName;
}
