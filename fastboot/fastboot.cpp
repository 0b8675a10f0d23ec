#include "fastboot/fastboot.h"

#include "system/tools.h"

namespace kv::fastboot {
using kv::system::ToolError;
using kv::system::output;
using kv::system::tool_path;

QString run(const QString& cmd, int timeout_ms) {
    return run(cmd.split(QLatin1Char(' '), Qt::SkipEmptyParts), timeout_ms);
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

// The index just past the last word of s[0, end), and where that word starts.
qsizetype word_start(const QString& s, qsizetype end) {
    qsizetype i = end;
    while (i > 0 && !s[i - 1].isSpace()) --i;
    return i;
}

qsizetype trim_end(const QString& s, qsizetype end) {
    while (end > 0 && s[end - 1].isSpace()) --end;
    return end;
}

ListedDevice read_line(const QString& line) {
    ListedDevice d;
    d.line = line;
    qsizetype end = trim_end(line, line.size());
    qsizetype start = word_start(line, end);
    if (start == end) return d;
    QString last = line.mid(start, end - start);
    if (last.startsWith(QLatin1String("usb:"))) {
        d.has_path = true;
        d.path = last.mid(4);
        end = trim_end(line, start);
        start = word_start(line, end);
        if (start == end) return d;
        last = line.mid(start, end - start);
    }
    d.state = last;
    // Between the serial and the state the tool pads the serial to its column.
    const qsizetype serial_end = trim_end(line, start);
    if (serial_end == 0 || serial_end == start) return d;
    d.serial = line.left(serial_end);
    d.readable = true;
    return d;
}

// The tool's report as it printed it.
QString printed(const QStringList& args, int timeout_ms) {
    const QString tool = tool_path("fastboot", "win32/fastboot.exe");
    try {
        return output(tool, args, true, timeout_ms);
    } catch (const ToolError& e) {
        const QString line = telling_line(e.printed());
        if (line.isEmpty()) throw;
        throw ToolError(std::string(e.what()) + ": " + line.toStdString(), e.printed());
    }
}

}  // namespace

QString run(const QStringList& args, int timeout_ms) { return printed(args, timeout_ms).trimmed(); }

std::vector<ListedDevice> parse_devices(const QString& listing) {
    std::vector<ListedDevice> found;
    for (QString line : listing.split(QLatin1Char('\n'))) {
        // A Windows tool ends its lines in CR LF.
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        if (line.trimmed().isEmpty()) continue;
        found.push_back(read_line(line));
    }
    return found;
}

std::vector<ListedDevice> list_devices(int timeout_ms) {
    // Untrimmed: blanks in front of the first serial are part of it.
    return parse_devices(printed({QStringLiteral("devices"), QStringLiteral("-l")}, timeout_ms));
}

}  // namespace kv::fastboot
