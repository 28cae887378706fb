#include "FolderModel.h"

#include <QFile>
#include <QFileIconProvider>

#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>

struct FolderModel::Folder
{
    QByteArray name;
    QString text;
    Folder *parent = nullptr;
    int row = 0;
    bool read = false;
    std::vector<std::unique_ptr<Folder>> children;
};

namespace {

struct CloseDir
{
    void operator()(DIR *dir) const { closedir(dir); }
};

// Follows symbolic links: a link to a folder counts as one.
bool IsFolder(int folderFd, const dirent &entry)
{
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;
    struct stat status;
    return fstatat(folderFd, entry.d_name, &status, 0) == 0 && S_ISDIR(status.st_mode);
}

// The names of the visible folders in a folder; none when it cannot be read.
std::vector<QByteArray> FolderNames(const QByteArray &path)
{
    std::vector<QByteArray> names;
    std::unique_ptr<DIR, CloseDir> dir(opendir(path.constData()));
    if (!dir)
        return names;
    while (const dirent *entry = readdir(dir.get())) {
        // Hidden ones, "." and ".." among them, are left out.
        if (entry->d_name[0] != '.' && IsFolder(dirfd(dir.get()), *entry))
            names.emplace_back(entry->d_name);
    }
    return names;
}

bool IsDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Orders names as a file manager does: runs of digits by their value ("9"
// before "10"), everything else without regard to letter case.
int CompareNatural(QStringView a, QStringView b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            while (i < a.size() && a[i] == u'0')
                ++i;
            while (j < b.size() && b[j] == u'0')
                ++j;
            qsizetype endA = i, endB = j;
            while (endA < a.size() && IsDigit(a[endA]))
                ++endA;
            while (endB < b.size() && IsDigit(b[endB]))
                ++endB;
            // The longer run of significant digits is the larger number.
            if (endA - i != endB - j)
                return endA - i < endB - j ? -1 : 1;
            if (const int order = a.sliced(i, endA - i).compare(b.sliced(j, endB - j)))
                return order;
            i = endA;
            j = endB;
            continue;
        }
        const char32_t x = a[i].toCaseFolded().unicode(), y = b[j].toCaseFolded().unicode();
        if (x != y)
            return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    return (a.size() - i) == (b.size() - j) ? 0 : (a.size() - i < b.size() - j ? -1 : 1);
}

} // namespace

FolderModel::FolderModel(QObject *parent)
    : QAbstractItemModel(parent), root_(std::make_unique<Folder>()),
      icon_(QFileIconProvider().icon(QAbstractFileIconProvider::Folder))
{
    root_->name = "/";
}

FolderModel::~FolderModel() = default;

QModelIndex FolderModel::Index(const QByteArray &path)
{
    Folder *folder = root_.get();
    for (const QByteArray &name : path.split('/')) {
        if (name.isEmpty())
            continue;
        fetchMore(IndexOf(folder));
        const auto child = std::find_if(folder->children.begin(), folder->children.end(),
                                        [&](const auto &candidate) { return candidate->name == name; });
        if (child == folder->children.end())
            return QModelIndex();
        folder = child->get();
    }
    return IndexOf(folder);
}

QByteArray FolderModel::Path(const QModelIndex &index) const
{
    QByteArray path;
    for (const Folder *folder = FolderAt(index); folder != root_.get(); folder = folder->parent)
        path.prepend('/' + folder->name);
    return path.isEmpty() ? root_->name : path;
}

FolderModel::Folder *FolderModel::FolderAt(const QModelIndex &index) const
{
    return index.isValid() ? static_cast<Folder *>(index.internalPointer()) : root_.get();
}

QModelIndex FolderModel::IndexOf(const Folder *folder) const
{
    return folder == root_.get() ? QModelIndex() : createIndex(folder->row, 0, folder);
}

QModelIndex FolderModel::index(int row, int column, const QModelIndex &parent) const
{
    const Folder *folder = FolderAt(parent);
    if (column != 0 || row < 0 || std::size_t(row) >= folder->children.size())
        return QModelIndex();
    return createIndex(row, 0, folder->children[std::size_t(row)].get());
}

QModelIndex FolderModel::parent(const QModelIndex &child) const
{
    return child.isValid() ? IndexOf(FolderAt(child)->parent) : QModelIndex();
}

int FolderModel::rowCount(const QModelIndex &parent) const
{
    return parent.column() > 0 ? 0 : int(FolderAt(parent)->children.size());
}

int FolderModel::columnCount(const QModelIndex &) const
{
    return 1;
}

QVariant FolderModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    if (role == Qt::DisplayRole)
        return FolderAt(index)->text;
    if (role == Qt::DecorationRole)
        return icon_;
    return QVariant();
}

// Until a folder has been read, it may have subfolders.
bool FolderModel::hasChildren(const QModelIndex &parent) const
{
    const Folder *folder = FolderAt(parent);
    return !folder->read || !folder->children.empty();
}

bool FolderModel::canFetchMore(const QModelIndex &parent) const
{
    return !FolderAt(parent)->read;
}

void FolderModel::fetchMore(const QModelIndex &parent)
{
    Folder *folder = FolderAt(parent);
    if (folder->read)
        return;
    folder->read = true;

    std::vector<std::unique_ptr<Folder>> children;
    for (QByteArray &name : FolderNames(Path(parent))) {
        auto child = std::make_unique<Folder>();
        child->text = QFile::decodeName(name);
        child->name = std::move(name);
        child->parent = folder;
        children.push_back(std::move(child));
    }
    if (children.empty())
        return;
    // Names that tie ("a" and "A") keep one order, by their bytes.
    std::sort(children.begin(), children.end(), [](const auto &a, const auto &b) {
        if (const int order = CompareNatural(a->text, b->text))
            return order < 0;
        return a->name < b->name;
    });
    for (std::size_t row = 0; row < children.size(); ++row)
        children[row]->row = int(row);

    beginInsertRows(parent, 0, int(children.size()) - 1);
    folder->children = std::move(children);
    endInsertRows();
}
