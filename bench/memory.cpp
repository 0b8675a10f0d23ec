// Peak memory of kvboot: `run` holds the image once, whole; `dump` and `load` hold one
// block whatever the length, each against the program's own floor.
#include <QFile>

#include <stdexcept>

#include "bench/bench.h"

namespace kvbench {
namespace {

namespace vb = kv::vboard;

#ifdef KVBOOT_PATH
// Peak RSS in bytes. GNU time forks kvboot from its own small process: a child
// started straight from this big one would count this one's memory as its own
// high-water mark.
double peak_of(const QTemporaryDir& dir, std::vector<std::string> cmd) {
    const QString rss_file = dir.path() + "/rss";
    cmd.insert(cmd.begin(), {"/usr/bin/time", "-f", "%M", "-o", rss_file.toStdString()});
    std::string out;
    const int st = spawn_and_wait(cmd, &out, {"KVBOOT_BL2_PAUSE_MS=0"});
    QFile f(rss_file);
    bool ok = false;
    const double kib = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toDouble(&ok) : 0;
    if (st != 0 || !ok) throw std::runtime_error(fmt("%s ended with %d: %s", cmd[6].c_str(), st, out.c_str()));
    return kib * 1024;
}
#endif

void memory() {
#ifndef KVBOOT_PATH
    throw std::runtime_error("kvboot is not part of this build");
#else
    const size_t size = quick ? 4u << 20 : 32u << 20;
    const Bytes image = pattern_bytes(size, 1);
    QTemporaryDir dir;
    const QString path = write_image(dir, image);
    vb::VirtualBoard board;
    board.add();
    board.set_bl2(image, whole_image(size, 1u << 20));
    const double peak = peak_of(dir, {KVBOOT_PATH, "run", path.toStdString()});
    if (!board.booted()) throw std::runtime_error("kvboot run did not boot the board: " + board.error());
    const double floor = peak_of(dir, {KVBOOT_PATH, "--help"});
    add_row({fmt("kvboot run of a %s image, peak RSS", mib(double(size)).c_str()),
             fmt("image + %s", mib(peak - double(size)).c_str()), fmt("kvboot --help: %s", mib(floor).c_str()),
             (peak - double(size)) / floor});
#endif
}

// dump and load in blocks of 16 KiB, at two lengths: the peak should not follow the
// length.
void transfer_memory() {
#ifndef KVBOOT_PATH
    throw std::runtime_error("kvboot is not part of this build");
#else
    QTemporaryDir dir;
    const double floor = peak_of(dir, {KVBOOT_PATH, "--help"});
    const std::string out = (dir.path() + "/dump.bin").toStdString();
    for (const size_t size : {quick ? 1u << 20 : 16u << 20, quick ? 4u << 20 : 128u << 20}) {
        vb::VirtualBoard board;
        board.add();
        const double dump = peak_of(dir, {KVBOOT_PATH, "dump", "0x10000000", std::to_string(size), out, "-b", "16384"});
        if (QFile(QString::fromStdString(out)).size() != qint64(size))
            throw std::runtime_error("dump: file incomplete");
        add_row({fmt("kvboot dump of %s, blocks of 16 KiB, peak RSS", mib(double(size)).c_str()), mib(dump),
                 fmt("kvboot --help: %s", mib(floor).c_str()), dump / floor});
    }
    const size_t size = quick ? 4u << 20 : 128u << 20;
    vb::VirtualBoard board;
    board.add();
    const double load = peak_of(dir, {KVBOOT_PATH, "load", "0x10000000", out, "-b", "16384"});
    add_row({fmt("kvboot load of %s, blocks of 16 KiB, peak RSS", mib(double(size)).c_str()), mib(load),
             fmt("kvboot --help: %s", mib(floor).c_str()), load / floor});
#endif
}

KV_BENCH_FIGURE(60, "memory", memory);
KV_BENCH_FIGURE(61, "transfer_memory", transfer_memory);

}  // namespace
}  // namespace kvbench
