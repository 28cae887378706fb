/*
 * File helpers for tests. TempDir makes a unique folder with mkdtemp and removes it on
 * destruction. The free functions read and write whole files, hash a file through a sha256sum
 * process, compare two files block by block, and list a folder's names sorted.
 */
#include "toolsupport/files.h"

#include "toolsupport/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace toolsupport {

TempDir::TempDir(const std::string &prefix)
{
    const char *base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X's in place, so
    // `pattern` ends up holding the created path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    // Only error_code overloads are used, so the destructor never throws; a failure quietly ends
    // the cleanup.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Each real directory gets owner rights when it is visited, before increment descends into
        // it. This lets a read-only folder still be listed and emptied. Symlinked directories are
        // skipped so that their targets stay untouched.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path &file, const std::string &bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Checking flush catches a failed open as well as a failed write, since either leaves the
    // stream failed.
    if (!out.flush())
        throw std::runtime_error("cannot write " + file.string());
}

std::string Sha256(const fs::path &file)
{
    std::string out = RunOrThrow({"sha256sum", "--", file.string()});
    // sha256sum prints the hex digest, a space, then the name, so cutting at the first space keeps
    // only the digest.
    return out.substr(0, out.find(' '));
}

bool SameBytes(const fs::path &a, const fs::path &b)
{
    if (fs::file_size(a) != fs::file_size(b))
        return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    if (!in_a || !in_b)
        throw std::runtime_error("cannot compare " + a.string() + " with " + b.string());
    // Both files have the same size, so each step reads equal blocks. A 2.5 MiB file is compared
    // as 1 MiB, 1 MiB, then 0.5 MiB, and the last block is sized by gcount.
    std::vector<char> buf_a(1 << 20), buf_b(1 << 20);
    while (in_a) {
        in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
        in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
        if (in_a.gcount() != in_b.gcount() ||
            std::memcmp(buf_a.data(), buf_b.data(), static_cast<std::size_t>(in_a.gcount())) != 0)
            return false;
    }
    return true;
}

std::vector<std::string> ListDir(const fs::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Sorting makes the list independent of the order the directory iterator returns entries.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace toolsupport
