/*
 * Collects a flattened track's sync-sample and sample-dependency tables: StartWith seeds them with
 * the movie box's own tables, Add then takes each later sample's flags in order, and
 * SetDependencies may replace the dependencies of the samples just added.
 */
#include "sample_flags_builder.h"

namespace mp4 {

void SampleFlagsBuilder::StartWith(std::optional<SyncSamples> sync, std::optional<SampleDependencies> dependencies,
                                   std::uint32_t count)
{
    count_ = count;
    if (sync) {
        sync_ = std::move(*sync);
        all_sync_ = false;
    }
    dependencies_ = std::move(dependencies);
    if (dependencies_)
        dependencies_->samples.resize(count);
}

void SampleFlagsBuilder::Add(std::uint32_t flags)
{
    const std::uint32_t number = ++count_;
    const bool sync = !(flags & kNonSyncFlag);
    // The sync table stays empty while every sample so far is a sync sample; the first non-sync
    // one lists all before it, so sample 5 makes it 1 to 4, and 5 itself is left out.
    if (!sync && all_sync_) {
        all_sync_ = false;
        sync_.samples.clear();
        for (std::uint32_t s = 1; s < number; ++s)
            sync_.samples.push_back(s);
    }
    if (sync && !all_sync_)
        sync_.samples.push_back(number);
    if (dependencies_)
        dependencies_->samples.push_back(DependencyOf(flags));
}

void SampleFlagsBuilder::SetDependencies(const SampleDependencies &box, std::uint32_t count)
{
    if (!dependencies_) {
        dependencies_.emplace();
        // Samples before these had no 'sdtp' values, so they get 0.
        dependencies_->samples.assign(count_ - count, 0);
    } else {
        dependencies_->samples.resize(count_ - count);  // drop what the flags said
    }
    for (std::uint32_t i = 0; i < count; ++i)
        dependencies_->samples.push_back(i < box.samples.size() ? box.samples[i] : 0);
}

std::optional<SyncSamples> SampleFlagsBuilder::TakeSync()
{
    if (all_sync_)
        return std::nullopt;
    return std::move(sync_);
}

std::optional<SampleDependencies> SampleFlagsBuilder::TakeDependencies()
{
    if (dependencies_)
        dependencies_->samples.resize(count_);
    return std::move(dependencies_);
}

}  // namespace mp4
