#include "toolrun/Batch.h"

#include "shell/Exception.h"
#include "toolrun/BatchLaunch.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <iterator>
#include <optional>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long a launch may take until its tool says that it runs. A terminal
// that hands the command to a server returns long before that.
constexpr std::chrono::seconds StartLimit{30};
// How often a file's tool is launched whose start it missed, before the
// file counts as not run.
constexpr int StartMissedAttempts = 2;
// A terminal that fails this soon, without its tool having started, may have
// been given an option it does not take.
constexpr std::chrono::seconds QuickFailure{2};
// Terminals kept open after a refusal, so that their reason can be read.
constexpr int MostHeldTerminals = 20;

QByteArray DescribeExit(int status)
{
    if (WIFSIGNALED(status))
        return "ended by signal " + QByteArray::number(WTERMSIG(status));
    return "ended with status " + QByteArray::number(WEXITSTATUS(status));
}

FileState StateOf(ToolReport::Outcome outcome)
{
    switch (outcome) {
    case ToolReport::Outcome::Rewritten:
        return FileState::Rewritten;
    case ToolReport::Outcome::LeftAlone:
        return FileState::LeftAlone;
    case ToolReport::Outcome::Refused:
        return FileState::Refused;
    case ToolReport::Outcome::Failed:
        break;
    }
    return FileState::Failed;
}

std::unique_ptr<QSocketNotifier> NotifierOn(int fd)
{
    return fd < 0 ? nullptr : std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
}

// Done with later: it may be the notifier whose signal is being handled.
void Retire(std::unique_ptr<QSocketNotifier> &notifier)
{
    if (QSocketNotifier *released = notifier.release()) {
        released->setEnabled(false);
        released->deleteLater();
    }
}

} // namespace

std::optional<std::chrono::milliseconds> RetryPause(int failedLaunches)
{
    // A terminal that hands its command to a server fails while that server
    // is just exiting: time lets it go, and the next launcher starts afresh.
    static constexpr std::chrono::milliseconds pauses[]{std::chrono::milliseconds(200), std::chrono::seconds(1),
                                                        std::chrono::seconds(3)};
    if (failedLaunches < 1 || failedLaunches > int(std::size(pauses)))
        return std::nullopt;
    return pauses[failedLaunches - 1];
}

bool IsFinal(FileState state)
{
    return state != FileState::Waiting && state != FileState::Working;
}

int Batch::Counts::final() const
{
    int count = 0;
    for (int state = 0; state <= int(FileState::NotRun); ++state)
        count += IsFinal(FileState(state)) ? byState[state] : 0;
    return count;
}

int Batch::DefaultLimit()
{
    return std::max(4, 2 * int(::sysconf(_SC_NPROCESSORS_ONLN)));
}

Batch::Batch(int limit, std::function<QByteArray()> prepareTool, QObject *parent)
    : QObject(parent), limit_(std::max(1, limit)), prepareTool_(std::move(prepareTool))
{
    connect(&reports_, &ToolReports::Received, this, &Batch::OnReport);
}

Batch::~Batch() = default;

Batch::Launch::~Launch()
{
    Retire(launcherEnded);
    Retire(toolEnded);
}

void Batch::Add(const QList<QByteArray> &files)
{
    if (!files.isEmpty())
        reports_.Open();
    // A new press starts again what a drop stopped.
    dropped_ = false;
    terminal_ = TerminalEmulator();
    terminalKnown_ = IsKnownTerminal(terminal_);
    for (const QByteArray &file : files) {
        if (!jobs_.contains(file)) {
            ++counts_.files;
            ++counts_.byState[int(FileState::Waiting)];
        }
        Job &job = jobs_[file];
        if (job.queued || job.pause != 0 || !job.launch.isEmpty())
            continue;
        job.failedLaunches = 0;
        job.missedStarts = 0;
        job.withoutTitle = false;
        job.queued = true;
        queue_.push_back(file);
        Set(file, FileResult{});
    }
    ScheduleStart();
}

void Batch::PlaceTerminalsWithin(const QRect &area)
{
    terminalSlots_.SetArea(area);
}

int Batch::Waiting() const
{
    return int(queue_.size()) + pausing_;
}

