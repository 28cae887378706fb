// The real mp4box as the program starts it: it claims its launch, reports
// that it runs on the token in its environment, and when asked it keeps its
// terminal open on a failure until Enter, without keeping its own file in
// use. Run by hand it never waits. A launch the program gave up it leaves
// alone. The terminal is a pseudo-terminal of the test's own.

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ToolRun
{
    pid_t pid = -1;
    int terminal = -1; // the pseudo-terminal's controlling side; -1 without one
    QByteArray shown;
};

// Starts the tool on `input` with extra environment entries, its stdin, stdout
// and stderr a terminal of its own, or the null device.
ToolRun Start(const QByteArray &tool, const QByteArray &input, const QList<QByteArray> &environment, bool inTerminal)
{
    QList<QByteArray> argv{tool, "-inter", "0.5", input};
    std::vector<char *> args;
    for (QByteArray &argument : argv)
        args.push_back(argument.data());
    args.push_back(nullptr);
    QList<QByteArray> environmentCopy = environment;
    for (QByteArray &entry : environmentCopy)
        ::putenv(entry.data()); // inherited by the child; removed below

    ToolRun run;
    int device = -1;
    if (inTerminal) {
        if (::openpty(&run.terminal, &device, nullptr, nullptr, nullptr) != 0)
            return run;
    } else {
        device = ::open("/dev/null", O_RDWR);
    }
    run.pid = ::fork();
    if (run.pid == 0) {
        ::setsid();
        if (inTerminal)
            ::ioctl(device, TIOCSCTTY, 0);
        ::dup2(device, 0);
        ::dup2(device, 1);
        ::dup2(device, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(device);
    for (const QByteArray &entry : environment)
        ::unsetenv(entry.left(entry.indexOf('=')).constData());
    return run;
}

// Reads what the terminal shows until `text` has appeared, or a minute passed.
bool AwaitShown(ToolRun &run, const QByteArray &text)
{
    QDeadlineTimer deadline(std::chrono::minutes(1));
    while (!run.shown.contains(text) && !deadline.hasExpired()) {
        pollfd ready{run.terminal, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(run.terminal, buffer, sizeof buffer);
        if (got <= 0)
            break;
        run.shown.append(buffer, got);
    }
    return run.shown.contains(text);
}

// The exit status, once the process has ended within a minute; -1 otherwise.
int AwaitExit(pid_t pid)
{
    QDeadlineTimer deadline(std::chrono::minutes(1));
    while (!deadline.hasExpired()) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        QThread::msleep(10);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

QByteArray Executable(pid_t pid)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).toUtf8();
}

} // namespace

class ToolHoldTest : public QObject
{
    Q_OBJECT

    QTemporaryDir scratch;
    QByteArray tool;
    QByteArray fifo;
    int fifoFd = -1;
    int lastToken = 0;

    // A fresh token, its launch offered in the FIFO's folder unless `offered` is false.
    QByteArray NewLaunch(bool offered = true)
    {
        const QByteArray token = QByteArray::number(++lastToken).rightJustified(32, '0');
        if (offered)
            QFile(scratch.filePath(QString::fromLatin1("launch-" + token))).open(QIODevice::WriteOnly);
        return token;
    }

    QByteArray ReadReports()
    {
        char buffer[16384];
        const ssize_t got = ::read(fifoFd, buffer, sizeof buffer);
        return QByteArray(buffer, int(std::max<ssize_t>(got, 0)));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        // A copy of its own, to see whether it stays in use.
        tool = QFile::encodeName(scratch.filePath("mp4box"));
        QVERIFY(QFile::copy(QStringLiteral(MP4BOX_PATH), QFile::decodeName(tool)));
        fifo = QFile::encodeName(scratch.filePath("started"));
        QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
        fifoFd = ::open(fifo.constData(), O_RDWR | O_NONBLOCK);
        QVERIFY(fifoFd >= 0);
    }

    void cleanupTestCase() { ::close(fifoFd); }

    void exitOrHold_data()
    {
        QTest::addColumn<bool>("good");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("inTerminal");
        QTest::addColumn<bool>("holds");
        QTest::newRow("refused, asked, in a terminal: holds") << false << true << true << true;
        QTest::newRow("refused, by hand, in a terminal") << false << false << true << false;
        QTest::newRow("refused, asked, without a terminal") << false << true << false << false;
        QTest::newRow("rewritten, asked, in a terminal") << true << true << true << false;
    }

    void exitOrHold()
    {
        QFETCH(bool, good);
        QFETCH(bool, asked);
        QFETCH(bool, inTerminal);
        QFETCH(bool, holds);

        const QString input = scratch.filePath(good ? "good.mp4" : "refused.mp4");
        if (good) {
            QProcess ffmpeg;
            ffmpeg.start("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4", input});
            QVERIFY(ffmpeg.waitForFinished(120000));
            QCOMPARE(ffmpeg.exitCode(), 0);
        } else {
            QFile file(input);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("Not a video.\n");
        }

        const QByteArray token = NewLaunch();
        QList<QByteArray> environment{"QUENLOW_LAUNCH_REPORT=" + fifo, "QUENLOW_LAUNCH_TOKEN=" + token};
        if (asked)
            environment.append("QUENLOW_HOLD_ON_FAILURE=1");
        ToolRun run = Start(tool, QFile::encodeName(input), environment, inTerminal);
        QVERIFY(run.pid > 0);

        if (holds) {
            QVERIFY2(AwaitShown(run, "Press Enter to close this window."), run.shown.constData());
            QVERIFY(run.shown.contains("refused.mp4: "));
            // It waits, as a shell: the tool file is free to be replaced.
            QTRY_VERIFY_WITH_TIMEOUT(Executable(run.pid) != tool, 60000);
            QCOMPARE(::waitpid(run.pid, nullptr, WNOHANG), pid_t(0));
            const int writable = ::open(tool.constData(), O_WRONLY);
            QVERIFY2(writable >= 0, std::strerror(errno));
            ::close(writable);
            QCOMPARE(::write(run.terminal, "\n", 1), ssize_t(1));
        }
        if (inTerminal)
            AwaitShown(run, "\n"); // keeps the terminal drained
        QCOMPARE(AwaitExit(run.pid), good ? 0 : 1);
        if (run.terminal >= 0)
            ::close(run.terminal);

        // It said that it ran, once, with its token and id, how far it was
        // when it wrote, and how it ended, before any hold.
        const QList<QByteArray> lines = ReadReports().split('\n');
        QCOMPARE(lines.first(), "started " + token + ' ' + QByteArray::number(run.pid));
        QCOMPARE(lines.last(), QByteArray()); // every report ends its line
        const QByteArray ended = lines.value(lines.size() - 2);
        if (good) {
            QVERIFY2(ended.startsWith("ended " + token + " rewritten 0 mp4box: done: "), ended.constData());
            QVERIFY(lines.contains("progress " + token + " 100"));
        } else {
            QCOMPARE(ended, "ended " + token + " refused 1 mp4box: " + QFile::encodeName(input)
                                + ": not an MP4 file: it does not start with an ISO base media box; nothing was changed");
        }
        // Claimed: the marker now says the launch runs.
        QVERIFY(QFile::exists(scratch.filePath(QString::fromLatin1("run-" + token))));
        QVERIFY(!QFile::exists(scratch.filePath(QString::fromLatin1("launch-" + token))));
    }

    // A tool whose launch was given up (its marker gone) or claimed by
    // another leaves its file alone, says why on one line, and reports nothing.
    void aLaunchNotOfferedIsLeftAlone_data()
    {
        QTest::addColumn<bool>("claimedBefore");
        QTest::newRow("given up") << false;
        QTest::newRow("claimed by another tool") << true;
    }

    void aLaunchNotOfferedIsLeftAlone()
    {
        QFETCH(bool, claimedBefore);
        const QString input = scratch.filePath("late.mp4");
        QFile::remove(input);
        QVERIFY(QFile::copy(QStringLiteral(MP4BOX_PATH), input)); // not an MP4 file, but any change shows
        const QByteArray before = [&] { QFile f(input); f.open(QIODevice::ReadOnly); return f.readAll(); }();
        const QByteArray token = NewLaunch(claimedBefore);
        if (claimedBefore)
            QVERIFY(QFile::rename(scratch.filePath(QString::fromLatin1("launch-" + token)),
                                  scratch.filePath(QString::fromLatin1("run-" + token))));
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUENLOW_LAUNCH_REPORT", QFile::decodeName(fifo));
        environment.insert("QUENLOW_LAUNCH_TOKEN", QString::fromLatin1(token));
        run.setProcessEnvironment(environment);
        run.start(QFile::decodeName(tool), {"-inter", "0.5", input});
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QVERIFY(run.exitCode() != 0);
        const QByteArray said = run.readAllStandardError();
        QCOMPARE(said.count('\n'), 1);
        QVERIFY2(said.contains("gave its launch up"), said.constData());
        QCOMPARE(ReadReports(), QByteArray());
        QFile file(input);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }

    // The tool's last line is cut to fit one report, never inside a character.
    void theLastLineIsCutAtACharacter_data()
    {
        QTest::addColumn<QString>("lead");
        QTest::newRow("even") << QString();
        QTest::newRow("odd") << QStringLiteral("x");
    }

    void theLastLineIsCutAtACharacter()
    {
        QFETCH(QString, lead);
        // Longer than a report can hold; it need not exist to be named.
        const QString input = scratch.filePath(lead + QString(2500, QChar(0xe9)) + ".mp4");
        const QByteArray token = NewLaunch();
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QUENLOW_LAUNCH_REPORT", QFile::decodeName(fifo));
        environment.insert("QUENLOW_LAUNCH_TOKEN", QString::fromLatin1(token));
        run.setProcessEnvironment(environment);
        run.start(QFile::decodeName(tool), {"-inter", "0.5", input});
        QVERIFY(run.waitForFinished(60000));
        const QList<QByteArray> lines = ReadReports().split('\n');
        const QByteArray ended = lines.value(lines.size() - 2);
        QVERIFY2(ended.startsWith("ended " + token + ' '), ended.left(80).constData());
        QVERIFY(ended.size() + 1 <= PIPE_BUF);
        QVERIFY(ended.size() + 1 > PIPE_BUF - 4); // it was cut
        QCOMPARE(QString::fromUtf8(ended).toUtf8(), ended);
    }
};

QTEST_GUILESS_MAIN(ToolHoldTest)
#include "tst_ToolHold.moc"
