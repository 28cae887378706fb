// What the dialog and a drop rest on, without a window: the folder kept
// between runs, the user's places at the top of the tree, and the paths a
// drop's uri-list names. Every row gets a home and a configuration of its own.

#include "TestMain.h"

#include "Drop.h"
#include "Places.h"
#include "StartFolder.h"
#include "UserFolders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The eight standard-folder variables in the order the places test expects them listed; init
// unsets each, so none set outside the test or by an earlier row reaches UserPlaces.
constexpr const char *StandardFolderVariables[] = {
    "XDG_DESKTOP_DIR",   "XDG_DOWNLOAD_DIR", "XDG_TEMPLATES_DIR", "XDG_PUBLICSHARE_DIR",
    "XDG_DOCUMENTS_DIR", "XDG_MUSIC_DIR",    "XDG_PICTURES_DIR",  "XDG_VIDEOS_DIR"};

// "~" at the start of text stands for home.
QByteArray AtHome(const QByteArray &home, const QByteArray &text)
{
    // Only a leading '~' is replaced, so "~/Videos" with home "/tmp/h" gives "/tmp/h/Videos", "~"
    // alone gives "/tmp/h", and any text without the tilde comes back unchanged.
    return text.startsWith('~') ? home + text.mid(1) : text;
}

bool WriteBytes(const QByteArray &path, const QByteArray &bytes)
{
    // decodeName turns the raw bytes into the QString form QFile needs, so a path that is not
    // UTF-8 still reaches the same file on disk.
    QFile file(QFile::decodeName(path));
    // True only if the file opened and every byte was written; a short write counts as failure.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool MakeFolders(const QByteArray &path)
{
    // mkdir -p by bytes: QDir cannot make a name that is not UTF-8.
    for (qsizetype slash = path.indexOf('/', 1); ; slash = path.indexOf('/', slash + 1)) {
        // The search starts at index 1, so the leading '/' of an absolute path does not split off
        // an empty part; "/a/b/c" makes "/a", then "/a/b", then "/a/b/c".
        const QByteArray part = slash < 0 ? path : path.left(slash);
        // EEXIST is let through, so prefixes that already exist, such as the temporary home
        // itself, do not stop the loop.
        if (::mkdir(part.constData(), 0755) != 0 && errno != EEXIST)
            return false;
        // The last pass, with no slash left, has just made the whole path.
        if (slash < 0)
            return true;
    }
}

// Removes a tree that may hold names that are not UTF-8, which QDir cannot.
void RemoveTree(const QByteArray &path)
{
    // The path is passed to the shell between single quotes, so blanks and non-UTF-8 bytes in the
    // temporary home reach rm as one argument.
    const QByteArray command = "rm -rf -- '" + path + "'";
    // A non-zero exit status fails the current row.
    QCOMPARE(::system(command.constData()), 0);
}

} // namespace

// Each test changes process-wide environment variables, and init resets them for every row, so
// rows cannot see one another's HOME, XDG settings or files.
class TestPlaces : public QObject
{
    Q_OBJECT

private slots:
    // A home of its own for every row, with nothing set.
    void init()
    {
        // A fresh temporary folder per row; the previous one was freed in cleanup.
        home = std::make_unique<QTemporaryDir>();
        QVERIFY(home->isValid());
        // Kept as encoded bytes because the code under test and the helpers work on byte paths.
        homePath = QFile::encodeName(home->path());
        // With HOME pointing here, "$HOME" in user-dirs.dirs, the default ~/.config and any
        // settings file all land inside the temporary folder.
        qputenv("HOME", homePath);
        // Without XDG_CONFIG_HOME the settings are expected under ~/.config; rows that want it set
        // it again.
        qunsetenv("XDG_CONFIG_HOME");
        for (const char *variable : StandardFolderVariables)
            qunsetenv(variable);
    }
    void cleanup()
    {
        // Removes the tree, including names that are not UTF-8, before the QTemporaryDir is
        // destroyed.
        RemoveTree(homePath);
        // Destroying the QTemporaryDir after RemoveTree leaves it nothing to remove.
        home.reset();
    }

