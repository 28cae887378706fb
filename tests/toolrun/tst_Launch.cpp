// Starting the tool over a batch. This program embeds the stand-in tool, which
// records its argv, and adopts every process it starts (child subreaper), so
// it can count them exactly and wait for them to end.

#include "shell/Exception.h"
#include "toolrun/BatchLaunch.h"
#include "toolrun/LaunchWatch.h"
#include "toolrun/ToolFile.h"

#include "StandInRecord.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <sys/prctl.h>
#include <sys/wait.h>

using Argv = QList<QByteArray>;

namespace {

// What the window's "Edit all files" does with its list.
QList<pid_t> Press(const QList<QByteArray> &entries, LaunchWatch &watch)
{
    DeployTool();
    return LaunchTools(entries, watch);
}

bool Running(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

void Touch(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

Argv ToolArgv(const QByteArray &entry)
{
    return {ToolFilePath(), "-inter", "0.5", entry};
}

struct Ended
{
    QList<pid_t> pids;
    bool allSucceeded = true;
};

// Waits until every process started so far has ended: all were adopted by us.
Ended ReapAll()
{
    Ended ended;
    QDeadlineTimer deadline(std::chrono::minutes(2));
    while (!deadline.hasExpired()) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            ended.pids.append(pid);
            ended.allSucceeded = ended.allSucceeded && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        } else if (pid < 0 && errno == ECHILD) {
            return ended;
        } else {
            QThread::msleep(10);
        }
    }
    ended.allSucceeded = false;
    return ended;
}

QSet<pid_t> AsSet(const QList<pid_t> &pids)
{
    return QSet<pid_t>(pids.begin(), pids.end());
}

// The argv each started process's tool run got, in start order.
QList<Argv> ToolRunsInStartOrder(const QList<pid_t> &started, const QList<StandInRun> &runs)
{
    QList<Argv> ordered;
    for (pid_t pid : started) {
        for (const StandInRun &run : runs) {
            if (run.pid == pid && run.argv.value(0) == ToolFilePath())
                ordered.append(run.argv);
        }
    }
    return ordered;
}

} // namespace

class LaunchTest : public QObject
{
    Q_OBJECT

    QTemporaryDir scratch;
    QString record;
    QString emptyPathDirectory;
    QByteArray originalPath = qgetenv("PATH");
    LaunchWatch watch;

    // Stand-in terminals on PATH: the stand-in under a terminal's name records
    // its argv, then runs what follows -e.
    void PutTerminalsOnPath(const QTemporaryDir &bin, const QStringList &names)
    {
        for (const QString &name : names)
            QVERIFY(QFile::link(QStringLiteral(STANDIN_PATH), bin.filePath(name)));
        qputenv("PATH", QFile::encodeName(emptyPathDirectory + ':' + bin.path()));
    }

    // Presses for one file through a stand-in xterm (put on the path from
    // `bin`) that waits while `holdTerminal` exists before it runs the tool.
    QList<pid_t> PressThroughAHeldTerminal(const QString &holdTerminal, const QTemporaryDir &bin)
    {
        Touch(holdTerminal);
        qputenv("QUENLOW_STANDIN_HOLD_TERMINAL", QFile::encodeName(holdTerminal));
        PutTerminalsOnPath(bin, {"xterm"});
        const QList<pid_t> started = Press({"/v/a.mp4"}, watch);
        qunsetenv("QUENLOW_STANDIN_HOLD_TERMINAL");
        return started;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
        QVERIFY(scratch.isValid());
        record = scratch.filePath("record");
        emptyPathDirectory = scratch.filePath("empty-path");
        QVERIFY(QDir().mkpath(emptyPathDirectory));
        qputenv("QUENLOW_STANDIN_RECORD", QFile::encodeName(record));
        // The tools must run where the program runs, not where the tool file lies.
        QVERIFY(QDir::setCurrent(scratch.path()));
    }

    void init()
    {
        // No terminal emulator unless a test puts one on PATH.
        qputenv("PATH", QFile::encodeName(emptyPathDirectory));
        QFile::remove(record);
        QFile::remove(QFile::decodeName(ToolFilePath()));
    }

    void cleanup()
    {
        qputenv("PATH", originalPath);
        QFile::remove(QFile::decodeName(ToolFilePath()));
    }

