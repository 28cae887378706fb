#include "Unit1.h"

#include "ui_Unit1.h"

#include "../selection/ChooseFolder.h"
#include "../selection/Drop.h"
#include "../selection/FileListing.h"
#include "BatchView.h"
#include "ListMenu.h"
#include "ProblemRow.h"
#include "toolrun/Batch.h"
#include "toolrun/ToolFile.h"

#include <QCloseEvent>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <chrono>

namespace {

// The layout's item height: list rows lie 13 pixels apart, or more when the
// font needs it. Tahoma's 11-pixel glyphs alone would give rows of 11.
constexpr int ItemHeight = 13;

// How long closing waits for the tools it started to run from the tool file.
constexpr std::chrono::seconds StartWait{5};

// Label2 may grow to the right, up to the buttons, once it shows counts.
constexpr int CountsRightMargin = 6;

// "2,007 files listed", the digits grouped as the user's locale groups them.
QString ListedText(int rows)
{
    return rows == 1 ? QStringLiteral("1 file listed") : QStringLiteral("%1 files listed").arg(QLocale().toString(rows));
}

} // namespace

// Dialog frame: a close button only; setFixedSize below removes resizing.
TForm1::TForm1(QWidget *Owner)
    : QWidget(Owner, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      batch_(new Batch(
          Batch::DefaultLimit(),
          [this] {
              tool_.EnsureBeforeStart();
              return tool_.Path();
          },
          this))
{
    Ui::TForm1 layout;
    layout.setupUi(this);
    Edit1 = layout.Edit1;
    Label1 = layout.Label1;
    Button1 = layout.Button1;
    Button2 = layout.Button2;
    Label2 = layout.Label2;
    ListBox1 = layout.ListBox1;

    setFixedSize(size());
    setWindowIconText(QStringLiteral("mp4 quenlow"));

    // A .ui file stores point sizes only; the layout is drawn for 11 pixels.
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
    ListBox1->setItemDelegate(new FileRowDelegate(ItemHeight, ListBox1));
    connect(batch_, &Batch::FileChanged, this, &TForm1::ShowResult);
    new ListMenu(
        ListBox1, [this] { return batch_->Waiting() > 0; }, [this] { StopWaiting(); });
    problemRow_ = new ProblemRow(ListBox1);

    setAcceptDrops(true);
    Edit1->setFocus();
}

void TForm1::Button1Click()
{
    QByteArray folder;
    if (ChooseFolder(this, QStringLiteral("Vælg mappe"), folder))
        OpenFolder(folder);
}

void TForm1::OpenFolder(const QByteArray &folder)
{
    // Shown decoded as the list rows are; the search takes the exact bytes,
    // which the decoded text loses for a name that is not valid UTF-8.
    Edit1->setText(QFile::decodeName(folder));
    FileSearch(folder, QStringLiteral("*.mp4"));
}

void TForm1::FileSearch(const QByteArray &folder, const QString &mask)
{
    AppendEntries(ListMatchingFiles(folder, QFile::encodeName(mask)));
}

void TForm1::AppendEntries(const QList<ListedFile> &files)
{
    if (files.isEmpty())
        return;

    // Ready-made items, with repainting held back: the view lays out once.
    ListBox1->setUpdatesEnabled(false);
    for (const ListedFile &file : files) {
        auto *item = new QListWidgetItem(file.text);
        item->setData(Qt::UserRole, file.path);
        ListBox1->addItem(item);
        rows_[file.path].append(item);
        // A file listed again shows what its tool did.
        if (const FileResult *result = batch_->Result(file.path))
            ShowOnRow(*item, *result, notStarted_.contains(file.path));
    }
    ListBox1->setUpdatesEnabled(true);
    ShowListed();
}

void TForm1::Button2Click()
{
    tool_.Deploy();
    problemRow_->BatchStarted();
    batchRunning_ = true;
    // The screen the user looks at, as it is now.
    batch_->PlaceTerminalsWithin(screen()->availableGeometry());
    batch_->Add(ListEntries());
    NoticeBatchEnd();
}

void TForm1::ShowResult(const QByteArray &file, const FileResult &result)
{
    notStarted_.remove(file);
    for (QListWidgetItem *row : rows_.value(file))
        ShowOnRow(*row, result, false);
    ShowCounts();
    NoticeBatchEnd();
}

void TForm1::StopWaiting()
{
    QList<QByteArray> waiting;
    for (auto file = rows_.cbegin(); file != rows_.cend(); ++file) {
        const FileResult *result = batch_->Result(file.key());
        if (result && result->state == FileState::Waiting && !notStarted_.contains(file.key()))
            waiting.append(file.key());
    }
    batch_->DropWaiting();
    for (const QByteArray &file : waiting) {
        const FileResult *result = batch_->Result(file);
        if (result->state != FileState::Waiting)
            continue; // the batch has told what became of it
        notStarted_.insert(file);
        for (QListWidgetItem *row : rows_.value(file))
            ShowOnRow(*row, *result, true);
    }
    ShowCounts();
    NoticeBatchEnd();
}

bool TForm1::FilesAtWork() const
{
    const Batch::Counts counts = batch_->Count();
    return counts.of(FileState::Working) > 0 || counts.of(FileState::Waiting) > notStarted_.size();
}

void TForm1::NoticeBatchEnd()
{
    if (!batchRunning_ || FilesAtWork())
        return;
    batchRunning_ = false;
    problemRow_->BatchEnded();
}

void TForm1::ShowCounts()
{
    ShowStatus(CountsText(batch_->Count(), notStarted_.size()));
}

void TForm1::ShowListed()
{
    // While files wait or work, the batch's counts keep the line.
    if (!FilesAtWork())
        ShowStatus(ListedText(ListBox1->count()));
}

void TForm1::ShowStatus(const QString &text)
{
    const int widest = Button2->x() - CountsRightMargin - Label2->x();
    if (Label2->width() != widest)
        Label2->resize(widest, Label2->height());
    Label2->setText(text);
}

QList<QByteArray> TForm1::ListEntries() const
{
    QList<QByteArray> entries;
    entries.reserve(ListBox1->count());
    for (int i = 0; i < ListBox1->count(); ++i)
        entries.append(ListBox1->item(i)->data(Qt::UserRole).toByteArray());
    return entries;
}

void TForm1::AskStopWaiting(int waiting)
{
    if (question_) {
        question_->activateWindow();
        return;
    }
    const QString text = waiting == 1 ? QStringLiteral("1 file is still waiting. Stop it and close?")
                                      : QStringLiteral("%1 files are still waiting. Stop them and close?").arg(waiting);
    question_ = new QMessageBox(QMessageBox::Question, QStringLiteral("mp4 quenlow"), text,
                                QMessageBox::Yes | QMessageBox::No, this);
    question_->setDefaultButton(QMessageBox::No);
    question_->setEscapeButton(QMessageBox::No);
    question_->setAttribute(Qt::WA_DeleteOnClose);
    // Modal to this window alone, and not waited for: the batch goes on
    // while the question is up, and the answer applies to what waits then.
    connect(question_, &QMessageBox::finished, this, [this] {
        const bool stop = question_->clickedButton() == question_->button(QMessageBox::Yes);
        question_ = nullptr;
        if (!stop)
            return;
        batch_->DropWaiting();
        // Once the box has gone; nothing waits now, so the window closes.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    });
    question_->open();
}

void TForm1::FormClose(QObject *Sender, TCloseAction &Action)
{
    Q_UNUSED(Sender);
    const int waiting = batch_->Waiting();
    if (waiting > 0) {
        AskStopWaiting(waiting);
        Action = caNone;
        return;
    }
    hide();
    // A terminal that has not yet run its tool would find the file gone.
    if (batch_->WaitUntilAllStarted(StartWait))
        tool_.Remove();
}

void TForm1::dragEnterEvent(QDragEnterEvent *event)
{
    if (CanTakeDrop(*event->mimeData()))
        event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent *event)
{
    event->acceptProposedAction();
    ListDropped(TakeDrop(*event->mimeData()));
}

void TForm1::ListDropped(const QList<DroppedPath> &dropped)
{
    for (const DroppedPath &item : dropped) {
        if (item.isFolder)
            OpenFolder(item.path);
        else
            AppendEntries({{item.path, QFile::decodeName(item.path)}});
    }
}

void TForm1::closeEvent(QCloseEvent *event)
{
    TCloseAction action = caHide;
    FormClose(this, action);
    if (action == caNone)
        event->ignore();
    else
        event->accept();
}
