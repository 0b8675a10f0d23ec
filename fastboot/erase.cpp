#include "fastboot/erase.h"

#include <QElapsedTimer>

#include <exception>

#include "system/stop.h"

namespace kv::board {

const QStringList erase_commands = {
    QStringLiteral("flashing unlock"),
    QStringLiteral("flashing unlock_critical"),
    QStringLiteral("erase bootloader"),
    QStringLiteral("erase bootloader-boot0"),
    QStringLiteral("erase bootloader-boot1"),
    QStringLiteral("oem store init 3"),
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

QStringList lines_of(const EraseEvent& event) {
    namespace e = erase_event;
    if (const auto* sent = std::get_if<e::Sent>(&event))
        return {QStringLiteral("fastboot ") + sent->args.join(QLatin1Char(' '))};
    // Only the tool's own line breaks end a line.
    if (const auto* report = std::get_if<e::Report>(&event)) return report->text.split(QLatin1Char('\n'));
    if (const auto* failed = std::get_if<e::Failed>(&event))
        return {QStringLiteral("fastboot %1 failed: %2").arg(failed->command, failed->cause)};
    const auto& gone = std::get<e::Gone>(event);
    return {QStringLiteral("%1; not sent: %2").arg(gone.why, gone.not_sent.join(QStringLiteral(", ")))};
}

EraseEnd erase_board(const EraseTarget& target, const EraseListener& listener, int timeout_ms) {
    return erase_device(
        target.address(), [&target](QString& why) { return still_listed(target, why); }, listener, timeout_ms);
}

EraseEnd erase_device(const QString& address, const std::function<bool(QString& why)>& still_there,
                      const EraseListener& listener, int timeout_ms) {
    namespace e = erase_event;
    const auto tell = [&listener](const EraseEvent& event) {
        if (listener) listener(event);
    };
    EraseEnd end;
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
        ++end.failed;
        tell(e::Failed{cmd, cause});
        // A board that does not answer within the limit is taken for gone.
        if (took.elapsed() >= timeout_ms && i + 1 < erase_commands.size())
            return gone(QStringLiteral("the board has gone: fastboot %1 got no answer").arg(cmd), i + 1);
    }
    return end;
}

}  // namespace kv::board