    void startFolder_data()
    {
        // Whether XDG_CONFIG_HOME is set for the row, or the default ~/.config is used.
        QTest::addColumn<bool>("inXdgConfigHome");
        // The folder to keep, with '~' for home; empty means nothing is kept.
        QTest::addColumn<QByteArray>("kept");
        // What happens to the kept folder before StartFolder is asked: empty leaves it, "removed"
        // deletes it, "a file" deletes it and writes a file at its path.
        QTest::addColumn<QString>("afterwards");
        // The folder StartFolder must return, with '~' for home; "~" alone means home itself.
        QTest::addColumn<QByteArray>("expected");

        // This row's settings live under a folder name with a blank in it (see startFolder), so
        // that case is covered too.
        QTest::newRow("a folder kept in $XDG_CONFIG_HOME") << true << QByteArray("~/Videos") << ""
                                                         << QByteArray("~/Videos");
        QTest::newRow("a folder kept in ~/.config") << false << QByteArray("~/Film/2024") << ""
                                                  << QByteArray("~/Film/2024");
        QTest::newRow("a name that is not UTF-8 keeps its bytes")
            << true << QByteArray("~/Caf\xe9 \xff films") << "" << QByteArray("~/Caf\xe9 \xff films");
        // Follows rows that kept folders elsewhere: the settings are looked up
        // afresh, not where an earlier row put them.
        QTest::newRow("nothing kept: home") << true << QByteArray() << "" << QByteArray("~");
        // With no settings file in either place, StartFolder falls back to home.
        QTest::newRow("nothing kept in ~/.config: home") << false << QByteArray() << "" << QByteArray("~");
        // The folder was kept and then deleted, so a stored path that no longer exists is not
        // returned.
        QTest::newRow("the kept folder is gone: home") << true << QByteArray("~/Videos") << "removed"
                                                      << QByteArray("~");
        // A plain file now sits where the kept folder was; a path that is not a folder gives home
        // as well.
        QTest::newRow("a file where the kept folder was: home") << false << QByteArray("~/Videos") << "a file"
                                                               << QByteArray("~");
    }
    void startFolder()
    {
        QFETCH(bool, inXdgConfigHome);
        QFETCH(QByteArray, kept);
        QFETCH(QString, afterwards);
        QFETCH(QByteArray, expected);

        // The XDG case uses a folder name containing a blank; otherwise the default location
        // inside home is used.
        const QByteArray configHome = inXdgConfigHome ? homePath + "/xdg config" : homePath + "/.config";
        if (inXdgConfigHome)
            qputenv("XDG_CONFIG_HOME", configHome);
        // The organisation folder and application .conf file inside the chosen configuration
        // folder, where KeepStartFolder must write.
        const QByteArray settingsFile = configHome + "/Orvantis/Quenlow.conf";
        if (!kept.isEmpty()) {
            // The fetched copy is expanded in place, so the rmdir and WriteBytes below use the
            // real path.
            kept = AtHome(homePath, kept);
            QVERIFY(MakeFolders(kept));
            // Must write the settings file; the next line fails the row with the expected file's
            // path if it did not.
            KeepStartFolder(kept);
            QVERIFY2(QFile::exists(QFile::decodeName(settingsFile)), settingsFile.constData());
        }
        // Every non-empty value first deletes the kept folder, which is empty, so rmdir must
        // return 0.
        if (!afterwards.isEmpty())
            QCOMPARE(::rmdir(kept.constData()), 0);
        // Only "a file" puts a file back at the path just emptied.
        if (afterwards == "a file")
            QVERIFY(WriteBytes(kept, "not a folder"));
        // The expected value is expanded too, so "~" compares against homePath itself.
        QCOMPARE(StartFolder(), AtHome(homePath, expected));
    }

