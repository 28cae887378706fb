// "Edit all files" as a batch, with the stand-in tool that records its argv
// and reports as mp4box does, and stand-in terminals of several kinds.

#include "shell/Exception.h"
#include "toolrun/Batch.h"
#include "toolrun/BatchLaunch.h"
#include "toolrun/ReportFolder.h"
#include "toolrun/ToolFile.h"

#include "StandInRecord.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using Argv = QList<QByteArray>;
Q_DECLARE_METATYPE(FileState)

namespace {

constexpr char Token[] = "0123456789abcdef0123456789abcdef";

Argv ToolArgv(const QByteArray &entry)
{
    return {ToolFilePath(), "-inter", "0.5", entry};
}

// The tool runs recorded, in the order recorded: without the terminals.
QList<Argv> ToolRuns(const QString &record)
{
    QList<Argv> runs;
    for (const StandInRun &run : ReadStandInRuns(record)) {
        if (run.argv.value(0) == ToolFilePath())
            runs.append(run.argv);
    }
    return runs;
}

bool AllFinal(const Batch &batch)
{
    const Batch::Counts counts = batch.Count();
    return counts.files > 0 && counts.final() == counts.files;
}

bool Alive(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z ");
}

} // namespace

class BatchTest : public QObject
{
    Q_OBJECT

    QTemporaryDir scratch;
    QString record;
    QString emptyPathDirectory;
    QString runtimeFolder;
    QByteArray originalPath = qgetenv("PATH");
    std::unique_ptr<QTemporaryDir> bin;
    DeployedTool tool;

    // Stand-in terminals on PATH: the stand-in under a terminal's name
    // records its argv, then runs what follows -e.
    void PutTerminalsOnPath(const QStringList &names)
    {
        for (const QString &name : names)
            QVERIFY(QFile::link(QStringLiteral(STANDIN_PATH), bin->filePath(name)));
        qputenv("PATH", QFile::encodeName(emptyPathDirectory + ':' + bin->path()));
    }

    std::unique_ptr<Batch> NewBatch(int limit)
    {
        return std::make_unique<Batch>(limit, [this] {
            tool.EnsureBeforeStart();
            return tool.Path();
        });
    }

    // Runs the files through a batch until each has its result.
    std::unique_ptr<Batch> RunBatch(const QList<QByteArray> &files, int limit = 2)
    {
        std::unique_ptr<Batch> batch = NewBatch(limit);
        batch->Add(files);
        if (!QTest::qWaitFor([&] { return AllFinal(*batch); }, 120000))
            qWarning("the batch did not end");
        return batch;
    }

    static FileState StateOf(const Batch &batch, const QByteArray &file)
    {
        const FileResult *result = batch.Result(file);
        return result ? result->state : FileState::Waiting;
    }

    // One at a time, a.mp4's tool held at work while `hold` exists, and
    // b.mp4 waiting; null when a.mp4's tool never said how far it was.
    std::unique_ptr<Batch> OneAtWorkOneWaiting(const QString &hold)
    {
        QFile(hold).open(QIODevice::WriteOnly);
        qputenv("QUENLOW_STANDIN_HOLD", QFile::encodeName(hold));
        std::unique_ptr<Batch> batch = NewBatch(1);
        batch->Add({"/v/a.mp4", "/v/b.mp4"});
        const bool atWork = QTest::qWaitFor([&] { return batch->Result("/v/a.mp4")->percent == 50; }, 30000);
        return atWork ? std::move(batch) : nullptr;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<FileState>();
        QVERIFY(scratch.isValid());
        record = scratch.filePath("record");
        emptyPathDirectory = scratch.filePath("empty-path");
        QVERIFY(QDir().mkpath(emptyPathDirectory));
        // The report folder goes to the user's runtime folder: one of the
        // test's own unless the caller gave one.
        runtimeFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");
        struct stat runtime {};
        if (runtimeFolder.isEmpty() || ::stat(QFile::encodeName(runtimeFolder).constData(), &runtime) != 0
            || runtime.st_uid != ::geteuid() || (runtime.st_mode & 0777) != 0700) {
            runtimeFolder = scratch.filePath("runtime");
            QVERIFY(QDir().mkpath(runtimeFolder));
            QVERIFY(QFile::setPermissions(runtimeFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder));
        }
        qputenv("QUENLOW_STANDIN_RECORD", QFile::encodeName(record));
        // The tools must run where the program runs, not where the tool file lies.
        QVERIFY(QDir::setCurrent(scratch.path()));
    }

