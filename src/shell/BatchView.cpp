/*
 * Turns each file's FileResult into what its list row shows, and draws that row. ShowOnRow stores
 * the mark text, the tool's last line and a problem flag in the row's roles, with a tooltip built
 * from Meaning. FileRowDelegate::paint reads MarkRole back and draws the mark right-aligned in a
 * fixed area sized by WidestMark, while the path takes the rest of the row. CountsText sums the
 * batch into the status line and moves from a progress form to a final tally once final results
 * plus not-started files reach the file count. helpEvent wraps the row's tooltip with WrappedText
 * to fit the list.
 */
#include "BatchView.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QListWidgetItem>
#include <QPainter>
#include <QStringList>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>

namespace {

// The widest mark, which sets the mark area's width.
const QString WidestMark = QStringLiteral("working 100%");
// Pixels between the end of the path and the mark area; MarkAreaWidth adds them to the area, and
// paint leaves them blank at the area's left edge.
constexpr int MarkGap = 6;
const QString NotStartedMark = QStringLiteral("not started");

// Any state the switch does not return for, NotRun included, falls through to "not run".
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
    // Parts keep the order of `states` and skip any state whose count is zero, so a batch with
    // none of them gives an empty list.
    QStringList parts;
    for (FileState state : states) {
        if (counts.of(state) > 0)
            parts.append(QStringLiteral("%1 %2").arg(counts.of(state)).arg(StateWord(state)));
    }
    return parts;
}

// What a mark means, in plain words: the first line of the row's tooltip.
QString Meaning(FileState state, bool notStarted)
{
    // notStarted wins over the state: the file was only waiting, so its own state does not explain
    // why it did not run.
    if (notStarted)
        return QStringLiteral("Not started: the waiting files were stopped.");
    switch (state) {
    case FileState::Waiting:
        return QStringLiteral("Waiting for its turn.");
    case FileState::Working:
        return QStringLiteral("Being rewritten.");
    case FileState::Rewritten:
        return QStringLiteral("Rewritten.");
    case FileState::LeftAlone:
        return QStringLiteral("Already in the streaming layout; left alone.");
    case FileState::Refused:
        return QStringLiteral("Not rewritten: the tool refused this file.");
    case FileState::Failed:
        return QStringLiteral("Not rewritten: the tool failed on this file.");
    case FileState::Stopped:
        return QStringLiteral("Not finished: the tool was stopped before it ended.");
    case FileState::NotRun:
        break;
    }
    return QStringLiteral("Not rewritten: the tool could not be run.");
}

bool IsProblem(FileState state)
{
    // Waiting, Working, Rewritten and LeftAlone are not problems; ShowOnRow stores this result in
    // ProblemRole.
    return state == FileState::Refused || state == FileState::Failed || state == FileState::Stopped ||
           state == FileState::NotRun;
}

// How far right of the point given a tooltip appears.
constexpr int ToolTipOffset = 2;

// Everything a tooltip draws around its text: its frame, a margin of one
// pixel inside it, and one pixel more that it adds to its width.
int ToolTipChrome(const QWidget *widget)
{
    // Example: with a frame width of 1 this is 2 * (1 + 1) + 1 = 5 pixels.
    return 2 * (1 + widget->style()->pixelMetric(QStyle::PM_ToolTipLabelFrameWidth, nullptr, widget)) + 1;
}

} // namespace

QString MarkText(const FileResult &result, bool notStarted)
{
    if (notStarted)
        return NotStartedMark;
    // A negative percent means none is known yet, so the bare word "working" is shown; percent 37
    // gives "working 37%".
    if (result.state == FileState::Working && result.percent >= 0)
        return QStringLiteral("working %1%").arg(result.percent);
    return StateWord(result.state);
}

void ShowOnRow(QListWidgetItem &row, const FileResult &result, bool notStarted)
{
    row.setData(MarkRole, MarkText(result, notStarted));
    row.setData(ReasonRole, result.lastLine);
    // A not-started row is never flagged, whatever state its result holds.
    row.setData(ProblemRole, !notStarted && IsProblem(result.state));
    const QString meaning = Meaning(result.state, notStarted);
    // Without a tool line the tooltip is the meaning alone; otherwise the reason's bytes are
    // decoded as UTF-8 for display, while ReasonRole keeps them raw.
    row.setToolTip(result.lastLine.isEmpty() ? meaning : meaning + u'\n' + QString::fromUtf8(result.lastLine));
}

