/*
 * A lazily filled folder tree for a QTreeView. The hidden root's children are the given places,
 * and each folder's subfolders are read from disk the first time the view or Index asks for them.
 * Each Folder is owned by its parent's children vector, and a model index's internal pointer
 * points to it, while the invalid index stands for the root. Paths are rebuilt by walking parents
 * up to the place. Names stay raw bytes, with decoded text kept for display and sorting.
 */
#include "FolderModel.h"

#include <QFile>
#include <QFileIconProvider>

#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>

struct FolderModel::Folder
{
    // A place's whole path; a folder's name within its parent.
    QByteArray name;
    // The decoded name, or the place's own name for a place.
    QString text;
    // Null only for the root.
    Folder *parent = nullptr;
    // Position in the parent's children and the row of its index, set at insertion and again after
    // sorting.
    int row = 0;
    // Set before reading, so a folder that cannot be opened is not read again.
    bool read = false;
    // Filled at most once, by fetchMore; indexes hold raw pointers to these entries.
    std::vector<std::unique_ptr<Folder>> children;
};

namespace {

// Closes the directory on every return path.
struct CloseDir
{
    void operator()(DIR *dir) const { closedir(dir); }
};

// Follows symbolic links: a link to a folder counts as one.
bool IsFolder(int folderFd, const dirent &entry)
{
    // d_type spares a stat per entry. Links and unknown types are resolved with fstatat relative
    // to the open directory, following links, so a dangling link is not a folder.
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
    // For "a9" against "a10", the digit runs "9" and "10" differ in length, so the result is -1.
    // Leading zeros are skipped, so "007" ties with "7" and the sort falls back to the bytes. Runs
    // of equal length are compared unit by unit, which for digits follows their value.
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
        // Case folding makes "B" sort after "a".
        const char32_t x = a[i].toCaseFolded().unicode(), y = b[j].toCaseFolded().unicode();
        if (x != y)
            return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    // Compares what is left of each name, since skipped zeros can leave i and j apart; the shorter
    // remainder comes first, so "ab" precedes "abc".
    return (a.size() - i) == (b.size() - j) ? 0 : (a.size() - i < b.size() - j ? -1 : 1);
}

// Theme icons where the desktop has them, the folder's otherwise.
QIcon PlaceIcon(Place::Kind kind, const QIcon &folder)
{
    // Standard places get the plain folder icon.
    switch (kind) {
    case Place::Home:
        return QIcon::fromTheme(QStringLiteral("user-home"), folder);
    case Place::Medium:
        return QIcon::fromTheme(QStringLiteral("drive-removable-media"),
                                QFileIconProvider().icon(QAbstractFileIconProvider::Drive));
    case Place::FileSystem:
        return QIcon::fromTheme(QStringLiteral("drive-harddisk"),
                                QFileIconProvider().icon(QAbstractFileIconProvider::Computer));
    case Place::Standard:
        break;
    }
    return folder;
}

} // namespace

FolderModel::FolderModel(const QList<Place> &places, QObject *parent)
    : QAbstractItemModel(parent), root_(std::make_unique<Folder>()), places_(places),
      icon_(QFileIconProvider().icon(QAbstractFileIconProvider::Folder))
{
    // Marked as read so the root is never fetched; its children stay the places.
    root_->read = true;
    for (const Place &place : places) {
        auto folder = std::make_unique<Folder>();
        folder->name = place.path;
        folder->text = place.name;
        folder->parent = root_.get();
        // The row is also the place's index in places_, which PlaceAt relies on.
        folder->row = int(root_->children.size());
        root_->children.push_back(std::move(folder));
    }
}

FolderModel::~FolderModel() = default;

// Finds the place that holds path and walks the remaining steps, reading each folder as it goes,
// which can insert rows. With place "/home/u", the path "/home/u/Videos/a" gives the steps
// "Videos" and "a". A step that is not found, because it is hidden or gone, gives an invalid
// index.
QModelIndex FolderModel::Index(const QByteArray &path)
{
    const qsizetype place = PlaceContaining(places_, path);
    if (place < 0)
        return QModelIndex();
    Folder *folder = root_->children[std::size_t(place)].get();
    for (const QByteArray &name : path.mid(folder->name.size()).split('/')) {
        if (name.isEmpty())
            continue;
        // Does nothing for a folder already read.
        fetchMore(IndexOf(folder));
        const auto child = std::find_if(folder->children.begin(), folder->children.end(),
                                        [&](const auto &candidate) { return candidate->name == name; });
        if (child == folder->children.end())
            return QModelIndex();
        folder = child->get();
    }
    return IndexOf(folder);
}

// With place "/" and folders "home" and "u", below becomes "/home/u" and is returned alone,
// avoiding "//home/u". A place gives its own path, and the root gives an empty one.
QByteArray FolderModel::Path(const QModelIndex &index) const
{
    const Folder *folder = FolderAt(index);
    if (folder == root_.get())
        return QByteArray();
    QByteArray below;
    for (; folder->parent != root_.get(); folder = folder->parent)
        below.prepend('/' + folder->name);
    // folder is the place now.
    return folder->name == "/" && !below.isEmpty() ? below : folder->name + below;
}

FolderModel::Folder *FolderModel::FolderAt(const QModelIndex &index) const
{
    return index.isValid() ? static_cast<Folder *>(index.internalPointer()) : root_.get();
}

const Place *FolderModel::PlaceAt(const QModelIndex &index) const
{
    const Folder *folder = FolderAt(index);
    return folder->parent == root_.get() ? &places_[folder->row] : nullptr;
}

QModelIndex FolderModel::IndexOf(const Folder *folder) const
{
    return folder == root_.get() ? QModelIndex() : createIndex(folder->row, 0, folder);
}

QModelIndex FolderModel::index(int row, int column, const QModelIndex &parent) const
{
    const Folder *folder = FolderAt(parent);
    // Only column 0 exists, and rows out of range give an invalid index.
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
    // Only column 0 has children.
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
    // Icon and tooltip differ only for places.
    const Place *place = PlaceAt(index);
    if (role == Qt::DecorationRole)
        return place ? PlaceIcon(place->kind, icon_) : icon_;
    if (role == Qt::ToolTipRole && place)
        return QFile::decodeName(place->path);
    return QVariant();
}

// Until a folder has been read, it may have subfolders.
bool FolderModel::hasChildren(const QModelIndex &parent) const
{
    const Folder *folder = FolderAt(parent);
    // An unread folder reports children so the view shows an expander; once it is read and found
    // empty, the expander goes away.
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
    // An empty folder inserts no rows, and because read is now true, hasChildren turns false.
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

    // Inserting rows 0 to n-1 is correct because the folder had no children before; bracketing the
    // change lets attached views update.
    beginInsertRows(parent, 0, int(children.size()) - 1);
    folder->children = std::move(children);
    endInsertRows();
}
