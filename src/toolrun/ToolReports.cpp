#include "toolrun/ToolReports.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The tool's side of these names: tool/cli/launch_report.cpp.
constexpr char ReportVariable[] = "QUENLOW_LAUNCH_REPORT=";
constexpr char TokenVariable[] = "QUENLOW_LAUNCH_TOKEN=";

// A longer line is no report: the tool cuts its own to one atomic write.
constexpr qsizetype LongestLine = 4096;

std::optional<ToolReport::Outcome> ParseOutcome(const QByteArray &word)
{
    if (word == "rewritten")
        return ToolReport::Outcome::Rewritten;
    if (word == "left-alone")
        return ToolReport::Outcome::LeftAlone;
    if (word == "refused")
        return ToolReport::Outcome::Refused;
    if (word == "failed")
        return ToolReport::Outcome::Failed;
    return std::nullopt;
}

} // namespace

std::optional<ToolReport> ParseToolReport(const QByteArray &line)
{
    // The last line is free text: split off only the words before it.
    const QList<QByteArray> words = line.split(' ');
    if (words.size() < 3)
        return std::nullopt;
    ToolReport report;
    bool number = false;
    report.token = words[1].toULongLong(&number);
    if (!number || report.token == 0)
        return std::nullopt;
    if (words[0] == "started" && words.size() == 3) {
        report.kind = ToolReport::Kind::Started;
        report.pid = pid_t(words[2].toInt(&number));
        return number && report.pid > 0 ? std::optional(report) : std::nullopt;
    }
    if (words[0] == "progress" && words.size() == 3) {
        report.kind = ToolReport::Kind::Progress;
        report.percent = words[2].toInt(&number);
        return number && report.percent >= 0 && report.percent <= 100 ? std::optional(report) : std::nullopt;
    }
    if (words[0] == "ended" && words.size() >= 5) {
        report.kind = ToolReport::Kind::Ended;
        const std::optional<ToolReport::Outcome> outcome = ParseOutcome(words[2]);
        report.exitStatus = words[3].toInt(&number);
        if (!outcome || !number)
            return std::nullopt;
        report.outcome = *outcome;
        const qsizetype textStart = words[0].size() + words[1].size() + words[2].size() + words[3].size() + 4;
        report.lastLine = line.mid(textStart);
        return report;
    }
    return std::nullopt;
}

ToolReports::ToolReports(QObject *parent) : QObject(parent) {}

ToolReports::~ToolReports()
{
    if (fd_ < 0)
        return;
    delete readable_;
    ::close(fd_);
    ::unlink(fifo_.constData());
    ::rmdir(folder_.constData());
}

// Opened for reading and writing: it then never signals an end when a tool
// closes its side, and a tool's non-blocking open always finds a reader.
bool ToolReports::Open()
{
    if (fd_ >= 0)
        return true;
    QByteArray folder = QFile::encodeName(QDir::tempPath()) + "/quenlow-XXXXXX";
    if (!::mkdtemp(folder.data()))
        return false;
    const QByteArray fifo = folder + "/reports";
    const int fd = ::mkfifo(fifo.constData(), 0600) == 0 ? ::open(fifo.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        ::unlink(fifo.constData());
        ::rmdir(folder.constData());
        return false;
    }
    folder_ = folder;
    fifo_ = fifo;
    fd_ = fd;
    readable_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(readable_, &QSocketNotifier::activated, this, &ToolReports::ReadAll);
    return true;
}

QList<QByteArray> ToolReports::Variables(quint64 token)
{
    if (!Open())
        return {};
    return {ReportVariable + fifo_, TokenVariable + QByteArray::number(token)};
}

void ToolReports::ReadAll()
{
    if (fd_ < 0)
        return;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        unread_.append(buffer, got);
    }
    // Taken out before any is handed on: a receiver may read again.
    const qsizetype complete = unread_.lastIndexOf('\n') + 1;
    const QList<QByteArray> lines = unread_.left(complete).split('\n');
    unread_.remove(0, complete);
    // Whatever someone wrote there without a line break is no report.
    if (unread_.size() > LongestLine)
        unread_.clear();
    for (const QByteArray &line : lines) {
        if (const std::optional<ToolReport> report = ParseToolReport(line))
            emit Received(*report);
    }
}
