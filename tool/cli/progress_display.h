#pragma once

// Shows how far the writing is: a bar redrawn in place on a terminal, or a
// few plain lines when the output goes to a pipe or a file.

#include <cstdint>
#include <cstdio>

namespace mp4box {

class ProgressDisplay
{
public:
    ProgressDisplay(std::FILE *out, bool terminal) : out_(out), terminal_(terminal) {}

    void Update(std::uint64_t done, std::uint64_t total);
    // Ends the bar's line, if one was drawn.
    void Finish();

private:
    void DrawBar(int permille, std::uint64_t done, std::uint64_t total);

    std::FILE *out_;
    bool terminal_;
    int shown_ = -1;  // last permille drawn, or last quarter printed
};

}  // namespace mp4box