QString CountsText(const Batch::Counts &counts, int notStarted)
{
    const QString separator = QStringLiteral(" · ");
    // Not-started files count as done, so stopping the waiting files lets done reach the total.
    // Example: 600 files, 590 final and 10 not started give done = 600 and the final form.
    const int done = counts.final() + notStarted;
    const QString stopped = notStarted > 0 ? QStringLiteral("%1 %2").arg(notStarted).arg(NotStartedMark) : QString();
    // While work goes on, only the trouble states are tallied; successes are already in "done".
    // Example: 37 final, 1 of them refused, of 600 gives "Working: 37 of 600 done · 1 refused".
    if (done < counts.files) {
        QStringList trouble =
            Tally(counts, {FileState::Refused, FileState::Failed, FileState::Stopped, FileState::NotRun});
        if (!stopped.isEmpty())
            trouble.append(stopped);
        QString text = QStringLiteral("Working: %1 of %2 done").arg(done).arg(counts.files);
        return trouble.isEmpty() ? text : text + separator + trouble.join(separator);
    }
    // Singular only for exactly one file.
    const QString files = counts.files == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(counts.files);
    QStringList tally = Tally(counts, {FileState::Rewritten, FileState::LeftAlone, FileState::Refused,
                                       FileState::Failed, FileState::Stopped, FileState::NotRun});
    if (!stopped.isEmpty())
        tally.append(stopped);
    return files + QStringLiteral(": ") + tally.join(separator);
}

// Each paragraph is laid out on its own, so the text's own newlines always break.
// WrapAtWordBoundaryOrAnywhere breaks inside a word only when that word alone is wider than
// `width`, such as a long path.
QString WrappedText(const QString &text, const QFont &font, int width)
{
    QTextOption wrapping;
    wrapping.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QStringList lines;
    for (const QString &paragraph : text.split(u'\n')) {
        QTextLayout layout(paragraph, font);
        layout.setTextOption(wrapping);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The line's text range is settled only once its width is set, so textStart and
            // textLength are read after this.
            line.setLineWidth(width);
            // The blank where a line was broken stays behind on it.
            QString piece = paragraph.mid(line.textStart(), line.textLength());
            while (piece.endsWith(u' '))
                piece.chop(1);
            lines.append(piece);
        }
        layout.endLayout();
    }
    return lines.join(u'\n');
}

FileRowDelegate::FileRowDelegate(int rowHeight, QObject *parent) : QStyledItemDelegate(parent), rowHeight_(rowHeight) {}

QSize FileRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The width is the base class's; the height is the fixed rowHeight_ unless the font needs
    // more.
    size.setHeight(std::max(rowHeight_, option.fontMetrics.height()));
    return size;
}

int FileRowDelegate::MarkAreaWidth(const QFontMetrics &metrics) const
{
    // The width comes from the widest possible mark, not from the row's mark, so every path is cut
    // at the same x and all marks end aligned.
    return metrics.horizontalAdvance(WidestMark) + MarkGap;
}

void FileRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The row is drawn twice. The first pass paints the background, selection and focus over the
    // full width with the text cleared. The second draws the icon and path inside pathRect without
    // background or focus, so neither is painted a second time.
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
    // The mark starts MarkGap past the path's cut and ends 2 pixels short of the row's right edge.
    markRect.setLeft(option.rect.right() - markWidth + MarkGap);
    markRect.setRight(option.rect.right() - 2);
    painter->save();
    const bool selected = option.state & QStyle::State_Selected;
    // The pen follows the selection so that the mark stays readable on the highlight.
    painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(markRect, Qt::AlignRight | Qt::AlignVCenter, mark);
    painter->restore();
}

bool FileRowDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                const QModelIndex &index)
{
    // Other help events, and any without a view, are left to the base class.
    if (event->type() != QEvent::ToolTip || !view)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QString tip = index.data(Qt::ToolTipRole).toString();
    // An empty tip hides any tooltip still shown and returns false, so the event counts as not
    // handled.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return false;
    }
    // As wide as the list at most, and placed at its left edge below the
    // pointer: the tooltip lies within the window, as long lines in a row.
    const int width = view->width() - ToolTipChrome(view) - ToolTipOffset;
    const QPoint at(view->mapToGlobal(QPoint(0, 0)).x(), event->globalPos().y());
    // Passing the row's rectangle makes Qt hide the tip once the pointer leaves that row.
    QToolTip::showText(at, WrappedText(tip, QToolTip::font(), width), view, option.rect);
    return true;
}
