#include "FolderDialog.h"

#include "FolderModel.h"
#include "Places.h"
#include "StartFolder.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

FolderDialog::FolderDialog(QWidget *owner, const QString &title)
    : QDialog(owner), model_(new FolderModel(UserPlaces(), this)), tree_(new QTreeView(this)),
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

    ExpandToStart();
    tree_->setFocus();
}

void FolderDialog::ExpandToStart()
{
    // A start folder the tree does not show (one inside a hidden folder)
    // opens at the nearest folder above it that it shows.
    QByteArray path = StartFolder();
    QModelIndex start = model_->Index(path);
    while (!start.isValid() && path.size() > 1) {
        path.truncate(std::max<qsizetype>(path.lastIndexOf('/'), 1));
        start = model_->Index(path);
    }
    start_ = start.isValid() ? start : model_->index(0, 0);
    for (QModelIndex folder = start_; folder.isValid(); folder = folder.parent())
        tree_->expand(folder);
    // The start folder is current and selected: Enter or OK takes it at once,
    // and the arrow keys and typing start from there.
    tree_->selectionModel()->setCurrentIndex(start_, QItemSelectionModel::ClearAndSelect);
}

// Scrolled once the tree has its size: the start folder in the middle, or as
// near it as the places above it allow.
void FolderDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    tree_->scrollTo(start_, QAbstractItemView::PositionAtCenter);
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
    // Over its owner, where the window system lets a program place its
    // windows (X11); a Wayland compositor puts it over its parent itself.
    const QWidget *over = owner && owner->isVisible() ? owner->window() : nullptr;
    const QRect area = over ? over->frameGeometry() : QGuiApplication::primaryScreen()->geometry();
    QRect placed = dialog.frameGeometry();
    placed.moveCenter(area.center());
    dialog.move(placed.topLeft());

    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.SelectedFolder();
}
