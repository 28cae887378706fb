#include "FileListing.h"

#include <QFile>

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

char32_t UpperCase(char16_t unit)
{
    if (unit < 0x80)
        return (unit >= 'a' && unit <= 'z') ? char32_t(unit - 'a' + 'A') : unit;
    return QChar::toUpper(char32_t(unit));
}

// Compares as if both names were in upper case, which is how NTFS orders them
// ("_a" after "b"). No copies: this runs millions of times for a large folder.
int CompareUpperCase(QStringView a, QStringView b)
{
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (a[i] == b[i])
            continue;
        const char32_t x = UpperCase(a[i].unicode());
        const char32_t y = UpperCase(b[i].unicode());
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

struct NamedEntry
{
    QByteArray name;
    QString text;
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

bool MatchesMask(QByteArrayView name, QByteArrayView mask)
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

QList<ListedFile> ListMatchingFiles(const QByteArray &folder, const QByteArray &mask)
{
    const QByteArray prefix = ListingPrefix(folder);
    std::unique_ptr<DIR, CloseDir> dir(opendir(prefix.constData()));
    if (!dir)
        return {};

    std::vector<NamedEntry> entries;
    while (const dirent *entry = readdir(dir.get())) {
        const QByteArrayView name(entry->d_name);
        if (MatchesMask(name, mask) && !IsDirectory(dirfd(dir.get()), *entry))
            entries.push_back({name.toByteArray(), QFile::decodeName(name.toByteArray())});
    }
    dir.reset();

    // Names equal but for case keep one fixed order: by their bytes.
    std::sort(entries.begin(), entries.end(), [](const NamedEntry &a, const NamedEntry &b) {
        if (const int order = CompareUpperCase(a.text, b.text))
            return order < 0;
        return a.name < b.name;
    });

    // The prefix ends in "/", so decoding it apart from the name changes nothing.
    const QString prefixText = QFile::decodeName(prefix);
    QList<ListedFile> files;
    files.reserve(qsizetype(entries.size()));
    for (const NamedEntry &entry : entries)
        files.append({prefix + entry.name, prefixText + entry.text});
    return files;
}