    void init()
    {
        // No terminal emulator unless a test puts one on PATH.
        qputenv("PATH", QFile::encodeName(emptyPathDirectory));
        bin = std::make_unique<QTemporaryDir>();
        QFile::remove(record);
        tool.Deploy();
    }

    void cleanup()
    {
        for (const char *name : {"QUENLOW_STANDIN_TERMINAL", "QUENLOW_STANDIN_RUNNING", "QUENLOW_STANDIN_HOLD",
                                 "QUENLOW_STANDIN_HOLD_REFUSED", "QUENLOW_STANDIN_HOLD_TERMINAL",
                                 "QUENLOW_STANDIN_HOLD_HANDED"})
            qunsetenv(name);
        qputenv("PATH", originalPath);
        tool.Remove();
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
        QTest::newRow("like a variable") << QByteArray("A=b.mp4");
    }

    void awkwardNamesReachTheToolUnchanged()
    {
        QFETCH(QByteArray, entry);
        PutTerminalsOnPath({"xterm"});
        const auto batch = RunBatch({entry});
        QCOMPARE(StateOf(*batch, entry), FileState::Rewritten);
        QCOMPARE(ToolRuns(record), QList<Argv>{ToolArgv(entry)});
    }

    // One tool per distinct path; with one at a time, in the order of first appearance.
    void oneToolPerPathInListOrder_data()
    {
        QTest::addColumn<QList<QByteArray>>("entries");
        QTest::addColumn<QList<QByteArray>>("launched");
        const QByteArray a = "/v/a.mp4", b = "/v/b.mp4", c = "/v/c.mp4";
        QTest::newRow("three entries") << QList<QByteArray>{a, b, c} << QList<QByteArray>{a, b, c};
        QTest::newRow("reverse order") << QList<QByteArray>{c, b, a} << QList<QByteArray>{c, b, a};
        QTest::newRow("duplicates") << QList<QByteArray>{b, a, b, c, a, b} << QList<QByteArray>{b, a, c};
        QTest::newRow("same name, other folder") << QList<QByteArray>{a, "/w/a.mp4"} << QList<QByteArray>{a, "/w/a.mp4"};
        QTest::newRow("empty list") << QList<QByteArray>{} << QList<QByteArray>{};
    }

    void oneToolPerPathInListOrder()
    {
        QFETCH(QList<QByteArray>, entries);
        QFETCH(QList<QByteArray>, launched);
        // A descriptor of the program's that a child would inherit unless
        // the launch closes it.
        const int inheritable = ::open("/dev/null", O_RDONLY);
        QVERIFY(inheritable > STDERR_FILENO);
        std::unique_ptr<Batch> batch = NewBatch(1);
        batch->Add(entries);
        QVERIFY(QTest::qWaitFor([&] { return batch->Count().final() == launched.size(); }, 60000));
        ::close(inheritable);
        QCOMPARE(batch->Count().files, launched.size());
        QList<Argv> expected;
        for (const QByteArray &entry : launched)
            expected.append(ToolArgv(entry));
        QCOMPARE(ToolRuns(record), expected);
        for (const StandInRun &run : ReadStandInRuns(record)) {
            QCOMPARE(run.workingDirectory, QFile::encodeName(QDir::currentPath()));
            // Holding the caller's output pipes would keep its reader
            // waiting; nothing else of the program's may stay open either.
            QCOMPARE(run.standardStreams, QByteArray("/dev/null /dev/null /dev/null"));
        }
    }

    // The terminal's command line: the report variables through env, the
    // hold asked for, and xterm's family given a readable font.
    void terminalCommand_data()
    {
        QTest::addColumn<QStringList>("onPath");
        QTest::addColumn<QString>("used");
        QTest::addColumn<bool>("font");
        QTest::addColumn<bool>("title");
        QTest::newRow("no terminal") << QStringList() << QString() << false << false;
        QTest::newRow("x-terminal-emulator") << QStringList{"x-terminal-emulator"} << "x-terminal-emulator" << false
                                             << true;
        QTest::newRow("xterm") << QStringList{"xterm"} << "xterm" << true << true;
        QTest::newRow("both") << QStringList{"xterm", "x-terminal-emulator"} << "x-terminal-emulator" << false << true;
        QTest::newRow("lxterm as x-terminal-emulator") << QStringList{"lxterm"} << "x-terminal-emulator" << true << true;
        QTest::newRow("uxterm as x-terminal-emulator") << QStringList{"uxterm"} << "x-terminal-emulator" << true << true;
        // It has no -T, and fails when given one.
        QTest::newRow("qterminal as x-terminal-emulator") << QStringList{"qterminal"} << "x-terminal-emulator" << false
                                                          << false;
    }

