#include "board/erase.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <exception>

#include "board/stop.h"
#include "board/tools.h"

namespace kv::board {

std::optional<QString> board_serial(const QString& devices) {
    QStringList listed;
    for (const QString& line : devices.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (!fields.isEmpty()) listed << fields.first();
    }
    for (const QString& s : serials)
        if (listed.contains(s)) return s;
    return std::nullopt;
}

std::optional<QString> find_board_serial() {
    return board_serial(fastboot(QStringLiteral("devices"), PROBE_TIMEOUT_MS));
}

QStringList addressed_to(const QString& serial, const QString& cmd) {
    return QStringList{QStringLiteral("-s"), serial} + cmd.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

namespace {

// Whether the board is still listed; a listing that fails counts as gone, with its
// cause.
bool still_listed(const QString& serial, QString& why) {
    try {
        if (board_serial(fastboot(QStringLiteral("devices"), PROBE_TIMEOUT_MS)) == serial) return true;
        why = QStringLiteral("the board has gone: fastboot no longer lists %1").arg(serial);
    } catch (const Stopped&) {
        throw;
    } catch (const std::exception& e) {
        why = QStringLiteral("the board has gone: %1").arg(QString::fromUtf8(e.what()));
    }
    return false;
}

}  // namespace

EraseEnd erase_board(const QString& serial, const std::function<void(const EraseStep&)>& step,
                     int timeout_ms) {
    return erase_device(serial, [&serial](QString& why) { return still_listed(serial, why); }, step, timeout_ms);
}

EraseEnd erase_device(const QString& target, const std::function<bool(QString& why)>& still_there,
                      const std::function<void(const EraseStep&)>& step, int timeout_ms) {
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
        QElapsedTimer took;
        took.start();
        try {
            s.text = fastboot(addressed_to(target, cmd), timeout_ms);
            s.ok = true;
        } catch (const Stopped&) {
            throw;
        } catch (const std::exception& e) {
            s.cause = QString::fromUtf8(e.what());
        }
        step(s);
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
