#pragma once

// What the tools started by one window report about themselves (see
// tool/cli/launch_report.h): that they run, how far they are, and how they
// ended. They write lines into a FIFO in the window's report folder
// (ReportFolder.h), so that only the user's own processes can report. Each
// launch has a token that cannot be guessed, and a marker that its tool
// claims before it touches its file.

#include <QByteArray>
#include <QList>
#include <QObject>

#include <memory>
#include <optional>
#include <sys/types.h>

class QSocketNotifier;
class ReportFolder;

struct ToolReport
{
    enum class Kind { Started, Progress, Ended };
    enum class Outcome { Rewritten, LeftAlone, Refused, Failed };

    Kind kind = Kind::Started;
    QByteArray token;
    pid_t pid = 0;            // Started
    int percent = 0;          // Progress: 0 to 100
    Outcome outcome = Outcome::Failed; // Ended
    int exitStatus = 0;       // Ended
    QByteArray lastLine;      // Ended: what the tool said last
};

// One report line, without its line break; nothing when it is not one.
std::optional<ToolReport> ParseToolReport(const QByteArray &line);

// What one launch's tool is given to report through.
struct ReportSettings
{
    QByteArray fifo;
    QByteArray token;

    // As environment entries: "NAME=value" each.
    QList<QByteArray> Variables() const;
};

class ToolReports : public QObject
{
    Q_OBJECT

public:
    // Removes the report folders of the user's windows that are gone.
    explicit ToolReports(QObject *parent = nullptr);
    ~ToolReports() override;

    // Makes the report channel, once; throws Exception with the reason when
    // none can be had.
    void Open();

    // A new launch of the open channel, its marker offered to its tool;
    // nothing when the marker cannot be made.
    std::optional<ReportSettings> Offer();
    // Takes the offer back, unless the launch's tool has claimed it already:
    // true when given up, false when its tool has it.
    bool Withdraw(const QByteArray &token);
    // Whether the tool that claimed the launch still runs: it holds its claim
    // until it ends (or holds its terminal open).
    bool ClaimHeld(const QByteArray &token) const;
    // Removes what is left of an ended launch.
    void Forget(const QByteArray &token);

    // Hands out whatever has arrived so far; also done whenever the FIFO
    // becomes readable. Lines arrive whole, in the order written.
    void ReadAll();

signals:
    void Received(const ToolReport &report);

private:
    std::unique_ptr<ReportFolder> folder_;
    QSocketNotifier *readable_ = nullptr;
    QByteArray unread_;
};
