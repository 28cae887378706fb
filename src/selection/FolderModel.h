#pragma once

#include "Places.h"

#include <QAbstractItemModel>
#include <QByteArray>
#include <QIcon>
#include <QString>

#include <memory>
#include <vector>

// The folders of the file system as a tree for the folder dialog, under the
// user's places at its top level (home, the standard folders, the media, "/").
// Folders are read with readdir so that every one keeps its name's exact
// bytes: QDir and QFileSystemModel go through QString and lose names that are
// not valid UTF-8. Names are shown decoded as the file list shows them
// (invalid bytes as U+FFFD). Hidden folders are left out; links to folders
// count as folders. A folder is read when the view first asks for its
// children, and only then.
class FolderModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    explicit FolderModel(const QList<Place> &places, QObject *parent = nullptr);
    ~FolderModel() override;

    // The folder at an absolute path, below the longest place that contains
    // it, reading the folders on the way; invalid for a path not in the tree
    // (one through a hidden folder, say).
    QModelIndex Index(const QByteArray &path);
    // The exact bytes of the folder's absolute path; empty for the invisible root.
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
    const Place *PlaceAt(const QModelIndex &index) const;
    QModelIndex IndexOf(const Folder *folder) const;

    // Its children are the places.
    std::unique_ptr<Folder> root_;
    QList<Place> places_;
    QIcon icon_;
};
