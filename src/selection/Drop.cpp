#include "Drop.h"

#include "FileListing.h"
#include "StartFolder.h"
#include "UserFolders.h"

#include <QMimeData>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString UriListType = QStringLiteral("text/uri-list");

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes that a URI's path stands for; empty when an escape is malformed
// or stands for NUL, which no path can hold.
QByteArray PercentDecoded(QByteArrayView text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return {};
        bytes += char(high * 16 + low);
        i += 2;
    }
    return bytes;
}

bool IsThisMachine(QByteArrayView host)
{
    if (host.isEmpty() || host.compare("localhost", Qt::CaseInsensitive) == 0)
        return true;
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 && host.compare(name, Qt::CaseInsensitive) == 0;
}

// The path of one file URI: file:///path, file://host/path or file:/path.
QByteArray LocalPathOfUri(QByteArrayView uri)
{
    constexpr QByteArrayView scheme("file:");
    if (uri.size() < scheme.size() || uri.first(scheme.size()).compare(scheme, Qt::CaseInsensitive) != 0)
        return {};
    QByteArrayView rest = uri.sliced(scheme.size());
    // Raw '?' and '#' start a query and a fragment, which a local file has not.
    if (rest.contains('?') || rest.contains('#'))
        return {};
    if (rest.startsWith("//")) {
        rest = rest.sliced(2);
        const qsizetype slash = rest.indexOf('/');
        if (slash < 0 || !IsThisMachine(rest.first(slash)))
            return {};
        rest = rest.sliced(slash);
    }
    if (!rest.startsWith('/'))
        return {};
    const QByteArray path = PercentDecoded(rest);
    return path.isEmpty() ? path : WithoutTrailingSlash(path);
}

} // namespace

QList<QByteArray> LocalPathsOfUriList(QByteArrayView uriList)
{
    QList<QByteArray> paths;
    for (const QByteArray &line : uriList.toByteArray().split('\n')) {
        // Lines end in CR LF; some senders write LF alone.
        const QByteArray uri = line.trimmed();
        if (uri.isEmpty() || uri.startsWith('#'))
            continue;
        if (QByteArray path = LocalPathOfUri(uri); !path.isEmpty())
            paths.append(std::move(path));
    }
    return paths;
}

QList<DroppedPath> FoldersAndMatchingFiles(const QList<QByteArray> &paths, QByteArrayView mask)
{
    QList<DroppedPath> dropped;
    for (const QByteArray &path : paths) {
        struct stat status;
        if (stat(path.constData(), &status) != 0)
            continue;
        if (S_ISDIR(status.st_mode))
            dropped.append({path, true});
        else if (MatchesMask(QByteArrayView(path).sliced(path.lastIndexOf('/') + 1), mask))
            dropped.append({path, false});
    }
    return dropped;
}

bool CanTakeDrop(const QMimeData &data)
{
    return data.hasFormat(UriListType);
}

QList<DroppedPath> TakeDrop(const QMimeData &data)
{
    const QList<DroppedPath> dropped = FoldersAndMatchingFiles(LocalPathsOfUriList(data.data(UriListType)), "*.mp4");
    for (auto item = dropped.crbegin(); item != dropped.crend(); ++item) {
        if (item->isFolder) {
            KeepStartFolder(item->path);
            break;
        }
    }
    return dropped;
}
