// The real folder dialog, driven from the keyboard: where it opens, what it
// shows, and how Enter and Esc end it; and the folder tree behind it, which
// has the user's places at its top and keeps every name's bytes.

#include "TestMain.h"

#include "FolderDialog.h"
#include "FolderModel.h"
#include "Places.h"
#include "StartFolder.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTreeView>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes a folder, or a file when the name ends in ".mp4", or a link when it
// reads "name -> target"; returns the path to remove afterwards.
QByteArray Make(const QByteArray &root, const QByteArray &what)
{
    const qsizetype arrow = what.indexOf(" -> ");
    const QByteArray path = root + '/' + (arrow < 0 ? what : what.left(arrow));
    if (arrow >= 0)
        return ::symlink(what.mid(arrow + 4).constData(), path.constData()) == 0 ? path : QByteArray();
    if (what.endsWith(".mp4")) {
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0644);
        return fd >= 0 && ::close(fd) == 0 ? path : QByteArray();
    }
    return ::mkdir(path.constData(), 0755) == 0 ? path : QByteArray();
}

void Remove(const QByteArray &path)
{
    if (::unlink(path.constData()) != 0)
        ::rmdir(path.constData());
}

} // namespace

class TestFolderDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Home lies below many neighbours, so that the dialog must scroll to it.
        QVERIFY(scratch.isValid());
        for (int neighbour = 0; neighbour < Neighbours; ++neighbour)
            QVERIFY(QDir(scratch.path()).mkdir(QStringLiteral("a%1").arg(neighbour, 2, 10, QLatin1Char('0'))));
        homePath = scratch.filePath(QStringLiteral("home"));
        for (const char *folder : {"Alpha", "Videos", "Vinyl"})
            QVERIFY(QDir(homePath).mkpath(QString::fromLatin1(folder)));
        QFile file(homePath + QStringLiteral("/Valley.mp4"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        qputenv("HOME", QFile::encodeName(homePath));
        // The kept folder goes here, not into the configuration of whoever runs the test.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
        qunsetenv("XDG_VIDEOS_DIR");
    }

    void init()
    {
        dialog = new FolderDialog(ApplicationWindow(), QStringLiteral("Vælg mappe"));
        tree = dialog->findChild<QTreeView *>();
        model = static_cast<FolderModel *>(tree->model());
        ok = dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        dialog->show();
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
    }
    void cleanup() { delete dialog; }

    void opensAtHomeSelected()
    {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Vælg mappe"));
        QCOMPARE(dialog->parentWidget(), ApplicationWindow());
        QCOMPARE(QApplication::focusWidget(), tree);
        QCOMPARE(model->Path(tree->currentIndex()), QFile::encodeName(homePath));
        QVERIFY(tree->isExpanded(tree->currentIndex()));
        // The places make the top level, home first and the file system last;
        // between them whatever this machine has mounted under /media.
        QCOMPARE(tree->currentIndex().parent(), QModelIndex());
        const QList<Place> places = UserPlaces();
        QCOMPARE(model->rowCount(), int(places.size()));
        for (int row = 0; row < model->rowCount(); ++row) {
            QCOMPARE(model->index(row, 0).data().toString(), places[row].name);
            QCOMPARE(model->Path(model->index(row, 0)), places[row].path);
        }
        QCOMPARE(places.first(), (Place{Place::Home, QFile::encodeName(homePath), QStringLiteral("Home")}));
        QCOMPARE(places.last(), (Place{Place::FileSystem, "/", QStringLiteral("File System")}));
        // Home's folders are read, and only the way to it is open.
        QCOMPARE(model->rowCount(tree->currentIndex()), 3);
        QVERIFY(!tree->isExpanded(model->index(model->rowCount() - 1, 0)));
        QTRY_VERIFY(tree->viewport()->rect().contains(tree->visualRect(tree->currentIndex())));
        QCOMPARE(tree->selectionModel()->selectedRows(), QModelIndexList{tree->currentIndex()});
        QVERIFY(ok->isEnabled());
        QVERIFY(ok->isDefault());
        QCOMPARE(dialog->SelectedFolder(), QFile::encodeName(homePath));
    }

    // The folder the dialog opens at is taken by Enter alone, or by OK.
    void takesTheStartFolderAtOnce_data()
    {
        QTest::addColumn<bool>("byEnter");
        QTest::newRow("Enter") << true;
        QTest::newRow("OK") << false;
    }
    void takesTheStartFolderAtOnce()
    {
        QFETCH(bool, byEnter);
        if (byEnter)
            QTest::keyClick(tree, Qt::Key_Return);
        else
            QTest::mouseClick(ok, Qt::LeftButton);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->SelectedFolder(), QFile::encodeName(homePath));
    }

    void typingSelectsAndEnterConfirms()
    {
        QTest::keyClicks(tree, QStringLiteral("vid"));
        QCOMPARE(dialog->SelectedFolder(), QFile::encodeName(homePath + QStringLiteral("/Videos")));
        QVERIFY(ok->isEnabled());
        QTest::keyClick(tree, Qt::Key_Return);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(!dialog->isVisible());
    }

    void arrowKeysMoveFromHome()
    {
        QTest::keyClick(tree, Qt::Key_Down);
        QCOMPARE(dialog->SelectedFolder(), QFile::encodeName(homePath + QStringLiteral("/Alpha")));
        QTest::keyClick(tree, Qt::Key_Down);
        QTest::keyClick(tree, Qt::Key_Down);
        QCOMPARE(dialog->SelectedFolder(), QFile::encodeName(homePath + QStringLiteral("/Vinyl")));
        QTest::keyClick(tree, Qt::Key_Up);
        QTest::keyClick(tree, Qt::Key_Return);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(dialog->SelectedFolder(), QFile::encodeName(homePath + QStringLiteral("/Videos")));
    }

    void escCancels()
    {
        QTest::keyClicks(tree, QStringLiteral("alp"));
        QCOMPARE(dialog->SelectedFolder(), QFile::encodeName(homePath + QStringLiteral("/Alpha")));
        QTest::keyClick(tree, Qt::Key_Escape);
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QVERIFY(!dialog->isVisible());
    }

    // Where the dialog opens for the folder kept from an earlier choice:
    // the path from the longest place that holds it, as the current row.
    void opensAtTheKeptFolder_data()
    {
        // Paths below the scratch folder; "~" is home. The paths of the rows
        // from the current one up to its place; "..." stands for the scratch
        // folder and every folder above it.
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<QByteArrayList>("rowsUp");

        QTest::newRow("below a standard folder: under that place")
            << QByteArray("~/Videos/2024/Summer") << QByteArrayList{"~/Videos/2024/Summer", "~/Videos/2024", "~/Videos"};
        QTest::newRow("in home: under home") << QByteArray("~/Alpha") << QByteArrayList{"~/Alpha", "~"};
        QTest::newRow("outside home, a name that is not UTF-8: under the file system")
            << QByteArray("a07/caf\xe9") << QByteArrayList{"a07/caf\xe9", "a07", "..."};
        QTest::newRow("gone: home") << QByteArray("~/Gone") << QByteArrayList{"~"};
        QTest::newRow("inside a hidden folder: the nearest folder shown")
            << QByteArray("~/.hidden/films") << QByteArrayList{"~"};
    }
    void opensAtTheKeptFolder()
    {
        QFETCH(QByteArray, kept);
        QFETCH(QByteArrayList, rowsUp);

        const QByteArray root = QFile::encodeName(scratch.path());
        const QByteArray home = QFile::encodeName(homePath);
        const auto inScratch = [&](const QByteArray &path) {
            return path.startsWith('~') ? home + path.mid(1) : root + '/' + path;
        };
        // Videos in home is a standard folder, and so a place of its own.
        qputenv("XDG_VIDEOS_DIR", home + "/Videos");
        const QByteArray path = inScratch(kept);
        const bool gone = kept.endsWith("Gone");
        const auto restore = qScopeGuard([&] {
            qunsetenv("XDG_VIDEOS_DIR");
            KeepStartFolder(QByteArray());
            ::rmdir(path.constData());
        });
        // QDir cannot make a name that is not UTF-8; that one's parent is there.
        if (kept.contains('\xe9'))
            QCOMPARE(::mkdir(path.constData(), 0755), 0);
        else if (!gone)
            QVERIFY(QDir().mkpath(QFile::decodeName(path)));
        KeepStartFolder(path);

        FolderDialog opened(ApplicationWindow(), QStringLiteral("Vælg mappe"));
        const auto *openedTree = opened.findChild<QTreeView *>();
        const auto *openedModel = static_cast<FolderModel *>(openedTree->model());
        QByteArrayList found;
        for (QModelIndex row = openedTree->currentIndex(); row.isValid(); row = row.parent()) {
            found.append(openedModel->Path(row));
            QVERIFY(openedTree->isExpanded(row));
        }
        QByteArrayList expected;
        for (const QByteArray &row : rowsUp) {
            if (row != "...") {
                expected.append(inScratch(row));
                continue;
            }
            QDir above(scratch.path());
            do
                expected.append(QFile::encodeName(above.path()));
            while (above.cdUp());
        }
        QCOMPARE(found, expected);
        QCOMPARE(opened.SelectedFolder(), expected.first());
    }

    // The tree on its own, over a folder the test makes: what it lists, how it
    // shows each name, and the path it gives back for it.
    void folderTree_data()
    {
        QTest::addColumn<QByteArrayList>("entries");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QByteArrayList>("paths");

        QTest::newRow("folders only; files and hidden folders are left out")
            << QByteArrayList{"b", "a", ".hidden", "c.mp4"} << QStringList{"a", "b"} << QByteArrayList{"a", "b"};
        QTest::newRow("a name that is not UTF-8 is shown with U+FFFD and keeps its bytes")
            << QByteArrayList{"caf\xe9", "\xff\xfe"} << QStringList{u"caf\uFFFD"_qs, u"\uFFFD\uFFFD"_qs}
            << QByteArrayList{"caf\xe9", "\xff\xfe"};
        QTest::newRow("a link to a folder is a folder, a link to a file or nowhere is not")
            << QByteArrayList{"real", "v.mp4", "to-real -> real", "to-file -> v.mp4", "dangling -> gone"}
            << QStringList{"real", "to-real"} << QByteArrayList{"real", "to-real"};
        QTest::newRow("natural order, letter case ignored")
            << QByteArrayList{"b", "a", "A", "10", "9", "x10", "x9", "x09b", "Ø", "ø1"}
            << QStringList{"9", "10", "A", "a", "b", "x9", "x09b", "x10", "Ø", "ø1"}
            << QByteArrayList{"9", "10", "A", "a", "b", "x9", "x09b", "x10", "Ø", "ø1"};
    }
    void folderTree()
    {
        QFETCH(QByteArrayList, entries);
        QFETCH(QStringList, shown);
        QFETCH(QByteArrayList, paths);

        QTemporaryDir folder;
        const QByteArray root = QFile::encodeName(folder.path());
        QByteArrayList made;
        const auto removeMade = qScopeGuard([&] {
            for (auto path = made.rbegin(); path != made.rend(); ++path)
                Remove(*path);
        });
        for (const QByteArray &entry : entries) {
            made.append(Make(root, entry));
            QVERIFY2(!made.last().isEmpty(), entry.constData());
        }

        FolderModel tree(UserPlaces());
        const QModelIndex parent = tree.Index(root);
        QVERIFY(parent.isValid());
        QCOMPARE(tree.Path(parent), root);
        QVERIFY(tree.hasChildren(parent));
        QVERIFY(tree.canFetchMore(parent));
        tree.fetchMore(parent); // as a view does when the folder is expanded
        QStringList texts;
        QByteArrayList rowPaths;
        for (int row = 0; row < tree.rowCount(parent); ++row) {
            const QModelIndex child = tree.index(row, 0, parent);
            texts.append(child.data().toString());
            rowPaths.append(tree.Path(child));
            QCOMPARE(tree.Index(rowPaths.last()), child);
        }
        for (QByteArray &path : paths)
            path.prepend(root + '/');
        QCOMPARE(texts, shown);
        QCOMPARE(rowPaths, paths);
    }

private:
    static constexpr int Neighbours = 60;
    QTemporaryDir scratch;
    QString homePath;
    FolderDialog *dialog = nullptr;
    QTreeView *tree = nullptr;
    FolderModel *model = nullptr;
    QPushButton *ok = nullptr;
};

QUENLOW_TEST_MAIN(TestFolderDialog)
#include "tst_folderdialog.moc"
