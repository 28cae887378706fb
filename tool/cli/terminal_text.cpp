/*
 * Breaks text into lines no wider than a terminal, counting width in UTF-8 code points. The public
 * functions choose the break characters and read the width from the terminal; a width of 0 leaves
 * the text unchanged.
 */
#include "terminal_text.h"

#include <sys/ioctl.h>

namespace mp4box {
namespace {

std::size_t CodePoints(std::string_view text)
{
    std::size_t count = 0;
    for (const char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// text broken into lines of at most columns characters where it may break:
// at a space, which gives way to the line break, or after a '/' when
// `breaks` holds one.
std::string Wrapped(std::string_view text, std::size_t columns, const char *breaks)
{
    if (columns == 0)
        return std::string(text);
    std::string wrapped;
    std::size_t line = 0;  // code points on the current line
    bool after_space = false;
    for (bool first = true;; first = false) {
        const std::size_t cut = text.find_first_of(breaks);
        const bool at_slash = cut != std::string_view::npos && text[cut] == '/';
        const std::string_view word = text.substr(0, at_slash ? cut + 1 : cut);
        const std::size_t length = CodePoints(word);
        if (!first) {
            const std::size_t gap = after_space ? 1 : 0;
            // A break replaces the gap only when the line already holds something, so a word wider
            // than columns still goes on an empty line. With columns 5, the line "abc" and the
            // word "de" after a space, 3+1+2=6 is more than 5, so "de" starts a new line.
            if (line > 0 && line + gap + length > columns) {
                wrapped += '\n';
                line = 0;
            } else if (after_space) {
                wrapped += ' ';
                ++line;
            }
        }
        wrapped += word;
        line += length;
        if (cut == std::string_view::npos)
            return wrapped;
        // A '/' stays at the end of its word and leaves no gap; a space leaves a gap of one, which
        // is either written or replaced by the break.
        after_space = !at_slash;
        text.remove_prefix(cut + 1);
    }
}

}  // namespace

std::size_t TerminalColumns(int fd)
{
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

std::string WrappedAtSpacesAndSlashes(std::string_view text, std::size_t columns)
{
    return Wrapped(text, columns, " /");
}

std::string WrappedAtSpaces(std::string_view text, std::size_t columns)
{
    return Wrapped(text, columns, " ");
}

std::string WrappedForTerminal(int fd, std::string_view text)
{
    return WrappedAtSpaces(text, TerminalColumns(fd));
}

std::string WrappedPathForTerminal(int fd, std::string_view text)
{
    return WrappedAtSpacesAndSlashes(text, TerminalColumns(fd));
}

}  // namespace mp4box
