#pragma once

// The tool file: the bundled MP4 tool written out before every batch, beside
// the program or in a private folder of the user's (ToolPlace.h), checked
// before every start, and deleted again when the window closes.
//
// Paths are byte strings: a Linux file name need not be valid UTF-8.

#include "toolrun/ToolPlace.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// Directory of the running executable (/proc/self/exe), with its trailing "/".
// Computed afresh on every call.
QByteArray ApplicationDirectory();

// Where the tool file goes (ToolPlace.h): ApplicationDirectory() + "mp4box", or
// the same name in the user's private folder, which only deploying makes
// ready. Computed afresh on every call. Throws Exception
// "Cannot create file \"<path>\". <why>" for the last place tried when no
// place works.
QByteArray ToolFilePath(ToolPlaceUse use = ToolPlaceUse::LookUp);

// Which file a path names, and as it was then. Device and inode name a file;
// but the inode number of a deleted file may go to the next file made, so its
// type and mode, size and last change are part of it too. Any change to the
// file itself (a write, a chmod) makes it another, to be looked at afresh.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    std::int64_t changeTimeNs = 0;
    bool operator==(const FileIdentity &) const = default;
};

FileIdentity IdentityOf(const struct stat &status);

// A window's hold on the folder of its tool file: a shared flock, for as long
// as the window lives, on the lock file ".mp4box.lock" there, which is never
// deleted. While it is held, no other window deletes the tool file. Opened
// close-on-exec, so that no program the window starts holds it on.
class PlaceHold
{
public:
    // Holds the folder when the lock file can be had and no other window
    // is just deleting its tool file. A window that finds itself the only
    // one first removes what a killed write left there.
    explicit PlaceHold(const QByteArray &folder);
    ~PlaceHold();
    PlaceHold(const PlaceHold &) = delete;
    PlaceHold &operator=(const PlaceHold &) = delete;

    bool IsHeld() const { return fd_ >= 0; }
    const QByteArray &Folder() const { return folder_; }

    // At close: whether this is the user's only window left that holds the
    // folder. The hold is then exclusive until it goes; else it is let go.
    bool TakeAsLast();

private:
    QByteArray folder_;
    int fd_ = -1;
};

// The tool file of one window, which owns one of these. Two windows of the
// program may share the user's private folder, and with it the tool file: one
// may write it again while the other's tools run, and only the last window
// to close deletes it. So a window holds the tool file's folder (PlaceHold)
// for as long as it lives, keeps the identity of the file it wrote or took as
// its own, and looks again before each start.
//
// A file already there that holds the image byte for byte, runnable (0755)
// and the caller's, is kept and taken as this window's: tools may be running
// from it. Any other is replaced by a new image, written beside it under a
// hidden name (".mp4box-XXXXXX") and renamed into place, so the tool file is
// at every moment absent, the old image or the new one, whole, and a tool
// running from the old one goes on undisturbed (never "Text file busy").
//
// Deploy and EnsureBeforeStart throw Exception with
//   "Resource mp4box not found"            - no image linked in; no file touched;
//   "Cannot create file \"<path>\". <why>" - no place for the tool file, or the
//                                            new image could not be made or put
//                                            in place;
//   "Stream read error" / "Stream write error" - a block not copied whole.
// On every error the tool file is left as it was and the new image removed;
// the new image is closed, then the resource released, on every path.
class DeployedTool
{
public:
    // Holds the place where the tool file would go now, made ready, when
    // there is one: a window that never presses still has it to close.
    DeployedTool();

    // For each press of "Edit all files": the tool file holds the image
    // afterwards, compared byte for byte when one is there already.
    void Deploy();

    // Before each start of the tool: nothing to do while the tool file where it
    // goes now is still the one this window wrote or took (FileIdentity), and
    // unchanged; else, gone, changed or another file, it is deployed again.
    // Deploys when nothing was yet.
    void EnsureBeforeStart();

    // The tool file's full path, as last deployed; empty before that.
    const QByteArray &Path() const { return path_; }

    // For the window's close: when no other window of the user holds its
    // place, deletes the tool file there, whoever wrote it, but only a file
    // that holds the image byte for byte as deployed (never a program of the
    // user's own by that name), and what killed writes left. Never fails,
    // reports nothing.
    void Remove();

private:
    void DeployAt(const QByteArray &path);
    void Hold(const QByteArray &folder);

    QByteArray path_;
    std::optional<FileIdentity> identity_;
    std::vector<std::unique_ptr<PlaceHold>> holds_;
};
