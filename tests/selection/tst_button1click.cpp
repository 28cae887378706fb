// "Open" from the user's side, with the folder dialog answered in the user's
// place: what Edit1 and the file list show afterwards.

#include "TestMain.h"

#include "ListRows.h"

#include "ChooseFolder.h"
#include "StartFolder.h"
#include "Unit1.h"
#include "UserFolders.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TestButton1Click : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        // A folder chosen is kept here, not in the configuration of whoever runs the test.
        qputenv("XDG_CONFIG_HOME", Root() + "/config");
        QVERIFY(QDir(scratch.path()).mkpath(QStringLiteral("first")));
        QVERIFY(QDir(scratch.path()).mkpath(QStringLiteral("second")));
        for (const char *file : {"first/1.mp4", "second/2.mp4", "second/notes.txt"}) {
            QFile touched(scratch.filePath(QString::fromLatin1(file)));
            QVERIFY(touched.open(QIODevice::WriteOnly));
        }
        // A folder whose name is not UTF-8 ("caf" and Latin-1 é), beside the
        // folder its decoded name would read back as.
        for (const QByteArray &folder : {NotUtf8, DecodedNotUtf8}) {
            const QByteArray path = Root() + '/' + folder;
            QVERIFY(::mkdir(path.constData(), 0755) == 0);
            const int fd = ::open((path + "/in " + folder + ".mp4").constData(), O_CREAT | O_WRONLY, 0644);
            QVERIFY(fd >= 0 && ::close(fd) == 0);
        }
    }
    void cleanupTestCase()
    {
        // QTemporaryDir cannot remove names that are not UTF-8.
        for (const QByteArray &folder : {NotUtf8, DecodedNotUtf8}) {
            const QByteArray path = Root() + '/' + folder;
            unlink((path + "/in " + folder + ".mp4").constData());
            rmdir(path.constData());
        }
    }
    void init() { KeepStartFolder(QByteArray()); }
    void cleanup() { SetFolderDialog({}); }

    void open_data()
    {
        // Answers and listed files are relative to the scratch folder, which
        // the field texts write as %1; an empty answer cancels.
        QTest::addColumn<QString>("earlierChoice");
        QTest::addColumn<QString>("typedByHand");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("shownFolder");
        QTest::addColumn<QByteArrayList>("listed");

        QTest::newRow("a choice shows the folder and lists its files")
            << "" << "" << QByteArray("second") << "%1/second" << QByteArrayList{"second/2.mp4"};
        QTest::newRow("a second choice overwrites the folder and appends")
            << "first" << "" << QByteArray("second") << "%1/second" << QByteArrayList{"first/1.mp4", "second/2.mp4"};
        QTest::newRow("cancelling leaves folder and list as they were")
            << "first" << "" << QByteArray() << "%1/first" << QByteArrayList{"first/1.mp4"};
        QTest::newRow("text typed into the folder field is ignored")
            << "" << "%1/first" << QByteArray("second") << "%1/second" << QByteArrayList{"second/2.mp4"};
        QTest::newRow("typed text stays when the dialog is cancelled")
            << "" << "typed" << QByteArray() << "typed" << QByteArrayList{};
        QTest::newRow("a folder gone before OK counts as cancelled")
            << "first" << "" << QByteArray("gone") << "%1/first" << QByteArrayList{"first/1.mp4"};
        // The field shows the name decoded as the list does; the search
        // takes the bytes, not the field's text.
        QTest::newRow("a folder whose name is not UTF-8")
            << "" << "" << NotUtf8 << QStringLiteral("%1/caf\uFFFD")
            << QByteArrayList{NotUtf8 + "/in " + NotUtf8 + ".mp4"};
    }
    void open()
    {
        QFETCH(QString, earlierChoice);
        QFETCH(QString, typedByHand);
        QFETCH(QByteArray, answer);
        QFETCH(QString, shownFolder);
        QFETCH(QByteArrayList, listed);

        TForm1 form(ApplicationWindow());
        if (!earlierChoice.isEmpty())
            Open(form, earlierChoice);
        if (!typedByHand.isEmpty()) {
            form.Edit1->clear();
            QTest::keyClicks(form.Edit1, InScratch(typedByHand));
        }

        QStringList titles;
        QList<QWidget *> owners;
        SetFolderDialog([&](QWidget *owner, const QString &title) -> std::optional<QByteArray> {
            titles.append(title);
            owners.append(owner);
            if (answer.isEmpty())
                return std::nullopt;
            return Root() + '/' + answer;
        });
        QTest::mouseClick(form.Button1, Qt::LeftButton);

        QCOMPARE(titles, QStringList{QStringLiteral("Vælg mappe")});
        QCOMPARE(owners, QList<QWidget *>{&form});
        QCOMPARE(form.Edit1->text(), InScratch(shownFolder));
        const ListRows rows = RowsOf(*form.ListBox1), expected = RowsBelow(Root(), listed);
        QCOMPARE(rows.paths, expected.paths);
        QCOMPARE(rows.shown, expected.shown);
        // The dialog opens next at the folder last chosen, or at home.
        const bool chosen = !answer.isEmpty() && answer != "gone";
        const QByteArray kept = chosen                     ? Root() + '/' + answer
                                : earlierChoice.isEmpty() ? HomeFolder()
                                                          : Root() + '/' + QFile::encodeName(earlierChoice);
        QCOMPARE(StartFolder(), kept);
    }

private:
    QString InScratch(QString text) const { return text.replace(QStringLiteral("%1"), scratch.path()); }

    QByteArray Root() const { return QFile::encodeName(scratch.path()); }

    void Open(TForm1 &form, const QString &folder)
    {
        SetFolderDialog([&](QWidget *, const QString &) { return std::optional(QFile::encodeName(scratch.filePath(folder))); });
        QTest::mouseClick(form.Button1, Qt::LeftButton);
    }

    static inline const QByteArray NotUtf8 = "caf\xe9";
    static inline const QByteArray DecodedNotUtf8 = "caf\xef\xbf\xbd";
    QTemporaryDir scratch;
};

QUENLOW_TEST_MAIN(TestButton1Click)
#include "tst_button1click.moc"
