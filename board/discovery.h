// Finding the attached boards and their modes: the one place that does it, for the
// window's actions and for kvboot alike. Every board of this model shows the same
// fastboot serial, so with several boards only the USB port path names one; an
// action that is not told which board refuses rather than pick one.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "bootrom/usb.h"
#include "fastboot/erase.h"

namespace kv::board {

enum class Mode { none, maskrom, fastboot, usbdisk };

// "none", "maskrom", "fastboot", "usbdisk": kvboot's words.
QString mode_word(Mode mode);
// "Not detected", "Maskrom mode", "Fastboot mode", "USB disk mode": the window's.
QString mode_text(Mode mode);

// A USB port path as the kernel names a device: the bus, '-', then the port numbers
// from the root hub down, separated by '.' ("1-4.2"). Nothing else (no '/', no "..").
bool is_port_path(const QString& s);
// The kernel's numeric order: "201-2" before "201-10", "1-4" before "1-4.1".
bool port_less(const QString& a, const QString& b);

struct Board {
    Mode mode = Mode::none;
    QString port;    // empty when the tool did not tell it
    QString serial;  // fastboot mode only
};

// What one look at the bus found, and what it could not see.
struct Found {
    std::vector<Board> boards;  // by port in the kernel's order, then by mode
    // libusb could not start: its own error. Maskrom and USB disk mode were not seen.
    QString usb_error;
    // The fastboot listing failed (the tool missing, hung, failing): why.
    QString fastboot_error;
    bool fastboot_missing = false;

    std::vector<Board> in(Mode mode) const;
    std::vector<Board> at(const QString& port) const;
    // One line per thing that could not be seen, for standard error or the log.
    QStringList blind_spots() const;
};

enum Look : unsigned { LOOK_MASKROM = 1, LOOK_FASTBOOT = 2, LOOK_USBDISK = 4, LOOK_ALL = 7 };
Found discover(unsigned look = LOOK_ALL);

// The boot ROMs on USB, as devices to connect to. Throws usb::Error when libusb
// cannot start: that is no USB, not no board.
std::vector<usb::Device> maskrom_devices();

// Which boot ROM a Maskrom action connects to: the only one on USB, or the one at
// `port` when a port is given.
struct MaskromChoice {
    enum class Outcome { Chosen, NoBoard, NoBoardAtPort, Several, NoUsb } outcome = Outcome::NoBoard;
    std::optional<usb::Device> device;  // Chosen
    std::vector<Board> boards;          // Several: the candidates
    QString why;                        // NoUsb: libusb's own error
};
MaskromChoice choose_maskrom(const QString& port = QString());

// Which board an Erase would go to, from one `fastboot devices -l`: the only board in
// fastboot mode, or the one at `port` when a port is given. A device counts as the
// board only when its serial is a board serial, whole.
struct EraseChoice {
    enum class Outcome { Chosen, NoBoard, NoBoardAtPort, Several, ListingFailed } outcome = Outcome::NoBoard;
    std::optional<EraseTarget> target;  // Chosen
    std::vector<Board> boards;          // Several: the candidates
    QString why;                        // ListingFailed: the tool's failure
};
EraseChoice choose_erase_target(const QString& port = QString());

// "201-1, 201-2": the ports of these boards, for one line.
QString port_list(const std::vector<Board>& boards);
// "  201-1  Maskrom mode" lines, one per board.
QString board_lines(const std::vector<Board>& boards);

// "fastboot not found on PATH: fastboot mode cannot be seen", or empty while the tool
// is there. Likewise for lsusb, which only the window's USB disk check uses.
QString missing_fastboot_line();
QString missing_lsusb_line();

}  // namespace kv::board
