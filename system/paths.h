// The program's own folder, and where the external tools it runs are taken from.
#pragma once

#include <QString>

namespace kv::sys {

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
// "fastboot not found on PATH: " + hidden, for saying so. On Windows, where no
// package brings the tool, it names the path it looked at and says where the tool
// comes from and what goes with it.
bool tool_found(const QString& name);
QString tool_missing(const QString& name, const QString& hidden);
// " (Debian package: fastboot)" for a front end to add, or empty on Windows, whose
// tool_missing says it already.
QString tool_package(const QString& name);

}  // namespace kv::sys
