// What a rewritten file keeps of the file it replaces (owner, group,
// permissions, extended attributes, ACLs), run by root and by an ordinary
// user; the refusals when something cannot be kept; hard links; -out naming
// the input by another name; and a stop signal that comes after the rename.

#include "tool_runs.h"

#include "toolsupport/files.h"
#include "toolsupport/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>

namespace {

using namespace clitest;
using toolsupport::ListDir;
using toolsupport::Outcome;
using toolsupport::ReadFile;
using toolsupport::RunOrThrow;
using toolsupport::SameBytes;
using toolsupport::TempDir;
using Names = std::vector<std::string>;

// What the kernel says a file has.
struct Attributes
{
    // Includes the set-user-ID, set-group-ID and sticky bits as well as the permissions; the file
    // type is masked off when filled in.
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // An ordered map, so equality does not depend on the order in which the kernel lists the
    // names.
    std::map<std::string, std::string> extended;
    // Defaulted equality compares mode, owner, group and every extended attribute, so a single
    // differing byte fails an EXPECT_EQ.
    bool operator==(const Attributes &) const = default;
};

// Used by gtest to show a mismatch: the mode in octal, the ids in decimal, and each value as two
// hex digits per byte, so "\0\x01\xff" prints as 0001ff and an empty value prints nothing after
// the equals sign.
std::ostream &operator<<(std::ostream &out, const Attributes &attributes)
{
    out << "mode " << std::oct << attributes.mode << std::dec << ", owner " << attributes.uid << ":" << attributes.gid;
    for (const auto &[name, value] : attributes.extended) {
        out << ", " << name << "=";
        for (unsigned char byte : value)
            out << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 15];
    }
    return out;
}

Attributes AttributesOf(const fs::path &file)
{
    struct stat status;
    if (lstat(file.c_str(), &status) != 0)
        throw std::runtime_error("lstat " + file.string() + ": " + std::strerror(errno));
    // Masking with 07777 keeps the permission and special bits only; a regular file of mode
    // 0100644 becomes 0644.
    Attributes attributes{status.st_mode & 07777, status.st_uid, status.st_gid, {}};
    char names[65536];
    // Names come back as one buffer of NUL-terminated strings; on Linux, POSIX ACLs are listed
    // here as system.posix_acl_* names, so comparing this map compares ACLs too.
    const ssize_t size = llistxattr(file.c_str(), names, sizeof names);
    // Without extended attribute support, size is -1 and the loop below never runs, leaving the
    // map empty.
    if (size < 0 && errno != ENOTSUP)
        throw std::runtime_error("llistxattr " + file.string() + ": " + std::strerror(errno));
    // Steps past each name and its NUL: for "user.a\0user.b\0" (14 bytes), at goes 0, 7, then 14,
    // where the loop stops.
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[65536];
        const ssize_t length = lgetxattr(file.c_str(), names + at, value, sizeof value);
        if (length < 0)
            throw std::runtime_error(std::string("lgetxattr ") + (names + at) + ": " + std::strerror(errno));
        // Built with an explicit length so values with NUL bytes, and empty ones, are kept
        // exactly.
        attributes.extended[names + at] = std::string(value, static_cast<std::size_t>(length));
    }
    return attributes;
}

