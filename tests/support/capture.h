// usbmon captures: the board's wire as a pcap file that Wireshark and tshark open,
// written and read through libpcap.
//
// Written with the link type of Linux's binary usbmon interface with its 64-byte
// header (LINKTYPE_USB_LINUX_MMAPPED, 220), one record per submission and one per
// completion, as the kernel reports them. Read: that and the older 48-byte form
// (LINKTYPE_USB_LINUX, 189), in pcap or pcapng, as tshark or dumpcap record them on
// a real bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/virtual_board.h"

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace kv::vboard {

inline constexpr int LINKTYPE_USB_LINUX = 189;
inline constexpr int LINKTYPE_USB_LINUX_MMAPPED = 220;

// Writes each event as it comes, flushed, so that the file is whole up to the last
// transfer even when the host is killed.
class PcapWriter {
public:
    explicit PcapWriter(const std::string& path, uint16_t bus = BUS);  // throws, naming the file
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    void write(const UrbEvent& e);  // one caller at a time
    std::string path() const { return path_; }
    // The errno of the first write that failed (the disk full, ...), else 0.
    int error() const { return error_.load(); }

private:
    std::string path_;
    uint16_t bus_;
    pcap_t* pcap_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    std::vector<unsigned char> record_;
    std::atomic<int> error_{0};
};

// One record of a capture.
struct CapturedEvent {
    unsigned frame = 0;  // 1, 2, ...: Wireshark's frame number
    double time = 0;     // seconds since the epoch
    uint16_t bus = 0;
    UrbEvent urb;           // its data as far as it was captured
    uint32_t captured = 0;  // bytes of data in the file (data.size()); less than the
                            // transfer's when the capture cut it
};

// Every record, in file order; throws std::runtime_error naming the file and the cause.
std::vector<CapturedEvent> read_capture(const std::string& path);

}  // namespace kv::vboard
