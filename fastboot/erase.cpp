#include "fastboot/erase.h"

#include <QElapsedTimer>

#include <exception>

#include "system/stop.h"

namespace kv::board {

const QStringList erase_commands = {
    QStringLiteral("flashing unlock"),        QStringLiteral("flashing unlock_critical"),
    QStringLiteral("erase bootloader"),       QStringLiteral("erase bootloader-boot0"),
    QStringLiteral("erase bootloader-boot1"), QStringLiteral("oem store init 3"),
    QStringLiteral("reboot"),
};

QString EraseTarget::address() const { return port.isEmpty() ? serial : QStringLiteral("usb:") + port; }

bool still_listed(const EraseTarget& target, QString& why) {
    try {
        int same = 0;
        for (const FastbootDevice& d : listed_boards()) {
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
