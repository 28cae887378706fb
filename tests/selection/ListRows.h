#pragma once

// The window's file list as the selection tests read it: each row's exact
// bytes, and the text it shows.

#include <QFile>
#include <QListWidget>

struct ListRows
{
    QByteArrayList paths;
    QStringList shown;
};

inline ListRows RowsOf(const QListWidget &list)
{
    ListRows rows;
    for (int row = 0; row < list.count(); ++row) {
        rows.paths.append(list.item(row)->data(Qt::UserRole).toByteArray());
        rows.shown.append(list.item(row)->text());
    }
    return rows;
}

// The rows that paths below root should give.
inline ListRows RowsBelow(const QByteArray &root, const QByteArrayList &paths)
{
    ListRows rows;
    for (const QByteArray &path : paths) {
        rows.paths.append(root + '/' + path);
        rows.shown.append(QFile::decodeName(rows.paths.last()));
    }
    return rows;
}
