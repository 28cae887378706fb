#include "FolderDialog.h"

#include "FolderModel.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>
#include <QVBoxLayout>

FolderDialog::FolderDialog(QWidget *owner, const QString &title)
    : QDialog(owner), model_(new FolderModel(this)), tree_(new QTreeView(this)),
      buttons_(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this))
{
    setWindowTitle(title);
    resize(320, 400);

    tree_->setModel(model_);
    tree_->setHeaderHidden(true);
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
    home_ = model_->Index(QFile::encodeName(QDir::homePath()));
    for (QModelIndex folder = home_; folder.isValid(); folder = folder.parent())
        tree_->expand(folder);
    // Home becomes the current row without being selected, so the arrow keys
    // and typing start from there and OK stays off until the user picks a folder.
    tree_->selectionModel()->setCurrentIndex(home_, QItemSelectionModel::NoUpdate);
}

// Scrolled once the tree has its size, so that home shows at the top.
void FolderDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    tree_->scrollTo(home_, QAbstractItemView::PositionAtTop);
}

void FolderDialog::EnableOk()
{
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(SelectedFolder().has_value());
}

std::optional<QByteArray> FolderDialog::SelectedFolder() const
{
    const QModelIndexList selected = tree_->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return std::nullopt;
    return model_->Path(selected.first());
}

std::optional<QByteArray> FolderDialog::Ask(QWidget *owner, const QString &title)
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
