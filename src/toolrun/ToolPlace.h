#pragma once

// Where the tool file goes.
//
// The program's own folder keeps it (a build tree, a copy in the user's home),
// as long as the caller may write there, it is not the one the program was
// installed into, and no one but the caller and root can change what its path
// leads to: the folder is root's or the caller's, neither its group nor others
// may write it and it is not sticky; every folder above it up to "/" is root's
// or the caller's, and one that others may write is sticky (as /tmp), so that
// the folder below cannot be renamed away and another put in its place.
// Otherwise the tool file goes to a private folder of the caller's, tried in
// this order, under the same rule for the folders above it:
//   $XDG_RUNTIME_DIR/quenlow  - only when that folder is the caller's, mode 0700;
//   $XDG_CACHE_HOME/quenlow   - or $HOME/.cache/quenlow when that is not set.
// A place on a mount that runs no programs (noexec) is passed over. Relative
// values of these variables are ignored, as the XDG rules ask. Paths are
// resolved: the tool file is named under the folder that was checked, never
// through a link. No folder's mode is changed but the private one's. Root is
// no exception: an installed copy never writes into its bin folder.

#include <QByteArray>
#include <QList>

// The tool file's name in its place.
inline constexpr char ToolFileName[] = "mp4box";

// The entry `name` of `folder`, which may be "/".
QByteArray PathInFolder(const QByteArray &folder, const QByteArray &name);
// The folder an absolute path lies in: "/" for "/" and "/name".
QByteArray ParentFolder(const QByteArray &path);

// What the place is decided from.
struct ToolPlaceSetting
{
    QByteArray applicationDirectory;           // the program's folder, ending in "/"
    QList<QByteArray> installedBinDirectories; // where an installed copy lives
    QByteArray runtimeDirectory;               // $XDG_RUNTIME_DIR
    QByteArray cacheHome;                      // $XDG_CACHE_HOME
    QByteArray home;                           // $HOME
};

// This process's: the folder of /proc/self/exe, the bin folders of the install
// prefix and of the package this build makes, and the environment.
ToolPlaceSetting CurrentToolPlaceSetting();

struct ToolPlace
{
    QByteArray toolFile; // the tool file's full path; when no place works, the last one tried
    int error = 0;       // 0 when its folder is ready; else why the last place tried did not work
};

enum class ToolPlaceUse {
    MakeReady, // before writing the tool file
    LookUp,    // to start or delete it: changes nothing on disk
};

// Tries the places in order and takes the first that works. Made ready, a
// private "quenlow" folder is created with mode 0700 (missing folders above it
// in the cache too), or set back to 0700 if its mode was widened. One that
// exists must be a real folder of the caller's, not a symbolic link. Looked
// up, the answer is the place making ready would choose, when it can.
ToolPlace FindToolPlace(const ToolPlaceSetting &setting, ToolPlaceUse use = ToolPlaceUse::MakeReady);
