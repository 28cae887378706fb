/*
 * Gives the file list a context menu, opened by mouse, by the Menu key or by Shift+F10, with items
 * to stop the waiting files, copy the selected row and show its file in its folder. Ctrl+C on the
 * list copies the whole row as well. RowLine makes one tab-separated line of path, mark and reason
 * with Escaped, which keeps valid UTF-8, escapes backslash, tab and newline, and writes each
 * undecodable byte as \xHH. The menu's items are enabled afresh each time it opens, from the
 * selection and the anyWaiting callback.
 */
#include "ListMenu.h"

#include "BatchView.h"
#include "ShowInFolder.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QStringDecoder>

namespace {

// How many bytes a UTF-8 sequence takes by its first byte; 0 for a byte
// that cannot start one.
qsizetype Utf8Length(uchar lead)
{
    // Continuation bytes (0x80–0xBF), 0xC0, 0xC1 and 0xF5 and above fall through to 0.
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// How many bytes the UTF-8 sequence at `at` takes; 0 when it is not valid.
qsizetype Utf8SequenceAt(const QByteArray &bytes, qsizetype at)
{
    const qsizetype length = Utf8Length(uchar(bytes[at]));
    // A sequence cut short by the end of the bytes counts as invalid.
    if (length == 0 || at + length > bytes.size())
        return 0;
    // Overlong forms and surrogates are left to the decoder to find.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(QByteArrayView(bytes).sliced(at, length));
    return decoder.hasError() ? 0 : length;
}

QString Escaped(const QByteArray &bytes)
{
    QString text;
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype length = Utf8SequenceAt(bytes, at);
        if (length == 0) {
            // Example: a lone byte 0xFF gives the four characters \xFF, upper case and padded to
            // two digits.
            text += QStringLiteral("\\x") + QString::number(uchar(bytes[at]), 16).rightJustified(2, u'0').toUpper();
            ++at;
            continue;
        }
        for (const QChar c : QString::fromUtf8(bytes.constData() + at, length)) {
            // The backslash is doubled so that a name literally containing "\x41" cannot be read
            // back as an escaped byte.
            if (c == u'\\')
                text += QStringLiteral("\\\\");
            else if (c == u'\t')
                text += QStringLiteral("\\t");
            else if (c == u'\n')
                text += QStringLiteral("\\n");
            else
                text += c;
        }
        at += length;
    }
    return text;
}

} // namespace

QString RowLine(const QByteArray &path, const QString &mark, const QByteArray &reason)
{
    // Tabs inside a field are escaped, so the line always splits into exactly three fields.
    return Escaped(path) + u'\t' + Escaped(mark.toUtf8()) + u'\t' + Escaped(reason);
}

ListMenu::ListMenu(QListWidget *list, std::function<bool()> anyWaiting, std::function<void()> stopWaiting)
    : QObject(list), list_(list), anyWaiting_(std::move(anyWaiting)), menu_(new QMenu(list))
{
    stop_ = menu_->addAction(QStringLiteral("&Stop the waiting files"));
    connect(stop_, &QAction::triggered, this, std::move(stopWaiting));
    menu_->addSeparator();
    copy_ = menu_->addAction(QStringLiteral("&Copy"));
    copy_->setShortcut(QKeySequence::Copy); // shown in the menu; the list takes it below
    copy_->setShortcutContext(Qt::WidgetShortcut);
    connect(copy_, &QAction::triggered, this, &ListMenu::CopyRow);
    show_ = menu_->addAction(QStringLiteral("Show in &folder"));
    connect(show_, &QAction::triggered, this, &ListMenu::ShowRowInFolder);

    // The list is told first, then its viewport, where the mouse's events go.
    list_->installEventFilter(this);
    // Without the viewport filter, right-clicks on the rows would never reach eventFilter.
    list_->viewport()->installEventFilter(this);
}

bool ListMenu::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::ContextMenu) {
        // The Menu key comes as a context menu event of the keyboard's.
        const auto *request = static_cast<QContextMenuEvent *>(event);
        // A mouse request opens at the pointer; a keyboard one opens below the current row.
        Open(request->reason() == QContextMenuEvent::Mouse ? request->globalPos() : KeyboardPosition());
        // Consuming the event keeps the list from handling the request a second time.
        return true;
    }
    // Key presses are checked on the list only, since keys go to the focused list and not to its
    // viewport.
    if (event->type() == QEvent::KeyPress && watched == list_) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier) {
            Open(KeyboardPosition());
            return true;
        }
        // The list's own Ctrl+C would copy the current row's path alone.
        if (key->matches(QKeySequence::Copy)) {
            CopyRow();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void ListMenu::Open(const QPoint &at)
{
    // A second request while the menu is open is ignored.
    if (menu_->isVisible())
        return;
    // The stop item depends on the anyWaiting callback's answer at the moment of opening; copy and
    // show need a selected row.
    stop_->setEnabled(anyWaiting_());
    const bool selected = SelectedRow() != nullptr;
    copy_->setEnabled(selected);
    show_->setEnabled(selected);
    menu_->popup(at);
}

QPoint ListMenu::KeyboardPosition() const
{
    QRect row = list_->visualItemRect(list_->currentItem());
    // With no current row, or with one scrolled out of view, the menu opens at the viewport's
    // top-left corner instead.
    if (!row.isValid() || !list_->viewport()->rect().intersects(row))
        row = QRect(list_->viewport()->rect().topLeft(), QSize(0, 0));
    return list_->viewport()->mapToGlobal(row.bottomLeft());
}

QListWidgetItem *ListMenu::SelectedRow() const
{
    const QList<QListWidgetItem *> selected = list_->selectedItems();
    // Only the first selected item is used.
    return selected.isEmpty() ? nullptr : selected.first();
}

void ListMenu::CopyRow()
{
    if (const QListWidgetItem *row = SelectedRow()) {
        // The row's path is read from Qt::UserRole as bytes, with the mark and reason beside it.
        QGuiApplication::clipboard()->setText(RowLine(row->data(Qt::UserRole).toByteArray(),
                                                      row->data(MarkRole).toString(),
                                                      row->data(ReasonRole).toByteArray()));
    }
}

void ListMenu::ShowRowInFolder()
{
    if (const QListWidgetItem *row = SelectedRow())
        ShowInFolder(row->data(Qt::UserRole).toByteArray(), this);
}
