#pragma once

#include <QByteArray>
#include <QDialog>
#include <QPersistentModelIndex>

#include <optional>

class FolderModel;
class QDialogButtonBox;
class QTreeView;

// A small folder chooser in the manner of the classic one: a tree of folders,
// OK and Cancel, no field for typing a path and no button for new folders. The
// user's places make the top of the tree (see FolderModel). It opens at the
// start folder (StartFolder.h), under the longest place that holds it, with
// that folder selected and the tree focused;
// the arrow keys move through the tree, typing a name selects the matching
// visible folder, Enter confirms, Esc cancels. Any folder can be chosen,
// whatever bytes its name is made of.
class FolderDialog : public QDialog
{
    Q_OBJECT

public:
    FolderDialog(QWidget *owner, const QString &title);

    // The selected folder's exact path, or nothing when no folder is selected.
    std::optional<QByteArray> SelectedFolder() const;

    // Shows the dialog modally, centred over its owner.
    static std::optional<QByteArray> Ask(QWidget *owner, const QString &title);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void ExpandToStart();
    void EnableOk();

    FolderModel *model_;
    QTreeView *tree_;
    QDialogButtonBox *buttons_;
    QPersistentModelIndex start_;
};
