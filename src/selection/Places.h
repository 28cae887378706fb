#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One of the user's places at the top of the folder dialog's tree, as the
// shell's dialog has the desktop and the drives.
struct Place
{
    enum Kind { Home, Standard, Medium, FileSystem };

    Kind kind;
    // Absolute, without a trailing slash ("/" for the file system).
    QByteArray path;
    // What the tree shows.
    QString name;

    bool operator==(const Place &) const = default;
};

// The user's places, in the order the dialog shows them:
// - home;
// - each standard folder as XDG names it (Desktop, Downloads, ..., Videos, from
//   user-dirs.dirs in the configuration, else an XDG_<NAME>_DIR variable)
//   that exists and is not home itself;
// - each medium mounted under /media or /run/media, as mountInfo (in the
//   format of /proc/self/mountinfo) lists them;
// - the whole file system.
// A folder is listed once, at its first place.
QList<Place> UserPlaces(const QByteArray &mountInfo = "/proc/self/mountinfo");

// The place with the longest path that contains path (is it, or lies above
// it); -1 when none does.
qsizetype PlaceContaining(const QList<Place> &places, const QByteArray &path);
