#pragma once

// What the tools started by one window report about themselves (see
// tool/cli/launch_report.h): that they run, how far they are, and how they
// ended. They write lines into a FIFO in a folder of the window's own (mode
// 0700), so that only the user's own processes can report.

#include <QByteArray>
#include <QList>
#include <QObject>

#include <optional>
#include <sys/types.h>

class QSocketNotifier;

struct ToolReport
{
    enum class Kind { Started, Progress, Ended };
    enum class Outcome { Rewritten, LeftAlone, Refused, Failed };

    Kind kind = Kind::Started;
    quint64 token = 0;
    pid_t pid = 0;            // Started
    int percent = 0;          // Progress: 0 to 100
    Outcome outcome = Outcome::Failed; // Ended
    int exitStatus = 0;       // Ended
    QByteArray lastLine;      // Ended: what the tool said last
};

// One report line, without its line break; nothing when it is not one.
std::optional<ToolReport> ParseToolReport(const QByteArray &line);

class ToolReports : public QObject
{
    Q_OBJECT

public:
    explicit ToolReports(QObject *parent = nullptr);
    ~ToolReports() override;

    // What a tool's command line sets ("NAME=value" each) to report on
    // `token`; empty when no FIFO could be made.
    QList<QByteArray> Variables(quint64 token);

    // Hands out whatever has arrived so far; also done whenever the FIFO
    // becomes readable. Lines arrive whole, in the order written.
    void ReadAll();

signals:
    void Received(const ToolReport &report);

private:
    bool Open();

    QByteArray folder_;
    QByteArray fifo_;
    int fd_ = -1;
    QSocketNotifier *readable_ = nullptr;
    QByteArray unread_;
};
