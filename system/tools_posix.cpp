// Where the tools are taken from on POSIX: on PATH, by name.
#include "system/tools.h"

#include "system/process.h"

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sys {

namespace {

// Only the mode bits: a stat() of the entries that pass is the dearer call.
bool is_executable_file(const QByteArray& p) {
    // What execve would accept: a regular file (after symbolic links) that the
    // effective user may execute. Directories and plain files of the name are passed over.
    if (::faccessat(AT_FDCWD, p.constData(), X_OK, AT_EACCESS) != 0) return false;
    struct stat st {};
    return ::stat(p.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<QString> find_executable(const QString& name) {
    // execvp's default when PATH is not set at all.
    const QString path =
        qEnvironmentVariableIsSet("PATH") ? qEnvironmentVariable("PATH") : QStringLiteral("/bin:/usr/bin");
    return find_executable(name, path);
}

std::optional<QString> find_executable(const QString& name, const QString& path_variable) {
    if (name.isEmpty()) return std::nullopt;
    if (name.contains(QLatin1Char('/'))) return name;
    const QByteArray file = QFile::encodeName(name);
    // Entries that are empty or relative would mean the current folder or a folder
    // under it: a tool planted there would run, every 100 ms with no action of the
    // user, and be handed the erase commands. Only absolute entries count.
    for (const QByteArray& entry : QFile::encodeName(path_variable).split(':')) {
        if (!entry.startsWith('/')) continue;
        const QByteArray candidate = entry + '/' + file;
        if (is_executable_file(candidate)) return QFile::decodeName(candidate);
    }
    return std::nullopt;
}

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
