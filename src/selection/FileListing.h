#pragma once

#include <QByteArray>
#include <QList>

// The folder with a "/" appended unless it already ends in one ("/" stays "/").
QByteArray ListingPrefix(const QByteArray &folder);

// Whether a file name matches a mask of "*" and "?" wildcards, letters compared
// without regard to case. The whole name must match.
bool MatchesMask(const QByteArray &name, const QByteArray &mask);

// The full paths (prefix + name, exact file-system bytes) of the entries that lie
// directly in folder, match mask and are neither directories nor symbolic links
// to directories. Hidden and read-only entries count like any other. Sorted by
// name without regard to case, as the user expects to read them. A folder that
// is missing or cannot be read gives an empty list.
QList<QByteArray> ListMatchingFiles(const QByteArray &folder, const QByteArray &mask);
