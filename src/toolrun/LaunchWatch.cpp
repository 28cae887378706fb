#include "toolrun/LaunchWatch.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The tool's side of these names: tool/cli/launch_report.cpp.
constexpr char ReportVariable[] = "QUENLOW_LAUNCH_REPORT=";
constexpr char TokenVariable[] = "QUENLOW_LAUNCH_TOKEN=";
} // namespace

LaunchWatch::LaunchWatch(QObject *parent) : QObject(parent) {}

LaunchWatch::~LaunchWatch()
{
    waiting_.clear();
    if (fifoFd_ >= 0) {
        delete reports_;
        ::close(fifoFd_);
        ::unlink(fifo_.constData());
        ::rmdir(folder_.constData());
    }
}

// A FIFO in a folder of our own (mode 0700), so that only our own processes
// can report. Opened for reading and writing: it then never signals an end
// when a tool closes its side, and a tool's non-blocking open finds a reader.
bool LaunchWatch::OpenReportFifo()
{
    if (fifoFd_ >= 0)
        return true;
    QByteArray folder = QFile::encodeName(QDir::tempPath()) + "/quenlow-XXXXXX";
    if (!::mkdtemp(folder.data()))
        return false;
    const QByteArray fifo = folder + "/started";
    const int fd = ::mkfifo(fifo.constData(), 0600) == 0 ? ::open(fifo.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        ::unlink(fifo.constData());
        ::rmdir(folder.constData());
        return false;
    }
    folder_ = folder;
    fifo_ = fifo;
    fifoFd_ = fd;
    reports_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(reports_, &QSocketNotifier::activated, this, &LaunchWatch::ReadReports);
    return true;
}

LaunchWatch::Ticket LaunchWatch::NewTicket()
{
    Ticket ticket;
    ticket.token = ++lastToken_;
    if (OpenReportFifo())
        ticket.environment = {ReportVariable + fifo_, TokenVariable + QByteArray::number(ticket.token)};
    return ticket;
}

void LaunchWatch::Follow(const Ticket &ticket, StartedProcess process)
{
    // Without a way to hear from its tool, and without one to see it end,
    // there is nothing to wait for.
    if (ticket.environment.isEmpty() && process.EndFd() < 0)
        return;
    Launch &launch = waiting_[ticket.token];
    launch.process = std::move(process);
    if (launch.process.EndFd() >= 0) {
        launch.ended = std::make_unique<QSocketNotifier>(launch.process.EndFd(), QSocketNotifier::Read);
        connect(launch.ended.get(), &QSocketNotifier::activated, this, [this, token = ticket.token] { Done(token); });
    }
}

void LaunchWatch::ReadReports()
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fifoFd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        unread_.append(buffer, got);
    }
    for (qsizetype end; (end = unread_.indexOf('\n')) >= 0;) {
        bool number = false;
        const quint64 token = unread_.left(end).toULongLong(&number);
        unread_.remove(0, end + 1);
        if (number)
            Done(token);
    }
}

void LaunchWatch::Done(quint64 token)
{
    // Erased later: this may run inside the launch's own notifier.
    const auto launch = waiting_.find(token);
    if (launch == waiting_.end())
        return;
    if (QSocketNotifier *ended = launch->second.ended.release()) {
        ended->setEnabled(false); // its descriptor closes with the launch
        ended->deleteLater();
    }
    waiting_.erase(launch);
    if (waiting_.empty())
        emit AllStarted();
}

bool LaunchWatch::WaitUntilAllStarted(std::chrono::milliseconds limit)
{
    if (fifoFd_ >= 0)
        ReadReports();
    if (waiting_.empty())
        return true;
    QEventLoop loop;
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    connect(this, &LaunchWatch::AllStarted, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return waiting_.empty();
}