    void terminalCommand()
    {
        QFETCH(QStringList, onPath);
        QFETCH(QString, used);
        QFETCH(bool, font);
        QFETCH(bool, title);
        // A Debian wrapper is a file of its own that x-terminal-emulator links to.
        if (onPath.size() == 1 && onPath.first() != used && used == "x-terminal-emulator") {
            QVERIFY(QFile::copy(QStringLiteral(STANDIN_PATH), bin->filePath(onPath.first())));
            QVERIFY(QFile::setPermissions(bin->filePath(onPath.first()), QFile::ReadOwner | QFile::ExeOwner));
            QVERIFY(QFile::link(bin->filePath(onPath.first()), bin->filePath(used)));
            PutTerminalsOnPath({});
        } else {
            PutTerminalsOnPath(onPath);
        }
        const QByteArray entry = "/videos/a \"b\".mp4";
        const auto batch = RunBatch({entry});
        QCOMPARE(StateOf(*batch, entry), FileState::Rewritten);

        const QList<StandInRun> runs = ReadStandInRuns(record);
        QCOMPARE(runs.size(), used.isEmpty() ? 1 : 2);
        QCOMPARE(runs.last().argv, ToolArgv(entry));
        // Only a terminal can be held open for a refusal to be read.
        QCOMPARE(runs.last().hold, used.isEmpty() ? QByteArray("-") : QByteArray("1"));
        QCOMPARE(runs.last().reportVariables, QByteArray("QUENLOW_LAUNCH_REPORT QUENLOW_LAUNCH_TOKEN"));
        if (used.isEmpty())
            return;
        const Argv terminal = runs.first().argv;
        Argv head{QFile::encodeName(bin->filePath(used))};
        if (title)
            head += {"-T", entry};
        if (font)
            head += {"-fa", "Monospace", "-fs", "10"};
        head += {"-e", "/bin/sh", "-c"};
        QCOMPARE(terminal.mid(0, head.size()), head);
        // The settings are positional arguments of a fixed script, after the
        // script's own name; then the tool's argv, whole.
        const Argv settings = terminal.mid(head.size() + 1, 3);
        QCOMPARE(settings.value(0), QByteArray("sh"));
        QVERIFY2(settings.value(1).startsWith(QFile::encodeName(runtimeFolder + "/quenlow/reports-")),
                 settings.value(1).constData());
        QCOMPARE(settings.value(2).size(), 32);
        QCOMPARE(terminal.mid(head.size() + 4), ToolArgv(entry));
        // Nothing of the report reaches the terminal's environment.
        QCOMPARE(runs.first().reportVariables, QByteArray("-"));
    }

    // Never more than the limit at work, whether the terminal runs the tool
    // itself or hands it on and returns at once.
    void atMostTheLimitWorkAtOnce_data()
    {
        QTest::addColumn<QString>("terminalMode");
        QTest::addColumn<int>("limit");
        QTest::newRow("xterm, 3 at once") << "" << 3;
        QTest::newRow("a launcher that returns at once, 2 at once") << "handoff" << 2;
    }

    void atMostTheLimitWorkAtOnce()
    {
        QFETCH(QString, terminalMode);
        QFETCH(int, limit);
        PutTerminalsOnPath({"xterm"});
        qputenv("QUENLOW_STANDIN_TERMINAL", terminalMode.toUtf8());
        const QString running = scratch.filePath("running-" + QString::number(limit));
        QVERIFY(QDir().mkpath(running));
        QFile::remove(running + ".counts");
        qputenv("QUENLOW_STANDIN_RUNNING", QFile::encodeName(running));

        QList<QByteArray> files;
        for (int i = 0; i < 16; ++i)
            files.append("/v/clip" + QByteArray::number(i) + ".mp4");
        const auto batch = RunBatch(files, limit);
        QCOMPARE(batch->Count().of(FileState::Rewritten), files.size());

        QFile counts(running + ".counts");
        QVERIFY(counts.open(QIODevice::ReadOnly));
        const QList<QByteArray> seen = counts.readAll().trimmed().split('\n');
        QCOMPARE(seen.size(), files.size());
        int most = 0;
        for (const QByteArray &count : seen)
            most = std::max(most, count.toInt());
        QVERIFY2(most <= limit, QByteArray::number(most).constData());
        QVERIFY(most >= 2); // they did run side by side
    }

