// What the kernel keeps for each open file of a usbfs node: the interfaces the file
// has claimed and the URBs it submitted. A claim is exclusive to one file; a URB is
// reaped only by the file that submitted it; closing the file (or the death of its
// process) kills its pending URBs and drops its unreaped ones, so that no other
// client is ever handed them. The board's lock guards all of it.
#pragma once

#include <umockdev.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "tests/support/virtual_board.h"

namespace kv::vboard::detail {

using Client = UMockdevIoctlClient*;

// A submitted URB, with its result once the device has answered. The result reaches
// the client's memory only when it is reaped.
struct Urb {
    Client file = nullptr;
    UMockdevIoctlData* urb = nullptr;
    UMockdevIoctlData* buf = nullptr;
    gulong addr = 0;  // client address, for DISCARDURB
    size_t wire = 0;  // index into the wire log, counting cleared entries
    bool control = false;
    bool in = false;
    uint8_t xfer = 0, endpoint = 0;  // as the tap reports them
    unsigned flags = 0;              // USBDEVFS_URB_*
    uint8_t bulk_addr = 0;           // bulk only: the kernel's endpoint key (number | IN << 4)
    bool continuation = false;       // a later URB of a transfer libusb split
    int status = 0;
    Bytes answer;  // reads: what is copied to the client
    size_t actual = 0;
};

struct OpenFile {
    uint32_t claimed = 0;      // one bit per interface number
    std::deque<Urb> done;      // answered, waiting to be reaped
    std::vector<Urb> waiting;  // never answered (yet)
    size_t read_pos = 0;       // read() of the descriptors
    // Bulk endpoints whose transfer ended early or failed: a continuation URB of that
    // transfer is refused (EREMOTEIO), as the kernel does; a new transfer clears it.
    uint32_t disabled_bulk = 0;
};

class OpenFiles {
public:
    OpenFile& of(Client c) { return files_[c]; }
    OpenFile* find(Client c);
    std::vector<Client> clients() const;
    bool any_done() const;

    // 0, or the errno of the kernel's claim and release: EBUSY when another file holds
    // the interface, EINVAL for a release of one this file does not hold.
    int claim(Client c, unsigned interface);
    int release(Client c, unsigned interface);
    // The file is closed: returns what it held, for the caller to record its waiting
    // URBs as killed and to release them all; its claims go with it.
    OpenFile close(Client c);
    // For a disconnect and for the end of the board.
    template <typename F>
    void for_each_file(F f) {
        for (auto& [c, file] : files_) f(file);
    }

private:
    std::map<Client, OpenFile> files_;
};

}  // namespace kv::vboard::detail
