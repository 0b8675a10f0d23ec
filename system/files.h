// What the command line asks of the system about its streams and files.
#pragma once

#include <QString>

#include <cstdio>

namespace kv::system {

// Whether the stream is a terminal (a console on Windows).
bool is_terminal(FILE* stream);

// What a file that is there but not a regular one is ("a folder", "a FIFO", ...), for
// saying so; null for a regular file, and for none.
const char* non_regular_kind(const QString& path);

}  // namespace kv::system
