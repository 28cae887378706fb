#pragma once

// Reads back what StandIn.cpp recorded.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <sys/types.h>

struct StandInRun
{
    pid_t pid = 0;
    QByteArray workingDirectory;
    QByteArray standardStreams; // stdin, stdout and stderr, then any other open descriptor, blank-separated
    QByteArray hold;            // QUENLOW_HOLD_ON_FAILURE, or "-"
    QByteArray reportVariables; // the names of the QUENLOW_LAUNCH_ variables it got, or "-"
    QList<QByteArray> argv;
};

// The runs in the order they were recorded; a torn record ends the list.
inline QList<StandInRun> ReadStandInRuns(const QString &recordPath)
{
    QFile file(recordPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    qsizetype at = 0;
    auto next = [&](QByteArray &field) {
        const qsizetype end = bytes.indexOf('\0', at);
        if (end < 0)
            return false;
        field = bytes.mid(at, end - at);
        at = end + 1;
        return true;
    };
    QList<StandInRun> runs;
    QByteArray pid, argc;
    StandInRun run;
    while (next(pid) && next(run.workingDirectory) && next(run.standardStreams) && next(run.hold) && next(run.reportVariables) && next(argc)) {
        run.pid = pid.toInt();
        run.argv.resize(argc.toInt());
        for (QByteArray &argument : run.argv) {
            if (!next(argument))
                return runs;
        }
        runs.append(run);
    }
    return runs;
}
