#include "tests/support/capture.h"

#include <pcap/pcap.h>
#include <pcap/usb.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kv::vboard {
namespace {

// As much of one transfer as tshark keeps by default.
constexpr int SNAPLEN = 262144;
constexpr uint32_t URB_DIR_IN = 0x0200;  // the kernel's transfer flag

}  // namespace

PcapWriter::PcapWriter(const std::string& path, uint16_t bus) : path_(path), bus_(bus) {
    pcap_ = pcap_open_dead(LINKTYPE_USB_LINUX_MMAPPED, SNAPLEN);
    if (!pcap_) throw std::runtime_error("cannot start the capture " + path);
    dumper_ = pcap_dump_open(pcap_, path.c_str());
    if (!dumper_) {
        const std::string why = pcap_geterr(pcap_);
        pcap_close(pcap_);
        throw std::runtime_error("cannot write the capture " + path + ": " + why);
    }
}

PcapWriter::~PcapWriter() {
    pcap_dump_close(dumper_);
    pcap_close(pcap_);
}

void PcapWriter::write(const UrbEvent& e) {
    timeval now;
    gettimeofday(&now, nullptr);
    pcap_usb_header_mmapped h{};
    h.id = e.id;
    h.event_type = uint8_t(e.type);
    h.transfer_type = e.xfer;
    h.endpoint_number = e.endpoint;
    h.device_address = e.devnum;
    h.bus_id = bus_;
    h.ts_sec = now.tv_sec;
    h.ts_usec = int32_t(now.tv_usec);
    h.status = e.status;
    h.urb_len = e.length;
    const bool has_data = e.type == UrbEvent::Type::Submit ? !e.in() : e.in();
    const uint32_t data_len = has_data ? uint32_t(std::min<size_t>(e.data.size(), SNAPLEN - sizeof h)) : 0;
    h.data_len = data_len;
    h.setup_flag = e.has_setup ? 0 : '-';
    // No data of an IN submission and of an OUT completion, as usbmon marks them.
    h.data_flag = has_data ? 0 : e.type == UrbEvent::Type::Submit ? '<' : '>';
    if (e.has_setup) memcpy(&h.s.setup, e.setup.data(), sizeof h.s.setup);
    h.xfer_flags = e.in() ? URB_DIR_IN : 0;

    record_.resize(sizeof h + data_len);
    memcpy(record_.data(), &h, sizeof h);
    if (data_len) memcpy(record_.data() + sizeof h, e.data.data(), data_len);
    pcap_pkthdr ph{};
    ph.ts = now;
    ph.caplen = uint32_t(sizeof h) + data_len;
    // libpcap's own rule: the length on the wire is the transfer's where data was
    // captured, the header alone where there is none.
    ph.len = uint32_t(sizeof h) + (has_data ? std::max(e.length, data_len) : 0);
    // A failed write shows in the stream's error flag; its errno is that of the
    // write, which may have come within pcap_dump already.
    errno = 0;
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &ph, record_.data());
    const int in_dump = errno;
    errno = 0;
    if (pcap_dump_flush(dumper_) != 0 || ferror(pcap_dump_file(dumper_))) {
        int none = 0;
        error_.compare_exchange_strong(none, errno ? errno : in_dump ? in_dump : EIO);
    }
}

std::vector<CapturedEvent> read_capture(const std::string& path) {
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (!p) throw std::runtime_error("cannot read the capture " + path + ": " + err);
    const int link = pcap_datalink(p);
    const size_t head = link == LINKTYPE_USB_LINUX_MMAPPED ? sizeof(pcap_usb_header_mmapped)
                        : link == LINKTYPE_USB_LINUX       ? sizeof(pcap_usb_header)
                                                           : 0;
    if (!head) {
        pcap_close(p);
        throw std::runtime_error(path + " is not a Linux USB capture (link type " + std::to_string(link) +
                                 "; record it on a usbmon interface)");
    }
    std::vector<CapturedEvent> events;
    pcap_pkthdr* ph = nullptr;
    const u_char* bytes = nullptr;
    int rc;
    while ((rc = pcap_next_ex(p, &ph, &bytes)) == 1) {
        CapturedEvent c;
        c.frame = unsigned(events.size() + 1);
        c.time = double(ph->ts.tv_sec) + double(ph->ts.tv_usec) / 1e6;
        if (ph->caplen < head) {
            pcap_close(p);
            throw std::runtime_error(path + ": frame " + std::to_string(c.frame) + " is cut short");
        }
        // The common part of both headers; libpcap has put it in this machine's byte order.
        pcap_usb_header h;
        memcpy(&h, bytes, sizeof h);
        c.bus = h.bus_id;
        UrbEvent& u = c.urb;
        u.type = UrbEvent::Type(h.event_type);
        u.id = h.id;
        u.devnum = h.device_address;
        u.xfer = h.transfer_type;
        u.endpoint = h.endpoint_number;
        u.has_setup = h.setup_flag == 0;
        if (u.has_setup) memcpy(u.setup.data(), &h.setup, u.setup.size());
        u.status = h.status;
        u.length = h.urb_len;
        const size_t avail = ph->caplen - head;
        const size_t n = h.data_flag == 0 ? std::min<size_t>(h.data_len, avail) : 0;
        u.data.assign(bytes + head, bytes + head + n);
        c.captured = uint32_t(n);
        events.push_back(std::move(c));
    }
    const std::string why = rc == PCAP_ERROR ? pcap_geterr(p) : "";
    pcap_close(p);
    if (!why.empty()) throw std::runtime_error("cannot read the capture " + path + ": " + why);
    return events;
}

}  // namespace kv::vboard
