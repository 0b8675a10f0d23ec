// The part of reading an image that differs between systems: opening a name only
// once it is known to be a regular file, so that nothing else (a FIFO, a device) is
// ever opened, and the file's size as opened. One form for POSIX (image_posix.cpp),
// one for Windows (image_win.cpp).
#pragma once

#include <QFile>
#include <QString>

#include <cstdint>

#include "upload/image.h"

namespace kv::upload::detail {

[[noreturn]] inline void refuse(const QString& path, const QString& cause) {
    throw FileError(QStringLiteral("Cannot read %1: %2").arg(path, cause).toStdString());
}

// Opens path into file (binary, unbuffered) and gives its size; refuses anything
// but a regular file, looked at before the open and again on what was opened.
int64_t open_regular(const QString& path, QFile& file);

}  // namespace kv::upload::detail
