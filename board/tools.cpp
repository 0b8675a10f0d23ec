#include "board/tools.h"

#include "bootrom/amlogic_soc.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>
#include <exception>

namespace kv::board {

const QStringList erase_commands = {
    QStringLiteral("flashing unlock"),        QStringLiteral("flashing unlock_critical"),
    QStringLiteral("erase bootloader"),       QStringLiteral("erase bootloader-boot0"),
    QStringLiteral("erase bootloader-boot1"), QStringLiteral("oem store init 3"),
    QStringLiteral("reboot"),
};

const QStringList serials = {QLatin1String(ids::SERIALS[0]), QLatin1String(ids::SERIALS[1])};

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

}  // namespace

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

namespace {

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

QString fastboot(const QString& cmd, int timeout_ms) {
    return fastboot(cmd.split(QLatin1Char(' '), Qt::SkipEmptyParts), timeout_ms);
}

namespace {

// fastboot reports a device's refusal at the end of its progress line ("Erasing 'x'
// ... FAILED (remote: '...')") and then closes with a line of its own ("fastboot:
// error: Command failed"), so the refusal is what tells; otherwise the last line
// does. Kept short: it goes into one log line.
QString telling_line(const QString& printed) {
    QString last;
    const QStringList lines = printed.split(QLatin1Char('\n'));
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const QString line = it->trimmed();
        const qsizetype failed = line.indexOf(QLatin1String("FAILED ("));
        if (failed >= 0) return line.mid(failed).left(200);
        if (last.isEmpty()) last = line;
    }
    return last.left(200);
}

}  // namespace

QString fastboot(const QStringList& args, int timeout_ms) {
    const QString tool = tool_path("fastboot", "win32/fastboot.exe");
    try {
        return output(tool, args, true, timeout_ms).trimmed();
    } catch (const ToolError& e) {
        const QString line = telling_line(e.printed());
        if (line.isEmpty()) throw;
        throw ToolError(std::string(e.what()) + ": " + line.toStdString(), e.printed());
    }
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

bool probe_fastboot(QString* why) { return probe_fastboot(why, nullptr); }

bool probe_fastboot(QString* why, QString* found) {
    if (found) found->clear();
    return run_probe(why, [found] {
        const QString devices = fastboot(QStringLiteral("devices"), PROBE_TIMEOUT_MS);
        for (const QString& s : serials) {
            if (!devices.contains(s, Qt::CaseSensitive)) continue;
            if (found) *found = s;
            return true;
        }
        return false;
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
