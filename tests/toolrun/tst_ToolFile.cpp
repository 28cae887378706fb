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
#include <QTemporaryDir>
#include <QTest>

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

QString ToolFile()
{
    return QFile::decodeName(ToolFilePath());
}

mode_t Mode(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The message DeployTool threw, or empty.
QString DeployError()
{
    try {
        DeployTool();
    } catch (const Exception &error) {
        return error.Message();
    }
    return QString();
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
    void deployWritesTheImageRunnable_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<int>("modeBefore");
        QTest::newRow("no file") << QByteArray() << 0;
        QTest::newRow("longer file") << QByteArray(standIn.size() + 100000, 'x') << 0755;
        QTest::newRow("file that cannot run") << QByteArray("old") << 0600;
    }

    void deployWritesTheImageRunnable()
    {
        QFETCH(QByteArray, before);
        QFETCH(int, modeBefore);
        if (modeBefore) {
            WriteAll(ToolFile(), before);
            QVERIFY(::chmod(QFile::encodeName(ToolFile()).constData(), mode_t(modeBefore)) == 0);
        }
        for (int press = 1; press <= 2; ++press) {
            QCOMPARE(DeployError(), QString());
            QCOMPARE(ReadAll(ToolFile()), standIn);
            QCOMPARE(Mode(ToolFile()), mode_t(0755));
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

    // A program folder that cannot be written: the tool goes to the runtime folder.
    void readOnlyProgramFolderDeploysToTheRuntimeFolder()
    {
        QTemporaryDir runtime; // mode 0700, ours
        QVERIFY(runtime.isValid());
        QProcessEnvironment environment = WithoutPrivateFolders();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        const HelperOutcome outcome = DeployInHelper({"read-only-directory"}, environment);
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
        const QStringList entriesBefore = QDir(QFileInfo(helperToolFile).path()).entryList(QDir::AllEntries | QDir::Hidden);
        const int limit = 4096;
        const HelperOutcome outcome = DeployInHelper({"file-size-limit", QString::number(limit)});
        QVERIFY(outcome.setUp);
        QCOMPARE(outcome.output, QStringLiteral("Stream write error"));
        QCOMPARE(QFile::exists(helperToolFile), !before.isEmpty());
        QCOMPARE(ReadAll(helperToolFile), before);
        QCOMPARE(QDir(QFileInfo(helperToolFile).path()).entryList(QDir::AllEntries | QDir::Hidden), entriesBefore);
    }

    // The new image takes the tool file's place whole: whoever had the old
    // one open (a terminal about to run it) still reads the old one whole.
    void deployReplacesTheToolFileWhole()
    {
        QCOMPARE(DeployError(), QString());
        QFile old(ToolFile());
        QVERIFY(old.open(QIODevice::ReadOnly));
        struct stat oldStatus {};
        QVERIFY(::fstat(old.handle(), &oldStatus) == 0);
        const QStringList entries = QDir(QFileInfo(ToolFile()).path()).entryList(QDir::AllEntries | QDir::Hidden);

        QCOMPARE(DeployError(), QString());
        struct stat newStatus {};
        QVERIFY(::stat(QFile::encodeName(ToolFile()).constData(), &newStatus) == 0);
        QVERIFY(newStatus.st_ino != oldStatus.st_ino);
        QCOMPARE(old.readAll(), standIn);
        QCOMPARE(ReadAll(ToolFile()), standIn);
        QCOMPARE(QDir(QFileInfo(ToolFile()).path()).entryList(QDir::AllEntries | QDir::Hidden), entries);
    }

    void removeDeletesTheToolFile()
    {
        QCOMPARE(DeployError(), QString());
        RemoveTool();
        QVERIFY(!QFile::exists(ToolFile()));
        // Closing with no tool file there says nothing and leaves nothing.
        RemoveTool();
        QVERIFY(!QFile::exists(ToolFile()));
    }
};

QTEST_GUILESS_MAIN(ToolFileTest)
#include "tst_ToolFile.moc"