void SetAttribute(const fs::path &file, const std::string &name, const std::string &value)
{
    if (lsetxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
        throw std::runtime_error("setxattr " + name + " on " + file.string() + ": " + std::strerror(errno));
}

// lchown acts on a symbolic link itself rather than on what it points to.
void Own(const fs::path &path, uid_t uid, gid_t gid)
{
    if (lchown(path.c_str(), uid, gid) != 0)
        throw std::runtime_error("chown " + path.string() + ": " + std::strerror(errno));
}

void Mode(const fs::path &path, mode_t mode)
{
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("chmod " + path.string() + ": " + std::strerror(errno));
}

// RunOrThrow turns a failing setfacl into an exception, so a case that needs an ACL errors out
// instead of silently lacking it.
void Setfacl(const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv = {"setfacl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunOrThrow(argv);
}

// Why a folder's file system cannot hold what a case needs; empty when it can.
std::string MissingUserAttributes(const fs::path &dir)
{
    const fs::path probe = dir / "probe";
    toolsupport::WriteFile(probe, "");
    // The probe file is removed either way, so the folder is left as it was for the later ListDir
    // checks.
    const bool works = lsetxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return works ? "" : "the file system of " + dir.string() + " takes no user extended attributes";
}

std::string MissingAcls(const fs::path &dir)
{
    const fs::path probe = dir / "probe";
    toolsupport::WriteFile(probe, "");
    toolsupport::Command command;
    command.argv = {"setfacl", "-m", "u:12345:r", probe};
    // Run rather than RunOrThrow, because a failure here is a reason to skip, not an error.
    const bool works = toolsupport::Run(command).Succeeded();
    fs::remove(probe);
    return works ? "" : "setfacl cannot give files of " + dir.string() + " an ACL";
}

// security.capability of revision 2 giving cap_net_bind_service, effective.
std::string BindServiceCapability()
{
    // Five 32-bit words, each packed least significant byte first into 20 bytes; a word 0x0A0B0C0D
    // would be stored as 0D 0C 0B 0A.
    const std::uint32_t words[5] = {0x02000001, 1u << 10, 0, 0, 0};
    std::string value(sizeof words, '\0');
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t byte = 0; byte < 4; ++byte)
            value[i * 4 + byte] = static_cast<char>(words[i] >> (8 * byte));
    return value;
}

// A folder the ordinary user may write, holding a copy of the small clip.
struct Scene
{
    // Field order matters: file is built from dir, and member_group from user, other_group from
    // member_group and stranger from user, in declaration order.
    TempDir dir{"mp4box-keep"};
    fs::path file = dir / "clip.mp4";
    OrdinaryUser user = TheOrdinaryUser();
    gid_t member_group = UnusedGid(user.gid);        // given to the user with --groups
    gid_t other_group = UnusedGid(member_group);     // not the user's
    uid_t stranger = UnusedUid(user.uid);            // no account, not the user
};

class SceneTest : public testing::Test
{
protected:
    // Root is needed to give files to other owners and groups and to run the tool as the ordinary
    // user.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to act as an ordinary user and give files away";
        // The folder belongs to the ordinary user, so a run as that user can create and rename
        // files beside the clip.
        Own(scene_.dir.path(), scene_.user.uid, scene_.user.gid);
        // Copied as root, so the file stays owned by root unless a case's setup hands it to
        // someone.
        fs::copy_file(original_, scene_.file);
        // Checked after the copy: the user also has to reach the folder through every parent,
        // which a private temporary folder may prevent.
        if (!OrdinaryUserCanWrite(scene_.dir.path()))
            GTEST_SKIP() << "the ordinary user cannot reach " << scene_.dir.path() << " (is $TMPDIR private?)";
    }

    Outcome RunAsUser(const std::vector<std::string> &arguments) const
    {
        // Every run as the user gets member_group as an extra group, which the cases for that
        // group rely on.
        return tool_.Run(arguments, {scene_.member_group});
    }

    Scene scene_;
    OrdinaryUsersTool tool_;
    // The untouched clip that every rewrite and refusal is compared against.
    const fs::path original_ = SmallClip();
};

// ---- What is kept ------------------------------------------------------------

enum class Runner { Root, OrdinaryUser };

// One row of the parameterized test: its name becomes the test's name, runner picks who runs the
// tool, and setup prepares the scene.
struct KeepCase
{
    std::string name;
    Runner runner;
    // Gives the file (and its folder) what is to be kept; returns why the
    // file system cannot, or empty.
    std::function<std::string(const Scene &)> setup;
};

// Makes gtest print a row by its name alone, instead of the bytes of the std::function inside it.
void PrintTo(const KeepCase &row, std::ostream *out)
{
    *out << row.name;
}

class Kept : public SceneTest, public testing::WithParamInterface<KeepCase>
{
};

