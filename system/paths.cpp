#include "system/paths.h"

#include "system/process.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <optional>

namespace kv::board {

namespace {

std::optional<QString>& basedir_slot() {
    static std::optional<QString> dir;
    return dir;
}

QString absolute_dir(const QString& dir) {
    QString abs = QFileInfo(dir).isAbsolute() ? dir : QDir::cleanPath(QDir::current().absoluteFilePath(dir));
#ifdef Q_OS_WIN
    abs = QDir::toNativeSeparators(abs);
#endif
    return abs;
}

}  // namespace

QString tool_path(const char* unix_name, const char* windows_file) {
#ifdef Q_OS_WIN
    // The tools delivered beside the program are used without a check: a missing
    // one shows up as a run that cannot start.
    (void)unix_name;
    return get_path(QString::fromLatin1(windows_file));
#else
    (void)windows_file;
    const QString name = QString::fromLatin1(unix_name);
    std::optional<QString> found = find_executable(name);
    if (!found) throw ToolError((name + QStringLiteral(": not found on PATH")).toStdString());
    return *found;
#endif
}

bool tool_found(const QString& name) {
#ifdef Q_OS_WIN
    return QFileInfo(get_path(QStringLiteral("win32/") + name + QStringLiteral(".exe"))).isFile();
#else
    return find_executable(name).has_value();
#endif
}

QString tool_location(const QString& name) {
#ifdef Q_OS_WIN
    return QDir::toNativeSeparators(get_path(QStringLiteral("win32/") + name + QStringLiteral(".exe"))) +
           QStringLiteral(" not found");
#else
    return name + QStringLiteral(" not found on PATH");
#endif
}

void set_basedir(const QString& dir) { basedir_slot() = absolute_dir(dir); }

QString basedir() {
    const std::optional<QString>& dir = basedir_slot();
    return dir ? *dir : absolute_dir(QDir::currentPath());
}

QString get_path(const QString& filename) { return basedir() + QDir::separator() + filename; }

}  // namespace kv::board
