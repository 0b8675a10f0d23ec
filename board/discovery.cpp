#include "board/discovery.h"

#include <algorithm>
#include <exception>
#include <map>

#include "bootrom/driver.h"
#include "bootrom/ids.h"
#include "bootrom/usb.h"
#include "system/tools.h"
#include "system/stop.h"

namespace kv::board {
using kv::fastboot::FASTBOOT_CLASS;
using kv::fastboot::FASTBOOT_PROTOCOL;
using kv::fastboot::FASTBOOT_SUBCLASS;
using kv::fastboot::lists_only_that_interface;
using kv::fastboot::ListedDevice;
using kv::fastboot::list_devices;
using kv::system::Stopped;
using kv::system::tool_found;
using kv::system::tool_missing;

bool is_listed_board(const ListedDevice& d) {
    return d.readable && is_board_serial(d.serial) && (!d.has_path || is_port_path(d.path));
}

namespace {

bool is_board(const ListedDevice& d) { return is_listed_board(d); }

bool addressable(const ListedDevice& d) { return d.readable && (!d.has_path || is_port_path(d.path)); }

}  // namespace

std::vector<ListedDevice> Found::unreadable() const {
    std::vector<ListedDevice> out;
    for (const ListedDevice& d : listed)
        if (!addressable(d)) out.push_back(d);
    return out;
}

QStringList Found::blind_spots() const {
    QStringList lines;
    if (!usb_error.isEmpty())
        lines << QStringLiteral("USB is not available (%1): Maskrom and USB disk mode cannot be seen").arg(usb_error);
    if (const QString line = no_driver_line(*this); !line.isEmpty()) lines << line;
    if (fastboot_missing)
        lines << missing_fastboot_line();
    else if (!fastboot_error.isEmpty())
        lines << QStringLiteral("the fastboot listing failed (%1): fastboot mode cannot be seen").arg(fastboot_error);
    return lines;
}

namespace {

bool same(const Board& a, const Board& b) { return a.mode == b.mode && a.port == b.port && a.serial == b.serial; }

bool same(const ListedDevice& a, const ListedDevice& b) {
    return a.line == b.line && a.readable == b.readable && a.serial == b.serial && a.state == b.state &&
           a.has_path == b.has_path && a.path == b.path;
}

template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const T& x, const T& y) { return same(x, y); });
}

}  // namespace

bool operator==(const Found& a, const Found& b) {
    return same(a.boards, b.boards) && same(a.listed, b.listed) && a.usb_error == b.usb_error &&
           a.fastboot_error == b.fastboot_error && a.fastboot_missing == b.fastboot_missing &&
           a.maskrom_unbound == b.maskrom_unbound;
}

Found discover(unsigned look, int listing_timeout_ms) {
    Found f;
    // One scan of the bus serves every mode it can tell, and the listing's gate.
    const bool gated = (look & LISTING_WHEN_SEEN) && (look & LOOK_FASTBOOT) && lists_only_that_interface();
    const bool usb_modes = look & (LOOK_MASKROM | LOOK_USBDISK);
    std::vector<usb::Seen> seen;
    bool scanned = false;
    if (usb_modes || gated) {
        try {
            seen = usb::scan(gated ? std::optional<usb::Interface>(
                                         usb::Interface{FASTBOOT_CLASS, FASTBOOT_SUBCLASS, FASTBOOT_PROTOCOL})
                                   : std::nullopt);
            scanned = true;
        } catch (const usb::Error& e) {
            if (usb_modes) f.usb_error = QString::fromUtf8(e.what());
        }
    }
    auto add_usb = [&f, &seen](uint16_t vid, uint16_t pid, Mode mode) {
        for (const usb::Seen& d : seen)
            if (d.vendor_id == vid && d.product_id == pid) f.boards.push_back({mode, QString::fromStdString(d.port), QString()});
    };
    if (look & LOOK_MASKROM) {
        const size_t before = f.boards.size();
        add_usb(bootrom::ids::ROM_VID, bootrom::ids::ROM_PID, Mode::maskrom);
        // Only where libusb found none: a boot ROM it reaches needs no second look.
        if (scanned && f.boards.size() == before)
            for (const usb::Unbound& u : usb::unbound_devices(bootrom::ids::ROM_VID, bootrom::ids::ROM_PID))
                f.maskrom_unbound << QString::fromStdString(u.service);
    }
    // Where the scan could not be made, the tool is asked as if it could see a device.
    const bool listable = !gated || !scanned ||
                          std::any_of(seen.begin(), seen.end(), [](const usb::Seen& d) { return d.may_have_interface; });
    if (look & LOOK_FASTBOOT) {
        if (!missing_fastboot_line().isEmpty()) {
            f.fastboot_missing = true;
        } else if (!listable) {
            // Nothing fastboot could list is attached.
        } else {
            try {
                f.listed = list_devices(listing_timeout_ms);
                for (const ListedDevice& d : f.listed)
                    if (is_board(d)) f.boards.push_back({Mode::fastboot, d.path, d.serial});
            } catch (const Stopped&) {
                throw;
            } catch (const std::exception& e) {
                f.fastboot_error = QString::fromUtf8(e.what());
            }
        }
    }
    if (look & LOOK_USBDISK) add_usb(ud_vid, ud_pid, Mode::usbdisk);
    // One board or none is in order already.
    if (f.boards.size() > 1) sort_boards(f.boards);
    return f;
}

