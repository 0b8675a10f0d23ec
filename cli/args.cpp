/*
 * Turns argument text into numbers and bytes, and memory contents into dump lines. Both parsers
 * read digits through hex_digit and throw UsageError at the first character that does not fit, so
 * a caller never gets a partial result. check_range works on numbers already parsed.
 */
#include "cli/args.h"

namespace kv::cli {
namespace {

int hex_digit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

[[noreturn]] void bad_number(const QString& text, const char* what, const char* why) {
    throw UsageError(
        QString("bad %1 '%2': %3").arg(QString::fromUtf8(what), text, QString::fromUtf8(why)).toStdString());
}

}  // namespace

uint64_t parse_number(const QString& text, const char* what, uint64_t max) {
    const bool hex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const QString digits = hex ? text.mid(2) : text;
    const unsigned base = hex ? 16 : 10;
    if (digits.isEmpty()) bad_number(text, what, "expected a decimal or 0x-hex number");
    uint64_t value = 0;
    for (QChar c : digits) {
        const int d = hex_digit(c);
        // hex_digit accepts letters whatever the base, so the comparison with base is what refuses
        // "1a" as a decimal.
        if (d < 0 || static_cast<unsigned>(d) >= base) bad_number(text, what, "expected a decimal or 0x-hex number");
        // Tested before multiplying, so value can neither pass max nor wrap. With max 255, "256"
        // arrives here with value 25 and d 6: (255 - 6) / 10 is 24, so it is refused; for "255"
        // the bound is 25 and it passes.
        if (value > (max - static_cast<unsigned>(d)) / base) {
            // A limit of all ones is a field's width, shown in hex; any other is a
            // count (seconds, a block length), shown as one.
            const bool width = (max & (max + 1)) == 0;
            char why[64];
            snprintf(why, sizeof why, width ? "larger than 0x%llx" : "larger than %llu",
                     static_cast<unsigned long long>(max));
            bad_number(text, what, why);
        }
        value = value * base + static_cast<unsigned>(d);
    }
    return value;
}

std::vector<uint8_t> parse_hex_bytes(const QStringList& words) {
    std::vector<uint8_t> bytes;
    // Holds the high digit of a half-read byte; -1 means none, since 0 is a digit itself.
    int pending = -1;
    for (const QString& word : words) {
        for (QChar c : word) {
            if (c == ' ' || c == ':' || c == '-') {
                if (pending >= 0) throw UsageError("bad HEXBYTES: each byte needs two hex digits");
                continue;
            }
            const int d = hex_digit(c);
            if (d < 0)
                throw UsageError(QString("bad HEXBYTES '%1': '%2' is not a hex digit").arg(word, c).toStdString());
            if (pending < 0) {
                pending = d;
            } else {
                bytes.push_back(static_cast<uint8_t>(pending << 4 | d));
                pending = -1;
            }
        }
        // A byte may not straddle two arguments: "12" "34" gives two bytes, "1" "2" is refused.
        if (pending >= 0) throw UsageError("bad HEXBYTES: each byte needs two hex digits");
    }
    if (bytes.empty()) throw UsageError("HEXBYTES holds no byte");
    return bytes;
}

void check_range(uint32_t address, uint64_t length) {
    // Added in 64 bits so the sum can exceed 32. A range may end exactly at the top: 0xfffffff0
    // with 16 bytes passes, with 17 it does not.
    if (uint64_t{address} + length > (uint64_t{1} << 32)) {
        char msg[128];
        snprintf(msg, sizeof msg, "0x%x + %llu bytes reaches beyond the 32-bit address space", address,
                 static_cast<unsigned long long>(length));
        throw UsageError(msg);
    }
}

QStringList hex_dump(uint32_t address, const std::vector<uint8_t>& data) {
    QStringList lines;
    for (size_t pos = 0; pos < data.size(); pos += 16) {
        char line[96];
        int n = snprintf(line, sizeof line, "%08llx ", static_cast<unsigned long long>(uint64_t{address} + pos));
        // Zeroed for each line, so the text of a short last line is already terminated.
        char text[17] = {};
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) line[n++] = ' ';
            if (pos + i < data.size()) {
                const uint8_t b = data[pos + i];
                n += snprintf(line + n, sizeof line - n, " %02x", b);
                text[i] = (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
            } else {
                // As wide as a printed byte, which keeps the text column aligned on a short last
                // line.
                n += snprintf(line + n, sizeof line - n, "   ");
            }
        }
        snprintf(line + n, sizeof line - n, "  |%s|", text);
        lines << QString::fromLatin1(line);
    }
    return lines;
}

}  // namespace kv::cli
