#include "engine_exercise.h"

#include "rewrite_source.h"
#include "toolsupport/memory_io.h"

#include <vector>

namespace fuzz {

namespace {

bool SameCounts(const mp4::Summary &a, const mp4::Summary &b)
{
    return a.tracks == b.tracks && a.samples == b.samples && a.chunks == b.chunks && a.old_size == b.old_size
        && a.new_size == b.new_size && a.moov_first == b.moov_first;
}

// The summary and the bytes of one rewrite, or the fault found on the way.
struct Pass
{
    mp4::Summary summary;
    std::vector<std::uint8_t> bytes;
    std::string fault;
};

// Check and Rewrite must agree; Rewrite must write what it announces. A
// refusal by Check is thrown on; one by Rewrite after Check passed is a fault.
Pass RewriteOnce(std::span<const std::uint8_t> file, const mp4::Options &options)
{
    const toolsupport::MemorySource source(file);
    Pass pass;
    const mp4::Summary checked = mp4::Check(source, options);
    toolsupport::MemorySink sink;
    try {
        pass.summary = mp4::Rewrite(source, sink, options);
    } catch (const mp4::Error &error) {
        pass.fault = std::string("Check passed but Rewrite refused: ") + error.what();
        return pass;
    }
    pass.bytes = sink.Bytes();
    if (!SameCounts(checked, pass.summary))
        pass.fault = "Check and Rewrite give different summaries";
    else if (pass.bytes.size() != pass.summary.new_size)
        pass.fault = "Rewrite wrote " + std::to_string(pass.bytes.size()) + " bytes, its summary says "
            + std::to_string(pass.summary.new_size);
    else if (!pass.summary.moov_first)
        pass.fault = "the output does not start with 'moov' before the media data";
    return pass;
}

}  // namespace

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
        second = RewriteOnce(first.bytes, options);
    } catch (const mp4::Error &error) {
        outcome.fault = std::string("the tool's own output is refused: ") + error.what();
        return outcome;
    }
    if (!second.fault.empty())
        outcome.fault = "on its own output: " + second.fault;
    else if (!second.summary.moov_was_first)
        outcome.fault = "the output's 'moov' is not seen first when read again";
    else if (second.bytes != first.bytes)
        outcome.fault = "rewriting the output changes it again";
    else if (second.summary.samples != first.summary.samples || second.summary.tracks != first.summary.tracks)
        outcome.fault = "the output has a different number of tracks or samples";
    return outcome;
}

}  // namespace fuzz
