// What a board of this model is, in each of its modes: the one place that knows it.
// Every board of this model shows the same fastboot serial, so a serial names the
// model; only a USB port path names one board.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace kv::board {

// The board's store as a USB disk ("USB disk mode").
inline constexpr uint16_t ud_vid = 0x1B8E;
inline constexpr uint16_t ud_pid = 0x2200;

// The serials the board shows in fastboot mode, in the order they are tried.
extern const QStringList serials;

// Whether s is one of the board's serials, whole and in its case. A phone whose serial
// merely contains one ("XAMLG12A-KELMO-VESKX") is not the board.
bool is_board_serial(const QString& s);

enum class Mode { none, maskrom, fastboot, usbdisk };

// "none", "maskrom", "fastboot", "usbdisk": kvboot's words.
QString mode_word(Mode mode);
// "Not detected", "Maskrom mode", "Fastboot mode", "USB disk mode": the window's.
QString mode_text(Mode mode);
// The one ranking of modes, for a board seen in more than one at once: fastboot over
// USB disk over Maskrom over none.
int mode_rank(Mode mode);

// A USB port path as the kernel names a device: the bus, '-', then the port numbers
// from the root hub down, separated by '.' ("1-4.2"). Nothing else (no '/', no "..").
bool is_port_path(const QString& s);
// What is wrong with a port path given by the user (--port), or empty.
QString port_refusal(const QString& value);
// The kernel's numeric order: "201-2" before "201-10", "1-4" before "1-4.1"; an empty
// port (one the tool did not tell) last.
bool port_less(const QString& a, const QString& b);

// One device seen as the board: in which mode, at which port, with which serial.
struct Board {
    Mode mode = Mode::none;
    QString port;    // empty when the tool did not tell it
    QString serial;  // fastboot mode only
};

// Sorts by port in the kernel's order, then by mode, each port's numbers read once.
void sort_boards(std::vector<Board>& boards);

// "201-1, 201-2": the ports of these boards, at most `most` of them and then
// "and N more".
QString port_list(const std::vector<Board>& boards, int most = 10);

// Text that a device gave (a serial, a line of a listing) made safe to show in one
// line of a terminal or the log: control characters and the bidirectional controls
// that reorder what follows them become \xNN or \u{NNNN}, and at most `most`
// characters are kept.
QString shown(const QString& device_text, int most = 80);

}  // namespace kv::board
