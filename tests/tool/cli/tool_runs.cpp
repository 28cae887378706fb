/*
 * Helpers for the command-line process tests: they build and run mp4box commands, read /proc to
 * find the process strace started and the system call it is stopped in, make ffmpeg clips, run
 * scripts in a private mount namespace, and run commands as the ordinary user through the
 * AS_ORDINARY_USER program. The /proc readers return 0 or -1 instead of failing when the process
 * is gone or running, so callers poll them.
 */
#include "tool_runs.h"

#include "toolsupport/layout.h"
#include "toolsupport/media.h"

#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace clitest {

using toolsupport::ClipKind;
using toolsupport::ClipRecipe;

toolsupport::Command ToolCommand(std::vector<std::string> arguments, const fs::path &cwd)
{
    toolsupport::Command command;
    command.argv = {kTool};
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.cwd = cwd;
    return command;
}

toolsupport::Outcome RunTool(std::vector<std::string> arguments, const fs::path &cwd)
{
    return toolsupport::Run(ToolCommand(std::move(arguments), cwd));
}

pid_t TracedChild(pid_t strace)
{
    // Only the first pid in strace's children list is read; an empty or missing file leaves
    // `child` at 0.
    std::ifstream children("/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

Call StoppedIn(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    Call call;
    // The file holds the call number in decimal, then arguments in hex; a running process shows a
    // word instead, extraction fails, and the number becomes -1.
    if (!(file >> call.number >> std::hex >> call.first_argument))
        call.number = -1;
    return call;
}

fs::path SmallClip()
{
    return toolsupport::CachedFfmpeg(TEST_MEDIA_CACHE, toolsupport::ClipArgs(ClipRecipe{.kind = ClipKind::H264Aac, .seconds = 3.0}), ".mp4");
}

fs::path OtherClip()
{
    // Differs from SmallClip in length and frame size, so no frame matches.
    return toolsupport::CachedFfmpeg(TEST_MEDIA_CACHE, toolsupport::ClipArgs(ClipRecipe{.kind = ClipKind::H264Aac, .seconds = 2.0, .size = "176x144"}),
                                     ".mp4");
}

toolsupport::Outcome RunInOwnMounts(const std::string &script, const std::vector<std::string> &arguments)
{
    toolsupport::Command command;
    // Private propagation keeps the script's mounts out of the caller's namespace; the trailing
    // "sh" becomes $0, so `arguments` are $1, $2 and on.
    command.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"};
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    return toolsupport::Run(command);
}

bool CanUseOwnMounts()
{
    // Non-root runs answer false without starting unshare.
    return geteuid() == 0 && RunInOwnMounts("true", {}).Succeeded();
}

OrdinaryUser TheOrdinaryUser()
{
    std::istringstream ids(toolsupport::RunOrThrow({AS_ORDINARY_USER, "--ids"}));
    OrdinaryUser user{};
    // Throwing keeps the zeroed ids, which are root's, from being used as the ordinary user.
    if (!(ids >> user.uid >> user.gid))
        throw std::runtime_error("as-ordinary-user --ids printed no ids");
    return user;
}

toolsupport::Command AsOrdinaryUser(std::vector<std::string> argv, const std::vector<gid_t> &groups)
{
    toolsupport::Command command;
    command.argv = {AS_ORDINARY_USER};
    if (!groups.empty()) {
        std::string list;
        for (gid_t group : groups)
            list += (list.empty() ? "" : ",") + std::to_string(group);
        command.argv.insert(command.argv.end(), {"--groups", list});
    }
    command.argv.insert(command.argv.end(), argv.begin(), argv.end());
    return command;
}

OrdinaryUsersTool::OrdinaryUsersTool()
{
    // 0755 lets the ordinary user enter the folder to reach the copy.
    fs::permissions(folder_.path(), fs::perms(0755));
    fs::copy_file(kTool, path_);
}

toolsupport::Outcome OrdinaryUsersTool::Run(const std::vector<std::string> &arguments, const std::vector<gid_t> &groups) const
{
    std::vector<std::string> argv = {path_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return toolsupport::Run(AsOrdinaryUser(argv, groups));
}

bool OrdinaryUserCanWrite(const fs::path &folder)
{
    return toolsupport::Run(AsOrdinaryUser({"test", "-w", folder})).Succeeded();
}

bool StraceCanTrace()
{
    toolsupport::Command command;
    command.argv = {"strace", "-qq", "-o", "/dev/null", "true"};
    try {
        return toolsupport::Run(command).Succeeded();
    } catch (const std::runtime_error &) {
        return false;
    }
}

uid_t UnusedUid(uid_t after)
{
    uid_t id = after + 1;
    // Walks up past every id getpwuid knows: after 1000 with 1001 taken, it returns 1002.
    while (getpwuid(id))
        ++id;
    return id;
}

gid_t UnusedGid(gid_t after)
{
    gid_t id = after + 1;
    while (getgrgid(id))
        ++id;
    return id;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each '\n' and a trailing one adds no empty line: "a\nb\n" gives {"a", "b"}; a
    // '\r' stays, which callers strip.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool SaysMoovWasFirst(const toolsupport::Outcome &outcome)
{
    return outcome.out.find("(was yes)") != std::string::npos;
}

std::string RewriteProblems(const fs::path &original, const fs::path &file, double inter_ms)
{
    std::string problems;
    if (toolsupport::FrameMd5(file) != toolsupport::FrameMd5(original))
        problems += "framemd5 differs from the original's\n";
    // Both checks run and their text accumulates, so one failure shows every problem.
    problems += toolsupport::Describe(toolsupport::CheckRewrite(original, file, inter_ms));
    return problems;
}

}  // namespace clitest
