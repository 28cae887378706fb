#pragma once

#include "toolrun/ToolFile.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QWidget>

class Batch;
class ProblemRow;
struct FileResult;
class QListWidgetItem;
struct ListedFile;
class QLabel;
class QLineEdit;
class QMessageBox;
class QListWidget;
class QPushButton;
struct DroppedPath;

// What the window does once it is told to close.
enum TCloseAction { caNone, caHide, caFree, caMinimize };

// The main window, built from res/Unit1.ui. The layout binds Button1Click and
// Button2Click by name; FormClose is reached from closeEvent. The folder field
// and the file list live in the controls themselves.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    explicit TForm1(QWidget *Owner = nullptr);

    // Lists each folder as if chosen with "Open" and appends each file, in
    // their order: what a drop or the command line brings.
    void ListDropped(const QList<DroppedPath> &dropped);

    QLineEdit *Edit1;
    QLabel *Label1;
    QPushButton *Button1;
    QPushButton *Button2;
    QLabel *Label2;
    // The file list. Each item shows its path decoded for the eye and keeps the
    // file system's exact bytes as item->data(Qt::UserRole).toByteArray():
    // whoever hands an entry on to another program must use those bytes, since
    // a name that is not valid UTF-8 does not survive the decoded text.
    QListWidget *ListBox1;

public slots:
    // "Open": choose a folder, show it in Edit1, append its MP4 files.
    void Button1Click();
    // Appends to ListBox1 every entry of folder (the file system's exact bytes)
    // that matches mask and is not a directory, in name order without regard
    // to letter case.
    void FileSearch(const QByteArray &folder, const QString &mask);
    // "Edit all files": every listed file not yet waiting or working joins
    // the batch.
    void Button2Click();
    // With files still waiting, asks whether to stop them and keeps the window
    // (Action caNone) while the batch goes on: Yes closes it then, No and Esc
    // keep it. Otherwise hides the window at once, waits (at most 5 s) until
    // every tool this window launched runs from the tool file, or its launch
    // has ended, and then deletes the tool file when no other window of the
    // user's is open; after 5 s the tool file is left in place. Tools that
    // run go on.
    void FormClose(QObject *Sender, TCloseAction &Action);

protected:
    void closeEvent(QCloseEvent *event) override;
    // Folders dropped onto the window are listed as if chosen with "Open",
    // one after another; MP4 files dropped are appended.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // Shows folder in Edit1 and appends its MP4 files, as "Open" does.
    void OpenFolder(const QByteArray &folder);
    void AppendEntries(const QList<ListedFile> &files);

    // The exact bytes of every list entry, in list order.
    QList<QByteArray> ListEntries() const;
    // Asks, without waiting for the answer, whether to close with `waiting`
    // files not started: Yes drops whatever waits by then and closes, also
    // when the last of them has started meanwhile; No keeps the window.
    void AskStopWaiting(int waiting);
    void ShowResult(const QByteArray &file, const FileResult &result);
    void ShowCounts();
    // How many rows the list holds, unless a batch is under way.
    void ShowListed();
    // Label2, widened up to the buttons for counts.
    void ShowStatus(const QString &text);
    // The list menu's "Stop the waiting files": they are not started, and
    // their rows say so; the tools that run finish.
    void StopWaiting();
    // Once no file waits or works any more, the first problem is shown.
    void NoticeBatchEnd();
    // Whether any file waits (not stopped) or works.
    bool FilesAtWork() const;

    // The tool file this window started its tools from.
    DeployedTool tool_;
    // The tools that "Edit all files" runs on the listed files.
    Batch *batch_;
    // The question about waiting files, while it is up.
    QPointer<QMessageBox> question_;
    // The rows of each listed file: a file may be listed more than once.
    QHash<QByteArray, QList<QListWidgetItem *>> rows_;
    // Files stopped while waiting, until they are added again.
    QSet<QByteArray> notStarted_;
    ProblemRow *problemRow_;
    bool batchRunning_ = false;
};
