// The program's own folder, and the paths of files under it.
#pragma once

#include <QString>

namespace kv::system {

// Fixes basedir, the program's own directory (the window and the command line
// pass QCoreApplication::applicationDirPath()). A relative path is made absolute
// against the current directory. Until set, basedir is the current directory.
void set_basedir(const QString& dir);
QString basedir();
// basedir and filename joined with the platform's separator ('\\' on Windows,
// where basedir is kept in native form), neither checked nor normalised.
QString get_path(const QString& filename);

}  // namespace kv::system
