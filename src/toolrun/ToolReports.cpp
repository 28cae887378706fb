/*
 * Opens a report channel, hands each launch a token and a marker file, tells offered launches from
 * claimed ones, and turns FIFO lines into ToolReport signals. Open must come first: until folder_
 * exists, Offer gives nothing, Withdraw and ClaimHeld give false, and Forget and ReadAll do
 * nothing. A token names two files in the folder, "launch-<token>" for the offer and "run-<token>"
 * for the claim, and Forget removes both. ReadAll is connected to the FIFO's notifier, splits what
 * it reads into whole lines and emits each one that parses.
 */
#include "toolrun/ToolReports.h"

#include "toolrun/ReportFolder.h"

#include <QRandomGenerator>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The tool's side of these names: tool/cli/launch_report.cpp.
constexpr char ReportVariable[] = "QUENLOW_LAUNCH_REPORT=";
constexpr char TokenVariable[] = "QUENLOW_LAUNCH_TOKEN=";

// A longer line is no report: the tool cuts its own to one atomic write.
constexpr qsizetype LongestLine = 4096;
// Random bytes in a token: never guessed, never met twice.
constexpr int TokenBytes = 16;

// Exactly 32 lowercase hex digits, the form toHex gives for 16 bytes; an uppercase digit is
// refused.
bool IsToken(const QByteArray &word)
{
    return word.size() == 2 * TokenBytes
        && std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

QByteArray NewToken()
{
    // Four quint32 fill the 16 bytes; hex doubles them to 32 characters.
    quint32 random[TokenBytes / sizeof(quint32)];
    QRandomGenerator::system()->fillRange(random); // the kernel's random source
    return QByteArray(reinterpret_cast<const char *>(random), TokenBytes).toHex();
}

QByteArray Offered(const QByteArray &token)
{
    return "launch-" + token;
}

QByteArray Claimed(const QByteArray &token)
{
    return "run-" + token;
}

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
    // Kind, token and at least one value; fewer words is no report.
    if (words.size() < 3)
        return std::nullopt;
    ToolReport report;
    bool number = false;
    report.token = words[1];
    if (!IsToken(report.token))
        return std::nullopt;
    // Started and Progress need exactly three words, so "progress <token> 50 x" is refused.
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
        // Offset past four words and their four spaces, e.g. "ended <token> failed 1 disk full":
        // 5+32+6+1+4 = 48, so lastLine is "disk full", inner spaces kept.
        const qsizetype textStart = words[0].size() + words[1].size() + words[2].size() + words[3].size() + 4;
        report.lastLine = line.mid(textStart);
        return report;
    }
    return std::nullopt;
}

QList<QByteArray> ReportSettings::Variables() const
{
    return {ReportVariable + fifo, TokenVariable + token};
}

ToolReports::ToolReports(QObject *parent) : QObject(parent)
{
    SweepReportFolders(CurrentReportPlaces());
}

ToolReports::~ToolReports()
{
    // Deleted here, before folder_ is destroyed, so the notifier never watches a closed
    // descriptor.
    delete readable_;
}

void ToolReports::Open()
{
    // Once open, later calls change nothing.
    if (folder_)
        return;
    folder_ = std::make_unique<ReportFolder>(CurrentReportPlaces());
    readable_ = new QSocketNotifier(folder_->FifoFd(), QSocketNotifier::Read, this);
    connect(readable_, &QSocketNotifier::activated, this, &ToolReports::ReadAll);
}

std::optional<ReportSettings> ToolReports::Offer()
{
    if (!folder_)
        return std::nullopt;
    const QByteArray token = NewToken();
    // O_EXCL refuses a marker that already exists; the empty file's existence is the offer.
    const int marker = ::openat(folder_->Fd(), Offered(token).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (marker < 0)
        return std::nullopt;
    ::close(marker);
    return ReportSettings{folder_->FifoPath(), token};
}

bool ToolReports::Withdraw(const QByteArray &token)
{
    // Only ENOENT, the marker already gone, reads as claimed; a closed channel also gives false.
    return folder_ && (::unlinkat(folder_->Fd(), Offered(token).constData(), 0) == 0 || errno != ENOENT);
}

bool ToolReports::ClaimHeld(const QByteArray &token) const
{
    if (!folder_)
        return false;
    const int claim = ::openat(folder_->Fd(), Claimed(token).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (claim < 0)
        return false;
    // Held only when the exclusive lock is refused with EWOULDBLOCK; a lock that is granted is
    // released again by the close.
    const bool held = ::flock(claim, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(claim);
    return held;
}

void ToolReports::Forget(const QByteArray &token)
{
    if (!folder_)
        return;
    ::unlinkat(folder_->Fd(), Offered(token).constData(), 0);
    ::unlinkat(folder_->Fd(), Claimed(token).constData(), 0);
}

void ToolReports::ReadAll()
{
    if (!folder_)
        return;
    char buffer[8192];
    for (;;) {
        // Loops until read returns 0 or fails with anything but EINTR, e.g. EAGAIN when nothing is
        // left.
        const ssize_t got = ::read(folder_->FifoFd(), buffer, sizeof buffer);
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