    // Every file ends with a result of its own, and the batch goes on past
    // refusals, crashes and launches that fail.
    void everyFileAccountedFor()
    {
        PutTerminalsOnPath({"xterm"});
        qputenv("QUENLOW_STANDIN_TERMINAL", "fail-some");
        const QList<QByteArray> files{"/v/a.mp4", "/v/refuse.mp4", "/v/nolaunch.mp4", "/v/crash.mp4", "/v/b.mp4",
                                      "/v/flaky.mp4"};
        const auto batch = RunBatch(files, 2);

        QCOMPARE(StateOf(*batch, "/v/a.mp4"), FileState::Rewritten);
        QCOMPARE(StateOf(*batch, "/v/b.mp4"), FileState::Rewritten);
        QCOMPARE(StateOf(*batch, "/v/flaky.mp4"), FileState::Rewritten);
        QCOMPARE(StateOf(*batch, "/v/refuse.mp4"), FileState::Refused);
        QCOMPARE(batch->Result("/v/refuse.mp4")->lastLine, QByteArray("stand-in: refused /v/refuse.mp4"));
        QCOMPARE(StateOf(*batch, "/v/crash.mp4"), FileState::Stopped);
        QCOMPARE(StateOf(*batch, "/v/nolaunch.mp4"), FileState::NotRun);
        QCOMPARE(batch->Result("/v/nolaunch.mp4")->lastLine,
                 QByteArray("the terminal ended with status 1 before the tool started"));
        // Its terminal failed at once: tried three times more, after a pause each.
        const QList<StandInRun> runs = ReadStandInRuns(record);
        const auto launchesOf = [&](const QByteArray &file) {
            return std::count_if(runs.begin(), runs.end(),
                                 [&](const StandInRun &run) { return run.argv.first() != ToolFilePath() && run.argv.last() == file; });
        };
        QCOMPARE(launchesOf("/v/nolaunch.mp4"), 4);
        QCOMPARE(launchesOf("/v/flaky.mp4"), 4);
        QCOMPARE(launchesOf("/v/a.mp4"), 1);
        QCOMPARE(ToolRuns(record).count(ToolArgv("/v/flaky.mp4")), 1);
        const Batch::Counts counts = batch->Count();
        QCOMPARE(counts.files, 6);
        QCOMPARE(counts.final(), 6);
    }

    // A terminal not known here that fails at once when given -T is tried
    // once more without it; a known one that fails is not.
    void anUnknownTerminalIsTriedWithoutTitle_data()
    {
        QTest::addColumn<QString>("terminal");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QList<bool>>("titles"); // whether each launch had -T
        QTest::addColumn<FileState>("state");
        QTest::newRow("unknown, refuses -T") << "x-terminal-emulator" << "no-title" << QList<bool>{true, false}
                                             << FileState::Rewritten;
        QTest::newRow("unknown, takes -T") << "x-terminal-emulator" << "" << QList<bool>{true} << FileState::Rewritten;
        QTest::newRow("known, fails") << "xterm" << "no-title" << QList<bool>{true, true, true, true}
                                      << FileState::NotRun;
    }

    void anUnknownTerminalIsTriedWithoutTitle()
    {
        QFETCH(QString, terminal);
        QFETCH(QString, mode);
        QFETCH(QList<bool>, titles);
        QFETCH(FileState, state);
        PutTerminalsOnPath({terminal});
        qputenv("QUENLOW_STANDIN_TERMINAL", mode.toUtf8());
        const QList<QByteArray> files{"/v/a.mp4", "/v/b.mp4"};
        const auto batch = RunBatch(files, 2);
        const QList<StandInRun> runs = ReadStandInRuns(record);
        for (const QByteArray &file : files) {
            QCOMPARE(StateOf(*batch, file), state);
            QList<bool> seen;
            for (const StandInRun &run : runs) {
                if (run.argv.first() != ToolFilePath() && run.argv.last() == file)
                    seen.append(run.argv.contains("-T"));
            }
            QCOMPARE(seen, titles);
            QCOMPARE(ToolRuns(record).count(ToolArgv(file)), state == FileState::Rewritten ? 1 : 0);
        }
    }

    // A terminal held open after a refusal frees its place at once; past 20
    // held, a refused file's terminal closes at once.
    void heldTerminalsAreBounded()
    {
        PutTerminalsOnPath({"xterm"});
        qputenv("QUENLOW_STANDIN_HOLD_REFUSED", "1");
        QList<QByteArray> files;
        for (int i = 0; i < 24; ++i)
            files.append("/v/refuse" + QByteArray::number(i) + ".mp4");
        files.append("/v/last.mp4");
        const auto batch = RunBatch(files, 3);
        QCOMPARE(batch->Count().of(FileState::Refused), 24);
        QCOMPARE(StateOf(*batch, "/v/last.mp4"), FileState::Rewritten);

        QList<pid_t> tools;
        for (const StandInRun &run : ReadStandInRuns(record)) {
            if (run.argv.value(0) == ToolFilePath())
                tools.append(run.pid);
        }
        QCOMPARE(tools.size(), files.size());
        const auto held = [&] { return std::count_if(tools.begin(), tools.end(), Alive); };
        QTRY_COMPARE_WITH_TIMEOUT(held(), qsizetype(20), 30000);
        for (pid_t pid : tools)
            ::kill(pid, SIGHUP);
    }

