#pragma once

// "Edit all files" as a queue: every distinct listed file gets the tool, at
// most a few at a time, in list order, and each file's result is known.
//
// A tool counts as running from its launch until it reports its end, or its
// process ends without one (tool/cli/launch_report.h). A launch whose tool
// does not claim it in time is given up and tried once more at the end of the
// queue; after that the file is "not run". A launcher that fails before its
// tool starts is tried again after a short, growing pause, a few times
// (RetryPause). A given-up launch's tool can no longer claim it, so it never
// runs beside the retry. A terminal held open after a refusal takes no place
// in the queue, but only so many are kept open.
// Each launch owns what it holds (its processes' descriptors, their
// notifiers, its deadline) and leaves the tables once its tool is done and
// its launcher collected: what the batch holds does not grow with the files.
// A launch's terminal opens in a slot of a cascade of its own, kept until that
// terminal is gone (TerminalSlots).
// Everything happens on the caller's thread, driven by its event loop, and a
// start never holds it up for more than one process launch.

#include "toolrun/DetachedProcess.h"
#include "toolrun/TerminalSlots.h"
#include "toolrun/ToolReports.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;
class QTimerEvent;

enum class FileState { Waiting, Working, Rewritten, LeftAlone, Refused, Failed, Stopped, NotRun };

struct FileResult
{
    FileState state = FileState::Waiting;
    int percent = -1;    // while working, once the tool said
    QByteArray lastLine; // the tool's last line, or why it did not run
};

// Whether the file's tool has nothing more to do.
bool IsFinal(FileState state);

// How long to wait before launching a file again whose launcher failed for
// the n-th time before its tool started; none when it has failed often enough.
std::optional<std::chrono::milliseconds> RetryPause(int failedLaunches);

class Batch : public QObject
{
    Q_OBJECT

public:
    // How many tools run at once by default: two per online processor, at
    // least four. A tool spends much of its time waiting for its terminal
    // and for the disk (bench/RESULTS.md, "Batch in the real window").
    static int DefaultLimit();

    // `prepareTool` returns the tool file to start, ready; it throws Exception
    // when it cannot be had, and the file is then not run.
    Batch(int limit, std::function<QByteArray()> prepareTool, QObject *parent = nullptr);
    ~Batch() override;

    // Queues every distinct file of `files`, in their order, that is not
    // already waiting or working; each starts over as waiting, also after
    // DropWaiting. Throws Exception, queueing nothing, when the tools would
    // have no way to report.
    void Add(const QList<QByteArray> &files);

    // Where terminals opened from now on place their frames: the screen's free
    // part, in its pixels. Without one they keep their own placement.
    void PlaceTerminalsWithin(const QRect &area);

    // Files waiting for a start, launches not yet running.
    int Waiting() const;
    // The waiting files are not started at all; they keep their last state.
    // Nothing starts any more, not even a second try of a launch that fails
    // from now on: such a file is "not run".
    void DropWaiting();
    // Runs the event loop, user input held back, until every launch has
    // reported its start or ended, or the limit has passed. True when none is left.
    bool WaitUntilAllStarted(std::chrono::milliseconds limit);

    struct Counts
    {
        int files = 0; // distinct files ever added
        int byState[int(FileState::NotRun) + 1] = {};
        int of(FileState state) const { return byState[int(state)]; }
        int final() const;
    };
    Counts Count() const;
    const FileResult *Result(const QByteArray &file) const;

signals:
    void FileChanged(const QByteArray &file, const FileResult &result);
    void LaunchesStarted(); // no launch waits for its tool to start any more

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    // Over: its tool is done, but its launcher (a terminal) still runs.
    enum class Stage { Launching, Running, Held, Over };
    struct Launch
    {
        Launch() = default;
        Launch(const Launch &) = delete;
        Launch &operator=(const Launch &) = delete;
        ~Launch();

        QByteArray file;
        Stage stage = Stage::Launching;
        bool inTerminal = false;
        bool withTitle = true;
        std::chrono::steady_clock::time_point launchedAt;
        StartedProcess launcher;
        std::unique_ptr<QSocketNotifier> launcherEnded;
        TerminalSlots::Slot terminalSlot; // while its launcher, the terminal, runs
        StartedProcess tool;
        std::unique_ptr<QSocketNotifier> toolEnded;
        int startDeadline = 0; // a timer of the batch's; 0 for none
    };
    using Launches = std::map<QByteArray, Launch>;
    struct Job
    {
        FileResult result;
        int failedLaunches = 0; // launchers that failed before the tool started
        int missedStarts = 0;   // launches whose tool did not start in time
        bool withoutTitle = false;
        bool queued = false;
        quint64 pause = 0; // the pause before its retry, under way; 0 for none
        QByteArray launch; // the token of the file's launch under way; empty for none
    };

    void ScheduleStart();
    void StartNext();
    void Start(const QByteArray &file);
    void OnReport(const ToolReport &report);
    void OnLauncherEnded(const QByteArray &token);
    void OnToolEnded(const QByteArray &token);
    void OnStartMissed(const QByteArray &token);
    void Started(const QByteArray &token, pid_t pid);
    void Ended(const QByteArray &token, const ToolReport &report);
    // How a launch failed: its launcher ended before the tool started (as an
    // unknown terminal at once, with a title: it may not take -T), or the
    // tool did not start within the limit.
    enum class Failure { Launcher, TitleRefused, StartMissed };
    void StartFailed(const QByteArray &file, Failure failure, const QByteArray &reason);
    void RetryAfterPause(const QByteArray &file, std::chrono::milliseconds pause);
    void EndPause(Job &job);
    enum class QueueEnd { Front, Back };
    void Requeue(const QByteArray &file, QueueEnd end);
    void SetStartDeadline(Launch &launch, const QByteArray &token);
    void CancelStartDeadline(Launch &launch);
    void EndLaunch(Launches::iterator launch);
    void Set(const QByteArray &file, FileResult result);
    void MoveTo(Launch &launch, Stage stage);
    int InStage(Stage stage) const { return launchesIn_[int(stage)]; }
    int Busy() const { return InStage(Stage::Launching) + InStage(Stage::Running); }
    bool AnyLaunching() const { return InStage(Stage::Launching) > 0; }

    const int limit_;
    const std::function<QByteArray()> prepareTool_;
    ToolReports reports_;
    QByteArray terminal_;
    bool terminalKnown_ = false;
    QHash<QByteArray, Job> jobs_;
    Counts counts_;
    std::deque<QByteArray> queue_;
    int pausing_ = 0; // files whose retry waits for its pause to end
    quint64 lastPause_ = 0;
    TerminalSlots terminalSlots_; // before the launches, which hold its slots
    Launches launches_;
    QHash<int, QByteArray> startDeadlines_; // timer id to token
    int launchesIn_[int(Stage::Over) + 1] = {}; // launches by stage
    bool dropped_ = false; // DropWaiting: no start until the next Add
    bool startScheduled_ = false;
};