TEST_P(Kept, ByAnInPlaceRewrite)
{
    const std::string missing = GetParam().setup(scene_);
    if (!missing.empty())
        GTEST_SKIP() << missing;
    // Taken after setup, so the snapshot holds exactly what that case gave the file, ACLs
    // included.
    const Attributes before = AttributesOf(scene_.file);

    const std::vector<std::string> arguments = {"-inter", "0.5", scene_.file};
    // Root rows run the tool directly; ordinary-user rows run it as that user with the extra
    // group.
    const Outcome outcome = GetParam().runner == Runner::Root ? RunTool(arguments) : RunAsUser(arguments);
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // The whole Attributes must match, so a lost bit, owner, group, value or ACL entry fails here.
    EXPECT_EQ(AttributesOf(scene_.file), before);
    EXPECT_EQ(RewriteProblems(original_, scene_.file, 0.5), "");
    // Only the clip is left, so whatever the tool makes beside it must not survive a successful
    // run.
    EXPECT_EQ(ListDir(scene_.dir.path()), Names{"clip.mp4"});
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, Kept,
    testing::Values(
        KeepCase{"UsersFileInAnotherGroupOfHis", Runner::OrdinaryUser,
                 [](const Scene &s) {
                     // Keeping this group works only because the run has member_group as an extra
                     // group; an ordinary owner may hand a file only to a group it belongs to.
                     Own(s.file, s.user.uid, s.member_group);
                     Mode(s.file, 0660);
                     return std::string();
                 }},
        KeepCase{"UsersSetGroupIdFile", Runner::OrdinaryUser,
                 [](const Scene &s) {
                     Own(s.file, s.user.uid, s.member_group);
                     // The 02000 bit survives the 07777 mask in AttributesOf, so losing the
                     // set-group-ID bit fails the comparison.
                     Mode(s.file, 02750);
                     return std::string();
                 }},
        KeepCase{"UsersExtendedAttributes", Runner::OrdinaryUser,
                 [](const Scene &s) {
                     Own(s.file, s.user.uid, s.user.gid);
                     if (std::string missing = MissingUserAttributes(s.dir.path()); !missing.empty())
                         return missing;
                     // Plain text, text with a comma, bytes that include NUL and 0xff, and an
                     // empty value cover the ways a value could be cut short.
                     SetAttribute(s.file, "user.xdg.origin.url", "https://example.org/holiday.mp4");
                     SetAttribute(s.file, "user.xdg.tags", "holiday,sea");
                     SetAttribute(s.file, "user.binary", std::string("\0\x01\xff", 3));
                     SetAttribute(s.file, "user.empty", "");
                     return std::string();
                 }},
        KeepCase{"UsersAclLettingASecondUserRead", Runner::OrdinaryUser,
                 [](const Scene &s) {
                     Own(s.file, s.user.uid, s.user.gid);
                     Mode(s.file, 0640);
                     if (std::string missing = MissingAcls(s.dir.path()); !missing.empty())
                         return missing;
                     // Gives a user who is not the owner a named ACL entry, which must still be on
                     // the file after the rewrite.
                     Setfacl({"-m", "u:" + std::to_string(s.stranger) + ":r", s.file});
                     return std::string();
                 }},
        // The new file inherits the folder's default ACL, which the original lacks.
        KeepCase{"UsersFileWithoutTheFoldersDefaultAcl", Runner::OrdinaryUser,
                 [](const Scene &s) {
                     Own(s.file, s.user.uid, s.user.gid);
                     Mode(s.file, 0644);
                     if (std::string missing = MissingAcls(s.dir.path()); !missing.empty())
                         return missing;
                     // The default ACL is set after the file exists, so the original has none,
                     // while a file newly created in the folder would inherit it.
                     Setfacl({"-d", "-m", "u:" + std::to_string(s.stranger) + ":rw", s.dir.path()});
                     return std::string();
                 }},
        KeepCase{"FileWithAnAclOtherThanTheFoldersDefault", Runner::Root,
                 [](const Scene &s) {
                     if (std::string missing = MissingAcls(s.dir.path()); !missing.empty())
                         return missing;
                     // The folder default and the file's own ACL differ, so only keeping the
                     // file's own entries, not inheriting, passes.
                     Setfacl({"-d", "-m", "u:" + std::to_string(s.stranger) + ":rwx,g::---", s.dir.path()});
                     Setfacl({"-m", "g:" + std::to_string(s.other_group) + ":r", s.file});
                     return std::string();
                 }},
        KeepCase{"OwnerGroupTrustedAndCapabilityWhenRoot", Runner::Root,
                 [](const Scene &s) {
                     // Only root may give the file to another owner; the capability is set after
                     // Own and Mode, since on Linux a change of owner drops security.capability.
                     Own(s.file, s.stranger, s.other_group);
                     Mode(s.file, 0750);
                     if (std::string missing = MissingUserAttributes(s.dir.path()); !missing.empty())
                         return missing;
                     SetAttribute(s.file, "user.xdg.comment", "first swim");
                     // The trusted namespace is open only to a privileged process, so this value
                     // is kept only in a root run.
                     SetAttribute(s.file, "trusted.quenlow", "kept");
                     SetAttribute(s.file, "security.capability", BindServiceCapability());
                     return std::string();
                 }}),
    [](const auto &info) { return info.param.name; });

