// The real folder dialog, driven from the keyboard: where it opens, what it
// shows, and how Enter and Esc end it.

#include "TestMain.h"

#include "FolderDialog.h"

#include <QCollator>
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
        QCOMPARE(model->filePath(tree->currentIndex()), homePath);
        QVERIFY(tree->isExpanded(tree->currentIndex()));
        // Home stays in sight once the folders above it have been read and sorted.
        for (QDir above(homePath); above.cdUp();) {
            const QModelIndex folder = model->index(above.path());
            const int folders = int(above.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
            QTRY_COMPARE(model->rowCount(folder), folders);
            QTRY_VERIFY(InNaturalOrder(model, folder));
        }
        QTRY_VERIFY(tree->viewport()->rect().contains(tree->visualRect(tree->currentIndex())));
        QVERIFY(tree->selectionModel()->selectedRows().isEmpty());
        QVERIFY(!ok->isEnabled());
        QVERIFY(ok->isDefault());
        QCOMPARE(dialog->SelectedFolder(), std::nullopt);
    }

    void showsFoldersOnly()
    {
        const auto *model = static_cast<QFileSystemModel *>(tree->model());
        const QModelIndex homeIndex = model->index(homePath);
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
        QCOMPARE(dialog->SelectedFolder(), homePath + QStringLiteral("/Videos"));
        QVERIFY(ok->isEnabled());
        QTest::keyClick(tree, Qt::Key_Return);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QVERIFY(!dialog->isVisible());
    }

    void escCancels()
    {
        AwaitHomeListed();
        QTest::keyClicks(tree, QStringLiteral("alp"));
        QCOMPARE(dialog->SelectedFolder(), homePath + QStringLiteral("/Alpha"));
        QTest::keyClick(tree, Qt::Key_Escape);
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QVERIFY(!dialog->isVisible());
    }

private:
    // The order in which the model shows a folder's entries once it has sorted them.
    static bool InNaturalOrder(const QFileSystemModel *model, const QModelIndex &folder)
    {
        QCollator collator;
        collator.setNumericMode(true);
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        for (int row = 1; row < model->rowCount(folder); ++row)
            if (collator.compare(model->fileName(model->index(row - 1, 0, folder)),
                                 model->fileName(model->index(row, 0, folder)))
                > 0)
                return false;
        return true;
    }

    // The model reads folders in the background.
    void AwaitHomeListed()
    {
        const auto *model = static_cast<QFileSystemModel *>(tree->model());
        QTRY_COMPARE(model->rowCount(model->index(homePath)), 3);
    }

    static constexpr int Neighbours = 60;
    QTemporaryDir scratch;
    QString homePath;
    FolderDialog *dialog = nullptr;
    QTreeView *tree = nullptr;
    QPushButton *ok = nullptr;
};

QUENLOW_TEST_MAIN(TestFolderDialog)
#include "tst_folderdialog.moc"
