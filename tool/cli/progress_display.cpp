/*
 * Turns byte counts into a bar redrawn in place on a terminal, or into lines at each quarter
 * otherwise. shown_ holds the last permille in the first case and the last quarter in the second.
 * It is -1 before any output, and Finish resets it to -1.
 */
#include "progress_display.h"

#include <string>

namespace mp4box {
namespace {

constexpr int kBarWidth = 30;

double Megabytes(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / 1e6;
}

}  // namespace

void ProgressDisplay::Update(std::uint64_t done, std::uint64_t total)
{
    if (total == 0)
        return;
    if (done > total)
        done = total;
    // Example: 3 of 8 MB gives 375 permille, a bar with 11 of 30 cells filled, and 37%.
    const int permille = static_cast<int>(done * 1000 / total);
    if (terminal_) {
        if (permille != shown_)
            DrawBar(permille, done, total);
        shown_ = permille;
        return;
    }
    const int quarter = permille / 250;
    // Quarter 0 never prints. A jump from 0 to 600 permille prints only "50%", skipping 25%.
    if (quarter > shown_ && quarter > 0) {
        std::fprintf(out_, "  written %d%% (%.1f of %.1f MB)\n", quarter * 25, Megabytes(done), Megabytes(total));
        std::fflush(out_);
    }
    if (quarter > shown_)
        shown_ = quarter;
}

void ProgressDisplay::DrawBar(int permille, std::uint64_t done, std::uint64_t total)
{
    const int filled = permille * kBarWidth / 1000;
    const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '-');
    std::fprintf(out_, "\r  [%s] %3d%%  %.1f of %.1f MB", bar.c_str(), permille / 10, Megabytes(done), Megabytes(total));
    std::fflush(out_);
}

void ProgressDisplay::Finish()
{
    // In terminal mode, shown_ is 0 or more only after a bar was drawn, so no stray newline is
    // written.
    if (terminal_ && shown_ >= 0) {
        std::fputc('\n', out_);
        std::fflush(out_);
    }
    shown_ = -1;
}

}  // namespace mp4box
