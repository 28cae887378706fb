#pragma once

// Running the real mp4box on real files, for the command line's process tests.

#include "toolsupport/files.h"
#include "toolsupport/process.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace clitest {

namespace fs = std::filesystem;

// The mp4box this build made.
inline const std::string kTool = MP4BOX_PATH;

toolsupport::Command ToolCommand(std::vector<std::string> arguments, const fs::path &cwd = {});
toolsupport::Outcome RunTool(std::vector<std::string> arguments, const fs::path &cwd = {});

// A small H.264 + AAC clip with moov at the end, made by ffmpeg once and cached.
fs::path SmallClip();
// Another one, different in every frame, for runs that must not mix files up.
fs::path OtherClip();

// Runs `script` with sh in a mount namespace of its own, as root; its
// arguments are $1, $2... Mounts made there vanish with it.
toolsupport::Outcome RunInOwnMounts(const std::string &script, const std::vector<std::string> &arguments);
// unshare -m needs root; tests that use it skip without.
bool CanUseOwnMounts();

// The unused uid and gid that tests/support/as-ordinary-user runs commands as.
struct OrdinaryUser
{
    uid_t uid;
    gid_t gid;
};
OrdinaryUser TheOrdinaryUser();
// `argv` run as that user, with `groups` as its supplementary groups. Needs root.
toolsupport::Command AsOrdinaryUser(std::vector<std::string> argv, const std::vector<gid_t> &groups = {});
// A copy of this build's mp4box in a folder anyone may enter, for the
// ordinary user: the build may lie where only root can reach it.
class OrdinaryUsersTool
{
public:
    OrdinaryUsersTool();
    // The copy run as the ordinary user, with `groups` as its supplementary groups. Needs root.
    toolsupport::Outcome Run(const std::vector<std::string> &arguments, const std::vector<gid_t> &groups = {}) const;

private:
    toolsupport::TempDir folder_{"mp4box-tool"};
    fs::path path_ = folder_ / "mp4box";
};
// Whether the ordinary user may write into `folder` (a private $TMPDIR keeps them out).
bool OrdinaryUserCanWrite(const fs::path &folder);

// Whether strace can run and trace here, for the tests that inject system call results.
bool StraceCanTrace();

// Ids above `after` that no account or group uses.
uid_t UnusedUid(uid_t after);
gid_t UnusedGid(gid_t after);

std::vector<std::string> Lines(const std::string &text);

// The process strace started, or 0 before it has.
pid_t TracedChild(pid_t strace);

// The system call `pid` is stopped in, and its first argument; -1 while it runs.
struct Call
{
    long number = -1;
    unsigned long first_argument = 0;
};
Call StoppedIn(pid_t pid);

// The summary line says whether moov came first before the rewrite.
bool SaysMoovWasFirst(const toolsupport::Outcome &outcome);

// Gtest failure text when `file` is not a lossless rewrite of `original`
// with chunks of `inter_ms`, by ffmpeg's framemd5 and the layout judge; empty when it is.
std::string RewriteProblems(const fs::path &original, const fs::path &file, double inter_ms = 500);

}  // namespace clitest
