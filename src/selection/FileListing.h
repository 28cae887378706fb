#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

// The folder with a "/" appended unless it already ends in one ("/" stays "/").
QByteArray ListingPrefix(const QByteArray &folder);

// Whether a file name matches a mask of "*" and "?" wildcards, letters compared
// without regard to case. The whole name must match.
bool MatchesMask(QByteArrayView name, QByteArrayView mask);

// One entry of a listing: the file system's exact bytes, and the same decoded
// for the eye.
struct ListedFile
{
    QByteArray path;
    QString text;
};

// The entries that lie directly in folder, match mask and are neither
// directories nor symbolic links to directories; hidden and read-only entries
// count like any other. Each path is the prefix followed by the name. Sorted by
// name without regard to case, as the user expects to read them. A folder that
// is missing or cannot be read gives an empty list.
QList<ListedFile> ListMatchingFiles(const QByteArray &folder, const QByteArray &mask);
