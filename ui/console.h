// Where the window's few words for a terminal go: --help, --version and a usage
// error, printed before any window opens.
#pragma once

#include <cstdio>

namespace kv::ui {

// The stream to print stdout's or stderr's text to. On POSIX the stream itself: a
// program started from a terminal writes to it already. On Windows a windowed
// program starts with no console, so from cmd.exe its standard streams lead nowhere:
// it then attaches to the parent's console and gives a stream on that. A stream that
// leads to a file or a pipe ("> help.txt") is kept.
std::FILE* console(std::FILE* stream);

}  // namespace kv::ui
