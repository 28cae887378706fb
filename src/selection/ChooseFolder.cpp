/*
 * Asks for a folder through a replaceable dialog function and accepts the answer only if it still
 * names a directory. An accepted path also becomes the next start folder. The function lives in a
 * function-local static that SetFolderDialog overwrites.
 */
#include "ChooseFolder.h"

#include "FolderDialog.h"
#include "StartFolder.h"

#include <sys/stat.h>

namespace {
FolderDialogFunction &FolderDialogInUse()
{
    static FolderDialogFunction dialog = &FolderDialog::Ask;
    return dialog;
}
} // namespace

void SetFolderDialog(FolderDialogFunction dialog)
{
    // An empty std::function converts to false, so passing none restores FolderDialog::Ask.
    FolderDialogInUse() = dialog ? std::move(dialog) : FolderDialogFunction(&FolderDialog::Ask);
}

bool ChooseFolder(QWidget *owner, const QString &title, QByteArray &path)
{
    const std::optional<QByteArray> answer = FolderDialogInUse()(owner, title);
    // The folder may have gone while the dialog was open.
    struct stat status;
    // stat follows links, so a link to a folder is accepted; path is assigned only after this
    // check.
    if (!answer || stat(answer->constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    path = *answer;
    KeepStartFolder(path);
    return true;
}
