#include "toolrun/TerminalSlots.h"

#include <algorithm>
#include <utility>

namespace {

// How many steps fit along a side, the part that must stay shown included.
int StepsWithin(int side, int shown)
{
    return std::max(1, (side - shown) / TerminalSlots::Step + 1);
}

} // namespace

TerminalSlots::Slot::Slot(Slot &&other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), index_(std::exchange(other.index_, -1))
{
}

TerminalSlots::Slot &TerminalSlots::Slot::operator=(Slot &&other) noexcept
{
    if (this != &other) {
        Release();
        owner_ = std::exchange(other.owner_, nullptr);
        index_ = std::exchange(other.index_, -1);
    }
    return *this;
}

TerminalSlots::Slot::~Slot()
{
    Release();
}

std::optional<QPoint> TerminalSlots::Slot::Place() const
{
    return owner_ ? owner_->PlaceOf(index_) : std::nullopt;
}

void TerminalSlots::Slot::Release()
{
    if (owner_)
        owner_->taken_[std::size_t(index_)] = false;
    owner_ = nullptr;
    index_ = -1;
}

void TerminalSlots::SetArea(const QRect &area)
{
    area_ = area;
}

TerminalSlots::Slot TerminalSlots::Take()
{
    const auto free = std::find(taken_.begin(), taken_.end(), false);
    const int index = int(free - taken_.begin());
    if (free == taken_.end())
        taken_.push_back(true);
    else
        *free = true;
    return Slot(this, index);
}

// Each side wraps on its own, so the places stay apart for many more slots
// than fit along the shorter one.
std::optional<QPoint> TerminalSlots::PlaceOf(int index) const
{
    if (area_.isEmpty())
        return std::nullopt;
    const int column = index % StepsWithin(area_.width(), ShownWidth);
    const int row = index % StepsWithin(area_.height(), ShownHeight);
    return area_.topLeft() + QPoint(column, row) * Step;
}
