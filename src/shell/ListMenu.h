#pragma once

// The file list's menu: stop the waiting files, copy the selected row, show
// its file in its folder. A right click, the Menu key or Shift+F10 opens it.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QAction;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPoint;

// A row as one line of text: path, mark and reason, tab-separated. A tab, a
// line break or a backslash inside them is written \t, \n or \\, and a byte
// that is not part of valid UTF-8 \xNN, so that the path stays exact.
QString RowLine(const QByteArray &path, const QString &mark, const QByteArray &reason);

class ListMenu : public QObject
{
    Q_OBJECT

public:
    // `anyWaiting` tells whether files wait; `stopWaiting` stops them.
    ListMenu(QListWidget *list, std::function<bool()> anyWaiting, std::function<void()> stopWaiting);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Open(const QPoint &at);
    // Where a menu opened from the keyboard goes: below the current row.
    QPoint KeyboardPosition() const;
    QListWidgetItem *SelectedRow() const;
    void CopyRow();
    void ShowRowInFolder();

    QListWidget *list_;
    std::function<bool()> anyWaiting_;
    QMenu *menu_;
    QAction *stop_;
    QAction *copy_;
    QAction *show_;
};