void Batch::DropWaiting()
{
    dropped_ = true;
    for (const QByteArray &file : queue_)
        jobs_[file].queued = false;
    queue_.clear();
    for (Job &job : jobs_) {
        if (pausing_ == 0)
            break;
        if (job.pause != 0)
            EndPause(job);
    }
}

// One start per turn of the event loop, so that input is never held up.
void Batch::ScheduleStart()
{
    if (startScheduled_ || dropped_ || queue_.empty() || Busy() >= limit_)
        return;
    startScheduled_ = true;
    QTimer::singleShot(0, this, &Batch::StartNext);
}

void Batch::StartNext()
{
    startScheduled_ = false;
    if (dropped_ || queue_.empty() || Busy() >= limit_)
        return;
    const QByteArray file = queue_.front();
    queue_.pop_front();
    jobs_[file].queued = false;
    Start(file);
    ScheduleStart();
}

void Batch::Start(const QByteArray &file)
{
    QByteArray toolFile;
    try {
        toolFile = prepareTool_();
    } catch (const Exception &error) {
        // The same again would fail alike.
        Set(file, {FileState::NotRun, -1, error.Message().toUtf8()});
        return;
    }
    const std::optional<ReportSettings> report = reports_.Offer();
    if (!report) {
        StartFailed(file, Failure::Launcher, "the launch could not be offered to its tool in the report folder");
        return;
    }
    const bool withTitle = !jobs_[file].withoutTitle;
    TerminalSlots::Slot terminalSlot = terminalSlots_.Take();
    const ToolCommand command =
        ToolCommandFor(terminal_, toolFile, file, *report, withTitle, terminalSlot.Place());
    StartedProcess launcher = StartDetached(command.argv, command.environment);
    if (!launcher) {
        reports_.Forget(report->token);
        StartFailed(file, Failure::Launcher, "could not start " + command.argv.first());
        return;
    }
    const QByteArray &token = report->token;
    Launch &launch = launches_[token];
    ++launchesIn_[int(Stage::Launching)];
    launch.file = file;
    launch.inTerminal = command.inTerminal;
    launch.withTitle = withTitle;
    launch.launchedAt = std::chrono::steady_clock::now();
    launch.launcher = std::move(launcher);
    launch.terminalSlot = std::move(terminalSlot);
    launch.launcherEnded = NotifierOn(launch.launcher.EndFd());
    if (launch.launcherEnded)
        connect(launch.launcherEnded.get(), &QSocketNotifier::activated, this, [this, token] { OnLauncherEnded(token); });
    SetStartDeadline(launch, token);
    jobs_[file].launch = token;
    Set(file, {FileState::Working, -1, {}});
}

void Batch::OnReport(const ToolReport &report)
{
    switch (report.kind) {
    case ToolReport::Kind::Started:
        Started(report.token, report.pid);
        return;
    case ToolReport::Kind::Progress: {
        const auto launch = launches_.find(report.token);
        if (launch != launches_.end() && launch->second.stage == Stage::Running)
            Set(launch->second.file, {FileState::Working, report.percent, {}});
        return;
    }
    case ToolReport::Kind::Ended:
        Ended(report.token, report);
        return;
    }
}

// Taken only while the launch waits for it: its tool has claimed it, so no
// other tool runs for it, and a given-up launch's tool cannot claim it.
void Batch::Started(const QByteArray &token, pid_t pid)
{
    const auto found = launches_.find(token);
    if (found == launches_.end() || found->second.stage != Stage::Launching)
        return;
    Launch &launch = found->second;
    CancelStartDeadline(launch);
    MoveTo(launch, Stage::Running);
    // The id may be someone else's by now: it is the tool's only if the tool
    // still holds its claim once the id is pinned down.
    launch.tool = StartedProcess::Watch(pid);
    if (!reports_.ClaimHeld(token))
        launch.tool = StartedProcess();
    launch.toolEnded = NotifierOn(launch.tool.EndFd());
    if (launch.toolEnded)
        connect(launch.toolEnded.get(), &QSocketNotifier::activated, this, [this, token] { OnToolEnded(token); });
    Set(launch.file, {FileState::Working, -1, {}});
    if (!AnyLaunching())
        emit LaunchesStarted();
    if (!launch.toolEnded) // gone already, or no way to see it end: after its other reports
        QTimer::singleShot(0, this, [this, token] { OnToolEnded(token); });
}

