#include "fastboot/fastboot.h"

#include <QRegularExpression>

#include "bootrom/ids.h"
#include "system/paths.h"

namespace kv::board {

const QStringList serials = {QLatin1String(ids::SERIALS[0]), QLatin1String(ids::SERIALS[1])};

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

bool is_board_serial(const QString& s) {
    for (const char* serial : ids::SERIALS)
        if (s == QLatin1String(serial)) return true;
    return false;
}

std::vector<FastbootDevice> parse_fastboot_devices(const QString& listing) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    std::vector<FastbootDevice> found;
    for (const QString& line : listing.split(QLatin1Char('\n'))) {
        const QStringList words = line.split(blanks, Qt::SkipEmptyParts);
        // "SERIAL  fastboot [usb:PATH]": the first field is the serial, whole.
        if (words.isEmpty()) continue;
        FastbootDevice d{words[0], QString()};
        for (const QString& w : words.mid(2))
            if (w.startsWith(QLatin1String("usb:"))) d.port = w.mid(4);
        found.push_back(d);
    }
    return found;
}

std::vector<FastbootDevice> listed_boards() {
    std::vector<FastbootDevice> boards;
    for (const FastbootDevice& d : parse_fastboot_devices(fastboot(QStringLiteral("devices -l"), LISTING_TIMEOUT_MS)))
        if (is_board_serial(d.serial)) boards.push_back(d);
    return boards;
}

}  // namespace kv::board
