#pragma once

// What a drop onto the window brings: folders and MP4 files, read from the
// drop's text/uri-list as the file system's exact bytes.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

class QMimeData;

// The local file paths that a text/uri-list names, in its order, each the
// exact bytes its percent escapes stand for, without trailing slashes.
// Comments, other schemes, other hosts, relative paths and file URIs that
// cannot name a path (an escape of NUL, a query or fragment, a malformed
// escape) are left out. QUrl is of no use here: it turns bytes that are not
// UTF-8 into U+FFFD.
QList<QByteArray> LocalPathsOfUriList(QByteArrayView uriList);

struct DroppedPath
{
    QByteArray path;
    // A folder to list as if chosen with Open; otherwise a file to append.
    bool isFolder;

    bool operator==(const DroppedPath &) const = default;
};

// Of paths, in their order, the folders (links to folders too) and the files
// whose names match mask; whatever else, or is gone, is left out.
QList<DroppedPath> FoldersAndMatchingFiles(const QList<QByteArray> &paths, QByteArrayView mask);

// Whether a drag carries what a drop can take: a text/uri-list.
bool CanTakeDrop(const QMimeData &data);

// The folders and "*.mp4" files of a drop, in drop order. The last folder, as
// one chosen in the dialog, becomes the folder the dialog opens at.
QList<DroppedPath> TakeDrop(const QMimeData &data);

// The path an argument names, made absolute against workingFolder when it is
// relative, without "." steps, repeated or trailing slashes. ".." steps stay:
// only the file system knows where they lead when a link comes before them.
QByteArray ArgumentPath(const QByteArray &argument, const QByteArray &workingFolder);

// What the command line's arguments name, taken as a drop is: the folders and
// "*.mp4" files among them, in their order, relative paths taken from the
// working folder.
QList<DroppedPath> TakeArguments(const QList<QByteArray> &arguments);
