// Where the tools are taken from on POSIX: on PATH, by name.
#include "system/paths.h"
#include "system/process.h"

namespace kv::sys {

QString tool_path(const char* unix_name, const char*) {
    const QString name = QString::fromLatin1(unix_name);
    std::optional<QString> found = find_executable(name);
    if (!found) throw ToolError((name + QStringLiteral(": not found on PATH")).toStdString());
    return *found;
}

bool tool_found(const QString& name) { return find_executable(name).has_value(); }

QString tool_missing(const QString& name, const QString& hidden) {
    return name + QStringLiteral(" not found on PATH: ") + hidden;
}

QString tool_package(const QString& name) { return QStringLiteral(" (Debian package: %1)").arg(name); }

}  // namespace kv::sys
