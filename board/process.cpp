#include "board/process.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <QtGlobal>

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kv::board {

namespace {

// A killed child normally goes within milliseconds; this only keeps a child stuck
// in the kernel from holding the caller for ever.
constexpr int REAP_MS = 5000;

bool is_executable_file(const QString& path) {
#ifdef Q_OS_WIN
    const QFileInfo fi(path);
    return fi.isFile() && fi.isExecutable();
#else
    // What execve would accept: a regular file (after symbolic links) that the
    // effective user may execute. Directories and plain files of the name are passed over.
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    if (::stat(p.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::faccessat(AT_FDCWD, p.constData(), X_OK, AT_EACCESS) == 0;
#endif
}

QString tool_name(const QString& program) {
    const QString name = QFileInfo(program).fileName();
    return name.isEmpty() ? program : name;
}

[[noreturn]] void fail(const QString& tool, const QString& cause) {
    throw ToolError((tool + QStringLiteral(": ") + cause).toStdString());
}

}  // namespace

QString output(const QString& program, const QStringList& args, bool merge_stderr, int timeout_ms) {
    const QString tool = tool_name(program);
    timeout_ms = std::max(timeout_ms, 1);
    const QDeadlineTimer deadline(timeout_ms);
    auto remaining = [&deadline] { return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)); };

    QProcess proc;
    proc.setProgram(program);
    proc.setArguments(args);
    proc.setStandardInputFile(QProcess::nullDevice());
    if (merge_stderr)
        proc.setProcessChannelMode(QProcess::MergedChannels);
    else
        proc.setStandardErrorFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
    proc.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* a) { a->flags |= CREATE_NO_WINDOW; });
#endif

    auto stop = [&proc] {
        proc.kill();
        proc.waitForFinished(REAP_MS);
    };

    proc.start(QIODevice::ReadOnly);
    if (!proc.waitForStarted(remaining())) {
        if (proc.error() == QProcess::FailedToStart) fail(tool, QStringLiteral("cannot start: ") + proc.errorString());
        stop();
        fail(tool, QStringLiteral("did not start within %1 ms, stopped").arg(timeout_ms));
    }
    if (!proc.waitForFinished(remaining()) && proc.state() != QProcess::NotRunning) {
        stop();
        fail(tool, QStringLiteral("no answer within %1 ms, stopped").arg(timeout_ms));
    }
    if (proc.exitStatus() == QProcess::CrashExit) fail(tool, QStringLiteral("crashed"));
    if (proc.exitCode() != 0) fail(tool, QStringLiteral("exited with status %1").arg(proc.exitCode()));

    // Stateless: a sequence cut off at the end is an error too, not held back.
    // ConvertInitialBom: the text comes back as the tool wrote it, a BOM included.
    QStringDecoder decode(QStringDecoder::Utf8,
                          QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decode(proc.readAllStandardOutput());
    if (decode.hasError()) fail(tool, QStringLiteral("output is not valid UTF-8"));
    return text;
}

std::optional<QString> find_executable(const QString& name) {
    // execvp's default when PATH is not set at all.
    const QString path = qEnvironmentVariableIsSet("PATH") ? qEnvironmentVariable("PATH")
                                                           : QStringLiteral("/bin:/usr/bin");
    return find_executable(name, path);
}

std::optional<QString> find_executable(const QString& name, const QString& path_variable) {
    if (name.isEmpty()) return std::nullopt;
#ifdef Q_OS_WIN
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) return name;
#else
    if (name.contains(QLatin1Char('/'))) return name;
#endif
    const QStringList entries = path_variable.split(QDir::listSeparator(), Qt::KeepEmptyParts);
    for (const QString& entry : entries) {
        const QString candidate = (entry.isEmpty() ? QStringLiteral(".") : entry) + QLatin1Char('/') + name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace kv::board
