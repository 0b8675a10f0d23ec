// What every kvboot command shares: exit codes, failures, output, files and the
// command table's entry type. The groups of commands live in files of their own.
#pragma once

#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "bootrom/amlogic_soc.h"

namespace kv::cli {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The operation failed; kvboot exits 1 after printing the message.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    explicit Failure(const QString& msg) : std::runtime_error(msg.toStdString()) {}
};

// One line on standard output, flushed at once so that a script sees it as it comes.
// On a terminal, control characters in it are shown escaped. Throws Failure when
// standard output cannot be written (a full disk, a closed descriptor).
void out(const QString& line);
// Text as it is (help texts), with the same check.
void out_text(const QString& text);
// One line of JSON as it is, terminal or not: json_string has escaped what needs it,
// and a second escaping would make it no JSON.
void out_json(const QString& json);
// s as a JSON string, quotes included. Every control character (C0, DEL and C1) is a
// \u escape, so that the text is JSON and safe on a terminal alike.
QString json_string(const QString& s);
[[noreturn]] void throw_write_error();
// One line "kvboot: <msg>" on standard error, escaped on a terminal like out().
void err(const QString& msg);

// A file given to a command, read whole with the image checks (upload/image.h):
// a regular file, not empty, at most max_bytes, read once.
QByteArray read_file(const QString& path, int64_t max_bytes);

inline ByteView view(const QByteArray& data) {
    return {reinterpret_cast<const uint8_t*>(data.constData()), static_cast<size_t>(data.size())};
}

struct Invocation {
    QStringList args;
    const QCommandLineParser& options;
};

struct Command {
    const char* group;
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* details;  // may be empty
    int min_args;
    int max_args;  // -1: any number
    std::vector<QCommandLineOption> options;
    std::function<int(const Invocation&)> run;
};

// `serve`, of the boot-loader group (serve.cpp).
Command serve_command();
// The pause between BL2's start and its first request: 2 s, or KVBOOT_BL2_PAUSE_MS
// (a testing aid).
std::chrono::milliseconds bl2_pause();

// The groups of commands, in the order of the help text.
std::vector<Command> state_group();   // state.cpp
std::vector<Command> upload_group();  // upload.cpp
std::vector<Command> erase_group();   // erase.cpp
std::vector<Command> memory_group();  // memory.cpp

}  // namespace kv::cli
