// Where the tools are taken from on Windows: the files delivered in win32/ beside
// the program.
#include "system/tools.h"

#include "system/paths.h"

#include <QDir>
#include <QFileInfo>

namespace kv::system {

namespace {

QString delivered(const QString& name) { return get_path(QStringLiteral("win32/") + name + QStringLiteral(".exe")); }

}  // namespace

std::optional<QString> find_executable(const QString& name) {
    return find_executable(name, qEnvironmentVariable("PATH"));
}

std::optional<QString> find_executable(const QString& name, const QString& path_variable) {
    if (name.isEmpty()) return std::nullopt;
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) return name;
    // As on POSIX, relative entries (the current folder among them) never count.
    for (const QString& entry : path_variable.split(QDir::listSeparator(), Qt::SkipEmptyParts)) {
        if (QDir::isRelativePath(entry)) continue;
        const QFileInfo fi(entry + QLatin1Char('/') + name);
        if (fi.isFile() && fi.isExecutable()) return fi.filePath();
    }
    return std::nullopt;
}

// Used without a check: a missing one shows up as a run that cannot start.
QString tool_path(const char*, const char* windows_file) { return get_path(QString::fromLatin1(windows_file)); }

bool tool_found(const QString& name) { return QFileInfo(delivered(name)).isFile(); }

QString tool_missing(const QString& name, const QString& hidden) {
    QString line = QDir::toNativeSeparators(delivered(name)) + QStringLiteral(" not found: ") + hidden;
    // The one tool of the program; Android's platform tools are where it comes from.
    if (name == QLatin1String("fastboot"))
        line += QStringLiteral(
            "; put fastboot.exe from Android's platform tools for Windows into win32\\ beside the "
            "program, with its DLLs (AdbWinApi.dll, AdbWinUsbApi.dll)");
    return line;
}

QString tool_package(const QString&) { return QString(); }

}  // namespace kv::system
