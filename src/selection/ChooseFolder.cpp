#include "ChooseFolder.h"

#include "FolderDialog.h"
#include "../shell/Application.h"

#include <QFileInfo>

namespace {
FolderDialogFunction &FolderDialogInUse()
{
    static FolderDialogFunction dialog = &FolderDialog::Ask;
    return dialog;
}
} // namespace

void SetFolderDialog(FolderDialogFunction dialog)
{
    FolderDialogInUse() = dialog ? std::move(dialog) : FolderDialogFunction(&FolderDialog::Ask);
}

bool ChooseFolder(const QString &title, QString &path)
{
    const std::optional<QString> answer = FolderDialogInUse()(ApplicationWindow(), title);
    // The folder may have gone while the dialog was open.
    if (!answer || !QFileInfo(*answer).isDir())
        return false;
    path = *answer;
    return true;
}
