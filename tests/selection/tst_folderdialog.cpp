// The real folder dialog, driven from the keyboard: where it opens, what it
// shows, and how Enter and Esc end it.

#include "TestMain.h"

#include "FolderDialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>

class TestFolderDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        for (const char *folder : {"Alpha", "Videos", "Vinyl"})
            QVERIFY(QDir(home.path()).mkdir(QString::fromLatin1(folder)));
        QFile file(home.filePath(QStringLiteral("Valley.mp4")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        qputenv("HOME", QFile::encodeName(home.path()));
    }

    void init()
    {
        dialog = new FolderDialog(ApplicationWindow(), QStringLiteral("Vælg mappe"));
        tree = dialog->findChild<QTreeView *>();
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
        const auto *model = static_cast<QFileSystemModel *>(tree->model());
        QCOMPARE(model->filePath(tree->currentIndex()), home.path());
        QVERIFY(tree->isExpanded(tree->currentIndex()));
        QVERIFY(tree->selectionModel()->selectedRows().isEmpty());
        QVERIFY(!ok->isEnabled());
        QVERIFY(ok->isDefault());
        QCOMPARE(dialog->SelectedFolder(), std::nullopt);
    }

    void showsFoldersOnly()
    {
        const auto *model = static_cast<QFileSystemModel *>(tree->model());
        const QModelIndex homeIndex = model->index(home.path());
        QTRY_COMPARE(model->rowCount(homeIndex), 3);
        QStringList shown;
        for (int row = 0; row < 3; ++row)
            shown.append(model->fileName(model->index(row, 0, homeIndex)));
        shown.sort();
        QCOMPARE(shown, (QStringList{"Alpha", "Videos", "Vinyl"}));
    }

    void typingSelectsAndEnterConfirms()
    {
        AwaitHomeListed();
        QTest::keyClicks(tree, QStringLiteral("vid"));
        QCOMPARE(dialog->SelectedFolder(), home.filePath(QStringLiteral("Videos")));
        QVERIFY(ok->isEnabled());
        QTest::keyClick(tree, Qt::Key_Return);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(!dialog->isVisible());
    }

    void escCancels()
    {
        AwaitHomeListed();
        QTest::keyClicks(tree, QStringLiteral("alp"));
        QCOMPARE(dialog->SelectedFolder(), home.filePath(QStringLiteral("Alpha")));
        QTest::keyClick(tree, Qt::Key_Escape);
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QVERIFY(!dialog->isVisible());
    }

private:
    // The model reads folders in the background.
    void AwaitHomeListed()
    {
        const auto *model = static_cast<QFileSystemModel *>(tree->model());
        QTRY_COMPARE(model->rowCount(model->index(home.path())), 3);
    }

    QTemporaryDir home;
    FolderDialog *dialog = nullptr;
    QTreeView *tree = nullptr;
    QPushButton *ok = nullptr;
};

QUENLOW_TEST_MAIN(TestFolderDialog)
#include "tst_folderdialog.moc"
