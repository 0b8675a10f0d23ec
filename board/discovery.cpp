/*
 * Finds boards by two routes, a USB enumeration by vendor and product ID and the listing of the
 * fastboot tool, and turns what they give into choices and text. discover() gathers the boards of
 * the modes asked for into one sorted list and keeps a route's failure beside it, which
 * blind_spots() later puts into words. choose_maskrom() and choose_erase_target() each settle on a
 * single board or return an outcome that tells why there is none. Ports are the common key:
 * port_less() orders them for the lists, and a port given by the caller must match exactly.
 */
#include "board/discovery.h"

#include <QRegularExpression>

#include <algorithm>
#include <exception>
#include <tuple>

#include "system/stop.h"
#include "board/tools.h"
#include "fastboot/fastboot.h"
#include "system/paths.h"
#include "bootrom/ids.h"

namespace kv::board {

QString mode_word(Mode mode) {
    switch (mode) {
        case Mode::maskrom: return QStringLiteral("maskrom");
        case Mode::fastboot: return QStringLiteral("fastboot");
        case Mode::usbdisk: return QStringLiteral("usbdisk");
        // Leaves the switch, so the return below also serves a value outside the enumeration.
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

// Checks the form only, not that such a port exists: "1-4.2" passes, while "1-", "1-4." and an
// empty string fail.
bool is_port_path(const QString& s) {
    // Anchored as a whole: '$' alone would let a trailing line break through.
    static const QRegularExpression path(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,3}-[0-9]{1,3}(\\.[0-9]{1,3}){0,6}")));
    return path.match(s).hasMatch();
}

namespace {

// Splits at dashes and dots, so "1-4.10" gives {1, 4, 10}. A part that is not a number counts as
// 0.
std::vector<int> port_numbers(const QString& port) {
    std::vector<int> n;
    for (const QString& part : port.split(QRegularExpression(QStringLiteral("[-.]")))) n.push_back(part.toInt());
    return n;
}

}  // namespace

bool port_less(const QString& a, const QString& b) {
    // Boards whose port the tool did not tell go last, as they came.
    if (a.isEmpty() || b.isEmpty()) return !a.isEmpty() && b.isEmpty();
    // Compared as numbers, 1-4.2 comes before 1-4.10, which a text comparison would turn round. A
    // hub's port comes before those behind it: 1-4, then 1-4.1.
    const std::vector<int> x = port_numbers(a), y = port_numbers(b);
    if (x != y) return x < y;
    // Different spellings of the same numbers, such as 1-4 and 1-04, still get a fixed order.
    return a < b;
}

std::vector<Board> Found::in(Mode mode) const {
    std::vector<Board> out;
    for (const Board& b : boards)
        if (b.mode == mode) out.push_back(b);
    return out;
}

// An empty port selects the boards whose port is unknown.
std::vector<Board> Found::at(const QString& port) const {
    std::vector<Board> out;
    for (const Board& b : boards)
        if (b.port == port) out.push_back(b);
    return out;
}

QStringList Found::blind_spots() const {
    QStringList lines;
    if (!usb_error.isEmpty())
        lines << QStringLiteral("USB is not available (%1): Maskrom and USB disk mode cannot be seen").arg(usb_error);
    if (fastboot_missing)
        lines << missing_fastboot_line();
    else if (!fastboot_error.isEmpty())
        lines << QStringLiteral("the fastboot listing failed (%1): fastboot mode cannot be seen").arg(fastboot_error);
    return lines;
}

std::vector<usb::Device> maskrom_devices() { return usb::find_all(ids::ROM_VID, ids::ROM_PID); }

MaskromChoice choose_maskrom(const QString& port) {
    MaskromChoice c;
    std::vector<usb::Device> all;
    try {
        all = maskrom_devices();
    } catch (const usb::Error& e) {
        c.outcome = MaskromChoice::Outcome::NoUsb;
        c.why = QString::fromUtf8(e.what());
        return c;
    }
    if (!port.isEmpty()) {
        // Holds unless the loop finds the port. Another board is never taken in its place, even if
        // it is the only one attached.
        c.outcome = MaskromChoice::Outcome::NoBoardAtPort;
        for (usb::Device& d : all)
            if (QString::fromStdString(d.port_path()) == port) {
                c.outcome = MaskromChoice::Outcome::Chosen;
                // Moved out of the local list, so the result owns the device after this function
                // returns.
                c.device.emplace(std::move(d));
                break;
            }
        return c;
    }
    if (all.size() > 1) {
        c.outcome = MaskromChoice::Outcome::Several;
        for (const usb::Device& d : all) c.boards.push_back({Mode::maskrom, QString::fromStdString(d.port_path()), {}});
        std::stable_sort(c.boards.begin(), c.boards.end(),
                         [](const Board& a, const Board& b) { return port_less(a.port, b.port); });
        return c;
    }
    // With no port given and nothing found, the outcome keeps its initial value.
    if (all.empty()) return c;
    c.outcome = MaskromChoice::Outcome::Chosen;
    c.device.emplace(std::move(all.front()));
    return c;
}

// Follows the same rules as choose_maskrom(), but on the fastboot listing; a stop leaves it as an
// exception.
EraseChoice choose_erase_target(const QString& port) {
    EraseChoice c;
    std::vector<FastbootDevice> boards;
    try {
        boards = listed_boards();
    } catch (const Stopped&) {
        // Caught ahead of the general handler, so that a stop reaches the caller and is not
        // reported as a failed listing.
        throw;
    } catch (const std::exception& e) {
        c.outcome = EraseChoice::Outcome::ListingFailed;
        c.why = QString::fromUtf8(e.what());
        return c;
    }
    if (!port.isEmpty()) {
        c.outcome = EraseChoice::Outcome::NoBoardAtPort;
        for (const FastbootDevice& d : boards)
            if (d.port == port) {
                c.outcome = EraseChoice::Outcome::Chosen;
                c.target = EraseTarget{d.port, d.serial};
            }
        return c;
    }
    if (boards.size() > 1) {
        c.outcome = EraseChoice::Outcome::Several;
        for (const FastbootDevice& d : boards) c.boards.push_back({Mode::fastboot, d.port, d.serial});
        std::stable_sort(c.boards.begin(), c.boards.end(),
                         [](const Board& a, const Board& b) { return port_less(a.port, b.port); });
        return c;
    }
    if (boards.empty()) return c;
    c.outcome = EraseChoice::Outcome::Chosen;
    c.target = EraseTarget{boards.front().port, boards.front().serial};
    return c;
}

// The bits of look select the modes to search. A failed route does not end the search: boards
// found by the other one are still returned, so an empty list means "no board" only if
// blind_spots() is empty too.
Found discover(unsigned look) {
    Found f;
    auto add_usb = [&f](uint16_t vid, uint16_t pid, Mode mode) {
        // After one failed enumeration the next is not tried, and the first error is the one kept.
        if (!f.usb_error.isEmpty()) return;
        try {
            for (const usb::Device& d : usb::find_all(vid, pid))
                f.boards.push_back({mode, QString::fromStdString(d.port_path()), QString()});
        } catch (const usb::Error& e) {
            f.usb_error = QString::fromUtf8(e.what());
        }
    };
    if (look & LOOK_MASKROM) add_usb(ids::ROM_VID, ids::ROM_PID, Mode::maskrom);
    if (look & LOOK_FASTBOOT) {
        // The line is empty exactly when the tool is found. A missing tool is noted without trying
        // to start it, so fastboot_missing and fastboot_error are never both set here.
        if (!missing_fastboot_line().isEmpty()) {
            f.fastboot_missing = true;
        } else {
            try {
                const QString listing = fastboot(QStringLiteral("devices -l"), LISTING_TIMEOUT_MS);
                for (const FastbootDevice& d : parse_fastboot_devices(listing))
                    if (is_board_serial(d.serial)) f.boards.push_back({Mode::fastboot, d.port, d.serial});
            } catch (const Stopped&) {
                throw;
            } catch (const std::exception& e) {
                f.fastboot_error = QString::fromUtf8(e.what());
            }
        }
    }
    if (look & LOOK_USBDISK) add_usb(ids::DISK_VID, ids::DISK_PID, Mode::usbdisk);
    std::stable_sort(f.boards.begin(), f.boards.end(), [](const Board& a, const Board& b) {
        // Boards on the same port, or with no known port, are ordered by the mode's value in the
        // enumeration.
        if (a.port != b.port) return port_less(a.port, b.port);
        return int(a.mode) < int(b.mode);
    });
    return f;
}

QString port_list(const std::vector<Board>& boards) {
    QStringList ports;
    for (const Board& b : boards) ports << (b.port.isEmpty() ? QStringLiteral("port unknown") : b.port);
    return ports.join(QStringLiteral(", "));
}

// One line for each board, for example "  1-4.2  Maskrom mode", with a dash for an unknown port
// and the serial in brackets if there is one.
QString board_lines(const std::vector<Board>& boards) {
    QStringList lines;
    for (const Board& b : boards) {
        QString line =
            QStringLiteral("  %1  %2").arg(b.port.isEmpty() ? QStringLiteral("-") : b.port, mode_text(b.mode));
        if (!b.serial.isEmpty()) line += QStringLiteral(" (") + b.serial + QLatin1Char(')');
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

// An empty result means the tool is there; discover() uses this as its test, so the text must
// never be empty for a missing tool.
QString missing_fastboot_line() {
    return tool_found(QStringLiteral("fastboot"))
               ? QString()
               : tool_location(QStringLiteral("fastboot")) + QStringLiteral(": fastboot mode cannot be seen");
}

QString missing_lsusb_line() {
    return tool_found(QStringLiteral("lsusb"))
               ? QString()
               : tool_location(QStringLiteral("lsusb")) + QStringLiteral(": USB disk mode cannot be seen");
}

}  // namespace kv::board
