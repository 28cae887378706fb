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

}  // namespace

std::size_t TerminalColumns(int fd)
{
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

std::string WrappedAtSpaces(std::string_view text, std::size_t columns)
{
    if (columns == 0)
        return std::string(text);
    std::string wrapped;
    std::size_t line = 0;  // code points on the current line
    for (bool first = true;; first = false) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        const std::size_t length = CodePoints(word);
        if (!first) {
            if (line > 0 && line + 1 + length > columns) {
                wrapped += '\n';
                line = 0;
            } else {
                wrapped += ' ';
                ++line;
            }
        }
        wrapped += word;
        line += length;
        if (space == std::string_view::npos)
            return wrapped;
        text.remove_prefix(space + 1);
    }
}

std::string WrappedForTerminal(int fd, std::string_view text)
{
    return WrappedAtSpaces(text, TerminalColumns(fd));
}

}  // namespace mp4box
