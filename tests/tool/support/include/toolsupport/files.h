#pragma once

// File helpers for the tool's tests: scratch folders, whole-file reads and
// writes, and the judges "is this file unchanged" and "what is in this folder".

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace toolsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes. Permissions inside are restored first so that a test that
// made something read-only still cleans up.
class TempDir
{
public:
    explicit TempDir(const std::string &prefix = "quenlow-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path &file);  // throws std::runtime_error
void WriteFile(const std::filesystem::path &file, const std::string &bytes);

// The SHA-256 of a file as sha256sum prints it (hex); reads it in one pass, so
// it also suits files of several GiB.
std::string Sha256(const std::filesystem::path &file);

// True when both files hold exactly the same bytes.
bool SameBytes(const std::filesystem::path &a, const std::filesystem::path &b);

// Names in a folder, sorted, hidden ones included: to prove nothing was left behind.
std::vector<std::string> ListDir(const std::filesystem::path &folder);

}  // namespace toolsupport