TEST(Attributes, AFileSystemWithoutExtendedAttributesIsNoObstacle)
{
    if (!CanUseOwnMounts())
        GTEST_SKIP() << "needs root and unshare -m";
    // ramfs takes no extended attributes at all. It lives only in the shell's
    // own mount namespace, so the shell reports what it saw.
    TempDir dir("mp4box-ramfs");
    TempDir report("mp4box-ramfs-report");
    // The positional arguments are the mount point, the clip, the tool and the report folder; the
    // tool's exit status is written to a file, so the shell itself still ends with 0.
    const Outcome shell = RunInOwnMounts("mount -t ramfs ramfs \"$1\" || exit 90\n"
                                         "cp \"$2\" \"$1/clip.mp4\" || exit 91\n"
                                         "\"$3\" -inter 0.5 \"$1/clip.mp4\" >/dev/null 2>\"$4/err\"\n"
                                         "echo $? >\"$4/exit\"\n"
                                         "cp \"$1/clip.mp4\" \"$4/result.mp4\"\n"
                                         "ls -A \"$1\" >\"$4/ls\"\n",
                                         {dir.path(), SmallClip(), kTool, report.path()});
    // Exit 90 comes only from a failed mount, so it means the case cannot run here rather than
    // that the tool failed.
    if (shell.exit_code == 90)
        GTEST_SKIP() << "cannot mount a ramfs: " << shell.err;
    ASSERT_EQ(shell.Describe(), "exit 0") << shell.err;
    EXPECT_EQ(ReadFile(report / "exit"), "0\n") << ReadFile(report / "err");
    EXPECT_EQ(ReadFile(report / "err"), "");
    EXPECT_EQ(RewriteProblems(SmallClip(), report / "result.mp4", 0.5), "");
    // ls -A also lists dot files, so any hidden file left in the ramfs would show up here.
    EXPECT_EQ(ReadFile(report / "ls"), "clip.mp4\n");
}

// ---- What cannot be kept -----------------------------------------------------

struct RefusalCase
{
    // Must contain {file}: the test replaces it with the resolved path, and without it find
    // returns npos and replace throws.
    std::string name;
    // Prepares the file; returns the reason the tool must give, {file} standing for its path.
    std::function<std::string(const Scene &)> setup;
};

void PrintTo(const RefusalCase &row, std::ostream *out)
{
    *out << row.name;
}

class CannotKeep : public SceneTest, public testing::WithParamInterface<RefusalCase>
{
};

