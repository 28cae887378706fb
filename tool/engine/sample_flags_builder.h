#pragma once

// What a flattened track's sample flags say ('stss' and 'sdtp'), collected
// one sample at a time.

#include "tables.h"

#include <cstdint>
#include <optional>

namespace mp4 {

class SampleFlagsBuilder
{
public:
    // The tables of the `count` samples the movie box itself holds.
    void StartWith(std::optional<SyncSamples> sync, std::optional<SampleDependencies> dependencies,
                   std::uint32_t count);
    void Add(std::uint32_t flags);
    // A fragment's 'sdtp' for its last `count` samples, in place of what their flags said.
    void SetDependencies(const SampleDependencies &box, std::uint32_t count);

    std::optional<SyncSamples> TakeSync();  // nothing when every sample is a sync sample
    std::optional<SampleDependencies> TakeDependencies();

private:
    // A sample that another must precede: not a sync sample.
    static constexpr std::uint32_t kNonSyncFlag = 0x10000;
    // What 'sdtp' says of a sample, from the same bits of its flags.
    static std::uint8_t DependencyOf(std::uint32_t flags) { return static_cast<std::uint8_t>(flags >> 20); }

    std::uint32_t count_ = 0;
    SyncSamples sync_;
    bool all_sync_ = true;
    std::optional<SampleDependencies> dependencies_;
};

}  // namespace mp4
