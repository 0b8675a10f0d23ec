// kv-record-captures: writes the virtual board's own captures into a folder (`make
// captures` renews tests/captures/ with them), each of one upload of a small image:
//
//   boot.pcap     BL2 asks two pieces, the second past the image's end, and ends
//   refused.pcap  the boot ROM stalls the request that loads the image
//   unplug.pcap   the board goes away in the middle of BL2's first piece
//   timeout.pcap  BL2's first request is never ready: the host's fetch times out
//
// The upload waits its full 2 seconds after run, as the window's does, so that the
// replays keep that pause. Runs under umockdev-wrapper.
#include <QFile>
#include <QString>

#include <cstdio>
#include <optional>

#include "upload/upload.h"
#include "tests/support/capture.h"
#include "tests/support/virtual_board.h"

using namespace kv;
namespace vb = kv::vboard;

namespace {

// Not pattern_bytes: the captures in tests/captures/ carry these bytes, and `make
// captures` must renew them as they are.
Bytes image() {
    Bytes b(12288);
    uint32_t x = 0x4B56C003;
    for (uint8_t& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = uint8_t(x >> 24);
    }
    return b;
}

void record(const QString& dir, const char* name, std::optional<vb::Fault> fault) {
    const QString pcap = dir + "/" + name + ".pcap";
    const QString file = dir + "/" + name + "-image.bin";
    const Bytes data = image();
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(reinterpret_cast<const char*>(data.data()), qint64(data.size())) != qint64(data.size()))
        throw std::runtime_error("cannot write " + file.toStdString());
    f.close();
    std::string error;
    {
        vb::PcapWriter writer(pcap.toStdString());
        vb::VirtualBoard board;
        board.tap([&writer](const vb::UrbEvent& e) { writer.write(e); });
        board.add();
        board.set_bl2(data, {{4096, 8192}, {8192, 10240}});
        if (fault) board.inject(*fault);
        try {
            upload::aml_flash(file, [](const upload::UploadEvent&) {});
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    QFile::remove(file);
    printf("%s: %s\n", pcap.toUtf8().constData(), error.empty() ? "booted" : error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: umockdev-wrapper kv-record-captures DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    try {
        record(dir, "boot", {});
        record(dir, "refused", vb::stall(vb::match::control(0x11)));
        record(dir, "unplug", vb::unplug_on(vb::match::bulk_out_after(0x60)));
        record(dir, "timeout", vb::no_bl2_request());
    } catch (const std::exception& e) {
        fprintf(stderr, "kv-record-captures: %s\n", e.what());
        return 1;
    }
    return 0;
}
