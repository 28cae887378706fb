#pragma once

#include <QAbstractItemModel>
#include <QByteArray>
#include <QIcon>
#include <QString>

#include <memory>
#include <vector>

// The folders of the file system as a tree for the folder dialog, read with
// readdir so that every folder keeps its name's exact bytes: QDir and
// QFileSystemModel go through QString and lose names that are not valid UTF-8.
// Names are shown decoded as the file list shows them (invalid bytes as
// U+FFFD). Hidden folders are left out; links to folders count as folders. A
// folder is read when the view first asks for its children, and only then.
class FolderModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    explicit FolderModel(QObject *parent = nullptr);
    ~FolderModel() override;

    // The folder at an absolute path, reading the folders on the way; invalid
    // for "/" itself (the tree's invisible root) and for a path not in the tree.
    QModelIndex Index(const QByteArray &path);
    // The exact bytes of the folder's absolute path.
    QByteArray Path(const QModelIndex &index) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

private:
    struct Folder;

    Folder *FolderAt(const QModelIndex &index) const;
    QModelIndex IndexOf(const Folder *folder) const;

    std::unique_ptr<Folder> root_;
    QIcon icon_;
};
