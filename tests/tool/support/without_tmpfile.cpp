/*
 * Installs a seccomp filter that makes openat with O_TMPFILE fail with EOPNOTSUPP in the calling
 * thread, and probes whether a folder accepts unnamed temporary files at all.
 */
#include "toolsupport/without_tmpfile.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace toolsupport {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "RefuseUnnamedTemporaryFiles: add this machine's AUDIT_ARCH"
#endif

// The flags are an int: the low half of the 64-bit argument.
constexpr unsigned kFlagsOffset = offsetof(struct seccomp_data, args[2]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
// O_TMPFILE includes O_DIRECTORY; only the bit of its own tells it apart.
constexpr unsigned kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;

}  // namespace

void RefuseUnnamedTemporaryFiles()
{
    // Allows any call from another architecture or any call other than openat; for openat it masks
    // the flags with kTmpfileBit and returns EOPNOTSUPP when that bit is set, so opens with plain
    // O_DIRECTORY still pass.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsOffset),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kTmpfileBit),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kTmpfileBit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Needed to install a filter without root; both hold for this thread only.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "prctl(PR_SET_NO_NEW_PRIVS)");
    // Once installed the filter cannot be removed, and processes forked afterwards inherit it.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        throw std::system_error(errno, std::generic_category(), "prctl(PR_SET_SECCOMP)");
}

// A false result covers both a filter refusing the flag and a filesystem without support for it; a
// successful probe file is closed at once and leaves nothing behind.
bool UnnamedTemporaryFilesWork(const std::filesystem::path &folder)
{
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

}  // namespace toolsupport