void Batch::Ended(const QByteArray &token, const ToolReport &report)
{
    const auto found = launches_.find(token);
    if (found == launches_.end())
        return;
    Launch &launch = found->second;
    if (launch.stage == Stage::Launching) {
        // Its start report was lost: it ran all the same.
        CancelStartDeadline(launch);
        MoveTo(launch, Stage::Running);
    }
    if (launch.stage != Stage::Running)
        return;
    const FileState state = StateOf(report.outcome);
    jobs_[launch.file].launch.clear();
    Set(launch.file, {state, -1, report.lastLine});
    const bool holds = launch.inTerminal && report.exitStatus != 0 && launch.toolEnded;
    if (holds && InStage(Stage::Held) < MostHeldTerminals) {
        MoveTo(launch, Stage::Held);
    } else {
        if (holds) // its reason is in its row
            launch.tool.Signal(SIGHUP);
        EndLaunch(found);
    }
    ScheduleStart();
}

void Batch::OnLauncherEnded(const QByteArray &token)
{
    // Its tool may have reported just before.
    reports_.ReadAll();
    const auto found = launches_.find(token);
    if (found == launches_.end())
        return;
    Launch &launch = found->second;
    const int status = launch.launcher.Reap();
    Retire(launch.launcherEnded);
    launch.launcher = StartedProcess();
    launch.terminalSlot = {};
    if (launch.stage == Stage::Over) {
        EndLaunch(found);
        return;
    }
    if (launch.stage != Stage::Launching || status == 0 || status == -1)
        return; // a launcher that hands the tool on ends early: that proves nothing
    if (!reports_.Withdraw(token))
        return; // its tool has claimed the launch: it runs after all
    const QByteArray file = launch.file;
    // An unknown terminal that fails at once may not take -T: once more without.
    const bool titleRefused = launch.inTerminal && launch.withTitle && !terminalKnown_
        && std::chrono::steady_clock::now() - launch.launchedAt < QuickFailure;
    EndLaunch(found);
    StartFailed(file, titleRefused ? Failure::TitleRefused : Failure::Launcher,
                "the terminal " + DescribeExit(status) + " before the tool started");
}

void Batch::OnToolEnded(const QByteArray &token)
{
    // An end report written just before the end is still to be read.
    reports_.ReadAll();
    const auto found = launches_.find(token);
    if (found == launches_.end())
        return;
    Launch &launch = found->second;
    if (launch.stage == Stage::Running) {
        jobs_[launch.file].launch.clear();
        Set(launch.file, {FileState::Stopped, -1,
                          "the tool was stopped before it ended: its terminal was closed, or it was killed"});
    }
    if (launch.stage == Stage::Running || launch.stage == Stage::Held) {
        EndLaunch(found);
        ScheduleStart();
    }
}

void Batch::timerEvent(QTimerEvent *event)
{
    if (!startDeadlines_.contains(event->timerId())) {
        QObject::timerEvent(event);
        return;
    }
    const QByteArray token = startDeadlines_.take(event->timerId());
    killTimer(event->timerId());
    if (const auto found = launches_.find(token); found != launches_.end()) {
        found->second.startDeadline = 0;
        OnStartMissed(token);
    }
}

void Batch::OnStartMissed(const QByteArray &token)
{
    reports_.ReadAll();
    const auto found = launches_.find(token);
    if (found == launches_.end() || found->second.stage != Stage::Launching)
        return;
    Launch &launch = found->second;
    if (!reports_.Withdraw(token)) {
        // Claimed, but its start report is not here: wait on while its tool runs.
        if (reports_.ClaimHeld(token)) {
            SetStartDeadline(launch, token);
            return;
        }
        jobs_[launch.file].launch.clear();
        Set(launch.file, {FileState::Stopped, -1, "the tool ended without saying how"});
        EndLaunch(found);
        ScheduleStart();
        return;
    }
    // Not collected yet, so its ids are still its own: end it with all it
    // started in its session.
    if (launch.launcherEnded)
        ::kill(-launch.launcher.Pid(), SIGKILL);
    const QByteArray file = launch.file;
    EndLaunch(found);
    StartFailed(file, Failure::StartMissed, "the tool did not start within " + QByteArray::number(StartLimit.count()) + " s");
}

