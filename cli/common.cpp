#include "cli/common.h"

#include "upload/image.h"

#include "system/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv::cli {

namespace {

// Asked once for each standard stream: an upload writes a line per step.
bool on_terminal(FILE* stream) {
    static const bool out = system::is_terminal(stdout), err = system::is_terminal(stderr);
    return stream == stdout ? out : stream == stderr ? err : system::is_terminal(stream);
}

// C0, DEL and C1: what a terminal may take as a command.
bool is_control(char16_t u) { return u < 0x20 || (u >= 0x7f && u <= 0x9f); }

// The bidirectional controls: they reorder what follows them on the screen, so that a
// device's text could make a line read other than it is.
bool is_bidi_control(char16_t u) {
    return (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x200e || u == 0x200f ||
           u == 0x061c;
}

// On a terminal a control character in a name or a tool's text would split a line
// or reach the terminal as a command; there it is shown as an escape instead.
QString for_terminal(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (is_control(u) && u != '\t') {
            switch (u) {
                case '\n': shown += QLatin1String("\\n"); break;
                case '\r': shown += QLatin1String("\\r"); break;
                case 0x1b: shown += QLatin1String("\\e"); break;
                default: shown += QStringLiteral("\\x%1").arg(unsigned(u), 2, 16, QLatin1Char('0'));
            }
        } else if (is_bidi_control(u)) {
            shown += QStringLiteral("\\u{%1}").arg(unsigned(u), 4, 16, QLatin1Char('0'));
        } else {
            shown += c;
        }
    }
    return shown;
}

void write_bytes(FILE* stream, const QByteArray& bytes) {
    if (std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream) !=
            static_cast<size_t>(bytes.size()) ||
        std::fflush(stream) != 0)
        if (stream == stdout) throw_write_error();
}

void write_line(FILE* stream, const QString& text) {
    write_bytes(stream, (on_terminal(stream) ? for_terminal(text) : text).toUtf8() + '\n');
}

}  // namespace

[[noreturn]] void throw_write_error() {
    throw Failure(
        QStringLiteral("cannot write to standard output: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
}

void out(const QString& line) { write_line(stdout, line); }

void out_text(const QString& text) { write_bytes(stdout, text.toUtf8()); }

void out_json(const QString& json) { write_bytes(stdout, json.toUtf8() + '\n'); }

QString json_string(const QString& s) {
    QString j = QStringLiteral("\"");
    for (const QChar c : s) {
        if (c == '"' || c == '\\') j += '\\';
        if (is_control(c.unicode()) || is_bidi_control(c.unicode()))
            j += QString::asprintf("\\u%04x", c.unicode());
        else
            j += c;
    }
    return j + QStringLiteral("\"");
}

void err(const QString& msg) { write_line(stderr, "kvboot: " + msg); }

QByteArray read_file(const QString& path, int64_t max_bytes) { return upload::read_image(path, max_bytes); }

}  // namespace kv::cli
