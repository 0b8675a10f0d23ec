#include "board/tools.h"

#include "bootrom/amlogic_soc.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <QtGlobal>

#include <algorithm>
#include <exception>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kv::board {

const QStringList erase_commands = {
    QStringLiteral("flashing unlock"),        QStringLiteral("flashing unlock_critical"),
    QStringLiteral("erase bootloader"),       QStringLiteral("erase bootloader-boot0"),
    QStringLiteral("erase bootloader-boot1"), QStringLiteral("oem store init 3"),
    QStringLiteral("reboot"),
};

const QStringList serials = {QStringLiteral("AMLG12A-KELMO-VESK"), QStringLiteral("1234567890")};

namespace {

// A killed child normally goes within milliseconds; this only keeps a child stuck
// in the kernel from holding the caller for ever.
constexpr int REAP_MS = 5000;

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
    if (!found) fail(name, QStringLiteral("not found on PATH"));
    return *found;
#endif
}

template <typename Probe>
bool run_probe(QString* why, Probe probe) {
    if (why) why->clear();
    try {
        return probe();
    } catch (const std::exception& e) {
        if (why) *why = QString::fromLocal8Bit(e.what());
    } catch (...) {
        if (why) *why = QStringLiteral("unknown failure");
    }
    return false;
}

}  // namespace

void set_basedir(const QString& dir) { basedir_slot() = absolute_dir(dir); }

QString basedir() {
    const std::optional<QString>& dir = basedir_slot();
    return dir ? *dir : absolute_dir(QDir::currentPath());
}

QString get_path(const QString& filename) { return basedir() + QDir::separator() + filename; }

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

QString fastboot(const QString& cmd, int timeout_ms) {
    const QString tool = tool_path("fastboot", "win32/fastboot.exe");
    const QStringList words = cmd.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return output(tool, words, true, timeout_ms).trimmed();
}

QString usbdisk_id_text() {
    const QString vid = QString::number(ud_vid, 16);
    const QString pid = QString::number(ud_pid, 16);
#ifdef Q_OS_WIN
    return QStringLiteral("VendorID:%1 ProductID:%2").arg(vid, pid);
#else
    return vid + QLatin1Char(':') + pid;
#endif
}

bool probe_aml_ready(QString* why) {
    return run_probe(why, [] {
        // Only the search for the device: the object is dropped unused.
        const kv::AmlogicSoC soc;
        return true;
    });
}

bool probe_fastboot(QString* why) {
    return run_probe(why, [] {
        const QString devices = fastboot(QStringLiteral("devices"), PROBE_TIMEOUT_MS);
        return std::any_of(serials.begin(), serials.end(),
                           [&devices](const QString& s) { return devices.contains(s, Qt::CaseSensitive); });
    });
}

bool probe_usbdisk(QString* why) {
    return run_probe(why, [] {
        const QString listing = output(tool_path("lsusb", "win32/lsusb.exe"), {}, false, PROBE_TIMEOUT_MS);
        return listing.contains(usbdisk_id_text(), Qt::CaseSensitive);
    });
}

bool aml_ready() { return probe_aml_ready(nullptr); }
bool is_fastboot() { return probe_fastboot(nullptr); }
bool is_usbdisk() { return probe_usbdisk(nullptr); }

}  // namespace kv::board
