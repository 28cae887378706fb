#pragma once

#include <QDialog>

#include <optional>

class QDialogButtonBox;
class QFileSystemModel;
class QTreeView;

// A small folder chooser in the manner of the classic one: a tree of folders,
// OK and Cancel, no field for typing a path and no button for new folders. It
// opens at the user's home folder with nothing selected and the tree focused;
// typing a name selects the matching visible folder, Enter confirms, Esc cancels.
class FolderDialog : public QDialog
{
    Q_OBJECT

public:
    FolderDialog(QWidget *owner, const QString &title);

    // The selected folder, or nothing when no folder is selected.
    std::optional<QString> SelectedFolder() const;

    // Shows the dialog modally, centred over the active window.
    static std::optional<QString> Ask(QWidget *owner, const QString &title);

private:
    void ExpandToHome();
    void ScrollToHome();
    void EnableOk();

    QFileSystemModel *model_;
    QTreeView *tree_;
    QDialogButtonBox *buttons_;
};
