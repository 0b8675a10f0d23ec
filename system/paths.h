// The program's own folder, and where the external tools it runs are taken from.
#pragma once

#include <QString>

namespace kv::board {

// Fixes basedir, the program's own directory (the window and the command line
// pass QCoreApplication::applicationDirPath()). A relative path is made absolute
// against the current directory. Until set, basedir is the current directory.
void set_basedir(const QString& dir);
QString basedir();
// basedir and filename joined with the platform's separator ('\\' on Windows,
// where basedir is kept in native form), neither checked nor normalised.
QString get_path(const QString& filename);

// The tool to run: on PATH by its POSIX name (find_executable, system/process.h;
// ToolError when it is not there), on Windows the file delivered beside the
// program (windows_file, under basedir), taken without a check.
QString tool_path(const char* unix_name, const char* windows_file);

// Whether the tool ("fastboot", "lsusb") is where the program takes it from; and
// "fastboot not found on PATH" (on Windows, the path it looked at), for saying so.
bool tool_found(const QString& name);
QString tool_location(const QString& name);

}  // namespace kv::board
