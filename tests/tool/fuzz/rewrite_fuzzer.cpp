// libFuzzer entry: the whole input is an MP4 file held in memory. Crashes,
// sanitizer reports, exceptions other than mp4::Error and broken properties
// (see engine_exercise.h) all stop the run.

#include "engine_exercise.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    for (const double interleave : fuzz::kInterleaves) {
        const fuzz::Outcome outcome = fuzz::Exercise({data, size}, interleave);
        if (!outcome.fault.empty()) {
            std::fprintf(stderr, "-inter %g: %s\n", interleave, outcome.fault.c_str());
            std::abort();
        }
    }
    return 0;
}