    void places_data()
    {
        // Folders made in home; the user-dirs.dirs file (none when empty);
        // variables as NAME=value; the mountinfo lines; the places expected,
        // as "kind name path".
        QTest::addColumn<QByteArrayList>("folders");
        QTest::addColumn<QByteArray>("userDirs");
        QTest::addColumn<QByteArrayList>("variables");
        QTest::addColumn<QByteArray>("mountInfo");
        QTest::addColumn<QByteArrayList>("expected");

        // Mountinfo lines: mount id, parent id, device, root, mount point, options, optional
        // fields, "-", type, source, superblock options. No mount point here lies under /media or
        // /run/media, and every row with these lines expects no Medium, so /run, /run/user/... and
        // /mnt/backup are left out.
        const QByteArray systemMounts = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                        "24 22 0:21 / /run rw,nosuid - tmpfs tmpfs rw\n"
                                        "30 24 0:40 / /run/user/1000 rw - tmpfs tmpfs rw\n"
                                        "31 22 8:3 / /mnt/backup rw - ext4 /dev/sda3 rw\n";

        // A Videos folder exists but nothing names it, so it is not listed; without configuration
        // only the desktop falls back to a default.
        QTest::newRow("nothing but home and the file system")
            << QByteArrayList{"Videos"} << QByteArray() << QByteArrayList{} << systemMounts
            << QByteArrayList{"Home Home ~", "FileSystem File System /"};
        QTest::newRow("without user-dirs.dirs the desktop is ~/Desktop")
            << QByteArrayList{"Desktop"} << QByteArray() << QByteArrayList{} << systemMounts
            << QByteArrayList{"Home Home ~", "Standard Desktop ~/Desktop", "FileSystem File System /"};
        // The file lists desktop, download, music, pictures, videos, documents; the expected order
        // follows StandardFolderVariables instead, and Musik and Billeder are missing because
        // those folders are never made. Each place is named after its last path component.
        QTest::newRow("standard folders in XDG's order; missing ones left out")
            << QByteArrayList{"Skrivebord", "Videoer", "Hentet", "Dokumenter"}
            << QByteArray("# written by xdg-user-dirs-update\n"
                          "XDG_DESKTOP_DIR=\"$HOME/Skrivebord\"\n"
                          "XDG_DOWNLOAD_DIR=\"$HOME/Hentet\"\n"
                          "XDG_MUSIC_DIR=\"$HOME/Musik\"\n"
                          "XDG_PICTURES_DIR=\"$HOME/Billeder\"\n"
                          "XDG_VIDEOS_DIR=\"$HOME/Videoer\"\n"
                          "XDG_DOCUMENTS_DIR=\"$HOME/Dokumenter\"\n")
            << QByteArrayList{} << systemMounts
            << QByteArrayList{"Home Home ~", "Standard Skrivebord ~/Skrivebord", "Standard Hentet ~/Hentet",
                              "Standard Dokumenter ~/Dokumenter", "Standard Videoer ~/Videoer",
                              "FileSystem File System /"};
        // "$HOME/" and "$HOME" both name home itself, so neither the desktop nor the download
        // folder becomes a place; only Videos is left.
        QTest::newRow("a standard folder that is home itself is left out")
            << QByteArrayList{"Videos"}
            << QByteArray("XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"$HOME\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n")
            << QByteArrayList{} << systemMounts
            << QByteArrayList{"Home Home ~", "Standard Videos ~/Videos", "FileSystem File System /"};
        QTest::newRow("an absolute path, quotes escaped, bytes that are not UTF-8")
            << QByteArrayList{"elsewhere/\"Film\" caf\xe9"}
            << QByteArray("XDG_VIDEOS_DIR=\"~/elsewhere/\\\"Film\\\" caf\xe9\"\n") << QByteArrayList{}
            << systemMounts
            << QByteArrayList{"Home Home ~", "Standard \"Film\" caf\xef\xbf\xbd ~/elsewhere/\"Film\" caf\xe9",
                              "FileSystem File System /"};
        // The file names only music, so music comes from the file, not from XDG_MUSIC_DIR=~/Other;
        // videos, which the file leaves out, comes from the variable. Musik still precedes Film,
        // as music precedes videos in the standard order.
        QTest::newRow("variables count where the file names nothing")
            << QByteArrayList{"Film", "Musik", "Other"} << QByteArray("XDG_MUSIC_DIR=\"$HOME/Musik\"\n")
            << QByteArrayList{"XDG_VIDEOS_DIR=~/Film", "XDG_MUSIC_DIR=~/Other"} << systemMounts
            << QByteArrayList{"Home Home ~", "Standard Musik ~/Musik", "Standard Film ~/Film",
                              "FileSystem File System /"};
        // \040 decodes to a blank and \351 and \134 to bytes, one of which is a backslash. The
        // /media mount point itself is not listed, and mount 43, stacked on mount 40's mount
        // point, gives no second entry. Names are the mount point's last component.
        QTest::newRow("a medium under /media, one under /run/media, octal escapes read")
            << QByteArrayList{} << QByteArray() << QByteArrayList{}
            << systemMounts + "40 22 8:17 / /media/ann/USB\\040STICK rw,nosuid - vfat /dev/sdb1 rw\n"
                              "41 22 8:33 / /run/media/ann/caf\\351\\134x rw - exfat /dev/sdc1 rw\n"
                              "42 22 8:34 / /media rw - ext4 /dev/sdc2 rw\n"
                              "43 40 8:17 / /media/ann/USB\\040STICK rw - vfat /dev/sdb1 rw\n"
            << QByteArrayList{"Home Home ~", "Medium USB STICK /media/ann/USB STICK",
                              "Medium caf\xef\xbf\xbd\\x /run/media/ann/caf\xe9\\x", "FileSystem File System /"};
        // No mountinfo file is written, so UserPlaces is handed a path that does not exist and
        // lists no media.
        QTest::newRow("no mountinfo to read: no media")
            << QByteArrayList{} << QByteArray() << QByteArrayList{} << QByteArray()
            << QByteArrayList{"Home Home ~", "FileSystem File System /"};
    }
    void places()
    {
        QFETCH(QByteArrayList, folders);
        QFETCH(QByteArray, userDirs);
        QFETCH(QByteArrayList, variables);
        QFETCH(QByteArray, mountInfo);
        QFETCH(QByteArrayList, expected);

        for (const QByteArray &folder : folders)
            QVERIFY(MakeFolders(homePath + '/' + folder));
        if (!userDirs.isEmpty()) {
            QVERIFY(MakeFolders(homePath + "/.config"));
            // Only "~ right after a quote is replaced, so "$HOME" stays for the code under test to
            // expand from the HOME set in init. replace changes the fetched copy in place.
            QVERIFY(WriteBytes(homePath + "/.config/user-dirs.dirs", userDirs.replace("\"~", '"' + homePath)));
        }
        for (const QByteArray &variable : variables) {
            const qsizetype equals = variable.indexOf('=');
            // Split at the first '=': the name before it, the value after it with '~' expanded.
            qputenv(variable.left(equals).constData(), AtHome(homePath, variable.mid(equals + 1)));
        }
        // The mountinfo path is inside home so cleanup removes it; it is passed to UserPlaces even
        // when the row writes no file.
        const QByteArray mountInfoFile = homePath + "/mountinfo";
        if (!mountInfo.isEmpty())
            QVERIFY(WriteBytes(mountInfoFile, mountInfo));

        QByteArrayList found;
        for (const Place &place : UserPlaces(mountInfoFile)) {
            // Indexed by place.kind, so these words must follow the order of Place's kinds by
            // value for the expected strings to match.
            static const char *const kinds[] = {"Home", "Standard", "Medium", "FileSystem"};
            found.append(QByteArray(kinds[place.kind]) + ' ' + place.name.toUtf8() + ' ' + place.path);
        }
        // Only " ~" is replaced, so "~" becomes home only where a path field starts after a blank:
        // "Home Home ~" turns into "Home Home " plus homePath.
        for (QByteArray &place : expected)
            place.replace(" ~", ' ' + homePath);
        QCOMPARE(found, expected);
    }

    void placeContaining_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("place");

        QTest::newRow("home itself") << QByteArray("/home/ann") << QByteArray("/home/ann");
        QTest::newRow("below a standard folder in home: the longer place")
            << QByteArray("/home/ann/Videos/2024") << QByteArray("/home/ann/Videos");
        QTest::newRow("a name that only starts like a place") << QByteArray("/home/ann/Videos2")
                                                              << QByteArray("/home/ann");
        QTest::newRow("on a medium") << QByteArray("/media/ann/USB/film") << QByteArray("/media/ann/USB");
        QTest::newRow("anywhere else: the file system") << QByteArray("/home/bob") << QByteArray("/");
        QTest::newRow("the root") << QByteArray("/") << QByteArray("/");
    }
    void placeContaining()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, place);
        // Home is a prefix of the Videos place and "/" is a prefix of every path, so the rows
        // check that the longest place containing the path wins.
        const QList<Place> places{{Place::Home, "/home/ann", "Home"},
                                  {Place::Standard, "/home/ann/Videos", "Videos"},
                                  {Place::Medium, "/media/ann/USB", "USB"},
                                  {Place::FileSystem, "/", "File System"}};
        const qsizetype found = PlaceContaining(places, path);
        // Every row's path lies under "/", so a negative index here means PlaceContaining failed
        // to match even the file system.
        QVERIFY(found >= 0);
        QCOMPARE(places[found].path, place);
    }

    void uriList_data()
    {
        QTest::addColumn<QByteArray>("uriList");
        QTest::addColumn<QByteArrayList>("paths");

        // Lines starting with '#' are comments, and the CR before each LF must be stripped.
        QTest::newRow("lines end in CR LF, comments left out")
            << QByteArray("# from a file manager\r\nfile:///home/ann/Videos\r\nfile:///home/ann/a.mp4\r\n")
            << QByteArrayList{"/home/ann/Videos", "/home/ann/a.mp4"};
        QTest::newRow("LF alone, no line end at the end")
            << QByteArray("file:///a\nfile:///b") << QByteArrayList{"/a", "/b"};
        // Escapes decode to raw bytes, so "%E6" stays a lone byte that is not UTF-8, and hex
        // digits are accepted in either case.
        QTest::newRow("escapes give bytes, a byte that is not UTF-8 kept")
            << QByteArray("file:///home/ann/Caf%E6%20films/%C3%A9t%c3%A9.mp4\r\n")
            << QByteArrayList{"/home/ann/Caf\xe6 films/\xc3\xa9t\xc3\xa9.mp4"};
        QTest::newRow("trailing slashes dropped, the root kept")
            << QByteArray("file:///home/ann/Videos/\r\nfile:///\r\n") << QByteArrayList{"/home/ann/Videos", "/"};
        // An empty host, "localhost" and the one-slash form "file:/c" all count as local, and the
        // scheme is matched in any case.
        QTest::newRow("localhost and the scheme in capitals")
            << QByteArray("file://localhost/a\r\nFILE:///b\r\nfile:/c\r\n") << QByteArrayList{"/a", "/b", "/c"};
        // Only "file" URIs on this machine with an absolute path survive; the rest of the list is
        // still read, as the last line shows.
        QTest::newRow("another host, another scheme, a relative path: left out")
            << QByteArray("file://nas.example/films/a.mp4\r\nhttps://example.org/a.mp4\r\nfile:a.mp4\r\n"
                          "a.mp4\r\nfile:///kept\r\n")
            << QByteArrayList{"/kept"};
        // A line with an escaped NUL, a non-hex escape or an escape cut short is dropped whole;
        // "%41" decodes to "A".
        QTest::newRow("an escape of NUL or a broken one: left out")
            << QByteArray("file:///a%00b\r\nfile:///a%zz\r\nfile:///a%4\r\nfile:///kept%41\r\n")
            << QByteArrayList{"/keptA"};
        // A literal '?' or '#' drops the line, but "%23" decodes to '#' inside the path and is
        // kept.
        QTest::newRow("a query or a fragment: left out")
            << QByteArray("file:///a?b\r\nfile:///a#b\r\nfile:///a%23b\r\n") << QByteArrayList{"/a#b"};
        QTest::newRow("nothing") << QByteArray() << QByteArrayList{};
    }
    void uriList()
    {
        QFETCH(QByteArray, uriList);
        QFETCH(QByteArrayList, paths);
        QCOMPARE(LocalPathsOfUriList(uriList), paths);
    }

    void uriListOfThisMachinesName()
    {
        // The buffer is zeroed and gethostname is given one byte less, so the name stays
        // NUL-terminated even when truncated.
        char name[256] = {};
        QCOMPARE(::gethostname(name, sizeof name - 1), 0);
        // A host equal to this machine's own name counts as local, like "localhost".
        QCOMPARE(LocalPathsOfUriList("file://" + QByteArray(name) + "/a.mp4\r\n"), QByteArrayList{"/a.mp4"});
    }

    void foldersAndMatchingFiles()
    {
        // Folders, links to folders and files in any letter case count; other
        // files, links to nothing and what is gone do not.
        for (const char *folder : {"Videos", "Caf\xe9"})
            QVERIFY(MakeFolders(homePath + '/' + folder));
        // "a.mp4.part" does not end in ".mp4" and "notes.txt" does not match, so they are dropped;
        // the two upper-case names must still match.
        for (const char *file : {"a.mp4", "B.MP4", "c.Mp4", "notes.txt", "a.mp4.part"})
            QVERIFY(WriteBytes(homePath + '/' + file, "x"));
        // The link target is relative to the link's folder, so to-videos points at home's Videos
        // folder.
        QCOMPARE(::symlink("Videos", (homePath + "/to-videos").constData()), 0);
        // Its target never exists, so the link leads nowhere.
        QCOMPARE(::symlink("gone.mp4", (homePath + "/dangling.mp4").constData()), 0);

        QByteArrayList dropped;
        // Includes a name that does not exist, and a.mp4 twice.
        for (const char *name : {"notes.txt", "Videos", "B.MP4", "gone", "a.mp4", "Caf\xe9", "a.mp4.part",
                                 "to-videos", "dangling.mp4", "c.Mp4", "a.mp4"})
            dropped.append(homePath + '/' + name);
        // Drop order and the duplicate are kept; the flag is true for folders, including the link
        // to one, and false for matching files.
        const QList<DroppedPath> expected{{homePath + "/Videos", true},  {homePath + "/B.MP4", false},
                                          {homePath + "/a.mp4", false},  {homePath + "/Caf\xe9", true},
                                          {homePath + "/to-videos", true}, {homePath + "/c.Mp4", false},
                                          {homePath + "/a.mp4", false}};
        QCOMPARE(FoldersAndMatchingFiles(dropped, "*.mp4"), expected);
    }

private:
    // Held by pointer so init can make a new temporary folder per row and cleanup can destroy it
    // after RemoveTree.
    std::unique_ptr<QTemporaryDir> home;
    // Stays set after cleanup, but init overwrites it before the next row uses it.
    QByteArray homePath;
};

// Runs the tests under the program's own application object.
QUENLOW_TEST_MAIN(TestPlaces)
#include "tst_places.moc"
