// "Open" from the user's side, with the folder dialog answered in the user's
// place: what Edit1 and the file list show afterwards.

#include "TestMain.h"

#include "ChooseFolder.h"
#include "Unit1.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>

class TestButton1Click : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        QVERIFY(QDir(scratch.path()).mkpath(QStringLiteral("first")));
        QVERIFY(QDir(scratch.path()).mkpath(QStringLiteral("second")));
        for (const char *file : {"first/1.mp4", "second/2.mp4", "second/notes.txt"}) {
            QFile touched(scratch.filePath(QString::fromLatin1(file)));
            QVERIFY(touched.open(QIODevice::WriteOnly));
        }
    }
    void cleanup() { SetFolderDialog({}); }

    void open_data()
    {
        // Answers and listed files are relative to the scratch folder, which
        // the field texts write as %1; an empty answer cancels.
        QTest::addColumn<QString>("earlierChoice");
        QTest::addColumn<QString>("typedByHand");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("shownFolder");
        QTest::addColumn<QStringList>("listed");

        QTest::newRow("a choice shows the folder and lists its files")
            << "" << "" << "second" << "%1/second" << QStringList{"second/2.mp4"};
        QTest::newRow("a second choice overwrites the folder and appends")
            << "first" << "" << "second" << "%1/second" << QStringList{"first/1.mp4", "second/2.mp4"};
        QTest::newRow("cancelling leaves folder and list as they were")
            << "first" << "" << "" << "%1/first" << QStringList{"first/1.mp4"};
        QTest::newRow("text typed into the folder field is ignored")
            << "" << "%1/first" << "second" << "%1/second" << QStringList{"second/2.mp4"};
        QTest::newRow("typed text stays when the dialog is cancelled")
            << "" << "typed" << "" << "typed" << QStringList{};
        QTest::newRow("a folder gone before OK counts as cancelled")
            << "first" << "" << "gone" << "%1/first" << QStringList{"first/1.mp4"};
    }
    void open()
    {
        QFETCH(QString, earlierChoice);
        QFETCH(QString, typedByHand);
        QFETCH(QString, answer);
        QFETCH(QString, shownFolder);
        QFETCH(QStringList, listed);

        TForm1 form(ApplicationWindow());
        if (!earlierChoice.isEmpty())
            Open(form, earlierChoice);
        if (!typedByHand.isEmpty()) {
            form.Edit1->clear();
            QTest::keyClicks(form.Edit1, InScratch(typedByHand));
        }

        QStringList titles;
        QList<QWidget *> owners;
        SetFolderDialog([&](QWidget *owner, const QString &title) -> std::optional<QString> {
            titles.append(title);
            owners.append(owner);
            if (answer.isEmpty())
                return std::nullopt;
            return scratch.filePath(answer);
        });
        QTest::mouseClick(form.Button1, Qt::LeftButton);

        QCOMPARE(titles, QStringList{QStringLiteral("Vælg mappe")});
        QCOMPARE(owners, QList<QWidget *>{ApplicationWindow()});
        QCOMPARE(form.Edit1->text(), InScratch(shownFolder));
        QStringList shown;
        for (int row = 0; row < form.ListBox1->count(); ++row)
            shown.append(form.ListBox1->item(row)->text());
        for (QString &path : listed)
            path = scratch.filePath(path);
        QCOMPARE(shown, listed);
    }

private:
    QString InScratch(QString text) const { return text.replace(QStringLiteral("%1"), scratch.path()); }

    void Open(TForm1 &form, const QString &folder)
    {
        SetFolderDialog([&](QWidget *, const QString &) { return std::optional(scratch.filePath(folder)); });
        QTest::mouseClick(form.Button1, Qt::LeftButton);
    }

    QTemporaryDir scratch;
};

QUENLOW_TEST_MAIN(TestButton1Click)
#include "tst_button1click.moc"
