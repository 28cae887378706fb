#pragma once

// How the batch shows in the window: a mark at the right end of each file's
// row, and one line of counts.

#include "toolrun/Batch.h"

#include <QString>
#include <QStyledItemDelegate>

class QListWidgetItem;

// The row's data role that holds its file's mark; the same text is the
// row's accessible description.
constexpr int MarkRole = Qt::AccessibleDescriptionRole;
// The tool's last line for the row's file, or why it did not run (QByteArray).
constexpr int ReasonRole = Qt::UserRole + 1;
// Whether the row's file ended in a way the user should look at: refused,
// failed, stopped or not run (bool).
constexpr int ProblemRole = Qt::UserRole + 2;

// "waiting", "working", "working 37%", "rewritten", "left alone", "refused",
// "failed", "stopped", "not run"; "not started" for a file that was waiting
// when the waiting files were stopped.
QString MarkText(const FileResult &result, bool notStarted = false);

// Shows the file's result on its row: the mark, the reason, and a tooltip
// whose first line says what the mark means, the tool's own line beneath it.
void ShowOnRow(QListWidgetItem &row, const FileResult &result, bool notStarted);

// While files wait or work: "Working: 37 of 600 done · 1 refused"; once all
// are done: "600 files: 587 rewritten · 12 left alone · 1 refused".
// `notStarted` of the waiting files were stopped: they count as done.
QString CountsText(const Batch::Counts &counts, int notStarted = 0);

// `text` broken into lines that each fit in `width` pixels of `font`, at
// word boundaries where there are any. Its own line breaks stay.
QString WrappedText(const QString &text, const QFont &font, int width);

// Draws a row as its path, cut where the mark area starts, and the mark
// right-aligned in that area, of a fixed width. Rows keep their height.
class FileRowDelegate : public QStyledItemDelegate
{
public:
    FileRowDelegate(int rowHeight, QObject *parent);

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // A row's tooltip, wrapped to the width of the list and shown over it.
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

private:
    int MarkAreaWidth(const QFontMetrics &metrics) const;

    int rowHeight_;
};