    void parametersText_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QByteArray>("parameters");
        QTest::newRow("plain") << QByteArray("/v/a.mp4") << QByteArray("-inter 0.5 \"/v/a.mp4\"");
        QTest::newRow("blanks") << QByteArray("/v/a b.mp4") << QByteArray("-inter 0.5 \"/v/a b.mp4\"");
    }

    void parametersText()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QByteArray, parameters);
        QCOMPARE(ToolParameters(entry), parameters);
    }

    // Nothing between the list and the tool reinterprets the bytes.
    void awkwardNamesReachTheToolUnchanged_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::newRow("blank") << QByteArray("/videos/a b.mp4");
        QTest::newRow("double quotes") << QByteArray("/videos/say \"cheese\".mp4");
        QTest::newRow("dollar and backticks") << QByteArray("/videos/$HOME `id` $(id).mp4");
        QTest::newRow("newline") << QByteArray("/videos/two\nlines.mp4");
        QTest::newRow("not UTF-8") << QByteArray("/videos/caf\xe9 \xff\xfe.mp4");
        QTest::newRow("shell operators") << QByteArray("/videos/a;b|c&d>e<f'g\\h*.mp4");
    }

    void awkwardNamesReachTheToolUnchanged()
    {
        QFETCH(QByteArray, entry);
        const QList<pid_t> started = Press({entry}, watch);
        QCOMPARE(started.size(), 1);
        const Ended ended = ReapAll();
        QVERIFY(ended.allSucceeded);
        QCOMPARE(ended.pids, started);
        QCOMPARE(ToolRunsInStartOrder(started, ReadStandInRuns(record)), QList<Argv>{ToolArgv(entry)});
    }

    void emptyListWritesTheToolAndStartsNothing()
    {
        QCOMPARE(Press({}, watch), QList<pid_t>());
        QVERIFY(QFile::exists(QFile::decodeName(ToolFilePath())));
        // Anything started would now be our child, running or a zombie.
        QCOMPARE(::waitpid(-1, nullptr, WNOHANG), pid_t(-1));
        QCOMPARE(errno, ECHILD);
        QVERIFY(!QFile::exists(record));
    }

    // One process per distinct path, in the order of first appearance.
    void oneProcessPerPathInListOrder_data()
    {
        QTest::addColumn<QList<QByteArray>>("entries");
        QTest::addColumn<QList<QByteArray>>("launched");
        const QByteArray a = "/v/a.mp4", b = "/v/b.mp4", c = "/v/c.mp4";
        QTest::newRow("three entries") << QList<QByteArray>{a, b, c} << QList<QByteArray>{a, b, c};
        QTest::newRow("reverse order") << QList<QByteArray>{c, b, a} << QList<QByteArray>{c, b, a};
        QTest::newRow("duplicates") << QList<QByteArray>{b, a, b, c, a, b} << QList<QByteArray>{b, a, c};
        QTest::newRow("same name, other folder") << QList<QByteArray>{a, "/w/a.mp4"} << QList<QByteArray>{a, "/w/a.mp4"};
    }

    void oneProcessPerPathInListOrder()
    {
        QFETCH(QList<QByteArray>, entries);
        QFETCH(QList<QByteArray>, launched);
        // Each start is complete (exec'd) before the next begins, so the
        // returned order is the order of start.
        const QList<pid_t> started = Press(entries, watch);
        const Ended ended = ReapAll();
        QVERIFY(ended.allSucceeded);
        QCOMPARE(ended.pids.size(), launched.size());
        QCOMPARE(AsSet(ended.pids), AsSet(started));
        QList<Argv> expected;
        for (const QByteArray &entry : launched)
            expected.append(ToolArgv(entry));
        const QList<StandInRun> runs = ReadStandInRuns(record);
        QCOMPARE(ToolRunsInStartOrder(started, runs), expected);
        for (const StandInRun &run : runs) {
            QCOMPARE(run.workingDirectory, QFile::encodeName(QDir::currentPath()));
            // Holding the caller's output pipes would keep its reader waiting.
            QCOMPARE(run.standardStreams, QByteArray("/dev/null /dev/null /dev/null"));
        }
    }

    void terminalShowsTheTool_data()
    {
        QTest::addColumn<QStringList>("onPath");
        QTest::addColumn<QString>("used");
        QTest::newRow("no terminal") << QStringList() << QString();
        QTest::newRow("x-terminal-emulator") << QStringList{"x-terminal-emulator"} << "x-terminal-emulator";
        QTest::newRow("xterm") << QStringList{"xterm"} << "xterm";
        QTest::newRow("both") << QStringList{"xterm", "x-terminal-emulator"} << "x-terminal-emulator";
    }

    void terminalShowsTheTool()
    {
        QFETCH(QStringList, onPath);
        QFETCH(QString, used);
        QTemporaryDir bin;
        PutTerminalsOnPath(bin, onPath);

        const QByteArray entry = "/videos/a \"b\".mp4";
        const QList<pid_t> started = Press({entry}, watch);
        QCOMPARE(started.size(), 1);
        const Ended ended = ReapAll();
        QVERIFY(ended.allSucceeded);
        QCOMPARE(ended.pids, started);

        QList<Argv> expected;
        if (!used.isEmpty())
            expected.append(Argv{QFile::encodeName(bin.filePath(used)), "-T", entry, "-e"} + ToolArgv(entry));
        expected.append(ToolArgv(entry));
        QList<Argv> recorded;
        for (const StandInRun &run : ReadStandInRuns(record)) {
            QCOMPARE(run.pid, started.first());
            QCOMPARE(run.standardStreams, QByteArray("/dev/null /dev/null /dev/null"));
            // Only a terminal can be held open for a refusal to be read.
            QCOMPARE(run.hold, used.isEmpty() ? QByteArray("-") : QByteArray("1"));
            recorded.append(run.argv);
        }
        QCOMPARE(recorded, expected);
    }

    // The tool reports that it runs: from then on the tool file may go,
    // though the tool goes on running.
    void aToolThatRunsIsNoLongerWaitedFor()
    {
        const QString hold = scratch.filePath("hold");
        Touch(hold);
        qputenv("QUENLOW_STANDIN_HOLD", QFile::encodeName(hold));
        QTemporaryDir bin;
        PutTerminalsOnPath(bin, {"xterm"});
        const QList<pid_t> started = Press({"/v/a.mp4", "/v/b.mp4"}, watch);
        qunsetenv("QUENLOW_STANDIN_HOLD");
        QCOMPARE(started.size(), 2);
        QVERIFY(watch.WaitUntilAllStarted(std::chrono::minutes(1)));
        for (pid_t pid : started)
            QVERIFY(Running(pid));
        QFile::remove(hold);
        QVERIFY(ReapAll().allSucceeded);
    }

    // A terminal slow to run its tool is waited for, up to the limit.
    void aTerminalThatHasNotRunItsToolIsWaitedFor()
    {
        const QString holdTerminal = scratch.filePath("hold-terminal");
        QTemporaryDir bin;
        const QList<pid_t> started = PressThroughAHeldTerminal(holdTerminal, bin);
        QCOMPARE(started.size(), 1);

        QVERIFY(!watch.WaitUntilAllStarted(std::chrono::milliseconds(300)));
        QFile::remove(holdTerminal);
        QVERIFY(watch.WaitUntilAllStarted(std::chrono::minutes(1)));
        const Ended ended = ReapAll();
        QVERIFY(ended.allSucceeded);
        QCOMPARE(ToolRunsInStartOrder(started, ReadStandInRuns(record)), QList<Argv>{ToolArgv("/v/a.mp4")});
    }

    // A terminal that ends without its tool ever running is not waited for.
    void aTerminalThatEndedIsNotWaitedFor()
    {
        const QString holdTerminal = scratch.filePath("hold-terminal");
        QTemporaryDir bin;
        const QList<pid_t> started = PressThroughAHeldTerminal(holdTerminal, bin);
        QCOMPARE(started.size(), 1);

        // With the tool file gone, the terminal cannot run it and ends.
        RemoveTool();
        QFile::remove(holdTerminal);
        QVERIFY(watch.WaitUntilAllStarted(std::chrono::minutes(1)));
        const Ended ended = ReapAll();
        QCOMPARE(ended.pids, started);
        QVERIFY(!ended.allSucceeded); // the terminal's exec of the tool failed
        QVERIFY(ToolRunsInStartOrder(started, ReadStandInRuns(record)).isEmpty());
    }

    // A press while a tool of the last one runs from the tool file: the file
    // is the image already and is left alone, so the press starts its tools
    // as any other, and the running tool goes on.
    void pressWhileAToolRunsStartsTheNextTools()
    {
        const QString hold = scratch.filePath("hold");
        QFile(hold).open(QIODevice::WriteOnly);
        qputenv("QUENLOW_STANDIN_HOLD", QFile::encodeName(hold));
        const QList<pid_t> first = Press({"/v/first.mp4"}, watch);
        qunsetenv("QUENLOW_STANDIN_HOLD");
        QCOMPARE(first.size(), 1);
        QVERIFY(watch.WaitUntilAllStarted(std::chrono::minutes(1)));

        QString error;
        QList<pid_t> second;
        try {
            second = Press({"/v/second.mp4"}, watch);
        } catch (const Exception &thrown) {
            error = thrown.Message();
        }
        QFile::remove(hold);
        QCOMPARE(error, QString());
        QCOMPARE(second.size(), 1);

        const Ended ended = ReapAll();
        QVERIFY(ended.allSucceeded);
        const QList<pid_t> started = first + second;
        QCOMPARE(AsSet(ended.pids), AsSet(started));
        QCOMPARE(ToolRunsInStartOrder(started, ReadStandInRuns(record)),
                 (QList<Argv>{ToolArgv("/v/first.mp4"), ToolArgv("/v/second.mp4")}));
    }
};

QTEST_GUILESS_MAIN(LaunchTest)
#include "tst_Launch.moc"
