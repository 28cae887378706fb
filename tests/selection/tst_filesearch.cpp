// FileSearch on real folders: which entries of a folder reach the file list,
// in which order, and with which bytes.

#include "TestMain.h"

#include "Unit1.h"

#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Kind picks how Create makes an entry; ReadOnlyFile differs from File only in being created with
// mode 0444.
enum class Kind { File, ReadOnlyFile, Folder, Link };

// Entry travels through QTest data rows as a QList<Entry> column, which is why it is declared as a
// metatype further down.
struct Entry
{
    Kind kind;
    QByteArray name;   // file-system bytes, relative to the scratch folder
    QByteArray target; // for links
};

Entry File(const QByteArray &name) { return {Kind::File, name, {}}; }
Entry ReadOnlyFile(const QByteArray &name) { return {Kind::ReadOnlyFile, name, {}}; }
Entry Folder(const QByteArray &name) { return {Kind::Folder, name, {}}; }
Entry Link(const QByteArray &name, const QByteArray &target) { return {Kind::Link, name, target}; }

// Create returns false on any failure; files use O_EXCL, so a row that names the same file twice
// fails in listing's QVERIFY2.
bool Create(const QByteArray &root, const Entry &entry)
{
    const QByteArray path = root + '/' + entry.name;
    switch (entry.kind) {
    case Kind::Folder:
        return mkdir(path.constData(), 0755) == 0;
    case Kind::Link:
        // The link target is stored as given, so "sub" and "real.mp4" resolve relative to the
        // folder that holds the link.
        return symlink(entry.target.constData(), path.constData()) == 0;
    case Kind::File:
    case Kind::ReadOnlyFile:
        const int fd = open(path.constData(), O_CREAT | O_WRONLY | O_EXCL, entry.kind == Kind::File ? 0644 : 0444);
        return fd >= 0 && close(fd) == 0;
    }
    // Reached only if kind is none of the four enumerators; it keeps every path returning a value.
    return false;
}

// QTemporaryDir cannot remove names that are not UTF-8; the bytes can.
void Remove(const QByteArray &root, const QList<Entry> &entries)
{
    // Entries are removed in reverse order of creation, so what lies in a folder goes before rmdir
    // on that folder, which fails while it still has entries.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const QByteArray path = root + '/' + entry->name;
        // unlink removes a link itself, not the file it points at.
        entry->kind == Kind::Folder ? rmdir(path.constData()) : unlink(path.constData());
    }
}

// Listed reads the bytes kept under Qt::UserRole rather than the shown text, so names that are not
// UTF-8 compare unchanged.
QByteArrayList Listed(const QListWidget *list)
{
    QByteArrayList paths;
    for (int row = 0; row < list->count(); ++row)
        paths.append(list->item(row)->data(Qt::UserRole).toByteArray());
    return paths;
}

// Runs the searches in a child process whose root is the given folder, so that
// the search of "/" can be watched on a tree the test made. Returns the list's
// bytes, one path per line, or nothing when the child could not change its root.
std::optional<QByteArrayList> ListedUnderRoot(TForm1 &form, const QByteArray &root, const QByteArrayList &folders)
{
    // The list comes back through a pipe because after fork the child's form is a separate copy
    // whose rows never reach the parent.
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        // Root may change its root; anyone else does it in a user namespace.
        if (geteuid() != 0 && unshare(CLONE_NEWUSER) != 0)
            _exit(2);
        // chdir("/") after chroot puts the working folder inside the new root.
        if (chroot(root.constData()) != 0 || chdir("/") != 0)
            _exit(2);
        // After the chroot, "/" in folders names the scratch folder, so the search of the root
        // lists only what the row made.
        for (const QByteArray &folder : folders)
            form.FileSearch(folder, QStringLiteral("*.mp4"));
        const QByteArray lines = Listed(form.ListBox1).join('\n');
        // _exit ends the forked copy without running destructors or exit handlers; a short write
        // exits with 3, so the parent returns nothing.
        _exit(write(pipeFds[1], lines.constData(), size_t(lines.size())) == lines.size() ? 0 : 3);
    }
    // The parent closes its write end so that read sees end of file once the child has exited.
    close(pipeFds[1]);
    QByteArray output;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, got);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that crashed or exited nonzero yields nullopt, which listing reports through
    // QVERIFY2.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    // An empty output gives an empty list rather than split's single empty element.
    return output.isEmpty() ? QByteArrayList() : output.split('\n');
}

} // namespace

Q_DECLARE_METATYPE(QList<Entry>)