TEST_P(CannotKeep, RefusesBeforeWritingAndChangesNothing)
{
    std::string reason = GetParam().setup(scene_);
    // The message's leading path is the one given on the command line, the reason's is the
    // resolved one, so the two can differ when the folder lies under a symbolic link.
    const std::string path = fs::canonical(scene_.file);
    reason.replace(reason.find("{file}"), 6, path);
    const Attributes before = AttributesOf(scene_.file);

    // Every refusal is run as the ordinary user, who lacks the rights to restore what setup gave
    // the file.
    const Outcome outcome = RunAsUser({"-inter", "0.5", scene_.file});
    EXPECT_EQ(outcome.Describe(), "exit 1");
    EXPECT_EQ(outcome.err, "mp4box: " + scene_.file.string() + ": " + reason + "; nothing was changed\n");
    // Finding "written" in the output would mean the refusal came after the new file was produced.
    EXPECT_EQ(outcome.out.find("written"), std::string::npos) << "refused only after writing:\n" << outcome.out;
    // Bytes, attributes and the folder listing must all be as before the run.
    EXPECT_TRUE(SameBytes(original_, scene_.file));
    EXPECT_EQ(AttributesOf(scene_.file), before);
    EXPECT_EQ(ListDir(scene_.dir.path()), Names{"clip.mp4"});
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, CannotKeep,
    testing::Values(RefusalCase{"OwnerWithANameIsNamed",
                                [](const Scene &s) {
                                    // Root has an account, so the reason names it; the next row's
                                    // owner has none and is shown by number.
                                    Own(s.file, 0, 0);
                                    Mode(s.file, 0644);
                                    return std::string("cannot keep the owner root of {file}");
                                }},
                    RefusalCase{"OwnerWithoutAnAccountIsANumber",
                                [](const Scene &s) {
                                    Own(s.file, s.stranger, s.user.gid);
                                    Mode(s.file, 0644);
                                    return "cannot keep the owner " + std::to_string(s.stranger) + " of {file}";
                                }},
                    RefusalCase{"GroupWithANameIsNamed",
                                [](const Scene &s) {
                                    // Mode is left as copied; only the group is changed, to one
                                    // the ordinary user is not in.
                                    Own(s.file, s.user.uid, 0);
                                    return std::string("cannot keep the group root of {file}");
                                }},
                    RefusalCase{"GroupWithoutANameIsANumber",
                                [](const Scene &s) {
                                    Own(s.file, s.user.uid, s.other_group);
                                    Mode(s.file, 0640);
                                    return "cannot keep the group " + std::to_string(s.other_group) + " of {file}";
                                }},
                    // Readable by all, writable only with CAP_SETFCAP.
                    RefusalCase{"CapabilityTheUserMayNotSet",
                                [](const Scene &s) {
                                    Own(s.file, s.user.uid, s.user.gid);
                                    // Set by root after Own, so the change of owner cannot drop
                                    // it; the user can read it but may not write it.
                                    SetAttribute(s.file, "security.capability", BindServiceCapability());
                                    return "cannot keep the extended attribute security.capability of {file}: " +
                                           std::string(std::strerror(EPERM));
                                }}),
    [](const auto &info) { return info.param.name; });

// ---- Hard links ----------------------------------------------------------------

class HardLinks : public testing::TestWithParam<int>
{
};

// The parameter is how many extra names share the clip's inode: 1 or 2.
TEST_P(HardLinks, AreBrokenAndTheSummarySaysSo)
{
    TempDir dir("mp4box-links");
    const fs::path file = dir / "clip.mp4";
    fs::copy_file(SmallClip(), file);
    Names names = {"clip.mp4"};
    for (int i = 1; i <= GetParam(); ++i) {
        names.push_back("other" + std::to_string(i) + ".mp4");
        fs::create_hard_link(file, dir / names.back());
    }

    const Outcome outcome = RunTool({"-inter", "0.5", file});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    // Singular and plural differ: 1 gives "1 other name", 2 gives "2 other names".
    const std::string fact = GetParam() == 1 ? "; hard link broken: 1 other name keeps the old layout"
                                             : "; hard link broken: " + std::to_string(GetParam()) +
                                                   " other names keep the old layout";
    // The summary is the last line of standard output.
    const std::string summary = Lines(outcome.out).back();
    EXPECT_TRUE(summary.starts_with("mp4box: done: ") && summary.ends_with(fact)) << summary;
    EXPECT_EQ(RewriteProblems(SmallClip(), file, 0.5), "");
    // The other names still reach the old inode, so they keep the original bytes while clip.mp4
    // gets the new file.
    for (std::size_t i = 1; i < names.size(); ++i)
        EXPECT_TRUE(SameBytes(SmallClip(), dir / names[i])) << names[i];
    std::sort(names.begin(), names.end());
    EXPECT_EQ(ListDir(dir.path()), names);
}

// Instances are named OtherNames1 and OtherNames2.
INSTANTIATE_TEST_SUITE_P(InPlace, HardLinks, testing::Values(1, 2),
                         [](const auto &info) { return "OtherNames" + std::to_string(info.param); });

