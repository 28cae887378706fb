#include "FolderDialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileSystemModel>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>
#include <QVBoxLayout>

FolderDialog::FolderDialog(QWidget *owner, const QString &title)
    : QDialog(owner), model_(new QFileSystemModel(this)), tree_(new QTreeView(this)),
      buttons_(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this))
{
    setWindowTitle(title);
    resize(320, 400);

    model_->setFilter(QDir::Dirs | QDir::Drives | QDir::NoDotAndDotDot);
    model_->setRootPath(QDir::rootPath());

    tree_->setModel(model_);
    tree_->setRootIndex(model_->index(QDir::rootPath()));
    tree_->setHeaderHidden(true);
    for (int column = 1; column < model_->columnCount(); ++column)
        tree_->hideColumn(column);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);

    QPushButton *ok = buttons_->button(QDialogButtonBox::Ok);
    ok->setDefault(true);
    ok->setEnabled(false);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &FolderDialog::EnableOk);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(tree_);
    layout->addWidget(buttons_);

    ExpandToHome();
    tree_->setFocus();
}

void FolderDialog::ExpandToHome()
{
    const QModelIndex home = model_->index(QDir::homePath());
    for (QModelIndex folder = home; folder.isValid(); folder = folder.parent())
        tree_->expand(folder);
    // Home becomes the current row without being selected, so typing searches
    // from there and OK stays off until the user picks a folder.
    tree_->selectionModel()->setCurrentIndex(home, QItemSelectionModel::NoUpdate);

    // The model reads and sorts folders in the background, and every folder
    // read above home pushes it down: keep it in sight until the user moves.
    connect(model_, &QAbstractItemModel::rowsInserted, this, &FolderDialog::ScrollToHome);
    connect(model_, &QAbstractItemModel::layoutChanged, this, &FolderDialog::ScrollToHome);
    connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { model_->disconnect(this); });
    ScrollToHome();
}

void FolderDialog::ScrollToHome()
{
    tree_->scrollTo(model_->index(QDir::homePath()), QAbstractItemView::PositionAtTop);
}

void FolderDialog::EnableOk()
{
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(SelectedFolder().has_value());
}

std::optional<QString> FolderDialog::SelectedFolder() const
{
    const QModelIndexList selected = tree_->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return std::nullopt;
    return model_->filePath(selected.first());
}

std::optional<QString> FolderDialog::Ask(QWidget *owner, const QString &title)
{
    FolderDialog dialog(owner, title);
    // The owner is never shown, so the window manager cannot place the dialog
    // over it: put it over the active window, or in the middle of the screen.
    const QWidget *over = QApplication::activeWindow();
    const QRect area = over ? over->frameGeometry() : QGuiApplication::primaryScreen()->geometry();
    QRect placed = dialog.frameGeometry();
    placed.moveCenter(area.center());
    dialog.move(placed.topLeft());

    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.SelectedFolder();
}
