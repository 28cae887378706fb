// Where the tool file goes: the program's folder or a private folder of the
// user's, decided on real folders made for each case. A program folder that
// others may write, or that is not the caller's, is never used; nor is a
// place whose path someone else could change through a folder above it. Run twice by CTest: as
// root, and as an ordinary user; each run skips the cases only the other can
// make (root may write anywhere; only root can give a folder to someone else).

#include "toolrun/ToolPlace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The owner given to folders that must belong to another user. Only root can change an owner to
// it, which is why every case that uses it is skipped in the run as an ordinary user.
constexpr uid_t SomeoneElse = 65534;

// Converts a QString path with Qt's file-name encoding into the 8-bit form that the POSIX calls
// below take.
QByteArray Path(const QString &path)
{
    return QFile::encodeName(path);
}

// Sets the mode again with chmod because mkdir's mode is reduced by the umask. With a umask of
// 022, mkdir(0777) gives 0755, and only the chmod brings back 0777. Fails if the folder already
// exists or its parent is missing.
bool MakeFolder(const QString &path, mode_t mode)
{
    return ::mkdir(Path(path).constData(), mode) == 0 && ::chmod(Path(path).constData(), mode) == 0;
}

// What the checks compare about a path before and after the lookups. The defaulted equality
// compares all four fields, so a changed mode or owner shows as well as a path made or removed.
struct Status
{
    bool exists = false;
    bool isFolder = false;
    mode_t mode = 0;
    uid_t owner = 0;
    bool operator==(const Status &) const = default;
};

Status StatusOf(const QString &path)
{
    struct stat status {};
    // lstat describes a link as itself and never through its target. A missing path gives the
    // all-default Status, with exists false.
    if (::lstat(Path(path).constData(), &status) != 0)
        return {};
    // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type
    // bits, so a sticky folder open to all reads 01777.
    return {true, S_ISDIR(status.st_mode), mode_t(status.st_mode & 07777), status.st_uid};
}

} // namespace

class ToolPlaceTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row says how the program, runtime and cache folders are built, whether a home is given,
    // which folder must hold the tool file, and the errno expected. A failing row still names the
    // folder whose tool-file path FindToolPlace must return along with the error.
    void place_data()
    {
        QTest::addColumn<QString>("program");  // writable, installed, installed via link, read-only,
                                               // open to all, group-writable, someone else's
        QTest::addColumn<QString>("runtime");  // private, open, foreign, unset, relative, link, file
        QTest::addColumn<QString>("cache");    // set, unset, relative, under a file, link, foreign, open
        QTest::addColumn<bool>("home");
        QTest::addColumn<QString>("expected"); // program, runtime, cache, home cache
        QTest::addColumn<int>("error");

        // clang-format off
        QTest::newRow("build tree")                    << "writable"          << "private"  << "set"       << true  << "program"    << 0;
        QTest::newRow("installed")                     << "installed"         << "private"  << "set"       << true  << "runtime"    << 0;
        // The installed bin folder is named through a link to the program folder, with a trailing
        // slash. The row still expects runtime, so the program folder must be recognised as
        // installed through the link.
        QTest::newRow("installed, bin named via link") << "installed via link" << "private" << "set"       << true  << "runtime"    << 0;
        QTest::newRow("program folder read-only")      << "read-only"         << "private"  << "set"       << true  << "runtime"    << 0;
        QTest::newRow("program folder open to all")    << "open to all"       << "private"  << "set"       << true  << "runtime"    << 0;
        QTest::newRow("program folder group-writable") << "group-writable"    << "private"  << "set"       << true  << "runtime"    << 0;
        QTest::newRow("program folder someone else's") << "someone else's"    << "private"  << "set"       << true  << "runtime"    << 0;
        QTest::newRow("open to all, no runtime folder") << "open to all"      << "unset"    << "set"       << true  << "cache"      << 0;
        QTest::newRow("runtime folder open to others") << "installed"         << "open"     << "set"       << true  << "cache"      << 0;
        QTest::newRow("runtime folder someone else's") << "installed"         << "foreign"  << "set"       << true  << "cache"      << 0;
        QTest::newRow("no runtime folder")             << "installed"         << "unset"    << "set"       << true  << "cache"      << 0;
        QTest::newRow("relative runtime folder")       << "installed"         << "relative" << "set"       << true  << "cache"      << 0;
        QTest::newRow("runtime quenlow is a link")     << "installed"         << "link"     << "set"       << true  << "cache"      << 0;
        QTest::newRow("runtime quenlow is a file")     << "installed"         << "file"     << "set"       << true  << "cache"      << 0;
        QTest::newRow("no cache home")                 << "installed"         << "unset"    << "unset"     << true  << "home cache" << 0;
        QTest::newRow("relative cache home")           << "installed"         << "unset"    << "relative"  << true  << "home cache" << 0;
        // An open cache quenlow folder is accepted with no error, and place() then expects it to
        // be 0700 and owned by the caller.
        QTest::newRow("cache quenlow open to others")  << "installed"         << "unset"    << "open"      << true  << "cache"      << 0;
        // An unusable cache folder is still named, and the errno says why: ENOTDIR for a link or
        // for a cache home under a plain file, and EPERM for a folder owned by someone else.
        QTest::newRow("cache quenlow is a link")       << "installed"         << "unset"    << "link"      << true  << "cache"      << ENOTDIR;
        QTest::newRow("cache quenlow someone else's")  << "installed"         << "unset"    << "foreign"   << true  << "cache"      << EPERM;
        QTest::newRow("cache home under a file")       << "installed"         << "unset"    << "under a file" << true << "cache"    << ENOTDIR;
        // With no runtime folder, no cache home and no home, only the program folder is left to
        // name, and EACCES comes back with it.
        QTest::newRow("installed, nowhere else")       << "installed"         << "unset"    << "unset"     << false << "program"    << EACCES;
        QTest::newRow("read-only, nowhere else")       << "read-only"         << "unset"    << "unset"     << false << "program"    << EACCES;
        QTest::newRow("open to all, nowhere else")     << "open to all"       << "unset"    << "unset"     << false << "program"    << EACCES;
        QTest::newRow("someone else's, nowhere else")  << "someone else's"    << "unset"    << "unset"     << false << "program"    << EACCES;
        // clang-format on
    }

    void place()
    {
        QFETCH(QString, program);
        QFETCH(QString, runtime);
        QFETCH(QString, cache);
        QFETCH(bool, home);
        QFETCH(QString, expected);
        QFETCH(int, error);
        const bool root = ::geteuid() == 0;
        // root passes permission checks, so a 0555 folder would not refuse it.
        if (root && program == "read-only")
            QSKIP("root may write anywhere: the run as an ordinary user covers this");
        if (!root && (runtime == "foreign" || cache == "foreign" || program == "someone else's"))
            QSKIP("only root can give a folder to someone else: the run as root covers this");

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString base = scratch.path();
        const QString appFolder = base + "/app";
        const QString runtimeFolder = base + "/runtime";
        // Two levels deep, so a set cache home makes FindToolPlace create both base/cache and
        // base/cache/deeper. The mode of base/cache is checked later.
        const QString cacheFolder = base + "/cache/deeper"; // neither there yet
        const QString homeFolder = base + "/home";
        const QString linkTarget = base + "/elsewhere";
        // Every other program shape, including installed, via link and someone else's, gets 0755.
        const mode_t appMode = program == "read-only" ? 0555
            : program == "open to all"                ? 0777
            : program == "group-writable"             ? 0775
                                                      : 0755;
        QVERIFY(MakeFolder(appFolder, appMode));
        if (program == "someone else's")
            QVERIFY(::chown(Path(appFolder).constData(), SomeoneElse, -1) == 0);
        // Taken after the chown, so the comparison at the end catches any later change of mode or
        // owner.
        const Status appBefore = StatusOf(appFolder);
        // With open, the runtime folder itself is 0755 and readable by others; otherwise it is
        // 0700.
        QVERIFY(MakeFolder(runtimeFolder, runtime == "open" ? 0755 : 0700));
        QVERIFY(MakeFolder(homeFolder, 0700));
        // Every link in the set-up points here. At the end it must still be 0755 and empty, which
        // shows nothing was made or changed through a link.
        QVERIFY(MakeFolder(linkTarget, 0755));

        ToolPlaceSetting setting;
        // Given with a trailing slash, while the plain installed entry below has none, so both
        // spellings must name the same folder.
        setting.applicationDirectory = Path(appFolder + '/');
        // A bin folder that does not exist comes first, so matching has to look past it.
        setting.installedBinDirectories = {"/no/such/bin"};
        if (program == "installed") {
            setting.installedBinDirectories.append(Path(appFolder));
        } else if (program == "installed via link") {
            QVERIFY(QFile::link(appFolder, base + "/bin"));
            setting.installedBinDirectories.append(Path(base + "/bin/"));
        }

        // With link and file, runtime/quenlow already exists as something other than a folder of
        // the caller's, and the table expects the cache instead.
        if (runtime == "foreign")
            QVERIFY(::chown(Path(runtimeFolder).constData(), SomeoneElse, -1) == 0);
        else if (runtime == "link")
            QVERIFY(QFile::link(linkTarget, runtimeFolder + "/quenlow"));
        else if (runtime == "file")
            QVERIFY(QFile(runtimeFolder + "/quenlow").open(QIODevice::WriteOnly));
        // A relative runtime path is passed as it is, and the table expects the cache in its
        // place.
        if (runtime == "relative")
            setting.runtimeDirectory = "runtime";
        else if (runtime != "unset")
            setting.runtimeDirectory = Path(runtimeFolder);

        QString cacheHome = cacheFolder;
        // The cache home lies beneath a plain file, so no folder can be made there.
        if (cache == "under a file") {
            QVERIFY(QFile(base + "/file").open(QIODevice::WriteOnly));
            cacheHome = base + "/file/cache";
        } else if (cache == "link" || cache == "foreign" || cache == "open") {
            // mkpath makes base/cache and base/cache/deeper, so the link, foreign and open shapes
            // apply to quenlow alone.
            QVERIFY(QDir().mkpath(cacheFolder));
            if (cache == "link")
                QVERIFY(QFile::link(linkTarget, cacheFolder + "/quenlow"));
            else
                QVERIFY(MakeFolder(cacheFolder + "/quenlow", 0777));
            // The 0777 folder just made goes to SomeoneElse, and the test checks at the end that
            // its 0777 mode was left alone.
            if (cache == "foreign")
                QVERIFY(::chown(Path(cacheFolder + "/quenlow").constData(), SomeoneElse, -1) == 0);
        }
        // A relative cache home is passed as it is, and the table expects the home's .cache
        // instead.
        if (cache == "relative")
            setting.cacheHome = "cache";
        else if (cache != "unset")
            setting.cacheHome = Path(cacheHome);
        // Without a home, the last fallback is gone; those rows expect the program folder with
        // EACCES.
        if (home)
            setting.home = Path(homeFolder);

        // home cache maps to home/.cache/quenlow.
        const QString expectedFolder = expected == "program" ? appFolder
            : expected == "runtime"                          ? runtimeFolder + "/quenlow"
            : expected == "cache"                            ? cacheHome + "/quenlow"
                                                             : homeFolder + "/.cache/quenlow";

        // Looking up, as starting and deleting the tool file do, names the
        // same place and changes nothing on disk.
        const QStringList watched{expectedFolder, runtimeFolder + "/quenlow", cacheHome, homeFolder + "/.cache"};
        // Every watched path is read before the lookup, so any folder that LookUp makes, removes
        // or re-modes shows as a changed Status.
        QList<Status> before;
        for (const QString &path : watched)
            before.append(StatusOf(path));
        // LookUp must not create anything. Only the default call below may make a folder ready.
        const ToolPlace lookedUp = FindToolPlace(setting, ToolPlaceUse::LookUp);
        for (qsizetype i = 0; i < watched.size(); ++i)
            QVERIFY2(StatusOf(watched[i]) == before[i], qPrintable(watched[i]));
        // For a failing row, this step checks only that the disk was left alone; its looked-up
        // name is not compared.
        if (error == 0) {
            QCOMPARE(QFile::decodeName(lookedUp.toolFile), expectedFolder + "/mp4box");
            QCOMPARE(lookedUp.error, 0);
        }

        // Without a use argument, FindToolPlace may create the folder and narrow it. Its name and
        // error must match the table even when the row fails.
        const ToolPlace place = FindToolPlace(setting);

        QCOMPARE(QFile::decodeName(place.toolFile), expectedFolder + "/mp4box");
        QCOMPARE(place.error, error);
        QVERIFY(!StatusOf(expectedFolder + "/mp4box").exists); // finding writes no file
        if (error == 0 && expected != "program") {
            // Ready: a real folder of the caller's that only the caller may enter.
            const Status folder = StatusOf(expectedFolder);
            QVERIFY(folder.isFolder);
            QCOMPARE(folder.mode, mode_t(0700));
            QCOMPARE(folder.owner, ::geteuid());
        }
        // Only with a set cache home must FindToolPlace create base/cache itself, and that folder
        // must be 0700 too, not only quenlow.
        if (expected == "cache" && cache == "set")
            QCOMPARE(StatusOf(base + "/cache").mode, mode_t(0700));
        // The home's .cache is created by FindToolPlace and must be 0700.
        if (expected == "home cache")
            QCOMPARE(StatusOf(homeFolder + "/.cache").mode, mode_t(0700));
        // When the program folder is used, nothing is made in the fallback places.
        if (expected == "program") {
            QVERIFY(!StatusOf(runtimeFolder + "/quenlow").exists);
            QVERIFY(!StatusOf(homeFolder + "/.cache").exists);
        }
        // The program's folder is never put right: its mode and owner stay.
        QCOMPARE(StatusOf(appFolder), appBefore);
        // Nothing went through a link, and a folder that is not ours stays as it was.
        QCOMPARE(StatusOf(linkTarget).mode, mode_t(0755));
        // Empty: no quenlow or mp4box was created through either link.
        QVERIFY(QDir(linkTarget).isEmpty());
        if (cache == "foreign")
            QCOMPARE(StatusOf(cacheFolder + "/quenlow").mode, mode_t(0777));
    }

    // The folders above a place: each must be root's or the caller's, and
    // one that others may write must be sticky, lest the place be renamed
    // away and another put at its path. The chain is scratch/up/parent/<place>.
    void parents_data()
    {
        QTest::addColumn<QString>("place");    // which place lies in the chain: program, runtime, cache
        QTest::addColumn<int>("upMode");
        QTest::addColumn<int>("parentMode");
        QTest::addColumn<bool>("parentForeign");
        QTest::addColumn<int>("placeMode");    // the program folder's, or the runtime folder's
        QTest::addColumn<QString>("expected"); // program, runtime, cache
        QTest::addColumn<int>("error");

        // clang-format off
        QTest::newRow("all closed")                         << "program" << 0755  << 0755  << false << 0755  << "program" << 0;
        // A parent that others may write, without the sticky bit, rules out the program folder and
        // sends the tool to the runtime folder.
        QTest::newRow("parent open to all")                 << "program" << 0755  << 0777  << false << 0755  << "runtime" << 0;
        QTest::newRow("parent open to all, sticky")         << "program" << 0755  << 01777 << false << 0755  << "program" << 0;
        QTest::newRow("parent group-writable")              << "program" << 0755  << 0775  << false << 0755  << "runtime" << 0;
        QTest::newRow("parent group-writable, sticky")      << "program" << 0755  << 01775 << false << 0755  << "program" << 0;
        QTest::newRow("parent someone else's")              << "program" << 0755  << 0755  << true  << 0755  << "runtime" << 0;
        QTest::newRow("above the parent open to all")       << "program" << 0777  << 0755  << false << 0755  << "runtime" << 0;
        QTest::newRow("above the parent open, sticky")      << "program" << 01777 << 0755  << false << 0755  << "program" << 0;
        // Even a sticky program folder that others cannot write sends the tool to the runtime
        // folder.
        QTest::newRow("program folder sticky")              << "program" << 0755  << 0755  << false << 01755 << "runtime" << 0;
        QTest::newRow("program folder open to all, sticky") << "program" << 0755  << 0755  << false << 01777 << "runtime" << 0;
        // Here parent/app is only a link to base/app. The open parent lies on the link's path
        // alone, and the tool file is named under base/app, not under the link.
        QTest::newRow("program folder via an open link")    << "link"    << 0755  << 0777  << false << 0755  << "program" << 0;
        // A runtime folder under a parent that others may write without the sticky bit, or under
        // someone else's parent, is passed over for the cache.
        QTest::newRow("runtime folder in an open parent")   << "runtime" << 0755  << 0777  << false << 0700  << "cache"   << 0;
        QTest::newRow("runtime folder in a sticky parent")  << "runtime" << 0755  << 01777 << false << 0700  << "runtime" << 0;
        QTest::newRow("runtime folder, parent foreign")     << "runtime" << 0755  << 0755  << true  << 0700  << "cache"   << 0;
        // No home is set, so the cache is the last place, and an open parent above it gives
        // EACCES.
        QTest::newRow("cache home in an open parent")       << "cache"   << 0755  << 0777  << false << 0700  << "cache"   << EACCES;
        QTest::newRow("cache home in a sticky parent")      << "cache"   << 0755  << 01777 << false << 0700  << "cache"   << 0;
        // clang-format on
    }

    void parents()
    {
        QFETCH(QString, place);
        QFETCH(int, upMode);
        QFETCH(int, parentMode);
        QFETCH(bool, parentForeign);
        QFETCH(int, placeMode);
        QFETCH(QString, expected);
        QFETCH(int, error);
        if (parentForeign && ::geteuid() != 0)
            QSKIP("only root can give a folder to someone else: the run as root covers this");

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString base = scratch.path();
        const QString up = base + "/up";
        const QString parent = up + "/parent";
        // Only the folder chosen by place lies in scratch/up/parent; the other two sit directly in
        // base.
        const QString app = place == "program" ? parent + "/app" : base + "/app";
        const QString runtimeFolder = place == "runtime" ? parent + "/runtime" : base + "/runtime";
        const QString cacheHome = place == "cache" ? parent + "/cache" : base + "/cache";
        QVERIFY(MakeFolder(up, 0755));
        QVERIFY(MakeFolder(parent, 0755));
        // The program and runtime folders get placeMode only when they are the place under test.
        QVERIFY(MakeFolder(app, place == "program" ? mode_t(placeMode) : 0755));
        QVERIFY(MakeFolder(runtimeFolder, place == "runtime" ? mode_t(placeMode) : 0700));
        // For link, the real program folder is base/app, and parent/app is a link to it.
        if (place == "link")
            QVERIFY(QFile::link(app, parent + "/app"));
        if (parentForeign)
            QVERIFY(::chown(Path(parent).constData(), SomeoneElse, -1) == 0);
        // The modes of parent and up are set after everything inside them exists and after the
        // chown. The final check compares against exactly this mode.
        QVERIFY(::chmod(Path(parent).constData(), mode_t(parentMode)) == 0);
        QVERIFY(::chmod(Path(up).constData(), mode_t(upMode)) == 0);
        const Status appBefore = StatusOf(app);

        ToolPlaceSetting setting;
        // The link case passes the link's path, so the name given differs from the folder the tool
        // file must end up under.
        setting.applicationDirectory = Path((place == "link" ? parent + "/app" : app) + '/');
        setting.installedBinDirectories = {"/no/such/bin"};
        // Apart from program and link, the app folder is listed as installed, so the search moves
        // on to the runtime folder or the cache.
        if (place != "program" && place != "link")
            setting.installedBinDirectories.append(Path(app));
        // Leaving the runtime folder unset in the cache case makes the cache home the next place.
        if (place != "cache")
            setting.runtimeDirectory = Path(runtimeFolder);
        setting.cacheHome = Path(cacheHome);

        // The tool file is named under the folder that was checked, never through a link.
        const QString expectedFolder = expected == "program" ? app
            : expected == "runtime"                          ? runtimeFolder + "/quenlow"
                                                             : cacheHome + "/quenlow";
        // Unlike in place(), the error is compared for LookUp too. With the cache refused, both
        // calls must report EACCES.
        const ToolPlace lookedUp = FindToolPlace(setting, ToolPlaceUse::LookUp);
        QCOMPARE(QFile::decodeName(lookedUp.toolFile), expectedFolder + "/mp4box");
        QCOMPARE(lookedUp.error, error);
        const ToolPlace ready = FindToolPlace(setting);
        QCOMPARE(QFile::decodeName(ready.toolFile), expectedFolder + "/mp4box");
        QCOMPARE(ready.error, error);
        QCOMPARE(StatusOf(app), appBefore);
        // Refused places stay as they were: no private folder made in them.
        if (expected != "runtime")
            QVERIFY(!StatusOf(runtimeFolder + "/quenlow").exists);
        // After an error, even the cache's quenlow must not have been created.
        if (expected != "cache" || error != 0)
            QVERIFY(!StatusOf(cacheHome + "/quenlow").exists);
        // A parent that was refused must keep the mode that chmod gave it.
        QCOMPARE(StatusOf(parent).mode, mode_t(parentMode));
    }
};

QTEST_GUILESS_MAIN(ToolPlaceTest)
#include "tst_ToolPlace.moc"
