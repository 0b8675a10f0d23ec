// The program's own directory, the external tools and the three board-state probes.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace kv::board {

// A tool that could not be found, started or finished, or whose output was refused.
// The message names the tool and the cause.
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A probe runs on the window's thread every 100 ms: a tool that hangs there is cut
// off soon. An erase command may legitimately take a while on a slow store.
inline constexpr int PROBE_TIMEOUT_MS = 3000;
inline constexpr int COMMAND_TIMEOUT_MS = 60000;

// The board's serial numbers in the fastboot device list, in the order tried.
extern const QStringList serials;
inline constexpr uint16_t ud_vid = 0x1B8E;
inline constexpr uint16_t ud_pid = 0x2200;

// Fixes basedir from the program's own path (argv[0] resolved by the caller, or
// QCoreApplication::applicationDirPath()). Until set, it is the current directory.
void set_basedir(const QString& dir);
QString basedir();
QString get_path(const QString& filename);

// Runs a program to its end, no shell, stdin from the null device, stderr to the
// null device or merged; returns its standard output decoded as strict UTF-8.
QString output(const QString& program, const QStringList& args, bool merge_stderr = false,
               int timeout_ms = COMMAND_TIMEOUT_MS);

// The search-path lookup a POSIX shell makes (execvp): a name with a slash is taken as
// it is; otherwise PATH's entries in order, an empty entry meaning the current folder,
// the first executable regular file winning.
std::optional<QString> find_executable(const QString& name);
std::optional<QString> find_executable(const QString& name, const QString& path_variable);

// One fastboot command, its words split at blanks; the tool's report trimmed.
QString fastboot(const QString& cmd, int timeout_ms = COMMAND_TIMEOUT_MS);

// "1b8e:2200", or "VendorID:1b8e ProductID:2200" on Windows.
QString usbdisk_id_text();

// The probes never throw: any failure means the board is not in that mode.
bool aml_ready();
bool is_fastboot();
bool is_usbdisk();

}  // namespace kv::board
