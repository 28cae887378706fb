#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

// Asks the user for a folder. Returns false, leaving path as it was, when the
// user cancels or the answer is not an existing folder. The dialog is owned by
// the application window.
bool ChooseFolder(const QString &title, QString &path);

// The dialog that ChooseFolder shows: given its owner and title, it returns the
// chosen folder, or nothing when cancelled.
using FolderDialogFunction = std::function<std::optional<QString>(QWidget *owner, const QString &title)>;

// Lets tests answer in the user's place. An empty function brings back the real
// dialog.
void SetFolderDialog(FolderDialogFunction dialog);
