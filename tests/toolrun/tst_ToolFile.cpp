// Writing and removing the tool file. This program embeds the stand-in tool;
// its own directory is its application directory.

#include "shell/Exception.h"
#include "toolrun/Resource.h"
#include "toolrun/ToolFile.h"

#include "StandInRecord.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Where the tool file goes, that folder made ready (the user's private one
// when run as an ordinary user).
QString ToolFile()
{
    return QFile::decodeName(ToolFilePath(ToolPlaceUse::MakeReady));
}

// Which file the path itself names; {} when there is none.
FileIdentity IdentityOf(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    return IdentityOf(status);
}

// errno of opening the file for writing, 0 when that works: ETXTBSY while a
// process runs from it.
int OpenForWritingError(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// The tool file put there anew (another inode) by someone else: the bytes, in mode `mode`.
void PutInPlace(const QString &path, const QByteArray &bytes, mode_t mode)
{
    const QString other = path + ".other";
    WriteAll(other, bytes);
    QVERIFY(::chmod(QFile::encodeName(other).constData(), mode) == 0);
    QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
}

mode_t Mode(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The message the step threw, or empty.
template<typename Step>
QString ErrorOf(Step step)
{
    try {
        step();
    } catch (const Exception &error) {
        return error.Message();
    }
    return QString();
}

QString DeployError(DeployedTool &tool)
{
    return ErrorOf([&] { tool.Deploy(); });
}

QString EnsureError(DeployedTool &tool)
{
    return ErrorOf([&] { tool.EnsureBeforeStart(); });
}

QString DeployError()
{
    DeployedTool tool;
    return DeployError(tool);
}

// The entries of the folder the path lies in, but the lock file that windows
// hold there: it is made by the first window and never deleted.
QStringList EntriesBeside(const QString &path)
{
    QStringList entries = QDir(QFileInfo(path).path()).entryList(QDir::AllEntries | QDir::Hidden);
    entries.removeAll(QStringLiteral(".mp4box.lock"));
    return entries;
}

// A new image's name, as a write cut short by a kill leaves it.
QString LeftoverImage(const QString &toolFile)
{
    return QFileInfo(toolFile).path() + "/.mp4box-Ab12Cd";
}

struct HelperOutcome
{
    bool setUp = false; // false: the condition could not be made here
    QString output;
};

// The environment without any place for a private folder (HOME, XDG_*).
QProcessEnvironment WithoutPrivateFolders()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

HelperOutcome DeployInHelper(const QStringList &condition,
                             const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess helper;
    helper.setProcessEnvironment(environment);
    helper.start(QStringLiteral(DEPLOY_HELPER_PATH), condition);
    if (!helper.waitForFinished(120000) || helper.exitStatus() != QProcess::NormalExit)
        return {true, QStringLiteral("the helper did not finish")};
    return {helper.exitCode() != 2, QString::fromLocal8Bit(helper.readAllStandardOutput()).trimmed()};
}

} // namespace

class ToolFileTest : public QObject
{
    Q_OBJECT

private:
    const QByteArray standIn = ReadAll(QStringLiteral(STANDIN_PATH));
    const QString helperToolFile = QFileInfo(QStringLiteral(DEPLOY_HELPER_PATH)).absolutePath() + "/mp4box";

    void RemoveToolFile(const QString &path)
    {
        QDir(path).removeRecursively();
        QFile::remove(path);
    }

private slots:
    void initTestCase()
    {
        // The copy has to go through several full blocks and one shorter last block.
        QVERIFY(standIn.size() > 2 * 61440);
        QVERIFY(standIn.size() % 61440 != 0);
    }

    void init()
    {
        RemoveToolFile(ToolFile());
        RemoveToolFile(helperToolFile);
    }

    void cleanupTestCase() { init(); }

    void applicationDirectoryIsTheExecutables()
    {
        QCOMPARE(ApplicationDirectory(), QFile::encodeName(QCoreApplication::applicationDirPath() + '/'));
        QCOMPARE(ToolFilePath(), ApplicationDirectory() + "mp4box");
    }

    void resourceFoundWithoutRegardToCase_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("error");
        QTest::newRow("lower case") << QByteArray("mp4box") << QString();
        QTest::newRow("upper case") << QByteArray("MP4BOX") << QString();
        QTest::newRow("mixed case") << QByteArray("Mp4Box") << QString();
        QTest::newRow("longer name") << QByteArray("mp4boxx") << "Resource mp4boxx not found";
        QTest::newRow("prefix") << QByteArray("mp4bo") << "Resource mp4bo not found";
    }

    void resourceFoundWithoutRegardToCase()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, error);
        try {
            ResourceStream image(name);
            QVERIFY2(error.isEmpty(), "found a resource that is not there");
            QByteArray bytes(qsizetype(image.Size()), '\0');
            image.ReadBuffer(bytes.data(), image.Size());
            QCOMPARE(bytes, standIn);
        } catch (const Exception &thrown) {
            QCOMPARE(thrown.Message(), error);
        }
    }

    void readingPastTheImageIsAnError()
    {
        ResourceStream image("mp4box");
        QByteArray bytes(qsizetype(image.Size()), '\0');
        image.ReadBuffer(bytes.data(), image.Size() - 1);
        try {
            image.ReadBuffer(bytes.data(), 2);
            QFAIL("read past the end of the image");
        } catch (const Exception &thrown) {
            QCOMPARE(thrown.Message(), QStringLiteral("Stream read error"));
        }
    }

    // Two presses in a row: whatever was there, the file ends up the image, runnable.
    // Only a file that is the image already, runnable, is kept as it is.
    void deployWritesTheImageRunnable_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<int>("modeBefore");
        QTest::addColumn<bool>("kept");
        QByteArray lastByteChanged = standIn;
        lastByteChanged.back() = char(~lastByteChanged.back());
        QTest::newRow("no file") << QByteArray() << 0 << false;
        QTest::newRow("longer file") << QByteArray(standIn.size() + 100000, 'x') << 0755 << false;
        QTest::newRow("file that cannot run") << QByteArray("old") << 0600 << false;
        QTest::newRow("the image, cannot run") << standIn << 0644 << false;
        QTest::newRow("the image, last byte changed") << lastByteChanged << 0755 << false;
        QTest::newRow("the image") << standIn << 0755 << true;
    }

    void deployWritesTheImageRunnable()
    {
        QFETCH(QByteArray, before);
        QFETCH(int, modeBefore);
        QFETCH(bool, kept);
        if (modeBefore)
            PutInPlace(ToolFile(), before, mode_t(modeBefore));
        // Each press is a window of its own, which finds the file there.
        FileIdentity identityBefore = IdentityOf(ToolFile());
        for (int press = 1; press <= 2; ++press) {
            QCOMPARE(DeployError(), QString());
            QCOMPARE(ReadAll(ToolFile()), standIn);
            QCOMPARE(Mode(ToolFile()), mode_t(0755));
            // The second press finds the image and writes nothing.
            QCOMPARE(IdentityOf(ToolFile()) == identityBefore, kept || press == 2);
            identityBefore = IdentityOf(ToolFile());
        }
        // It really runs: the stand-in records its argv.
        QTemporaryDir scratch;
        const QString record = scratch.filePath("record");
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUENLOW_STANDIN_RECORD", record);
        tool.setProcessEnvironment(environment);
        tool.start(ToolFile(), {"probe"});
        QVERIFY(tool.waitForFinished(60000));
        QCOMPARE(tool.exitCode(), 0);
        const QList<StandInRun> runs = ReadStandInRuns(record);
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs.first().argv, (QList<QByteArray>{QFile::encodeName(ToolFile()), "probe"}));
    }

    void cannotCreateFile_data()
    {
        QTest::addColumn<bool>("readOnlyMount");
        QTest::addColumn<QString>("reason");
        QTest::newRow("read-only directory") << true << "Read-only file system";
        QTest::newRow("directory in the way") << false << "Is a directory";
    }

    void cannotCreateFile()
    {
        QFETCH(bool, readOnlyMount);
        QFETCH(QString, reason);
        if (readOnlyMount) {
            // Root ignores permission bits; a read-only mount it cannot ignore.
            // With no private folder to turn to, the error names the program's.
            const HelperOutcome outcome = DeployInHelper({"read-only-directory"}, WithoutPrivateFolders());
            if (!outcome.setUp)
                QSKIP(qPrintable(outcome.output));
            QCOMPARE(outcome.output, QStringLiteral("Cannot create file \"%1\". %2").arg(helperToolFile, reason));
            QVERIFY(!QFile::exists(helperToolFile));
        } else {
            QVERIFY(QDir().mkdir(ToolFile()));
            QCOMPARE(DeployError(), QStringLiteral("Cannot create file \"%1\". %2").arg(ToolFile(), reason));
        }
    }

    // A program folder that cannot be written, or that runs no programs: the
    // tool goes to the runtime folder.
    void programFolderPassedOverForTheRuntimeFolder_data()
    {
        QTest::addColumn<QString>("condition");
        QTest::newRow("read-only") << "read-only-directory";
        QTest::newRow("noexec") << "noexec-directory";
    }

    void programFolderPassedOverForTheRuntimeFolder()
    {
        QFETCH(QString, condition);
        QTemporaryDir runtime; // mode 0700, ours
        QVERIFY(runtime.isValid());
        QProcessEnvironment environment = WithoutPrivateFolders();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        const HelperOutcome outcome = DeployInHelper({condition}, environment);
        if (!outcome.setUp)
            QSKIP(qPrintable(outcome.output));
        const QString toolFile = runtime.filePath(QStringLiteral("quenlow/mp4box"));
        QCOMPARE(outcome.output, "deployed to " + toolFile);
        QCOMPARE(ReadAll(toolFile), standIn);
        QCOMPARE(Mode(toolFile), mode_t(0755));
        QVERIFY(!QFile::exists(helperToolFile));
    }

    // A block cut short: the error, and the tool file stays as it was, with
    // nothing partly written left beside it.
    void shortWriteIsAStreamWriteError_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::newRow("no tool file") << QByteArray();
        QTest::newRow("tool file from before") << QByteArray("earlier tool");
    }

    void shortWriteIsAStreamWriteError()
    {
        QFETCH(QByteArray, before);
        if (!before.isEmpty())
            WriteAll(helperToolFile, before);
        const QStringList entriesBefore = EntriesBeside(helperToolFile);
        const int limit = 4096;
        const HelperOutcome outcome = DeployInHelper({"file-size-limit", QString::number(limit)});
        QVERIFY(outcome.setUp);
        QCOMPARE(outcome.output, QStringLiteral("Stream write error"));
        QCOMPARE(QFile::exists(helperToolFile), !before.isEmpty());
        QCOMPARE(ReadAll(helperToolFile), before);
        QCOMPARE(EntriesBeside(helperToolFile), entriesBefore);
    }

    // The new image takes the tool file's place whole: whoever had the old
    // one open (a terminal about to run it) still reads the old one whole.
    void deployReplacesTheToolFileWhole()
    {
        const QByteArray older = QByteArray("an older tool ").repeated(20000);
        PutInPlace(ToolFile(), older, 0755);
        QFile old(ToolFile());
        QVERIFY(old.open(QIODevice::ReadOnly));
        const QStringList entries = EntriesBeside(ToolFile());

        struct stat oldStatus {};
        QVERIFY(::fstat(old.handle(), &oldStatus) == 0);

        QCOMPARE(DeployError(), QString());
        QVERIFY(IdentityOf(ToolFile()).inode != oldStatus.st_ino);
        QCOMPARE(old.readAll(), older);
        QCOMPARE(ReadAll(ToolFile()), standIn);
        QCOMPARE(EntriesBeside(ToolFile()), entries);
    }

    // What may befall the tool file between two starts of a window's tools
    // (another window of the user's shares the place), and what the check
    // before the next start makes of it.
    void ensureBeforeStart_data()
    {
        QTest::addColumn<QString>("between"); // untouched, deleted, or what is put in its place
        QTest::addColumn<bool>("kept");       // the file there then stays, not written again
        QTest::newRow("untouched") << "untouched" << true;
        QTest::newRow("deleted") << "deleted" << false;
        QTest::newRow("other bytes") << "other bytes" << false;
        QTest::newRow("the image, another window's") << "the image" << true;
        QTest::newRow("the image, cannot run") << "the image, 0644" << false;
        // Made the moment the tool file is deleted: it may get the tool file's inode number.
        QTest::newRow("a link to the image") << "a link" << false;
    }

    void ensureBeforeStart()
    {
        QFETCH(QString, between);
        QFETCH(bool, kept);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        DeployedTool window;
        QCOMPARE(DeployError(window), QString());
        QCOMPARE(window.Path(), QFile::encodeName(ToolFile()));

        if (between == "deleted") {
            QVERIFY(QFile::remove(ToolFile()));
        } else if (between == "other bytes") {
            PutInPlace(ToolFile(), "#!/bin/sh\necho not the tool\n", 0755);
        } else if (between == "the image") {
            PutInPlace(ToolFile(), standIn, 0755);
        } else if (between == "the image, 0644") {
            PutInPlace(ToolFile(), standIn, 0644);
        } else if (between == "a link") {
            const QString image = scratch.filePath("image");
            WriteAll(image, standIn);
            QVERIFY(::chmod(QFile::encodeName(image).constData(), 0755) == 0);
            QVERIFY(QFile::remove(ToolFile()));
            QVERIFY(QFile::link(image, ToolFile()));
        }
        FileIdentity there = IdentityOf(ToolFile());

        for (int start = 1; start <= 2; ++start) {
            QCOMPARE(EnsureError(window), QString());
            QCOMPARE(ReadAll(ToolFile()), standIn);
            QCOMPARE(Mode(ToolFile()), mode_t(0755));
            QVERIFY(!QFileInfo(ToolFile()).isSymLink());
            // Written again at most once: the second start finds it this window's.
            QCOMPARE(IdentityOf(ToolFile()) == there, kept || start == 2);
            there = IdentityOf(ToolFile());
        }
        QCOMPARE(ReadAll(scratch.filePath("image")), between == "a link" ? standIn : QByteArray());
    }

    // A window's first start with no press before it still finds the tool there.
    void ensureBeforeStartDeploysWhenNothingWasYet()
    {
        DeployedTool window;
        QCOMPARE(EnsureError(window), QString());
        QCOMPARE(ReadAll(ToolFile()), standIn);
        QCOMPARE(window.Path(), QFile::encodeName(ToolFile()));
    }

    // A press while a tool runs from the tool file, or from an older program
    // in its place: no "Text file busy", the running process goes on, and the
    // tool file is the image afterwards.
    void deployWhileAProcessRunsFromTheToolFile_data()
    {
        QTest::addColumn<bool>("image"); // the process runs the image; else a copy of sleep
        QTest::newRow("the tool") << true;
        QTest::newRow("another program") << false;
    }

    void deployWhileAProcessRunsFromTheToolFile()
    {
        QFETCH(bool, image);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString hold = scratch.filePath("hold");
        WriteAll(hold, QByteArray());
        QProcess running;
        if (image) {
            QCOMPARE(DeployError(), QString());
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("QUENLOW_STANDIN_HOLD", hold);
            running.setProcessEnvironment(environment);
            running.start(ToolFile(), {"-inter", "0.5", "/v/a.mp4"});
        } else {
            const QString sleep = QStandardPaths::findExecutable("sleep");
            QVERIFY(!sleep.isEmpty());
            PutInPlace(ToolFile(), ReadAll(sleep), 0755);
            running.start(ToolFile(), {"300"});
        }
        QVERIFY(running.waitForStarted(60000));
        const auto stop = qScopeGuard([&] {
            QFile::remove(hold);
            running.kill();
            running.waitForFinished(60000);
        });
        QCOMPARE(OpenForWritingError(ToolFile()), ETXTBSY); // it really runs from there
        const FileIdentity before = IdentityOf(ToolFile());

        for (int press = 1; press <= 2; ++press) {
            QCOMPARE(DeployError(), QString());
            QCOMPARE(ReadAll(ToolFile()), standIn);
        }
        QCOMPARE(IdentityOf(ToolFile()) == before, image);
        QCOMPARE(running.state(), QProcess::Running);
        if (image) {
            QFile::remove(hold);
            QVERIFY(running.waitForFinished(60000));
            QCOMPARE(running.exitStatus(), QProcess::NormalExit);
            QCOMPARE(running.exitCode(), 0);
        }
    }

    // Two windows share the tool file: the second takes the first's, and the
    // tool file stays while either is open; the last to close deletes it.
    void twoWindowsShareTheToolFile()
    {
        DeployedTool first;
        DeployedTool second;
        QCOMPARE(DeployError(first), QString());
        const FileIdentity written = IdentityOf(ToolFile());
        QCOMPARE(DeployError(second), QString());
        QVERIFY(IdentityOf(ToolFile()) == written);

        first.Remove();
        QVERIFY(IdentityOf(ToolFile()) == written);
        QCOMPARE(EnsureError(second), QString());
        QVERIFY(IdentityOf(ToolFile()) == written);

        second.Remove();
        QVERIFY(!QFile::exists(ToolFile()));
    }

    // The close of the user's last window deletes the tool file and what
    // killed writes left, pressed or not; but only the image as deployed,
    // never a program of the user's own by that name, and nothing while
    // another window is open.
    void lastWindowCloses_data()
    {
        QTest::addColumn<QString>("there");      // the image, the image 0644, a link to the image, the user's own
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<bool>("otherWindow");
        QTest::addColumn<bool>("deleted");
        // clang-format off
        QTest::newRow("the image, never pressed")         << "the image"       << false << false << true;
        QTest::newRow("the image, pressed")               << "the image"       << true  << false << true;
        QTest::newRow("the user's own mp4box")            << "the user's own"  << false << false << false;
        QTest::newRow("the image, cannot run")            << "the image, 0644" << false << false << false;
        QTest::newRow("a link to the image")              << "a link"          << false << false << false;
        QTest::newRow("the image, another window open")   << "the image"       << true  << true  << false;
        QTest::newRow("never pressed, another window")    << "the image"       << false << true  << false;
        // clang-format on
    }

    void lastWindowCloses()
    {
        QFETCH(QString, there);
        QFETCH(bool, pressed);
        QFETCH(bool, otherWindow);
        QFETCH(bool, deleted);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString image = scratch.filePath("image");
        WriteAll(image, standIn);
        QVERIFY(::chmod(QFile::encodeName(image).constData(), 0755) == 0);

        std::optional<DeployedTool> other;
        if (otherWindow)
            other.emplace();
        DeployedTool window;
        if (pressed)
            QCOMPARE(DeployError(window), QString());
        if (there == "the image")
            PutInPlace(ToolFile(), standIn, 0755);
        else if (there == "the image, 0644")
            PutInPlace(ToolFile(), standIn, 0644);
        else if (there == "a link")
            QVERIFY(QFile::link(image, ToolFile()));
        else
            PutInPlace(ToolFile(), "#!/bin/sh\necho the user's own\n", 0755);
        const QByteArray bytes = ReadAll(ToolFile());
        // Left by a window killed while it wrote, after this one began.
        WriteAll(LeftoverImage(ToolFile()), "cut short");

        window.Remove();
        QCOMPARE(QFileInfo(ToolFile()).exists() || QFileInfo(ToolFile()).isSymLink(), !deleted);
        if (!deleted)
            QCOMPARE(ReadAll(ToolFile()), bytes);
        QCOMPARE(QFile::exists(LeftoverImage(ToolFile())), otherWindow);
        QCOMPARE(ReadAll(image), standIn);
        QFile::remove(ToolFile());
        QFile::remove(LeftoverImage(ToolFile()));
    }

    // A window that finds no other alive clears what killed writes left
    // when it begins; while another lives, one may be writing just then.
    void leftoverImagesGoWhenNoOtherWindowLives()
    {
        WriteAll(LeftoverImage(ToolFile()), "cut short");
        const QString notANewImage = QFileInfo(ToolFile()).path() + "/.mp4box-Ab12C";
        WriteAll(notANewImage, "not of that name");
        {
            DeployedTool first;
            QVERIFY(!QFile::exists(LeftoverImage(ToolFile())));
            WriteAll(LeftoverImage(ToolFile()), "being written");
            DeployedTool second;
            QVERIFY(QFile::exists(LeftoverImage(ToolFile())));
        }
        QVERIFY(QFile::exists(notANewImage));
        QFile::remove(notANewImage);
        QFile::remove(LeftoverImage(ToolFile()));
    }

    // No program a window starts holds its place on: once the window is
    // gone, the next one is the last, though that program still runs.
    void startedProgramsDoNotHoldThePlace()
    {
        QProcess running;
        {
            DeployedTool window;
            QCOMPARE(DeployError(window), QString());
            running.start(QStandardPaths::findExecutable("sleep"), {"300"});
            QVERIFY(running.waitForStarted(60000));
        }
        const auto stop = qScopeGuard([&] {
            running.kill();
            running.waitForFinished(60000);
        });
        DeployedTool next;
        next.Remove();
        QVERIFY(!QFile::exists(ToolFile()));
    }

    void removeDeletesTheToolFile()
    {
        QCOMPARE(DeployError(), QString());
        DeployedTool tool;
        tool.Deploy();
        tool.Remove();
        QVERIFY(!QFile::exists(ToolFile()));
        // Closing with no tool file there says nothing and leaves nothing.
        tool.Remove();
        QVERIFY(!QFile::exists(ToolFile()));
    }
};

QTEST_GUILESS_MAIN(ToolFileTest)
#include "tst_ToolFile.moc"
