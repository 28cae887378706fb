#pragma once

// Follows the tools that one window started until each runs from the tool
// file: until then the file must stay where it is. A tool says itself that it
// runs (see tool/cli/launch_report.h), on a token that the launch placed in
// its environment; a launched process (the terminal, or the tool itself) that
// ends before that counts as done too. Everything happens on the caller's
// thread, driven by its event loop.

#include "toolrun/DetachedProcess.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <chrono>
#include <map>
#include <memory>

class QSocketNotifier;

class LaunchWatch : public QObject
{
    Q_OBJECT

public:
    explicit LaunchWatch(QObject *parent = nullptr);
    ~LaunchWatch() override;

    // What the next launch puts into the environment of the process it
    // starts ("NAME=value" each), with a token of its own; then Follow that
    // process. Empty when the report cannot be had here.
    struct Ticket
    {
        quint64 token = 0;
        QList<QByteArray> environment;
    };
    Ticket NewTicket();

    // Watches the process started with the ticket's environment.
    void Follow(const Ticket &ticket, StartedProcess process);

    // Runs the event loop, user input held back, until no launch is waiting
    // or the limit has passed. True when none is waiting.
    bool WaitUntilAllStarted(std::chrono::milliseconds limit);

signals:
    void AllStarted();

private:
    struct Launch
    {
        StartedProcess process;
        std::unique_ptr<QSocketNotifier> ended;
    };

    bool OpenReportFifo();
    void ReadReports();
    void Done(quint64 token);

    QByteArray folder_;
    QByteArray fifo_;
    int fifoFd_ = -1;
    QSocketNotifier *reports_ = nullptr;
    QByteArray unread_;
    quint64 lastToken_ = 0;
    std::map<quint64, Launch> waiting_;
};
