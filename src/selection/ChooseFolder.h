#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

// Asks the user for a folder. Returns false, leaving path as it was, when the
// user cancels or the answer is not an existing folder. The path is the file
// system's exact bytes: a folder name need not be valid UTF-8. The dialog is a
// transient child of owner, the window that asks: the window system keeps it
// over that window and gives the focus back to it. A folder chosen becomes the
// one the dialog opens at next time (StartFolder.h).
bool ChooseFolder(QWidget *owner, const QString &title, QByteArray &path);

// The dialog that ChooseFolder shows: given its owner and title, it returns the
// chosen folder, or nothing when cancelled.
using FolderDialogFunction = std::function<std::optional<QByteArray>(QWidget *owner, const QString &title)>;

// Lets tests answer in the user's place. An empty function brings back the real
// dialog.
void SetFolderDialog(FolderDialogFunction dialog);
