#include "board/board.h"

#include <algorithm>
#include <utility>

namespace kv::board {

const QStringList serials = {QStringLiteral("AMLG12A-KELMO-VESK"), QStringLiteral("1234567890")};

bool is_board_serial(const QString& s) { return serials.contains(s, Qt::CaseSensitive); }

QString mode_word(Mode mode) {
    switch (mode) {
        case Mode::maskrom: return QStringLiteral("maskrom");
        case Mode::fastboot: return QStringLiteral("fastboot");
        case Mode::usbdisk: return QStringLiteral("usbdisk");
        case Mode::none: break;
    }
    return QStringLiteral("none");
}

QString mode_text(Mode mode) {
    switch (mode) {
        case Mode::maskrom: return QStringLiteral("Maskrom mode");
        case Mode::fastboot: return QStringLiteral("Fastboot mode");
        case Mode::usbdisk: return QStringLiteral("USB disk mode");
        case Mode::none: break;
    }
    return QStringLiteral("Not detected");
}

int mode_rank(Mode mode) {
    switch (mode) {
        case Mode::fastboot: return 3;
        case Mode::usbdisk: return 2;
        case Mode::maskrom: return 1;
        case Mode::none: break;
    }
    return 0;
}

namespace {

// The numbers of a port path ("1-4.2": 1, 4, 2), or empty when s is none: one to three
// digits each, the bus, '-', then one to seven ports separated by '.'.
std::vector<int> port_numbers(const QString& s) {
    std::vector<int> n;
    int value = 0, digits = 0;
    bool bus = true;
    for (const QChar c : s) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            if (++digits > 3) return {};
            value = value * 10 + (c.unicode() - '0');
            continue;
        }
        const bool dash = c == QLatin1Char('-');
        if (digits == 0 || dash != bus || (!dash && c != QLatin1Char('.'))) return {};
        n.push_back(value);
        value = digits = 0;
        bus = false;
    }
    if (digits == 0 || bus) return {};
    n.push_back(value);
    if (n.size() > 8) return {};
    return n;
}

}  // namespace

bool is_port_path(const QString& s) { return !port_numbers(s).empty(); }

QString port_refusal(const QString& value) {
    // An empty value would read as no port at all: whichever board comes first.
    if (value.isEmpty()) return QStringLiteral("--port needs a port path such as 1-4.2 ('kvboot list' shows them)");
    if (is_port_path(value)) return QString();
    return QStringLiteral("--port '%1' is not a USB port path such as 1-4.2 ('kvboot list' shows them)")
        .arg(shown(value));
}

bool port_less(const QString& a, const QString& b) {
    if (a.isEmpty() || b.isEmpty()) return !a.isEmpty() && b.isEmpty();
    const std::vector<int> x = port_numbers(a), y = port_numbers(b);
    if (x != y) return x < y;
    return a < b;
}

void sort_boards(std::vector<Board>& boards) {
    // Keys made once per board: a listing may hold thousands of devices.
    struct Keyed {
        bool unknown;
        std::vector<int> numbers;
        QString port;
        int mode;
        Board board;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(boards.size());
    for (Board& b : boards) {
        const bool unknown = b.port.isEmpty();
        std::vector<int> numbers = port_numbers(b.port);
        keyed.push_back({unknown, std::move(numbers), b.port, int(b.mode), std::move(b)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.unknown != b.unknown) return b.unknown;
        if (a.numbers != b.numbers) return a.numbers < b.numbers;
        if (a.port != b.port) return a.port < b.port;
        return a.mode < b.mode;
    });
    boards.clear();
    for (Keyed& k : keyed) boards.push_back(std::move(k.board));
}

QString port_list(const std::vector<Board>& boards, int most) {
    QStringList ports;
    for (const Board& b : boards) {
        if (ports.size() == most) {
            ports.last() += QStringLiteral(" and %1 more").arg(boards.size() - size_t(most));
            break;
        }
        ports << (b.port.isEmpty() ? QStringLiteral("port unknown") : shown(b.port));
    }
    return ports.join(QStringLiteral(", "));
}

namespace {

bool unsafe(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0x200E || c == 0x200F || c == 0x061C || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

}  // namespace

QString shown(const QString& device_text, int most) {
    QString out;
    int kept = 0;
    const QList<uint> points = device_text.toUcs4();
    for (const uint c : points) {
        if (kept == most) {
            out += QStringLiteral("...");
            break;
        }
        ++kept;
        if (!unsafe(char32_t(c))) {
            out += QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
        } else if (c < 0x100) {
            out += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\u{%1}").arg(c, 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

}  // namespace kv::board
