#pragma once

#include <QByteArray>

class QObject;

// The file:// URI of a path, every byte but the unreserved ones and '/'
// percent-encoded, so that a name that is not valid UTF-8 survives.
QByteArray FileUri(const QByteArray &path);

// Has the desktop's file manager show `file` selected in its folder, through
// its FileManager1 service on the session bus. When the service fails or does
// not answer within 2 s, the folder is opened with the desktop's default
// instead. Returns at once; the answer is awaited while `context` lives.
void ShowInFolder(const QByteArray &file, QObject *context);
