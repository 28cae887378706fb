#pragma once

#include <QByteArray>

// The folder the dialog opens at, kept between runs in the user's
// configuration (UserFolders.h): the folder last chosen or dropped, as the
// file system's exact bytes. Home when none is kept or the kept one is no
// longer a folder.
QByteArray StartFolder();

// Makes folder the one the dialog opens at from now on, in this run and the
// next. A configuration that cannot be written is passed over: the folder is
// a convenience, not the user's data.
void KeepStartFolder(const QByteArray &folder);
