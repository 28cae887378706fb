#pragma once

// Text that a person reads on a terminal: a long reason breaks at spaces
// instead of wherever the terminal's edge cuts a word.

#include <cstddef>
#include <string>
#include <string_view>

namespace mp4box {

// The width of the terminal on fd in columns, or 0 when fd is not a terminal
// or does not know its width.
std::size_t TerminalColumns(int fd);

// text broken into lines of at most columns characters, at spaces: the space
// where a line breaks gives way to the line break. A word longer than a line
// stands on a line of its own and is left to the terminal. Characters are
// counted as UTF-8 code points; 0 columns leaves text as it is.
std::string WrappedAtSpaces(std::string_view text, std::size_t columns);

// As WrappedAtSpaces, and a line may also break after a '/', which stays at
// its end: for lines that show a path, which may have no space at all.
std::string WrappedAtSpacesAndSlashes(std::string_view text, std::size_t columns);

// text wrapped to the width of the terminal on fd; unchanged when fd is no terminal.
std::string WrappedForTerminal(int fd, std::string_view text);
// The same for a line that shows a path, broken after slashes too.
std::string WrappedPathForTerminal(int fd, std::string_view text);

}  // namespace mp4box