void Batch::StartFailed(const QByteArray &file, Failure failure, const QByteArray &reason)
{
    Job &job = jobs_[file];
    job.launch.clear();
    std::optional<std::chrono::milliseconds> pause;
    if (failure == Failure::Launcher)
        pause = RetryPause(++job.failedLaunches);
    const bool again = !dropped_
        && (failure == Failure::TitleRefused || pause
            || (failure == Failure::StartMissed && ++job.missedStarts < StartMissedAttempts));
    if (!again) {
        Set(file, {FileState::NotRun, -1, reason});
        ScheduleStart();
        return;
    }
    Set(file, FileResult{FileState::Waiting, -1, reason});
    if (failure == Failure::TitleRefused)
        job.withoutTitle = true;
    if (pause)
        RetryAfterPause(file, *pause);
    else
        Requeue(file, failure == Failure::TitleRefused ? QueueEnd::Front : QueueEnd::Back);
}

void Batch::RetryAfterPause(const QByteArray &file, std::chrono::milliseconds pause)
{
    const quint64 id = ++lastPause_;
    jobs_[file].pause = id;
    ++pausing_;
    QTimer::singleShot(pause, this, [this, file, id] {
        Job &job = jobs_[file];
        if (job.pause != id)
            return; // dropped
        EndPause(job);
        Requeue(file, QueueEnd::Front); // it has had its turn
    });
    ScheduleStart();
}

void Batch::EndPause(Job &job)
{
    job.pause = 0;
    --pausing_;
}

void Batch::Requeue(const QByteArray &file, QueueEnd end)
{
    jobs_[file].queued = true;
    if (end == QueueEnd::Front)
        queue_.push_front(file);
    else
        queue_.push_back(file);
    ScheduleStart();
}

void Batch::SetStartDeadline(Launch &launch, const QByteArray &token)
{
    launch.startDeadline = startTimer(StartLimit);
    startDeadlines_.insert(launch.startDeadline, token);
}

void Batch::CancelStartDeadline(Launch &launch)
{
    if (launch.startDeadline == 0)
        return;
    killTimer(launch.startDeadline);
    startDeadlines_.remove(launch.startDeadline);
    launch.startDeadline = 0;
}

// Releases all the launch holds. It leaves the tables at once, unless its
// launcher still runs: then it waits for that to be collected, holding that
// alone. A report that comes for it later finds no launch.
void Batch::EndLaunch(Launches::iterator found)
{
    Launch &launch = found->second;
    const bool wasLaunching = launch.stage == Stage::Launching;
    CancelStartDeadline(launch);
    Retire(launch.toolEnded);
    launch.tool = StartedProcess();
    reports_.Forget(found->first);
    if (launch.launcherEnded) {
        MoveTo(launch, Stage::Over);
    } else {
        --launchesIn_[int(launch.stage)];
        launches_.erase(found);
    }
    if (wasLaunching && !AnyLaunching())
        emit LaunchesStarted();
}

void Batch::MoveTo(Launch &launch, Stage stage)
{
    --launchesIn_[int(launch.stage)];
    ++launchesIn_[int(stage)];
    launch.stage = stage;
}

void Batch::Set(const QByteArray &file, FileResult result)
{
    Job &job = jobs_[file];
    --counts_.byState[int(job.result.state)];
    ++counts_.byState[int(result.state)];
    job.result = std::move(result);
    emit FileChanged(file, job.result);
}

bool Batch::WaitUntilAllStarted(std::chrono::milliseconds limit)
{
    reports_.ReadAll();
    if (!AnyLaunching())
        return true;
    QEventLoop loop;
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    connect(this, &Batch::LaunchesStarted, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return !AnyLaunching();
}

Batch::Counts Batch::Count() const
{
    return counts_;
}

const FileResult *Batch::Result(const QByteArray &file) const
{
    const auto found = jobs_.find(file);
    return found == jobs_.end() ? nullptr : &found->result;
}
