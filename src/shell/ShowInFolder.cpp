/*
 * Asks the session bus's FileManager1 service to show a file selected. It falls back to opening
 * the file's folder through QDesktopServices when there is no bus connection or the call ends in
 * an error. The call is asynchronous, and its watcher is a child of context.
 */
#include "ShowInFolder.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace {

constexpr int AnswerTimeoutMs = 2000;

QByteArray FolderOf(const QByteArray &file)
{
    const qsizetype slash = file.lastIndexOf('/');
    // Example: "/a/b.mp4" gives "/a", while "/b.mp4" (slash at 0) or a name with no slash gives
    // "/".
    return slash <= 0 ? QByteArray("/") : file.left(slash);
}

void OpenFolder(const QByteArray &file)
{
    QDesktopServices::openUrl(QUrl::fromEncoded(FileUri(FolderOf(file)), QUrl::StrictMode));
}

} // namespace

QByteArray FileUri(const QByteArray &path)
{
    return "file://" + path.toPercentEncoding("/");
}

void ShowInFolder(const QByteArray &file, QObject *context)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        OpenFolder(file);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
                                       QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QString::fromLatin1(FileUri(file))} << QString();
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, AnswerTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [file](QDBusPendingCallWatcher *answered) {
        if (answered->isError())
            OpenFolder(file);
        // It is deleted later because it is the sender of the signal being handled.
        answered->deleteLater();
    });
}
