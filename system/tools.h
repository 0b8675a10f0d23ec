// Where the external tools the program runs are taken from: on PATH by name on
// POSIX (tools_posix.cpp), the files delivered beside the program on Windows
// (tools_win.cpp); and how their absence is put into words.
#pragma once

#include <QString>

#include <optional>

namespace kv::system {

// The search-path lookup of execvp, made safe: a name with a slash is taken as it
// is; otherwise PATH's absolute entries in order, the first executable regular file
// winning. Empty and relative entries are skipped: a tool never comes from the
// current folder. An unset PATH means "/bin:/usr/bin". The result always holds a
// slash, so that nothing searches PATH again.
std::optional<QString> find_executable(const QString& name);
std::optional<QString> find_executable(const QString& name, const QString& path_variable);

// The tool to run: on PATH by its POSIX name (find_executable; ToolError when it is
// not there), on Windows the file delivered beside the program (windows_file, under
// basedir, system/paths.h), taken without a check.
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

}  // namespace kv::system