    // A second press adds only what is neither waiting nor working, and
    // starts it over.
    void aSecondPressAddsWhatIsNotUnderWay()
    {
        const QString hold = scratch.filePath("hold");
        std::unique_ptr<Batch> batch = OneAtWorkOneWaiting(hold);
        QVERIFY(batch);
        QCOMPARE(StateOf(*batch, "/v/b.mp4"), FileState::Waiting);
        QSignalSpy changes(batch.get(), &Batch::FileChanged);
        batch->Add({"/v/b.mp4", "/v/a.mp4", "/v/c.mp4"});
        QCOMPARE(batch->Waiting(), 2);
        QCOMPARE(changes.size(), 1); // only c joined
        QFile::remove(hold);
        QVERIFY(QTest::qWaitFor([&] { return AllFinal(*batch); }, 60000));
        QCOMPARE(ToolRuns(record), (QList<Argv>{ToolArgv("/v/a.mp4"), ToolArgv("/v/b.mp4"), ToolArgv("/v/c.mp4")}));

        // Once all are done, the same files start over.
        batch->Add({"/v/a.mp4"});
        QCOMPARE(StateOf(*batch, "/v/a.mp4"), FileState::Waiting);
        QVERIFY(QTest::qWaitFor([&] { return AllFinal(*batch); }, 60000));
        QCOMPARE(ToolRuns(record).size(), 4);
    }

    // The tool file is looked at before each start: one deleted meanwhile
    // is written again, and the next file still gets its tool.
    void aToolFileDeletedMidBatchIsWrittenAgain()
    {
        const QString hold = scratch.filePath("hold");
        std::unique_ptr<Batch> batch = OneAtWorkOneWaiting(hold);
        QVERIFY(batch);
        QVERIFY(QFile::remove(QFile::decodeName(ToolFilePath())));
        QFile::remove(hold);
        QVERIFY(QTest::qWaitFor([&] { return AllFinal(*batch); }, 60000));
        QCOMPARE(StateOf(*batch, "/v/b.mp4"), FileState::Rewritten);
        QVERIFY(QFile::exists(QFile::decodeName(ToolFilePath())));
    }

    // A terminal slow to run its tool is waited for at close, up to the limit.
    void closingWaitsForLaunchesToStart()
    {
        const QString holdTerminal = scratch.filePath("hold-terminal");
        QFile(holdTerminal).open(QIODevice::WriteOnly);
        qputenv("QUENLOW_STANDIN_HOLD_TERMINAL", QFile::encodeName(holdTerminal));
        PutTerminalsOnPath({"xterm"});
        std::unique_ptr<Batch> batch = NewBatch(2);
        batch->Add({"/v/a.mp4"});
        QVERIFY(QTest::qWaitFor([&] { return batch->Waiting() == 0; }, 10000));
        QVERIFY(!batch->WaitUntilAllStarted(std::chrono::milliseconds(300)));
        QFile::remove(holdTerminal);
        QVERIFY(batch->WaitUntilAllStarted(std::chrono::minutes(1)));
        QVERIFY(QTest::qWaitFor([&] { return AllFinal(*batch); }, 60000));
    }

    // Waiting files dropped at close are never started, and nothing starts
    // afterwards: a terminal that fails then is not tried again.
    void droppedFilesAndRetriesDoNotStart()
    {
        const QString holdTerminal = scratch.filePath("hold-terminal");
        QFile(holdTerminal).open(QIODevice::WriteOnly);
        qputenv("QUENLOW_STANDIN_HOLD_TERMINAL", QFile::encodeName(holdTerminal));
        qputenv("QUENLOW_STANDIN_TERMINAL", "fail-some");
        PutTerminalsOnPath({"xterm"});
        std::unique_ptr<Batch> batch = NewBatch(2);
        batch->Add({"/v/nolaunch-1.mp4", "/v/nolaunch-2.mp4", "/v/a.mp4"});
        QVERIFY(QTest::qWaitFor([&] { return ReadStandInRuns(record).size() == 2; }, 30000));
        QCOMPARE(batch->Waiting(), 1);

        batch->DropWaiting();
        QCOMPARE(batch->Waiting(), 0);
        QFile::remove(holdTerminal);
        QVERIFY(QTest::qWaitFor([&] {
            return StateOf(*batch, "/v/nolaunch-1.mp4") != FileState::Working
                && StateOf(*batch, "/v/nolaunch-2.mp4") != FileState::Working;
        }, 30000));
        QTest::qWait(500);
        QCOMPARE(ReadStandInRuns(record).size(), 2);
        QCOMPARE(StateOf(*batch, "/v/nolaunch-1.mp4"), FileState::NotRun);
        QCOMPARE(StateOf(*batch, "/v/nolaunch-2.mp4"), FileState::NotRun);
        QCOMPARE(StateOf(*batch, "/v/a.mp4"), FileState::Waiting);
        QVERIFY(batch->WaitUntilAllStarted(std::chrono::milliseconds(10)));
    }

