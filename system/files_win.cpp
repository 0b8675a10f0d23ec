/*
 * Answers through the C runtime and QFileInfo; a missing path and a regular file both give null.
 */
#include "system/files.h"

#include <QFileInfo>

#include <io.h>

namespace kv::system {

bool is_terminal(FILE* stream) { return _isatty(_fileno(stream)) != 0; }

const char* non_regular_kind(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() || info.isFile()) return nullptr;
    return info.isDir() ? "a folder" : "a device";
}

}  // namespace kv::system