bool Sight::in(Mode m) const {
    if (kind != Kind::one) return false;
    return std::any_of(at_port.begin(), at_port.end(), [m](const Board& b) { return b.mode == m; });
}

Sight look(const Found& found, const QString& port) {
    Sight s;
    // The boards in their kernel order; the devices of one port stand together.
    std::vector<std::vector<Board>> groups;
    for (const Board& b : found.boards) {
        if (!port.isEmpty() && b.port != port) continue;
        if (b.port.isEmpty() || groups.empty() || groups.back().front().port != b.port)
            groups.push_back({b});
        else
            groups.back().push_back(b);
    }
    for (std::vector<Board>& g : groups)
        std::stable_sort(g.begin(), g.end(),
                         [](const Board& a, const Board& b) { return mode_rank(a.mode) > mode_rank(b.mode); });
    if (groups.empty()) return s;
    if (groups.size() == 1) {
        s.kind = Sight::Kind::one;
        s.at_port = std::move(groups.front());
        return s;
    }
    s.kind = Sight::Kind::several;
    for (const std::vector<Board>& g : groups) s.boards.push_back(g.front());
    return s;
}

QString address_of(const Board& board) {
    return board.port.isEmpty() ? board.serial : QStringLiteral("usb:") + board.port;
}

QString ambiguity(const std::vector<ListedDevice>& listed, const Board& board) {
    const QString address = address_of(board);
    int answering = 0;
    int at_port = 0;  // one port holds one device: a second line there is another's text
    for (const ListedDevice& d : listed) {
        if (!addressable(d))
            return QStringLiteral("fastboot lists a device it does not name clearly ('%1')").arg(shown(d.line));
        // With a port, the address begins with "usb:" itself.
        if (d.serial.startsWith(QLatin1String("usb:")))
            return QStringLiteral("the device at %1 has the serial '%2', which fastboot could take for the board's "
                                  "address %3")
                .arg(d.has_path ? shown(d.path) : QStringLiteral("an unknown port"), shown(d.serial), shown(address));
        if (board.port.isEmpty() && d.serial == address) ++answering;
        if (!board.port.isEmpty() && d.has_path && d.path == board.port) ++at_port;
    }
    if (at_port > 1)
        return QStringLiteral("fastboot lists %1 devices at port %2").arg(at_port).arg(shown(board.port));
    if (board.port.isEmpty() && answering > 1)
        return QStringLiteral("fastboot lists %1 devices with the serial %2, and tells no port to tell them apart")
            .arg(answering)
            .arg(shown(address));
    return QString();
}

