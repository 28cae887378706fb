#pragma once

// The folder of one window's report channel (ToolReports.h): a FIFO the
// window reads and the markers of its launches. It is the user's own (mode
// 0700) and held with a shared flock for the window's life, so that a later
// window can tell a killed window's folder from a live one's and remove it.
//
// It goes to the first of these places that can hold a FIFO:
//   $XDG_RUNTIME_DIR/quenlow/reports-XXXXXX - when that folder is the user's, mode 0700;
//   <cache>/quenlow/reports-XXXXXX          - $XDG_CACHE_HOME, or $HOME/.cache;
//   /tmp/quenlow-reports-XXXXXX             - a fresh folder.
// A folder is made under a staging name (".staging" after the prefix) and
// locked before it takes its name, so a folder under its name that nobody
// holds is a leftover.

#include <QByteArray>
#include <QList>

struct ReportPlace
{
    QByteArray folder; // where report folders are made
    QByteArray prefix; // their names: <prefix>-XXXXXX
    bool makeFolder = false; // a private folder of the program's, made when missing
};

// This user's places, in the order they are tried, from the environment.
QList<ReportPlace> CurrentReportPlaces();

// Removes the report folders of the places that nobody holds: those of
// windows that were killed. Looks only at folders of the caller's own.
void SweepReportFolders(const QList<ReportPlace> &places);

class ReportFolder
{
public:
    // Made in the first place that can hold the FIFO; throws Exception with
    // the reason of each place when none can.
    explicit ReportFolder(const QList<ReportPlace> &places);
    // Removes the folder and everything in it.
    ~ReportFolder();
    ReportFolder(const ReportFolder &) = delete;
    ReportFolder &operator=(const ReportFolder &) = delete;

    const QByteArray &Path() const { return path_; }
    QByteArray FifoPath() const;
    // The FIFO, open for reading and writing: it never signals an end when a
    // tool closes its side, and a tool's non-blocking open always finds a reader.
    int FifoFd() const { return fifoFd_; }
    // A descriptor of the folder itself, for the *at() calls on its entries.
    int Fd() const { return fd_; }

private:
    bool MakeIn(const ReportPlace &place, QByteArray &reason);

    QByteArray path_;
    int fd_ = -1;
    int fifoFd_ = -1;
};
