/*
 * Turns a drop's text/uri-list, or the command-line arguments, into existing folders and *.mp4
 * files, keeping raw bytes throughout. URI lines are parsed by hand: the scheme is checked, the
 * host must be this machine, and percent escapes are decoded. Arguments are made absolute against
 * the working folder instead. Both routes end in FoldersAndMatchingFiles, which stats each path,
 * and TakeFoldersAndFiles records the last folder as the start folder.
 */
#include "Drop.h"

#include "FileListing.h"
#include "StartFolder.h"
#include "UserFolders.h"

#include <QMimeData>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

const QString UriListType = QStringLiteral("text/uri-list");

// Gives -1 for anything that is not a hex digit, so a caller can test both digits of an escape
// with one check.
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
        // Requiring i + 2 < size makes sure both digits exist. A trailing "%4" or "%zz" rejects
        // the whole path, while "%41" gives 4 * 16 + 1 = 65.
        const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return {};
        bytes += char(high * 16 + low);
        // Skips the two digits; the loop's ++i then moves past the second one.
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
    // The file:/path form arrives here directly, and "file:relative" is rejected.
    if (!rest.startsWith('/'))
        return {};
    const QByteArray path = PercentDecoded(rest);
    return path.isEmpty() ? path : WithoutTrailingSlash(path);
}

// The folders and "*.mp4" files among paths; the last folder becomes the one
// the dialog opens at.
QList<DroppedPath> TakeFoldersAndFiles(const QList<QByteArray> &paths)
{
    const QList<DroppedPath> taken = FoldersAndMatchingFiles(paths, "*.mp4");
    // Scanning from the end finds the last folder; nothing is kept when there is no folder.
    for (auto item = taken.crbegin(); item != taken.crend(); ++item) {
        if (item->isFolder) {
            KeepStartFolder(item->path);
            break;
        }
    }
    return taken;
}

// The working folder's path; empty when it has none any more.
QByteArray WorkingFolder()
{
    std::vector<char> buffer(4096);
    // getcwd fails with ERANGE when the buffer is too small, so the buffer grows from 4096 to 8192
    // bytes and so on. Any other error gives an empty result.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE)
            return {};
        buffer.resize(buffer.size() * 2);
    }
    return QByteArray(buffer.data());
}

} // namespace

QList<QByteArray> LocalPathsOfUriList(QByteArrayView uriList)
{
    QList<QByteArray> paths;
    // Splitting on LF and then trimming also removes a CR; lines starting with '#' are comments.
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
        // Paths that cannot be stat'ed are skipped; because stat follows links, a link to a folder
        // counts as a folder.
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
    return TakeFoldersAndFiles(LocalPathsOfUriList(data.data(UriListType)));
}

QByteArray ArgumentPath(const QByteArray &argument, const QByteArray &workingFolder)
{
    // A relative argument cannot be resolved without a working folder.
    if (argument.isEmpty() || (!argument.startsWith('/') && workingFolder.isEmpty()))
        return {};
    const QByteArray joined = argument.startsWith('/') ? argument : workingFolder + '/' + argument;
    QByteArray path;
    // Splitting yields empty steps for leading, repeated and trailing slashes, and these are
    // dropped along with ".". For example, "./a//b/" in "/home/u" becomes "/home/u/a/b". When
    // nothing is left, as with "/./", the result is "/".
    for (const QByteArray &step : joined.split('/')) {
        if (!step.isEmpty() && step != ".")
            path += '/' + step;
    }
    return path.isEmpty() ? QByteArray("/") : path;
}

QList<DroppedPath> TakeArguments(const QList<QByteArray> &arguments)
{
    // Read once and shared by all arguments.
    const QByteArray workingFolder = WorkingFolder();
    QList<QByteArray> paths;
    for (const QByteArray &argument : arguments) {
        if (QByteArray path = ArgumentPath(argument, workingFolder); !path.isEmpty())
            paths.append(std::move(path));
    }
    return TakeFoldersAndFiles(paths);
}