bool still_there(const Board& board, QString& why) {
    try {
        const std::vector<ListedDevice> listed = list_devices();
        bool found = false;
        for (const ListedDevice& d : listed)
            if (is_board(d) && d.path == board.port && (!board.port.isEmpty() || d.serial == board.serial))
                found = true;
        if (!found) {
            why = board.port.isEmpty()
                      ? QStringLiteral("the board has gone: fastboot no longer lists %1").arg(shown(board.serial))
                      : QStringLiteral("the board has gone: fastboot no longer lists a board at port %1")
                            .arg(board.port);
            return false;
        }
        if (const QString in_the_way = ambiguity(listed, board); !in_the_way.isEmpty()) {
            why = QStringLiteral("the board cannot be named alone: ") + in_the_way;
            return false;
        }
        return true;
    } catch (const Stopped&) {
        throw;
    } catch (const std::exception& e) {
        why = QStringLiteral("the board has gone: %1").arg(QString::fromUtf8(e.what()));
    }
    return false;
}

Choice choose(const Found& found, Mode wanted, const QString& port) {
    Choice c;
    c.wanted = wanted;
    c.port = port;
    const Sight s = look(found, port);
    using O = Choice::Outcome;
    if (s.kind == Sight::Kind::several) {
        c.outcome = O::several;
        c.boards = s.boards;
        return c;
    }
    const bool blind = wanted == Mode::fastboot
                           ? found.fastboot_missing || !found.fastboot_error.isEmpty()
                           : !found.usb_error.isEmpty() || (wanted == Mode::maskrom && !found.maskrom_unbound.isEmpty());
    const auto blinded = [&] {
        c.outcome = O::blind;
        c.tool_missing = wanted == Mode::fastboot && found.fastboot_missing;
        c.no_driver = wanted == Mode::maskrom && found.usb_error.isEmpty();
        c.why = wanted == Mode::fastboot ? found.fastboot_error
                : c.no_driver            ? no_driver_line(found)
                                         : found.usb_error;
        return c;
    };
    if (s.kind == Sight::Kind::none) {
        if (blind) return blinded();
        c.outcome = port.isEmpty() ? O::no_board : O::no_board_at_port;
        return c;
    }
    for (const Board& b : s.at_port)
        if (b.mode == wanted) {
            c.board = b;
            c.outcome = O::chosen;
            break;
        }
    if (c.outcome != O::chosen) {
        // Seen in another mode only; but where the wanted one cannot be seen, it may be
        // in that mode as well.
        c.board = s.at_port.front();
        if (blind) return blinded();
        c.outcome = O::other_mode;
        return c;
    }
    if (wanted == Mode::fastboot)
        if (const QString in_the_way = ambiguity(found.listed, c.board); !in_the_way.isEmpty()) {
            c.outcome = O::ambiguous;
            c.why = in_the_way;
        }
    return c;
}

bool port_untold(const std::vector<Board>& boards) {
    return std::any_of(boards.begin(), boards.end(),
                       [](const Board& b) { return b.mode == Mode::fastboot && b.port.isEmpty(); });
}

QString board_lines(const std::vector<Board>& boards, int most) {
    QStringList lines;
    for (const Board& b : boards) {
        if (lines.size() == most) {
            lines << QStringLiteral("  and %1 more").arg(boards.size() - size_t(most));
            break;
        }
        QString line =
            QStringLiteral("  %1  %2").arg(b.port.isEmpty() ? QStringLiteral("-") : b.port, mode_text(b.mode));
        if (!b.serial.isEmpty()) line += QStringLiteral(" (") + shown(b.serial) + QLatin1Char(')');
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

QString no_driver_line(const Found& found) {
    if (found.maskrom_unbound.isEmpty()) return QString();
    const QString other = found.maskrom_unbound.front();
    const QString has = other.isEmpty() ? QStringLiteral("has no WinUSB driver")
                                        : QStringLiteral("has the driver %1 instead of WinUSB").arg(shown(other));
    return QStringLiteral("the board is in Maskrom mode but %1, so it cannot be reached: bind WinUSB to USB "
                          "%2:%3 once with Zadig, as README.txt says")
        .arg(has)
        .arg(bootrom::ids::ROM_VID, 4, 16, QLatin1Char('0'))
        .arg(bootrom::ids::ROM_PID, 4, 16, QLatin1Char('0'));
}

QString missing_fastboot_line() {
    return tool_found(QStringLiteral("fastboot"))
               ? QString()
               : tool_missing(QStringLiteral("fastboot"), QStringLiteral("fastboot mode cannot be seen"));
}

}  // namespace kv::board
