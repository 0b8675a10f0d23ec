// Peak memory of `kvboot run`: the image, held once, and what the program needs
// besides it, against the program's own floor.
#include <QFile>

#include <stdexcept>

#include "bench/bench.h"

namespace kvbench {
namespace {

namespace vb = kv::vboard;

void memory() {
#ifndef KVBOOT_PATH
    throw std::runtime_error("kvboot is not part of this build");
#else
    const size_t size = quick ? 4u << 20 : 32u << 20;
    const Bytes image = pattern(size);
    QTemporaryDir dir;
    const QString path = write_image(dir, image);
    vb::VirtualBoard board;
    board.add();
    board.set_bl2(image, whole_image(size, 1u << 20));
    // GNU time forks kvboot from its own small process: a child started straight
    // from this big one would count this one's memory as its own high-water mark.
    const QString rss_file = dir.path() + "/rss";
    auto peak_of = [&](std::vector<std::string> cmd) {
        cmd.insert(cmd.begin(), {"/usr/bin/time", "-f", "%M", "-o", rss_file.toStdString()});
        std::string out;
        const int st = spawn_and_wait(cmd, &out, {"KVBOOT_BL2_PAUSE_MS=0"});
        QFile f(rss_file);
        bool ok = false;
        const double kib = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toDouble(&ok) : 0;
        if (st != 0 || !ok) throw std::runtime_error(fmt("%s ended with %d: %s", cmd[5].c_str(), st, out.c_str()));
        return kib * 1024;
    };
    const double peak = peak_of({KVBOOT_PATH, "run", path.toStdString()});
    if (!board.booted()) throw std::runtime_error("kvboot run did not boot the board: " + board.error());
    const double floor = peak_of({KVBOOT_PATH, "--help"});
    add_row({fmt("kvboot run of a %s image, peak RSS", mib(double(size)).c_str()),
             fmt("image + %s", mib(peak - double(size)).c_str()), fmt("kvboot --help: %s", mib(floor).c_str()),
             (peak - double(size)) / floor});
#endif
}

KV_BENCH_FIGURE(60, "memory", memory);

}  // namespace
}  // namespace kvbench
