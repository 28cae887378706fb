#pragma once

// Places for the terminals of a batch, so that none opens on top of another:
// a cascade down and to the right, a step apart. Each launch takes the lowest
// free slot and keeps it until its terminal is gone. The cascade wraps within
// the area it is given (the screen's free part, known to the window), so that
// a terminal's title bar and first line are always on it.

#include <QPoint>
#include <QRect>

#include <optional>
#include <vector>

class TerminalSlots
{
public:
    // Apart in x and y: about one title bar.
    static constexpr int Step = 24;
    // What of a terminal must stay inside the area below and right of its
    // frame's corner: an 80-column terminal's width, and its title bar and
    // first line with room to spare.
    static constexpr int ShownWidth = 640;
    static constexpr int ShownHeight = 96;

    // Held by a launch; gives its slot back when destroyed or replaced.
    class Slot
    {
    public:
        Slot() = default;
        Slot(Slot &&other) noexcept;
        Slot &operator=(Slot &&other) noexcept;
        Slot(const Slot &) = delete;
        Slot &operator=(const Slot &) = delete;
        ~Slot();

        // Where the terminal's frame goes; none without an area.
        std::optional<QPoint> Place() const;

    private:
        friend class TerminalSlots;
        Slot(TerminalSlots *owner, int index) : owner_(owner), index_(index) {}
        void Release();

        TerminalSlots *owner_ = nullptr;
        int index_ = -1;
    };

    TerminalSlots() = default;
    // Slots point back here.
    TerminalSlots(const TerminalSlots &) = delete;
    TerminalSlots &operator=(const TerminalSlots &) = delete;

    // The area for the frames, in screen pixels; an empty one places nothing
    // (the terminals keep their own placement). Slots taken keep their index.
    void SetArea(const QRect &area);
    // The lowest slot no one holds.
    Slot Take();

private:
    std::optional<QPoint> PlaceOf(int index) const;

    QRect area_;
    std::vector<bool> taken_;
};
