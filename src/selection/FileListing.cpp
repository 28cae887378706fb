#include "FileListing.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

char FoldCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Follows symbolic links: a link to a directory counts as one, a dangling link
// does not. Most file systems report the type in the entry itself.
bool IsDirectory(int folderFd, const dirent &entry)
{
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat status;
    return fstatat(folderFd, entry.d_name, &status, 0) == 0 && S_ISDIR(status.st_mode);
}

struct NamedEntry
{
    QString sortKey;
    QByteArray name;
};

struct CloseDir
{
    void operator()(DIR *dir) const { closedir(dir); }
};

} // namespace

QByteArray ListingPrefix(const QByteArray &folder)
{
    return folder.endsWith('/') ? folder : folder + '/';
}

bool MatchesMask(const QByteArray &name, const QByteArray &mask)
{
    // Greedy match that returns to the last "*" on a mismatch.
    qsizetype n = 0, m = 0, starMask = -1, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size() && (mask[m] == '?' || FoldCase(mask[m]) == FoldCase(name[n]))) {
            ++m;
            ++n;
        } else if (starMask >= 0) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*')
        ++m;
    return m == mask.size();
}

QList<QByteArray> ListMatchingFiles(const QByteArray &folder, const QByteArray &mask)
{
    const QByteArray prefix = ListingPrefix(folder);
    std::unique_ptr<DIR, CloseDir> dir(opendir(prefix.constData()));
    if (!dir)
        return {};

    std::vector<NamedEntry> entries;
    while (const dirent *entry = readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        if (MatchesMask(name, mask) && !IsDirectory(dirfd(dir.get()), *entry))
            entries.push_back({QFile::decodeName(name).toUpper(), name});
    }
    dir.reset();

    // Upper-case keys, as NTFS orders names ("_a" after "b"); names equal but
    // for case keep one fixed order, by their bytes.
    std::sort(entries.begin(), entries.end(), [](const NamedEntry &a, const NamedEntry &b) {
        if (const int order = a.sortKey.compare(b.sortKey))
            return order < 0;
        return a.name < b.name;
    });

    QList<QByteArray> paths;
    paths.reserve(qsizetype(entries.size()));
    for (const NamedEntry &entry : entries)
        paths.append(prefix + entry.name);
    return paths;
}