TEST(InPlace, ASingleNameGivesNoHardLinkFact)
{
    TempDir dir("mp4box-one-name");
    fs::copy_file(SmallClip(), dir / "clip.mp4");
    const Outcome outcome = RunTool({"-inter", "0.5", dir / "clip.mp4"});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    // With no hard link fact to append, the summary ends with the "(was no)" of the moov-first
    // fact.
    EXPECT_TRUE(Lines(outcome.out).back().ends_with("(was no)")) << outcome.out;
}

// ---- -out and the file it names ------------------------------------------------

TEST(Out, NamingTheInputByAHardLinkWritesAtThatName)
{
    TempDir dir("mp4box-out-link");
    fs::copy_file(SmallClip(), dir / "clip.mp4");
    fs::create_hard_link(dir / "clip.mp4", dir / "other.mp4");

    // Input and output are two names for one inode; only the output name is replaced, so clip.mp4
    // keeps the original bytes and the summary counts it as the one other name.
    const Outcome outcome = RunTool({dir / "clip.mp4", "-out", dir / "other.mp4"});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    // No third argument here, unlike the in-place runs that pass 0.5 for -inter.
    EXPECT_EQ(RewriteProblems(SmallClip(), dir / "other.mp4"), "");
    EXPECT_TRUE(SameBytes(SmallClip(), dir / "clip.mp4"));
    EXPECT_TRUE(Lines(outcome.out).back().ends_with("; hard link broken: 1 other name keeps the old layout"))
        << outcome.out;
    EXPECT_EQ(ListDir(dir.path()), (Names{"clip.mp4", "other.mp4"}));
}

TEST(Out, ASymbolicLinkToTheInputRewritesTheFileItPointsTo)
{
    TempDir dir("mp4box-out-symlink");
    fs::create_directory(dir / "links");
    fs::copy_file(SmallClip(), dir / "clip.mp4");
    // A relative target, resolved from the links folder to the clip itself.
    fs::create_symlink("../clip.mp4", dir / "links" / "clip.mp4");

    const Outcome outcome = RunTool({dir / "clip.mp4", "-out", dir / "links" / "clip.mp4"});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(RewriteProblems(SmallClip(), dir / "clip.mp4"), "");
    // The link is followed, not replaced: it still exists and reads the same target.
    EXPECT_EQ(fs::read_symlink(dir / "links" / "clip.mp4"), "../clip.mp4");
    // The file behind the link has only one name, so no hard link fact is reported.
    EXPECT_TRUE(Lines(outcome.out).back().ends_with("(was no)")) << outcome.out;
    EXPECT_EQ(ListDir(dir.path()), (Names{"clip.mp4", "links"}));
    EXPECT_EQ(ListDir(dir / "links"), Names{"clip.mp4"});
}

TEST(Out, ASymbolicLinkToAnotherFileIsFollowedAndThatFileKeepsItsOwnAttributes)
{
    TempDir dir("mp4box-out-other");
    if (std::string missing = MissingUserAttributes(dir.path()); !missing.empty())
        GTEST_SKIP() << missing;
    fs::create_directory(dir / "real");
    fs::create_directory(dir / "links");
    fs::copy_file(SmallClip(), dir / "clip.mp4");
    SetAttribute(dir / "clip.mp4", "user.xdg.comment", "the input's");
    toolsupport::WriteFile(dir / "real" / "out.mp4", "an older output");
    Mode(dir / "real" / "out.mp4", 0604);
    SetAttribute(dir / "real" / "out.mp4", "user.xdg.tags", "the output's");
    // The output path reaches an existing file with its own mode and extended attribute, which
    // must stay, while the input's attribute must not be copied to it.
    fs::create_symlink("../real/out.mp4", dir / "links" / "out.mp4");
    const Attributes before = AttributesOf(dir / "real" / "out.mp4");

    const Outcome outcome = RunTool({dir / "clip.mp4", "-out", dir / "links" / "out.mp4"});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(RewriteProblems(SmallClip(), dir / "real" / "out.mp4"), "");
    EXPECT_EQ(AttributesOf(dir / "real" / "out.mp4"), before);
    EXPECT_EQ(fs::read_symlink(dir / "links" / "out.mp4"), "../real/out.mp4");
    EXPECT_TRUE(SameBytes(SmallClip(), dir / "clip.mp4"));
    EXPECT_EQ(ListDir(dir / "real"), Names{"out.mp4"});
}

