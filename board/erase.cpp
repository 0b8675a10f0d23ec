/*
 * Picks the one board an erase goes to from a fastboot listing, then sends it the erase commands
 * one at a time. choose_erase_target makes the target, whose address() goes to fastboot's -s;
 * erase_board ties it to still_listed and leaves the loop to erase_device. Progress leaves through
 * the listener as events, which lines_of turns into text. Failures of the tool become outcomes or
 * events, while Stopped passes through to the caller.
 */
#include "board/erase.h"

#include <QElapsedTimer>

#include <algorithm>
#include <exception>

#include "board/stop.h"
#include "board/tools.h"

namespace kv::board {

// The port wins over the serial because boards can share one serial: port "1-4.2" gives
// "usb:1-4.2".
QString EraseTarget::address() const { return port.isEmpty() ? serial : QStringLiteral("usb:") + port; }

namespace {

std::vector<FastbootDevice> board_devices(const QString& listing) {
    std::vector<FastbootDevice> boards;
    for (const FastbootDevice& d : parse_fastboot_devices(listing))
        if (is_board_serial(d.serial)) boards.push_back(d);
    return boards;
}

QString listing() { return fastboot(QStringLiteral("devices -l"), PROBE_TIMEOUT_MS); }

}  // namespace

// Ports are compared only after the listing has been cut down to board serials, so a phone at the
// given port yields NoBoardAtPort.
EraseChoice choose_erase_target(const QString& port) {
    EraseChoice c;
    std::vector<FastbootDevice> boards;
    try {
        boards = board_devices(listing());
    } catch (const Stopped&) {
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

// A target with a port is found by port alone; one without is found by serial, which must then
// match exactly one device, since two with the same serial would leave -s ambiguous. A listing
// that fails counts as gone too, so nothing is sent blind. `why` is set only on false.
bool still_listed(const EraseTarget& target, QString& why) {
    try {
        int same = 0;
        for (const FastbootDevice& d : board_devices(listing())) {
            if (!target.port.isEmpty() && d.port == target.port) return true;
            if (target.port.isEmpty() && d.serial == target.serial) ++same;
        }
        if (same == 1) return true;
        why = target.port.isEmpty()
                  ? (same == 0 ? QStringLiteral("the board has gone: fastboot no longer lists %1").arg(target.serial)
                               : QStringLiteral("the board cannot be told apart: fastboot lists %1 devices with the "
                                                "serial %2")
                                     .arg(same)
                                     .arg(target.serial))
                  : QStringLiteral("the board has gone: fastboot no longer lists a board at port %1").arg(target.port);
    } catch (const Stopped&) {
        throw;
    } catch (const std::exception& e) {
        why = QStringLiteral("the board has gone: %1").arg(QString::fromUtf8(e.what()));
    }
    return false;
}

// Splits on spaces with no quoting, so no single argument of a command can hold a space: "a b" for
// "usb:1-4.2" becomes -s, usb:1-4.2, a, b.
QStringList addressed_to(const QString& address, const QString& cmd) {
    return QStringList{QStringLiteral("-s"), address} + cmd.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QStringList lines_of(const EraseEvent& event) {
    namespace e = erase_event;
    if (const auto* sent = std::get_if<e::Sent>(&event))
        return {QStringLiteral("fastboot ") + sent->args.join(QLatin1Char(' '))};
    // Only the tool's own line breaks end a line.
    if (const auto* report = std::get_if<e::Report>(&event)) return report->text.split(QLatin1Char('\n'));
    if (const auto* failed = std::get_if<e::Failed>(&event))
        return {QStringLiteral("fastboot %1 failed: %2").arg(failed->command, failed->cause)};
    // Gone is what remains once the other three are ruled out; std::get throws if a further event
    // type is added without a branch above.
    const auto& gone = std::get<e::Gone>(event);
    return {QStringLiteral("%1; not sent: %2").arg(gone.why, gone.not_sent.join(QStringLiteral(", ")))};
}

EraseEnd erase_board(const EraseTarget& target, const EraseListener& listener, int timeout_ms) {
    return erase_device(target.address(), [&target](QString& why) { return still_listed(target, why); }, listener,
                        timeout_ms);
}

EraseEnd erase_device(const QString& address, const std::function<bool(QString& why)>& still_there,
                      const EraseListener& listener, int timeout_ms) {
    namespace e = erase_event;
    const auto tell = [&listener](const EraseEvent& event) {
        if (listener) listener(event);
    };
    EraseEnd end;
    // `from` is the first command not sent: i when the check before command i fails, i + 1 when
    // command i itself ran out of time.
    const auto gone = [&](const QString& why, qsizetype from) {
        end.gone = e::Gone{why, erase_commands.mid(from)};
        tell(*end.gone);
        return end;
    };
    for (qsizetype i = 0; i < erase_commands.size(); ++i) {
        const QString& cmd = erase_commands[i];
        // With -s the tool waits for ever for a device that is not there: the board
        // was listed when the Erase started, and is looked for again before each
        // later command.
        QString why;
        if (i > 0 && !still_there(why)) return gone(why, i);
        const QStringList args = addressed_to(address, cmd);
        tell(e::Sent{cmd, args});
        QElapsedTimer took;
        took.start();
        // Stays unset on failure, which keeps a command that succeeded and printed nothing apart
        // from one that failed.
        std::optional<QString> text;
        QString cause;
        try {
            text = fastboot(args, timeout_ms);
        } catch (const Stopped&) {
            throw;
        } catch (const std::exception& ex) {
            cause = QString::fromUtf8(ex.what());
        }
        if (text) {
            tell(e::Report{cmd, *text});
            continue;
        }
        // A refused command is counted and the loop goes on. One that used up its time is counted
        // and told as Failed first, then ends the run as Gone, unless it was the last command,
        // when nothing is left unsent.
        ++end.failed;
        tell(e::Failed{cmd, cause});
        // A board that does not answer within the limit is taken for gone.
        if (took.elapsed() >= timeout_ms && i + 1 < erase_commands.size())
            return gone(QStringLiteral("the board has gone: fastboot %1 got no answer").arg(cmd), i + 1);
    }
    return end;
}

}  // namespace kv::board
