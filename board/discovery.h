// Finding the attached boards and their modes: the one model of the board that the
// window and kvboot both read, and the choice of the board an action goes to. Every
// board of this model shows the same fastboot serial, so with several boards only the
// USB port path names one; an action that is not told which board refuses rather
// than pick one.
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

#include "board/board.h"
#include "fastboot/fastboot.h"
#include "system/process.h"

namespace kv::board {

// A device of the fastboot listing that is the board: its line readable, its serial a
// board serial whole, at a port path (or at none, where the tool tells none).
bool is_listed_board(const fastboot::ListedDevice& d);

// What one look at the bus found, and what it could not see. A field added here
// goes into operator== too: the window keeps what it made of a look while the
// next one compares equal.
struct Found {
    std::vector<Board> boards;  // every device that is the board; by port, then mode
    // Every line of the fastboot listing: the board's devices, the others, and lines
    // of no known shape. An Erase checks its address against all of them.
    std::vector<fastboot::ListedDevice> listed;
    // libusb could not start: its own error. Maskrom and USB disk mode were not seen.
    QString usb_error;
    // The fastboot listing failed (the tool missing, hung, failing): why.
    QString fastboot_error;
    bool fastboot_missing = false;
    // Boot ROMs that the system lists but libusb cannot reach, for want of the driver
    // (Windows before WinUSB is bound): the driver bound to each instead, empty for none.
    QStringList maskrom_unbound;

    // The lines of the listing that are not of its shape, or name a port that is no
    // port path: no device that can be addressed.
    std::vector<fastboot::ListedDevice> unreadable() const;
    // One line per thing that could not be seen, for standard error or the log.
    QStringList blind_spots() const;
};
// Every field the same: what is made of one look is made of the other.
bool operator==(const Found& a, const Found& b);

// LISTING_WHEN_SEEN: the fastboot listing runs only when the USB scan shows a device
// that fastboot could list (or cannot tell, as on Windows); otherwise its answer, no
// device, is known without starting the tool. For a look that comes every 100 ms.
enum Look : unsigned { LOOK_MASKROM = 1, LOOK_FASTBOOT = 2, LOOK_USBDISK = 4, LOOK_ALL = 7, LISTING_WHEN_SEEN = 8 };
Found discover(unsigned look = LOOK_ALL, int listing_timeout_ms = system::LISTING_TIMEOUT_MS);

// The boards as one looks at them: a board is a port (a device the tool gives no
// port is one of its own), shown in the highest of the modes it is seen in. With
// `port`, only that board counts and the others are as if absent.
struct Sight {
    enum class Kind { none, one, several } kind = Kind::none;
    std::vector<Board> at_port;  // one: the board's devices, its highest mode first
    std::vector<Board> boards;   // several: one per board, in its highest mode
    Mode mode() const { return kind == Kind::one ? at_port.front().mode : Mode::none; }
    bool in(Mode m) const;       // one: seen in m at its port
};
Sight look(const Found& found, const QString& port = QString());

// The board an action goes to, from one look: the one board there is, or the one at
// `port`, in the mode the action needs.
struct Choice {
    enum class Outcome {
        chosen,         // board: the device to act on
        no_board,       // nothing seen that is the board
        no_board_at_port,
        other_mode,     // board: the board, in the mode it is in instead
        several,        // boards: the candidates; name one with a port
        ambiguous,      // why: another device that would answer to the board's address
        blind,          // the mode could not be seen: why, libusb's error or the listing's
    } outcome = Outcome::no_board;
    bool tool_missing = false;  // blind: fastboot is not where it is taken from
    bool no_driver = false;     // blind: the boot ROM is there without the driver libusb needs
    Mode wanted = Mode::none;
    QString port;      // the port asked for, if any
    Board board;
    std::vector<Board> boards;
    QString why;
};
Choice choose(const Found& found, Mode wanted, const QString& port = QString());

// What fastboot's -s is given for the board: usb:PORT, or, where the tool tells no
// port (Windows), the serial.
QString address_of(const Board& board);

// Whether `address` names the board alone in this listing. fastboot's -s takes a
// device's serial as well as its usb:PATH, the first match in its scan: a device whose
// serial is the address, or begins with "usb:", could take the board's commands, and
// a line that cannot be read could be anything. Empty when none; else what stands in
// the way, in words.
QString ambiguity(const std::vector<fastboot::ListedDevice>& listed, const Board& board);

// Whether the board is still listed as it was, and alone at its address: a board
// serial at its port (or, with no port known, its serial on exactly one device).
// A listing that fails counts as gone. False sets why.
bool still_there(const Board& board, QString& why);

// Whether fastboot told no port for one of these boards in fastboot mode, as it never
// does on Windows: no --port names that board then.
bool port_untold(const std::vector<Board>& boards);

// "  201-1  Maskrom mode" lines, one per board, for at most `most` and then a line
// "  and N more".
QString board_lines(const std::vector<Board>& boards, int most = 10);

// "fastboot not found on PATH: fastboot mode cannot be seen", or empty while the tool
// is there.
QString missing_fastboot_line();

// That a board is in Maskrom mode but libusb cannot reach it, and the fix: WinUSB bound
// to the boot ROM with Zadig; empty when found has no such board.
QString no_driver_line(const Found& found);

}  // namespace kv::board
