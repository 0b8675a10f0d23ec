// Boards booted in parallel: N `kvboot run --port` processes, one per board on the
// virtual bus, against one boot alone. Beside the wall time: the CPU each kvboot
// used, and how busy umockdev's one thread was, which answers every board's
// requests and so bounds what boards in parallel can gain here.
#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "bench/bench.h"

#ifndef KVBOOT_PATH
#error "the parallel figure runs kvboot"
#endif

namespace kvbench {
namespace {

namespace vb = kv::vboard;

// Under umockdev, processes that start libusb in the same instant can fail to start
// it, so the runs start this far apart (included in the wall time).
constexpr auto STAGGER = std::chrono::milliseconds(20);

double children_cpu() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Parallel {
    double wall = 0;          // from the first start to the last end
    double cpu_per_boot = 0;  // kvboot's user + system time, per board
    double emulation = 0;     // umockdev's thread busy, share of the wall
};

Parallel boot_in_parallel(int n, const Bytes& image, const QString& path) {
    const auto script = whole_image(image.size(), 64u << 10);
    vb::VirtualBoard board;
    for (int k = 0; k < n; ++k) board.set_bl2(image, script, board.add());
    std::vector<int> status(size_t(n), -1);
    std::vector<std::thread> runs;
    const double cpu0 = children_cpu();
    // The testbed's thread is new: before its first ioctl it has done next to nothing.
    const double emu0 = std::max(0.0, vb::VirtualBoard::emulation_cpu_seconds());
    const auto t0 = Clock::now();
    for (int k = 0; k < n; ++k) {
        if (k) std::this_thread::sleep_for(STAGGER);
        const std::string port = fmt("%d-%d", vb::BUS, k + 1);
        runs.emplace_back([&, k, port] {
            status[size_t(k)] = spawn_and_wait({KVBOOT_PATH, "run", "--port", port, path.toStdString()}, nullptr,
                                               {"KVBOOT_BL2_PAUSE_MS=0"});
        });
    }
    for (std::thread& t : runs) t.join();
    Parallel p;
    p.wall = seconds_since(t0);
    const double emu1 = vb::VirtualBoard::emulation_cpu_seconds();
    p.cpu_per_boot = (children_cpu() - cpu0) / n;
    p.emulation = emu1 >= emu0 ? (emu1 - emu0) / p.wall : -1;
    for (int k = 0; k < n; ++k)
        if (status[size_t(k)] != 0 || !board.booted(k))
            throw std::runtime_error(fmt("board %d of %d did not boot (kvboot exit %d): %s", k + 1, n,
                                         status[size_t(k)], board.error(k).c_str()));
    return p;
}

void parallel_boots() {
    const size_t size = quick ? 256u << 10 : 4u << 20;
    const Bytes image = pattern_bytes(size, 1);
    QTemporaryDir dir;
    const QString path = write_image(dir, image);
    double alone = 0;
    for (int n : {1, 2, 4, 8}) {
        std::vector<double> wall, cpu, emu;
        for (int r = 0; r < rounds(3); ++r) {
            const Parallel p = boot_in_parallel(n, image, path);
            wall.push_back(p.wall);
            cpu.push_back(p.cpu_per_boot);
            emu.push_back(p.emulation);
        }
        const double w = median(wall);
        if (n == 1) alone = w;
        // The bounds: n boots can take no less than one alone, nor more than n after
        // one another; an emulation thread busy near 100 % is what holds them back.
        add_row({fmt("%d board%s of %s booted in parallel, kvboot run --port each, wall", n, n > 1 ? "s" : "",
                     mib(double(size)).c_str()),
                 fmt("%s (starts %lld ms apart); kvboot CPU %s a boot; umockdev's thread busy %.0f %%", ms(w).c_str(),
                     static_cast<long long>(STAGGER.count()), ms(median(cpu)).c_str(), median(emu) * 100),
                 fmt("bounds: one boot alone %s, %d after one another %s", ms(alone).c_str(), n, ms(n * alone).c_str()),
                 w / alone});
    }
}

}  // namespace

KV_BENCH_FIGURE(15, "parallel boots", parallel_boots);

}  // namespace kvbench
