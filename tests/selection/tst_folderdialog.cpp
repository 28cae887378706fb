// The real folder dialog, driven from the keyboard: where it opens, what it
// shows, and how Enter and Esc end it; and the folder tree behind it, which
// keeps every name's bytes.

#include "TestMain.h"

#include "FolderDialog.h"
#include "FolderModel.h"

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

    void opensAtHomeWithNothingSelected()
    {
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Vælg mappe"));
        QCOMPARE(dialog->parentWidget(), ApplicationWindow());
        QCOMPARE(QApplication::focusWidget(), tree);
        QCOMPARE(model->Path(tree->currentIndex()), QFile::encodeName(homePath));
        QVERIFY(tree->isExpanded(tree->currentIndex()));
        // The dialog has read every folder above home ("/" is the invisible
        // root). Walked up from the view, so the test reads nothing itself;
        // counted only in the scratch folder, where no other test makes folders.
        QModelIndex folder = tree->currentIndex();
        for (QDir above(homePath); above.cdUp();) {
            folder = folder.parent();
            QCOMPARE(model->Path(folder), QFile::encodeName(above.path()));
            QVERIFY(!model->canFetchMore(folder));
            if (above.path().startsWith(scratch.path()))
                QCOMPARE(model->rowCount(folder), int(above.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()));
        }
        QTRY_VERIFY(tree->viewport()->rect().contains(tree->visualRect(tree->currentIndex())));
        QVERIFY(tree->selectionModel()->selectedRows().isEmpty());
        QVERIFY(!ok->isEnabled());
        QVERIFY(ok->isDefault());
        QCOMPARE(dialog->SelectedFolder(), std::nullopt);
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

        FolderModel tree;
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
