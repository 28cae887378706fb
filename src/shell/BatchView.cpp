#include "BatchView.h"

#include <QApplication>
#include <QPainter>
#include <QStringList>

#include <algorithm>

namespace {

// The widest mark, which sets the mark area's width.
const QString WidestMark = QStringLiteral("working 100%");
constexpr int MarkGap = 6;

QString StateWord(FileState state)
{
    switch (state) {
    case FileState::Waiting:
        return QStringLiteral("waiting");
    case FileState::Working:
        return QStringLiteral("working");
    case FileState::Rewritten:
        return QStringLiteral("rewritten");
    case FileState::LeftAlone:
        return QStringLiteral("left alone");
    case FileState::Refused:
        return QStringLiteral("refused");
    case FileState::Failed:
        return QStringLiteral("failed");
    case FileState::Stopped:
        return QStringLiteral("stopped");
    case FileState::NotRun:
        break;
    }
    return QStringLiteral("not run");
}

// "· 12 left alone · 1 refused" for the states given, those that occur.
QStringList Tally(const Batch::Counts &counts, std::initializer_list<FileState> states)
{
    QStringList parts;
    for (FileState state : states) {
        if (counts.of(state) > 0)
            parts.append(QStringLiteral("%1 %2").arg(counts.of(state)).arg(StateWord(state)));
    }
    return parts;
}

} // namespace

QString MarkText(const FileResult &result)
{
    if (result.state == FileState::Working && result.percent >= 0)
        return QStringLiteral("working %1%").arg(result.percent);
    return StateWord(result.state);
}

QString CountsText(const Batch::Counts &counts)
{
    const QString separator = QStringLiteral(" · ");
    const int done = counts.final();
    if (done < counts.files) {
        const QStringList trouble =
            Tally(counts, {FileState::Refused, FileState::Failed, FileState::Stopped, FileState::NotRun});
        QString text = QStringLiteral("Working: %1 of %2 done").arg(done).arg(counts.files);
        return trouble.isEmpty() ? text : text + separator + trouble.join(separator);
    }
    const QString files = counts.files == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(counts.files);
    const QStringList tally = Tally(counts, {FileState::Rewritten, FileState::LeftAlone, FileState::Refused,
                                             FileState::Failed, FileState::Stopped, FileState::NotRun});
    return files + QStringLiteral(": ") + tally.join(separator);
}

FileRowDelegate::FileRowDelegate(int rowHeight, QObject *parent) : QStyledItemDelegate(parent), rowHeight_(rowHeight) {}

QSize FileRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(std::max(rowHeight_, option.fontMetrics.height()));
    return size;
}

int FileRowDelegate::MarkAreaWidth(const QFontMetrics &metrics) const
{
    return metrics.horizontalAdvance(WidestMark) + MarkGap;
}

void FileRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem pathOption = option;
    initStyleOption(&pathOption, index);
    const QString mark = index.data(MarkRole).toString();
    const int markWidth = MarkAreaWidth(option.fontMetrics);
    QRect pathRect = option.rect;
    pathRect.setRight(option.rect.right() - markWidth);
    // The background and selection span the whole row; the path stops at the marks.
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    QStyleOptionViewItem background = pathOption;
    background.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);
    pathOption.rect = pathRect;
    pathOption.backgroundBrush = Qt::NoBrush;
    pathOption.state &= ~QStyle::State_HasFocus;
    pathOption.textElideMode = Qt::ElideRight;
    style->drawControl(QStyle::CE_ItemViewItem, &pathOption, painter, widget);
    if (mark.isEmpty())
        return;
    QRect markRect = option.rect;
    markRect.setLeft(option.rect.right() - markWidth + MarkGap);
    markRect.setRight(option.rect.right() - 2);
    painter->save();
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(markRect, Qt::AlignRight | Qt::AlignVCenter, mark);
    painter->restore();
}
