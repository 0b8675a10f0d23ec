// Boards booted in parallel: N `kvboot run --port` processes, one per board on the
// virtual bus, against one boot alone.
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

// Seconds from the first start to the last end.
double boot_in_parallel(int n, const Bytes& image, const QString& path) {
    const auto script = whole_image(image.size(), 64u << 10);
    vb::VirtualBoard board;
    for (int k = 0; k < n; ++k) board.set_bl2(image, script, board.add());
    std::vector<int> status(size_t(n), -1);
    std::vector<std::thread> runs;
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
    const double t = seconds_since(t0);
    for (int k = 0; k < n; ++k)
        if (status[size_t(k)] != 0 || !board.booted(k))
            throw std::runtime_error(fmt("board %d of %d did not boot (kvboot exit %d): %s", k + 1, n,
                                         status[size_t(k)], board.error(k).c_str()));
    return t;
}

void parallel_boots() {
    const size_t size = quick ? 256u << 10 : 4u << 20;
    const Bytes image = pattern_bytes(size, 1);
    QTemporaryDir dir;
    const QString path = write_image(dir, image);
    std::vector<double> one;
    for (int r = 0; r < rounds(3); ++r) one.push_back(boot_in_parallel(1, image, path));
    const double alone = median(one);
    for (int n : {2, 4}) {
        std::vector<double> wall;
        for (int r = 0; r < rounds(3); ++r) wall.push_back(boot_in_parallel(n, image, path));
        const double w = median(wall);
        add_row({fmt("%d boards of %s booted in parallel, kvboot run --port each, wall", n, mib(double(size)).c_str()),
                 fmt("%s (starts %lld ms apart)", ms(w).c_str(), static_cast<long long>(STAGGER.count())),
                 fmt("one boot alone: %s; %d after one another: %s", ms(alone).c_str(), n, ms(n * alone).c_str()),
                 w / alone});
    }
}

}  // namespace

KV_BENCH_FIGURE(15, "parallel boots", parallel_boots);

}  // namespace kvbench
