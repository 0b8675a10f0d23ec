// The program's own directory, the external tools and the three board-state probes.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace kv::board {

// A tool that could not be found, started or finished, or whose output was refused.
// The message names the tool and the cause ("fastboot: exited with status 1").
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long a tool may run before it is killed, reaped and counted as failed.
// A probe runs on the window's thread every 100 ms and its tools answer in
// milliseconds; three seconds only ever cut off a tool that has hung, and the
// window is back soon after. An erase command waits for the board: erasing the
// boot partitions takes seconds, re-initialising the whole store on a large eMMC
// can take tens of seconds, so two minutes lie well beyond any healthy run while
// a board that stopped answering still gets an answer before the user gives up.
inline constexpr int PROBE_TIMEOUT_MS = 3000;
inline constexpr int COMMAND_TIMEOUT_MS = 120000;

// The commands that erase the board's boot loader through fastboot, in order.
extern const QStringList erase_commands;

// The board's serial numbers in the fastboot device list, in the order tried.
extern const QStringList serials;
inline constexpr uint16_t ud_vid = 0x1B8E;
inline constexpr uint16_t ud_pid = 0x2200;

// Fixes basedir, the program's own directory (the window and the command line
// pass QCoreApplication::applicationDirPath()). A relative path is made absolute
// against the current directory. Until set, basedir is the current directory.
void set_basedir(const QString& dir);
QString basedir();
// basedir and filename joined with the platform's separator ('\\' on Windows,
// where basedir is kept in native form), neither checked nor normalised.
QString get_path(const QString& filename);

// Runs a program, given by its path, to its end: no shell, the arguments apart,
// stdin from the null device, stderr to the null device or merged into stdout.
// Returns its standard output decoded as strict UTF-8, unchanged. Throws ToolError
// when it cannot start, crashes, exits non-zero, prints invalid UTF-8 or runs past
// timeout_ms (it is then killed and reaped).
QString output(const QString& program, const QStringList& args, bool merge_stderr = false,
               int timeout_ms = COMMAND_TIMEOUT_MS);

// The search-path lookup a POSIX shell makes (execvp): a name with a slash is taken as
// it is; otherwise PATH's entries in order, an empty entry meaning the current folder,
// the first executable regular file winning. An unset PATH means "/bin:/usr/bin".
// The result always holds a slash, so that nothing searches PATH again.
std::optional<QString> find_executable(const QString& name);
std::optional<QString> find_executable(const QString& name, const QString& path_variable);

// One fastboot command, its words split at blanks; the tool's report (stdout and
// stderr merged) with white space trimmed from both ends. Throws ToolError.
QString fastboot(const QString& cmd, int timeout_ms = COMMAND_TIMEOUT_MS);

// "1b8e:2200", or "VendorID:1b8e ProductID:2200" on Windows.
QString usbdisk_id_text();

// The probes never throw: any failure means the board is not in that mode.
bool aml_ready();
bool is_fastboot();
bool is_usbdisk();

// The same probes, also telling why an answer is false because something failed:
// *why gets the failure's message, or is cleared when the probe ran cleanly.
// For diagnostics (the command line, tests); why may be null.
bool probe_aml_ready(QString* why);
bool probe_fastboot(QString* why);
bool probe_usbdisk(QString* why);

}  // namespace kv::board