class TestFileSearch : public QObject
{
    Q_OBJECT

private slots:
    void listing_data()
    {
        // Folders and expected paths are written with %1 for the scratch folder.
        QTest::addColumn<QList<Entry>>("entries");
        QTest::addColumn<QByteArrayList>("folders");
        // In underOwnRoot rows "%1" becomes empty, so "%1/x" reads "/x" inside the child's root.
        QTest::addColumn<bool>("underOwnRoot");
        QTest::addColumn<QByteArrayList>("expected");

        QTest::newRow("mask ignores letter case, matches the whole name")
            << QList<Entry>{File("a.MP4"), File("b.Mp4"), File("c.mp4"), File("d.mp4.txt"), File("e.mp"),
                            File("mp4"), File("f.mpeg4"), File("g.m4v")}
            << QByteArrayList{"%1"} << false << QByteArrayList{"%1/a.MP4", "%1/b.Mp4", "%1/c.mp4"};
        QTest::newRow("a folder named x.mp4 and what lies in it are not listed")
            << QList<Entry>{Folder("x.mp4"), File("x.mp4/inner.mp4"), File("a.mp4")} << QByteArrayList{"%1"} << false
            << QByteArrayList{"%1/a.mp4"};
        QTest::newRow("a link to a folder is skipped, a link to a file is not")
            << QList<Entry>{Folder("sub"), Link("y.mp4", "sub"), File("real.mp4"), Link("z.mp4", "real.mp4")}
            << QByteArrayList{"%1"} << false << QByteArrayList{"%1/real.mp4", "%1/z.mp4"};
        QTest::newRow("hidden and read-only files are listed")
            << QList<Entry>{File(".hidden.mp4"), File(".mp4"), ReadOnlyFile("locked.mp4")} << QByteArrayList{"%1"} << false
            << QByteArrayList{"%1/.hidden.mp4", "%1/.mp4", "%1/locked.mp4"};
        // Only "/top.mp4" is expected; "videos/in.mp4" lies one level down and is not reached.
        QTest::newRow("the root gets no second slash")
            << QList<Entry>{File("top.mp4"), Folder("videos"), File("videos/in.mp4")} << QByteArrayList{"/"} << true
            << QByteArrayList{"/top.mp4"};
        QTest::newRow("a folder given with its slash gets no second one")
            << QList<Entry>{File("a.mp4")} << QByteArrayList{"%1/"} << false << QByteArrayList{"%1/a.mp4"};
        QTest::newRow("the same folder twice lists each file twice")
            << QList<Entry>{File("a.mp4"), File("b.mp4")} << QByteArrayList{"%1", "%1"} << false
            << QByteArrayList{"%1/a.mp4", "%1/b.mp4", "%1/a.mp4", "%1/b.mp4"};
        QTest::newRow("a missing folder adds nothing")
            << QList<Entry>{File("a.mp4")} << QByteArrayList{"%1/missing", "%1"} << false << QByteArrayList{"%1/a.mp4"};
        QTest::newRow("a name that is not UTF-8 keeps its bytes")
            << QList<Entry>{File("caf\xe9.mp4"), File("\xff\xfe.mp4")} << QByteArrayList{"%1"} << false
            << QByteArrayList{"%1/caf\xe9.mp4", "%1/\xff\xfe.mp4"};
        QTest::newRow("a folder whose name is not UTF-8 is searched by its bytes")
            << QList<Entry>{Folder("caf\xe9"), File("caf\xe9/a.mp4"), Folder("caf\xef\xbf\xbd"),
                            File("caf\xef\xbf\xbd/decoy.mp4")}
            << QByteArrayList{"%1/caf\xe9"} << false << QByteArrayList{"%1/caf\xe9/a.mp4"};
        // The expected order puts "10.mp4" before "9.mp4" and "_x.mp4" last, so names are compared
        // character by character, not by number.
        QTest::newRow("name order ignores letter case; the search's own order does not show")
            << QList<Entry>{File("b.mp4"), File("C.mp4"), File("a.mp4"), File("B2.mp4"), File("_x.mp4"),
                            File("A.mp4"), File("10.mp4"), File("9.mp4")}
            << QByteArrayList{"%1"} << false
            << QByteArrayList{"%1/10.mp4", "%1/9.mp4", "%1/A.mp4", "%1/a.mp4", "%1/b.mp4", "%1/B2.mp4",
                              "%1/C.mp4", "%1/_x.mp4"};
    }
    void listing()
    {
        QFETCH(QList<Entry>, entries);
        QFETCH(QByteArrayList, folders);
        QFETCH(bool, underOwnRoot);
        QFETCH(QByteArrayList, expected);

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QByteArray root = QFile::encodeName(scratch.path());
        // The scope guard removes the entries even when a QVERIFY or QCOMPARE leaves the function
        // early.
        const auto removeEntries = qScopeGuard([&] { Remove(root, entries); });
        for (const Entry &entry : entries)
            QVERIFY2(Create(root, entry), entry.name.constData());

        // base is empty for a search under the test's own root, turning "%1/top.mp4" into
        // "/top.mp4".
        const QByteArray base = underOwnRoot ? QByteArray() : root;
        for (QByteArray &path : expected)
            path.replace("%1", base);
        for (QByteArray &folder : folders)
            folder.replace("%1", base);

        // A fresh form for each row, since every FileSearch call appends to ListBox1.
        TForm1 form;
        if (underOwnRoot) {
            const std::optional<QByteArrayList> listed = ListedUnderRoot(form, root, folders);
            QVERIFY2(listed, "could not search under a root of the test's own");
            QCOMPARE(*listed, expected);
            // The return skips the check of shown texts, which only the rows searched in this
            // process go through.
            return;
        }
        for (const QByteArray &folder : folders)
            form.FileSearch(folder, QStringLiteral("*.mp4"));
        QCOMPARE(Listed(form.ListBox1), expected);
        // What the user reads is the same path, decoded.
        for (int row = 0; row < form.ListBox1->count(); ++row)
            QCOMPARE(form.ListBox1->item(row)->text(), QFile::decodeName(expected[row]));
    }
};

QUENLOW_TEST_MAIN(TestFileSearch)
#include "tst_filesearch.moc"
