/*
 * Keeps one process-wide base folder, empty until set_basedir runs, and builds file paths from it.
 */
#include "system/paths.h"

#include <QDir>
#include <QFileInfo>

#include <optional>

namespace kv::system {

namespace {

std::optional<QString>& basedir_slot() {
    static std::optional<QString> dir;
    return dir;
}

// Only a relative dir is cleaned: with /opt current, "x/../bin" becomes /opt/bin, while
// "/opt/x/../bin" keeps its dots.
QString absolute_dir(const QString& dir) {
    // Native form: unchanged on POSIX, backslashes on Windows.
    return QDir::toNativeSeparators(
        QFileInfo(dir).isAbsolute() ? dir : QDir::cleanPath(QDir::current().absoluteFilePath(dir)));
}

}  // namespace

void set_basedir(const QString& dir) { basedir_slot() = absolute_dir(dir); }

QString basedir() {
    const std::optional<QString>& dir = basedir_slot();
    // While unset, the result follows later changes of the current folder.
    return dir ? *dir : absolute_dir(QDir::currentPath());
}

QString get_path(const QString& filename) { return basedir() + QDir::separator() + filename; }

}  // namespace kv::system