TEST(Out, ANewFileIsMadeAsAnyNewFileOfItsFolderAndTakesNothingFromTheInput)
{
    TempDir dir("mp4box-out-new");
    if (std::string missing = MissingUserAttributes(dir.path()) + MissingAcls(dir.path()); !missing.empty())
        GTEST_SKIP() << missing;
    fs::create_directory(dir / "out");
    Setfacl({"-d", "-m", "u:12345:rw", dir / "out"});
    fs::copy_file(SmallClip(), dir / "clip.mp4");
    SetAttribute(dir / "clip.mp4", "user.xdg.comment", "the input's");
    Setfacl({"-m", "u:12346:r", dir / "clip.mp4"});
    // Only root can give the input an owner other than itself, so an ordinary run leaves this step
    // out.
    if (geteuid() == 0)
        Own(dir / "clip.mp4", 1234, 5678);
    // What the kernel gives a file created there, under the umask the tool inherits.
    const int reference = open((dir / "out" / "reference").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(reference, 0);
    close(reference);

    const Outcome outcome = RunTool({dir / "clip.mp4", "-out", dir / "out" / "new.mp4"});
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(RewriteProblems(SmallClip(), dir / "out" / "new.mp4"), "");
    // Comparing with the reference rather than the input shows that no owner, mode, attribute or
    // ACL came from the input.
    EXPECT_EQ(AttributesOf(dir / "out" / "new.mp4"), AttributesOf(dir / "out" / "reference"));
    EXPECT_EQ(ListDir(dir / "out"), (Names{"new.mp4", "reference"}));
}

// ---- A stop signal after the rename ------------------------------------------

class StopAfterTheRename : public testing::TestWithParam<int>
{
};

// strace sends the signal as the tool enters the rename, so it arrives while
// the rename is under way: from then on the file is the new one.
TEST_P(StopAfterTheRename, FlushesTheFolderSaysSoAndSucceeds)
{
    if (!StraceCanTrace())
        GTEST_SKIP() << "needs strace, able to trace";
    TempDir dir("mp4box-late-stop");
    const fs::path file = dir / "clip.mp4";
    fs::copy_file(SmallClip(), file);
    TempDir report("mp4box-late-stop-trace");

    toolsupport::Command command;
    // strace writes its trace to a file, traces only renameat or renameat2 and fsync, and delivers
    // the parameter's signal as the tool enters the rename call.
    command.argv = {"strace",
                    "-qq",
                    "-o",
                    report / "trace",
                    "-e",
                    "trace=/^renameat2?$,fsync",
                    "-e",
                    std::string("inject=/^renameat2?$:signal=") + sigabbrev_np(GetParam()),
                    kTool,
                    "-inter",
                    "0.5",
                    file};
    const Outcome outcome = toolsupport::Run(command);
    // The signal came after the file was already the new one, so the run still ends in success.
    ASSERT_EQ(outcome.Describe(), "exit 0") << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const std::string summary = Lines(outcome.out).back();
    EXPECT_TRUE(summary.starts_with("mp4box: done: ") &&
                summary.ends_with("moov first: yes (was no); interrupted after the file was replaced"))
        << summary;
    EXPECT_EQ(RewriteProblems(SmallClip(), file, 0.5), "");
    EXPECT_EQ(ListDir(dir.path()), Names{"clip.mp4"});

    // The signal came during the rename, and the folder was flushed after it.
    const std::vector<std::string> trace = Lines(ReadFile(report / "trace"));
    // The search relies on each trace line starting with the call's name.
    const auto rename = std::find_if(trace.begin(), trace.end(), [](const std::string &line) { return line.starts_with("renameat"); });
    ASSERT_NE(rename, trace.end()) << ReadFile(report / "trace");
    // An fsync after the rename shows that the folder was flushed despite the signal.
    EXPECT_NE(std::find_if(rename, trace.end(), [](const std::string &line) { return line.starts_with("fsync("); }), trace.end())
        << ReadFile(report / "trace");
}

// Instances are named by the signal's abbreviation, such as INT, HUP and TERM.
INSTANTIATE_TEST_SUITE_P(InPlace, StopAfterTheRename, testing::Values(SIGINT, SIGHUP, SIGTERM),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
