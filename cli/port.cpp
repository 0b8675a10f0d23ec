#include "cli/port.h"

#include <QFile>
#include <QRegularExpression>

#include "board/tools.h"
#include "cli/common.h"

namespace kv::cli {

const QCommandLineOption port_option("port", "Only the board at USB port path PATH (as 'kvboot list' shows it).",
                                     "PATH");

QString port_of(const QCommandLineParser& p) { return p.isSet(port_option) ? p.value(port_option) : QString(); }

namespace {

constexpr uint16_t ROM_VID = 0x1B8E, ROM_PID = 0xC003;

std::vector<usb::Device> maskrom_devices() {
    try {
        return usb::find_all(ROM_VID, ROM_PID);
    } catch (const usb::Error&) {
        return {};  // no USB at all: no board either
    }
}

// Boards in fastboot mode: "SERIAL  fastboot usb:PATH" lines of a board serial.
std::vector<Board> fastboot_boards() {
    QString text;
    try {
        text = board::fastboot(QStringLiteral("devices -l"), board::PROBE_TIMEOUT_MS);
    } catch (const std::exception&) {
        return {};
    }
    std::vector<Board> found;
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        const QStringList words = line.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        if (words.size() < 2) continue;
        bool ours = false;
        for (const QString& s : board::serials) ours = ours || words[0].contains(s);
        if (!ours) continue;
        Board b{QString(), QStringLiteral("fastboot"), words[0]};
        for (const QString& w : words)
            if (w.startsWith("usb:")) b.port = w.mid(4);
        found.push_back(b);
    }
    return found;
}

// The kernel's own record of the device at that port.
bool usbdisk_at(const QString& port) {
    auto attr = [&](const char* name) {
        QFile f("/sys/bus/usb/devices/" + port + "/" + name);
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).trimmed() : QString();
    };
    return !port.contains('/') && attr("idVendor") == QString::number(board::ud_vid, 16) &&
           attr("idProduct") == QString::number(board::ud_pid, 16);
}

QString board_list_text(const std::vector<usb::Device>& devs) {
    QStringList lines;
    for (const usb::Device& d : devs) lines << QString("  %1  Maskrom mode").arg(QString::fromStdString(d.port_path()));
    return lines.join('\n');
}

}  // namespace

std::optional<Board> fastboot_board_at(const QString& port) {
    for (Board& b : fastboot_boards())
        if (b.port == port) return b;
    return std::nullopt;
}

std::vector<Board> list_boards() {
    std::vector<Board> all;
    for (const usb::Device& d : maskrom_devices())
        all.push_back({QString::fromStdString(d.port_path()), QStringLiteral("maskrom"), QString()});
    for (Board& b : fastboot_boards()) all.push_back(std::move(b));
    try {
        for (const usb::Device& d : usb::find_all(board::ud_vid, board::ud_pid))
            all.push_back({QString::fromStdString(d.port_path()), QStringLiteral("usbdisk"), QString()});
    } catch (const usb::Error&) {
    }
    return all;
}

QString board_mode(const QString& port, QString* found_port) {
    QString at;
    QString mode = QStringLiteral("none");
    if (port.isEmpty()) {
        // The window's probes, in the window's order.
        if (board::is_fastboot()) mode = QStringLiteral("fastboot");
        else if (board::is_usbdisk()) mode = QStringLiteral("usbdisk");
        else if (board::aml_ready()) mode = QStringLiteral("maskrom");
        if (found_port && mode != "none") {
            for (const Board& b : list_boards())
                if (b.mode == mode) {
                    at = b.port;
                    break;
                }
        }
    } else {
        bool fastboot = false, maskrom = false;
        for (const Board& b : fastboot_boards()) fastboot = fastboot || b.port == port;
        for (const usb::Device& d : maskrom_devices()) maskrom = maskrom || QString::fromStdString(d.port_path()) == port;
        if (fastboot) mode = QStringLiteral("fastboot");
        else if (usbdisk_at(port)) mode = QStringLiteral("usbdisk");
        else if (maskrom) mode = QStringLiteral("maskrom");
        if (mode != "none") at = port;
    }
    if (found_port) *found_port = at;
    return mode;
}

std::unique_ptr<usb::Transport> maskrom_transport(const QCommandLineParser& p) {
    const QString port = port_of(p);
    std::vector<usb::Device> all = maskrom_devices();
    if (!port.isEmpty()) {
        for (usb::Device& d : all)
            if (QString::fromStdString(d.port_path()) == port) return std::make_unique<usb::Device>(std::move(d));
        throw Failure(QString("no board at port %1").arg(port));
    }
    if (all.size() > 1)
        throw Failure(QString("%1 boards found; choose one with --port\n%2").arg(all.size()).arg(board_list_text(all)));
    if (all.empty()) return nullptr;
    return std::make_unique<usb::Device>(std::move(all.front()));
}

AmlogicSoC connect(const QCommandLineParser& p) {
    std::unique_ptr<usb::Transport> t = maskrom_transport(p);
    return t ? AmlogicSoC(std::move(t)) : AmlogicSoC();
}

QString mode_text(const QString& mode) {
    if (mode == "maskrom") return QStringLiteral("Maskrom mode");
    if (mode == "fastboot") return QStringLiteral("Fastboot mode");
    if (mode == "usbdisk") return QStringLiteral("USB disk mode");
    return QStringLiteral("Not detected");
}

}  // namespace kv::cli
