#include "board/erase.h"

#include <QElapsedTimer>

#include <exception>

#include "board/discovery.h"
#include "fastboot/fastboot.h"
#include "system/stop.h"

namespace kv::board {
using kv::system::Stopped;
using kv::system::pause_unless_stopped;

const QStringList erase_commands = {
    QStringLiteral("flashing unlock"),
    QStringLiteral("flashing unlock_critical"),
    QStringLiteral("erase bootloader"),
    QStringLiteral("erase bootloader-boot0"),
    QStringLiteral("erase bootloader-boot1"),
    QStringLiteral("oem store init 3"),
    QStringLiteral("reboot"),
};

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

EraseEnd erase_board(const Board& board, const EraseListener& listener, int timeout_ms) {
    return erase_device(
        address_of(board), [&board](QString& why) { return still_there(board, why); }, listener, timeout_ms);
}

EraseEnd erase_device(const QString& address, const std::function<bool(QString& why)>& still_there,
                      const EraseListener& listener, int timeout_ms, std::chrono::milliseconds pause) {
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
            text = fastboot::run(args, timeout_ms);
        } catch (const Stopped&) {
            throw;
        } catch (const std::exception& ex) {
            cause = QString::fromUtf8(ex.what());
        }
        if (text) {
            tell(e::Report{cmd, *text});
            if (pause.count() > 0) pause_unless_stopped(pause);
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