    // A file pausing before its terminal is tried again waits, and is
    // dropped at close as any waiting file.
    void aRetryPausingIsWaitingAndDropped()
    {
        PutTerminalsOnPath({"xterm"});
        qputenv("QUENLOW_STANDIN_TERMINAL", "fail-some");
        std::unique_ptr<Batch> batch = NewBatch(2);
        batch->Add({"/v/nolaunch.mp4"});
        // After its second failure it pauses for a second.
        QVERIFY(QTest::qWaitFor([&] { return ReadStandInRuns(record).size() == 2 && batch->Waiting() == 1; }, 10000));
        QCOMPARE(StateOf(*batch, "/v/nolaunch.mp4"), FileState::Waiting);
        batch->DropWaiting();
        QCOMPARE(batch->Waiting(), 0);
        QTest::qWait(4500);
        QCOMPARE(ReadStandInRuns(record).size(), 2);
        QCOMPARE(StateOf(*batch, "/v/nolaunch.mp4"), FileState::Waiting);
    }

    // The list's "Stop the waiting files" drops them; a later press runs them.
    void droppedFilesStartOnTheNextAdd()
    {
        const QString hold = scratch.filePath("hold");
        std::unique_ptr<Batch> batch = OneAtWorkOneWaiting(hold);
        QVERIFY(batch);
        batch->DropWaiting();
        QFile::remove(hold);
        QVERIFY(QTest::qWaitFor([&] { return StateOf(*batch, "/v/a.mp4") == FileState::Rewritten; }, 30000));
        QTest::qWait(500);
        QCOMPARE(StateOf(*batch, "/v/b.mp4"), FileState::Waiting);
        QCOMPARE(batch->Waiting(), 0);

        batch->Add({"/v/a.mp4", "/v/b.mp4"});
        QVERIFY(QTest::qWaitFor([&] { return AllFinal(*batch); }, 30000));
        QCOMPARE(StateOf(*batch, "/v/b.mp4"), FileState::Rewritten);
        QCOMPARE(ReadStandInRuns(record).size(), 3);
    }

    // A launch whose tool never says it runs is ended after 30 s and tried
    // once more; then the file is not run, with the reason.
    void aToolThatNeverStartsEndsNotRun()
    {
        PutTerminalsOnPath({"xterm"});
        qputenv("QUENLOW_STANDIN_TERMINAL", "lose-some");
        std::unique_ptr<Batch> batch = NewBatch(2);
        batch->Add({"/v/nolaunch.mp4", "/v/a.mp4"});
        QVERIFY(QTest::qWaitFor([&] { return StateOf(*batch, "/v/a.mp4") == FileState::Rewritten; }, 30000));
        QVERIFY(QTest::qWaitFor([&] { return AllFinal(*batch); }, 100000));
        QCOMPARE(StateOf(*batch, "/v/nolaunch.mp4"), FileState::NotRun);
        QCOMPARE(batch->Result("/v/nolaunch.mp4")->lastLine, QByteArray("the tool did not start within 30 s"));
    }

    // Whatever bytes the program's folder holds, its tool runs on the file:
    // in xterm, in a terminal that passes -e on as x-terminal-emulator, and unseen.
    void awkwardProgramFoldersRunTheirTool_data()
    {
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<QString>("terminal");
        const QList<QByteArray> folders{"a=b", "-lead", "blank 'single' \"double\" $HOME", "two\nlines",
                                        "caf\xe9 \xff"};
        for (const QByteArray &folder : folders) {
            for (const QString terminal : {QString(), QStringLiteral("xterm"), QStringLiteral("x-terminal-emulator")})
                QTest::addRow("%s in %s", folder.toPercentEncoding().constData(),
                              terminal.isEmpty() ? "none" : qPrintable(terminal))
                    << folder << terminal;
        }
    }

