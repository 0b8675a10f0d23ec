// The modes that one look at the bus (discover, as the window and kvboot read the
// board) sees the board in, for a test to compare in one line.
#pragma once

#include <ostream>

#include "board/discovery.h"

namespace kv::boardtest {

struct Seen {
    bool maskrom = false, fastboot = false, usbdisk = false;
    bool operator==(const Seen& o) const {
        return maskrom == o.maskrom && fastboot == o.fastboot && usbdisk == o.usbdisk;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "maskrom " << s.maskrom << " fastboot " << s.fastboot << " usbdisk " << s.usbdisk;
}

inline Seen seen_in(const kv::board::Found& f) {
    Seen s;
    for (const kv::board::Board& b : f.boards) {
        s.maskrom |= b.mode == kv::board::Mode::maskrom;
        s.fastboot |= b.mode == kv::board::Mode::fastboot;
        s.usbdisk |= b.mode == kv::board::Mode::usbdisk;
    }
    return s;
}

// One look at the modes in `look` (LOOK_ALL by default).
inline Seen seen(unsigned look = kv::board::LOOK_ALL) { return seen_in(kv::board::discover(look)); }

}  // namespace kv::boardtest
