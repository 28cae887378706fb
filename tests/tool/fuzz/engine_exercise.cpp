/*
 * Rewrites bytes held in memory with mp4::Rewrite and checks what must hold for any input. Each
 * pass of RewriteOnce copies the input into one memfd and gives the engine a second, empty memfd
 * for its output. Exercise runs a first pass on the given bytes and a second on that pass's
 * output. A refusal in the first pass before the engine asks for its output is a refusal. Anything
 * going wrong after that point, or anywhere in the second pass, becomes the Outcome's fault.
 */
#include "engine_exercise.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace fuzz {

namespace {

// A file held in memory (memfd), for the engine's real entry point.
class MemoryFile
{
public:
    // MFD_CLOEXEC keeps the descriptor out of any program a child execs; a failure reports errno
    // through std::system_error.
    MemoryFile() : fd_(memfd_create("mp4-fuzz", MFD_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "memfd_create");
    }
    explicit MemoryFile(std::span<const std::uint8_t> bytes) : MemoryFile()
    {
        // The loop is needed because write may take fewer bytes than asked. A return of 0 or less
        // throws, so the loop cannot spin.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (written <= 0)
                throw std::system_error(errno, std::generic_category(), "write to a memfd");
            done += static_cast<std::size_t>(written);
        }
    }
    // Copying is deleted, so each memfd is closed exactly once, by its only owner.
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    int fd() const { return fd_; }

    std::vector<std::uint8_t> Bytes() const
    {
        struct stat status{};
        if (::fstat(fd_, &status) != 0)
            throw std::system_error(errno, std::generic_category(), "fstat of a memfd");
        // The size comes from fstat, not from the descriptor's position. pread reads from offset
        // `done`, so wherever the engine left the position does not matter.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t read = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (read <= 0)
                throw std::system_error(errno, std::generic_category(), "read from a memfd");
            done += static_cast<std::size_t>(read);
        }
        return bytes;
    }

private:
    int fd_;
};

// The summary and the bytes of one rewrite, or the fault found on the way.
struct Pass
{
    mp4::Summary summary;
    std::vector<std::uint8_t> bytes;
    std::string fault;
};

// The engine asks for its output only once it has read and planned the whole
// input. A refusal before that is thrown on; one after it is a fault.
Pass RewriteOnce(std::span<const std::uint8_t> file, const mp4::Options &options)
{
    const MemoryFile input(file);
    const MemoryFile output;
    bool planned = false;
    Pass pass;
    try {
        // Rewrite calls this lambda to get its output descriptor, and `planned` records that it
        // did. The header calls that point "read and planned".
        pass.summary = mp4::Rewrite(input.fd(), [&] {
            planned = true;
            return output.fd();
        }, options);
    } catch (const mp4::Error &error) {
        // Rethrown so that Exercise records the error as a refusal rather than a fault.
        if (!planned)
            throw;
        pass.fault = std::string("refused once planned, while writing: ") + error.what();
        return pass;
    }
    pass.bytes = output.Bytes();
    if (!planned)
        pass.fault = "Rewrite never asked for its output";
    else if (pass.bytes.size() != pass.summary.new_size)
        pass.fault = "Rewrite wrote " + std::to_string(pass.bytes.size()) + " bytes, its summary says "
            + std::to_string(pass.summary.new_size);
    // A still image has nothing to interleave and is copied as it is.
    else if (!pass.summary.moov_first && !pass.summary.still_image)
        pass.fault = "the output does not start with 'moov' before the media data";
    return pass;
}

}  // namespace

// Only the first fault found is kept. A first pass that throws gives accepted false, along with
// the error's kind and message.
Outcome Exercise(std::span<const std::uint8_t> file, double interleave_ms)
{
    mp4::Options options;
    options.interleave_ms = interleave_ms;
    Outcome outcome;
    Pass first;
    try {
        first = RewriteOnce(file, options);
    } catch (const mp4::Error &error) {
        outcome.refusal_kind = error.kind();
        outcome.refusal = error.what();
        return outcome;
    }
    outcome.accepted = true;
    if (!first.fault.empty()) {
        outcome.fault = first.fault;
        return outcome;
    }

    Pass second;
    try {
        // The first output was accepted once already, so any mp4::Error here counts as a fault,
        // never as a refusal.
        second = RewriteOnce(first.bytes, options);
    } catch (const mp4::Error &error) {
        outcome.fault = std::string("the tool's own output is refused: ") + error.what();
        return outcome;
    }
    // The checks run in this order, and the first that fails is reported. For example, a second
    // pass that succeeds with moov first but yields different bytes reports "rewriting the output
    // changes it again".
    if (!second.fault.empty())
        outcome.fault = "on its own output: " + second.fault;
    else if (!second.summary.moov_was_first && !second.summary.still_image)
        outcome.fault = "the output's 'moov' is not seen first when read again";
    else if (second.bytes != first.bytes)
        outcome.fault = "rewriting the output changes it again";
    else if (second.summary.samples != first.summary.samples || second.summary.tracks != first.summary.tracks)
        outcome.fault = "the output has a different number of tracks or samples";
    return outcome;
}

}  // namespace fuzz
