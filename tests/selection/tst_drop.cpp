// Folders and files dropped onto the window: each folder listed as "Open"
// lists it, MP4 files appended, the rest passed over; the last folder becomes
// the one the dialog opens at.

#include "TestMain.h"

#include "ListRows.h"

#include "Drop.h"
#include "StartFolder.h"
#include "Unit1.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TestDrop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        qputenv("HOME", Root() + "/home");
        QVERIFY(QDir(scratch.path()).mkpath(QStringLiteral("home")));
        // The folders are made with mkdir on raw bytes because the name built from NotUtf8 cannot
        // go through QDir; an existing folder makes mkdir return nonzero and fails the whole test
        // case.
        for (const QByteArray &folder : {QByteArray("first"), QByteArray("second"), NotUtf8})
            QCOMPARE(::mkdir((Root() + '/' + folder).constData(), 0755), 0);
        for (const QByteArray &file : {QByteArray("first/1.mp4"), QByteArray("second/2.mp4"),
                                       QByteArray("second/3.MP4"), QByteArray("second/notes.txt"),
                                       NotUtf8 + "/in " + NotUtf8 + ".mp4", QByteArray("loose.MP4"),
                                       QByteArray("loose.mov")}) {
            // Only names and extensions matter to the drop, so each file is created empty; without
            // O_EXCL an existing file is simply reopened.
            const int fd = ::open((Root() + '/' + file).constData(), O_CREAT | O_WRONLY, 0644);
            QVERIFY(fd >= 0 && ::close(fd) == 0);
        }
    }
    // The file is unlinked before its folder because rmdir fails on a folder that is not empty;
    // the UTF-8 names are left to QTemporaryDir.
    void cleanupTestCase()
    {
        // QTemporaryDir cannot remove names that are not UTF-8.
        ::unlink((Root() + '/' + NotUtf8 + "/in " + NotUtf8 + ".mp4").constData());
        ::rmdir((Root() + '/' + NotUtf8).constData());
    }
    // A configuration of its own for every row.
    void init()
    {
        // Assigning a new QTemporaryDir destroys the previous row's one and removes its folder, so
        // a start folder kept by one row cannot be read by the next.
        config = std::make_unique<QTemporaryDir>();
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config->path()));
    }

    void drop_data()
    {
        // The uri-list names paths in the scratch folder as %1; the field
        // texts and the kept folder too.
        QTest::addColumn<QByteArray>("uriList");
        QTest::addColumn<QString>("shownFolder");
        QTest::addColumn<QByteArrayList>("listed");
        QTest::addColumn<QByteArray>("kept");

        // The second URI ends in a slash, yet the row expects "%1/second" without it both in Edit1
        // and as the kept folder.
        QTest::newRow("folders listed one after another; the field shows the last")
            << QByteArray("file://%1/first\r\nfile://%1/second/\r\n") << "%1/second"
            << QByteArrayList{"first/1.mp4", "second/2.mp4", "second/3.MP4"} << QByteArray("%1/second");
        // Only files are dropped here, so Edit1 keeps "typed" and the kept folder stays at home;
        // "loose.mov" is passed over while the other two keep their drop order.
        QTest::newRow("MP4 files in any letter case appended; the field left as it was")
            << QByteArray("file://%1/loose.MP4\r\nfile://%1/loose.mov\r\nfile://%1/second/2.mp4\r\n") << "typed"
            << QByteArrayList{"loose.MP4", "second/2.mp4"} << QByteArray("%1/home");
        QTest::newRow("files and folders in drop order")
            << QByteArray("file://%1/loose.MP4\r\nfile://%1/first\r\nfile://%1/second/notes.txt\r\n"
                          "file://%1/second/3.MP4\r\n")
            << "%1/first" << QByteArrayList{"loose.MP4", "first/1.mp4", "second/3.MP4"} << QByteArray("%1/first");
        // The uri-list carries the byte percent-escaped; the list row gets the raw bytes back,
        // while Edit1 shows U+FFFD in their place.
        QTest::newRow("a folder whose name is not UTF-8, by its escaped bytes")
            << QByteArray("file://%1/caf%E9\r\n") << QStringLiteral("%1/caf\uFFFD")
            << QByteArrayList{NotUtf8 + "/in " + NotUtf8 + ".mp4"} << QByteArray("%1/" + NotUtf8);
        // None of these three URIs names an existing local path, yet the drop is still expected to
        // be accepted, with field, list and kept folder all unchanged.
        QTest::newRow("another host, a web address, what is gone: nothing changes")
            << QByteArray("file://nas.example%1/first\r\nhttps://example.org/a.mp4\r\nfile://%1/gone\r\n")
            << "typed" << QByteArrayList{} << QByteArray("%1/home");
    }
    void drop()
    {
        QFETCH(QByteArray, uriList);
        QFETCH(QString, shownFolder);
        QFETCH(QByteArrayList, listed);
        QFETCH(QByteArray, kept);

        TForm1 form(ApplicationWindow());
        form.Edit1->setText(QStringLiteral("typed"));
        QMimeData data;
        // QByteArray::replace changes uriList in place and returns it, so setData receives the row
        // with the scratch root already substituted.
        data.setData(QStringLiteral("text/uri-list"), uriList.replace("%1", Root()));
        // Both events carry a point inside ListBox1 but are sent to the form itself, so it is the
        // form's handling of drag and drop that decides.
        const QPoint at = form.ListBox1->geometry().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&form, &enter);
        // The drop is only sent once the enter was accepted, the order in which a drag reaches a
        // window.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&form, &drop);
        QVERIFY(drop.isAccepted());

        QCOMPARE(form.Edit1->text(), shownFolder.replace(QStringLiteral("%1"), scratch.path()));
        const ListRows rows = RowsOf(*form.ListBox1), expected = RowsBelow(Root(), listed);
        QCOMPARE(rows.paths, expected.paths);
        QCOMPARE(rows.shown, expected.shown);
        // kept is a byte path, so the root is substituted as bytes, the same form StartFolder
        // returns.
        QCOMPARE(StartFolder(), kept.replace("%1", Root()));
    }

    // Text that merely looks like a path gives the drag no text/uri-list, so the enter event must
    // stay unaccepted.
    void aDragWithoutPathsIsNotTaken()
    {
        TForm1 form(ApplicationWindow());
        QMimeData data;
        data.setText(QStringLiteral("/home/ann/Videos"));
        QDragEnterEvent enter(form.rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&form, &enter);
        QVERIFY(!enter.isAccepted());
    }

    // A command-line argument's path: taken from the working folder when
    // relative, its bytes kept.
    void argumentPath_data()
    {
        QTest::addColumn<QByteArray>("argument");
        QTest::addColumn<QByteArray>("workingFolder");
        QTest::addColumn<QByteArray>("path");

        QTest::newRow("absolute, as given") << QByteArray("/srv/film.mp4") << QByteArray("/home/ann")
                                            << QByteArray("/srv/film.mp4");
        QTest::newRow("relative, from the working folder")
            << QByteArray("Videos/a.mp4") << QByteArray("/home/ann") << QByteArray("/home/ann/Videos/a.mp4");
        QTest::newRow("dot steps, repeated and trailing slashes dropped")
            << QByteArray("./Videos//./2024/") << QByteArray("/home/ann") << QByteArray("/home/ann/Videos/2024");
        // Dot-dot steps stay unresolved; for example, "/home/ann" joined with "../bob/b.mp4" gives
        // "/home/ann/../bob/b.mp4".
        QTest::newRow("dot-dot steps kept for the file system to follow")
            << QByteArray("../bob/b.mp4") << QByteArray("/home/ann") << QByteArray("/home/ann/../bob/b.mp4");
        QTest::newRow("a name that is not UTF-8 keeps its bytes")
            << QByteArray("caf\xe9.mp4") << QByteArray("/m\xf8" "de") << QByteArray("/m\xf8" "de/caf\xe9.mp4");
        // Joining "." to "/" gives "/", with no second slash after the root and no trailing dot.
        QTest::newRow("the working folder itself") << QByteArray(".") << QByteArray("/") << QByteArray("/");
        // A relative argument needs a working folder, and an empty argument yields nothing even
        // when a working folder is given.
        QTest::newRow("relative without a working folder: nothing")
            << QByteArray("a.mp4") << QByteArray() << QByteArray();
        QTest::newRow("empty: nothing") << QByteArray("") << QByteArray("/home/ann") << QByteArray();
    }
    void argumentPath()
    {
        QFETCH(QByteArray, argument);
        QFETCH(QByteArray, workingFolder);
        QFETCH(QByteArray, path);
        // ArgumentPath is compared byte for byte, so a single extra slash or a decoded byte fails
        // the row.
        QCOMPARE(ArgumentPath(argument, workingFolder), path);
    }

private:
    QByteArray Root() const { return QFile::encodeName(scratch.path()); }

    static inline const QByteArray NotUtf8 = "caf\xe9";
    QTemporaryDir scratch;
    std::unique_ptr<QTemporaryDir> config;
};

QUENLOW_TEST_MAIN(TestDrop)
#include "tst_drop.moc"