    void awkwardProgramFoldersRunTheirTool()
    {
        QFETCH(QByteArray, folder);
        QFETCH(QString, terminal);
        if (!terminal.isEmpty())
            PutTerminalsOnPath({terminal});
        const QByteArray directory = QFile::encodeName(bin->path()) + '/' + folder;
        QVERIFY(::mkdir(directory.constData(), 0755) == 0);
        const QByteArray toolFile = directory + "/mp4box";
        QFile standIn(QStringLiteral(STANDIN_PATH));
        QVERIFY(standIn.open(QIODevice::ReadOnly));
        const QByteArray image = standIn.readAll();
        // By its bytes: a name that is not UTF-8 has no QString of its own.
        const int copy = ::open(toolFile.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        QVERIFY(copy >= 0);
        QCOMPARE(::write(copy, image.constData(), image.size()), ssize_t(image.size()));
        ::close(copy);
        {
            Batch batch(1, [&] { return toolFile; });
            batch.Add({"/v/a.mp4"});
            QVERIFY(QTest::qWaitFor([&] { return AllFinal(batch); }, 60000));
            QCOMPARE(batch.Result("/v/a.mp4")->state, FileState::Rewritten);
        }
        const QList<StandInRun> runs = ReadStandInRuns(record);
        QCOMPARE(runs.last().argv, (Argv{toolFile, "-inter", "0.5", "/v/a.mp4"}));
        QVERIFY(::unlink(toolFile.constData()) == 0 && ::rmdir(directory.constData()) == 0);
    }

    // A terminal's server that runs the tool after the launch was given up
    // and tried again: the late tool cannot claim the launch and leaves the
    // file to the retry, so only one tool ever works on it.
    void aLateToolLeavesTheFileToTheRetry()
    {
        PutTerminalsOnPath({"xterm"});
        qputenv("QUENLOW_STANDIN_TERMINAL", "handoff");
        const QString hold = scratch.filePath("hold-handed");
        QFile(hold).open(QIODevice::WriteOnly);
        qputenv("QUENLOW_STANDIN_HOLD_HANDED", QFile::encodeName(hold));
        const QString running = scratch.filePath("running-late");
        QVERIFY(QDir().mkpath(running));
        qputenv("QUENLOW_STANDIN_RUNNING", QFile::encodeName(running));
        const auto launches = [&] {
            const QList<StandInRun> runs = ReadStandInRuns(record);
            return std::count_if(runs.begin(), runs.end(), [](const StandInRun &run) { return run.argv.contains("-e"); });
        };
        std::unique_ptr<Batch> batch = NewBatch(1);
        batch->Add({"/v/late.mp4"});
        // After 30 s the first launch is given up and the file launched again.
        QVERIFY(QTest::qWaitFor([&] { return launches() == 2; }, 45000));
        QFile::remove(hold);
        QVERIFY(QTest::qWaitFor([&] { return AllFinal(*batch); }, 30000));
        QCOMPARE(batch->Result("/v/late.mp4")->state, FileState::Rewritten);
        QTRY_COMPARE_WITH_TIMEOUT(ToolRuns(record).size(), 2, 10000); // both tools started
        QTest::qWait(500);
        QFile counts(running + ".counts");
        QVERIFY(counts.open(QIODevice::ReadOnly));
        QCOMPARE(counts.readAll().count('\n'), 1); // one went to work
    }

    // A start report names a pid; it is watched only while the launch's
    // claim is held, which only the live tool can do. Here the claim is
    // taken without its lock and the pid is a process that runs on (this
    // one): the file must not wait on it.
    void aReportedPidIsTrustedOnlyWithItsClaim()
    {
        PutTerminalsOnPath({"xterm"});
        qputenv("QUENLOW_STANDIN_TERMINAL", "lose-some"); // runs no tool
        std::unique_ptr<Batch> batch = NewBatch(1);
        batch->Add({"/v/nolaunch.mp4"});
        QDir runtime(runtimeFolder + "/quenlow");
        QString offered;
        QVERIFY(QTest::qWaitFor([&] {
            for (const QFileInfo &folder : runtime.entryInfoList({"reports-*"}, QDir::Dirs)) {
                const QStringList markers = QDir(folder.filePath()).entryList({"launch-*"}, QDir::Files);
                if (!markers.isEmpty())
                    offered = folder.filePath() + '/' + markers.first();
            }
            return !offered.isEmpty();
        }, 10000));
        const QByteArray token = QFile::encodeName(offered).mid(offered.lastIndexOf("launch-") + 7);
        QVERIFY(QFile::rename(offered, QFileInfo(offered).path() + "/run-" + QString::fromLatin1(token)));
        const QByteArray fifo = QFile::encodeName(QFileInfo(offered).path() + "/reports");
        const int writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(writer >= 0);
        const QByteArray started = "started " + token + ' ' + QByteArray::number(::getpid()) + '\n';
        QCOMPARE(::write(writer, started.constData(), started.size()), ssize_t(started.size()));
        ::close(writer);
        QVERIFY(QTest::qWaitFor([&] { return AllFinal(*batch); }, 5000));
        QCOMPARE(batch->Result("/v/nolaunch.mp4")->state, FileState::Stopped);
    }

    // Where no place can hold the FIFO, the reason of each is told.
    void noPlaceForTheReportChannel()
    {
        const QList<ReportPlace> places{{"/proc/self/quenlow", "reports", true}, {"/proc", "quenlow-reports", false}};
        try {
            ReportFolder folder(places);
            QFAIL("a report folder was made");
        } catch (const Exception &error) {
            const QString message = error.Message();
            QVERIFY2(message.startsWith("The tools cannot report to this window: no folder can hold their report channel"),
                     qPrintable(message));
            QVERIFY2(message.contains("/proc/self/quenlow: ") && message.contains("; /proc: "), qPrintable(message));
            QVERIFY(message.endsWith("Nothing was started"));
        }
    }

    // A report folder nobody holds is a killed window's: a later window
    // removes it. A live window's, and one still being made, stay.
    void reportFoldersOfWindowsGoneAreSwept()
    {
        QTemporaryDir place;
        const QList<ReportPlace> places{{QFile::encodeName(place.path()), "reports", false}};
        ReportFolder live(places);
        const QByteArray killed = QFile::encodeName(place.filePath("reports-Ab3dEf"));
        const QByteArray staging = QFile::encodeName(place.filePath("reports.staging-Gh5iJk"));
        for (const QByteArray &folder : {killed, staging}) {
            QVERIFY(::mkdir(folder.constData(), 0700) == 0);
            QVERIFY(::mkfifo((folder + "/reports").constData(), 0600) == 0);
            QFile((folder + "/launch-" + Token)).open(QIODevice::WriteOnly);
        }
        SweepReportFolders(places);
        QVERIFY(!QFile::exists(QFile::decodeName(killed)));
        QVERIFY(QFile::exists(QFile::decodeName(staging)));
        QVERIFY(QFile::exists(QFile::decodeName(live.FifoPath())));
        QVERIFY(QFileInfo(QFile::decodeName(live.Path())).fileName().startsWith("reports-"));
    }

    // Reports are whole lines of a known form; anything else is passed over.
    void reportLines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("lastLine");
        const QByteArray t = Token;
        QTest::newRow("started") << "started " + t + " 1234" << true << int(ToolReport::Kind::Started) << QByteArray();
        QTest::newRow("progress") << "progress " + t + " 55" << true << int(ToolReport::Kind::Progress) << QByteArray();
        QTest::newRow("ended, blanks kept") << "ended " + t + " refused 1 mp4box: /v/a  b.mp4: no; x"
                                            << true << int(ToolReport::Kind::Ended) << QByteArray("mp4box: /v/a  b.mp4: no; x");
        QTest::newRow("ended, no text") << "ended " + t + " rewritten 0 " << true << int(ToolReport::Kind::Ended) << QByteArray();
        QTest::newRow("a counted token") << QByteArray("started 7 1234") << false << 0 << QByteArray();
        QTest::newRow("token in capitals") << "started " + t.toUpper() + " 1234" << false << 0 << QByteArray();
        QTest::newRow("token too long") << "started " + t + "0 1234" << false << 0 << QByteArray();
        QTest::newRow("no pid") << "started " + t << false << 0 << QByteArray();
        QTest::newRow("percent over 100") << "progress " + t + " 101" << false << 0 << QByteArray();
        QTest::newRow("unknown outcome") << "ended " + t + " done 0 x" << false << 0 << QByteArray();
        QTest::newRow("the old start report") << QByteArray("7") << false << 0 << QByteArray();
    }

    void reportLines()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, valid);
        QFETCH(int, kind);
        QFETCH(QByteArray, lastLine);
        const std::optional<ToolReport> report = ParseToolReport(line);
        QCOMPARE(report.has_value(), valid);
        if (!valid)
            return;
        QCOMPARE(int(report->kind), kind);
        QCOMPARE(report->token, QByteArray(Token));
        QCOMPARE(report->lastLine, lastLine);
    }
};

QTEST_GUILESS_MAIN(BatchTest)
#include "tst_Batch.moc"
