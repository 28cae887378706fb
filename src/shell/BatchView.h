#pragma once

// How the batch shows in the window: a mark at the right end of each file's
// row, and one line of counts.

#include "toolrun/Batch.h"

#include <QString>
#include <QStyledItemDelegate>

// The row's data role that holds its file's mark; the same text is the
// row's accessible description.
constexpr int MarkRole = Qt::AccessibleDescriptionRole;

// "waiting", "working", "working 37%", "rewritten", "left alone", "refused",
// "failed", "stopped", "not run".
QString MarkText(const FileResult &result);

// While files wait or work: "Working: 37 of 600 done · 1 refused"; once all
// are done: "600 files: 587 rewritten · 12 left alone · 1 refused".
QString CountsText(const Batch::Counts &counts);

// Draws a row as its path, cut where the mark area starts, and the mark
// right-aligned in that area, of a fixed width. Rows keep their height.
class FileRowDelegate : public QStyledItemDelegate
{
public:
    FileRowDelegate(int rowHeight, QObject *parent);

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    int MarkAreaWidth(const QFontMetrics &metrics) const;

    int rowHeight_;
};
