#include "board/erase.h"

#include <QElapsedTimer>

#include <algorithm>
#include <exception>

#include "board/stop.h"
#include "board/tools.h"

namespace kv::board {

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

QStringList addressed_to(const QString& address, const QString& cmd) {
    return QStringList{QStringLiteral("-s"), address} + cmd.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

EraseEnd erase_board(const EraseTarget& target, const EraseHooks& hooks, int timeout_ms) {
    return erase_device(target.address(), [&target](QString& why) { return still_listed(target, why); }, hooks,
                        timeout_ms);
}

EraseEnd erase_device(const QString& address, const std::function<bool(QString& why)>& still_there,
                      const EraseHooks& hooks, int timeout_ms) {
    EraseEnd end;
    for (qsizetype i = 0; i < erase_commands.size(); ++i) {
        const QString& cmd = erase_commands[i];
        // With -s the tool waits for ever for a device that is not there: the board
        // was listed when the Erase started, and is looked for again before each
        // later command.
        if (i > 0 && !still_there(end.why)) {
            end.not_sent = erase_commands.mid(i);
            return end;
        }
        EraseStep s;
        s.command = cmd;
        s.args = addressed_to(address, cmd);
        if (hooks.sending) hooks.sending(s.args);
        QElapsedTimer took;
        took.start();
        try {
            s.text = fastboot(s.args, timeout_ms);
            s.ok = true;
        } catch (const Stopped&) {
            throw;
        } catch (const std::exception& e) {
            s.cause = QString::fromUtf8(e.what());
            ++end.failed;
        }
        if (hooks.done) hooks.done(s);
        if (!s.ok && took.elapsed() >= timeout_ms && i + 1 < erase_commands.size()) {
            // A board that does not answer within the limit is taken for gone.
            end.why = QStringLiteral("the board has gone: fastboot %1 got no answer").arg(cmd);
            end.not_sent = erase_commands.mid(i + 1);
            return end;
        }
    }
    return end;
}

}  // namespace kv::board
