#include "board/serve.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "board/actions.h"
#include "bootrom/ids.h"
#include "bootrom/usb.h"
#include "system/stop.h"

namespace kv::board {
namespace upload_event = kv::upload::upload_event;
using kv::system::Stopped;
using kv::system::check_stop;
using kv::upload::UploadEvent;
using kv::upload::UploadOptions;

namespace {

// The boots under way, and those that have ended and are not yet told.
class Boots {
public:
    ~Boots() { join_all(); }

    void start(const QString& port, const QString& image, const UploadOptions& upload) {
        std::lock_guard lock(mutex_);
        busy_.insert(port);
        threads_.emplace_back([this, port, image, upload] { run(port, image, upload); });
    }
    bool busy(const QString& port) {
        std::lock_guard lock(mutex_);
        return busy_.count(port) != 0;
    }
    bool any_busy() {
        std::lock_guard lock(mutex_);
        return !busy_.empty();
    }
    // The boots that ended since the last call.
    std::deque<Boot> ended() {
        std::lock_guard lock(mutex_);
        return std::exchange(ended_, {});
    }
    // Waits at most `ms` for a boot to end.
    void wait(int ms) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !ended_.empty(); });
    }
    void join_all() {
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    void run(const QString& port, const QString& image, const UploadOptions& upload) {
        Boot b;
        b.port = port;
        const auto start = std::chrono::steady_clock::now();
        try {
            run_board(Board{Mode::maskrom, port, QString()}, image,
                      [&b](const UploadEvent& e) {
                          if (std::holds_alternative<upload_event::Request>(e)) ++b.requests;
                      },
                      upload);
            b.booted = true;
        } catch (const std::exception& e) {
            b.error = QString::fromUtf8(e.what());
        }
        b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard lock(mutex_);
        busy_.erase(port);
        ended_.push_back(std::move(b));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<QString> busy_;
    std::deque<Boot> ended_;
    std::vector<std::thread> threads_;
};

// Each boot ROM on the bus as one appearance: its port and its device address, which
// a device that leaves and comes back gets anew.
std::set<std::pair<QString, int>> appearances() {
    std::set<std::pair<QString, int>> now;
    for (const usb::Device& d : usb::find_all(bootrom::ids::ROM_VID, bootrom::ids::ROM_PID))
        now.insert({QString::fromStdString(d.port_path()), d.bus_number() * 1000 + d.device_address()});
    return now;
}

}  // namespace

void serve(const ServeOptions& options, const ServeTold& told) {
    Boots boots;
    // The appearances booted, or told to have no image: not again while they stay.
    std::set<std::pair<QString, int>> handled;
    unsigned started = 0, ended = 0;
    const auto tell_ended = [&] {
        for (const Boot& b : boots.ended()) {
            ++ended;
            if (told.ended) told.ended(b);
        }
    };
    try {
        for (;;) {
            tell_ended();
            if (options.count != 0 && ended >= options.count) return;
            check_stop();
            const std::set<std::pair<QString, int>> now = appearances();
            // Gone since: forgotten, so that coming back is a new appearance.
            for (auto it = handled.begin(); it != handled.end();)
                it = now.count(*it) ? std::next(it) : handled.erase(it);
            for (const auto& a : now) {
                if (handled.count(a) || boots.busy(a.first)) continue;
                if (options.count != 0 && started >= options.count) break;
                handled.insert(a);
                const auto own = options.images.find(a.first);
                const QString image = own != options.images.end() ? own->second : options.image;
                if (image.isEmpty()) {
                    if (told.no_image) told.no_image(a.first);
                    continue;
                }
                ++started;
                boots.start(a.first, image, options.upload);
            }
            // The next look: when a device arrives or leaves, or a boot ends, and at the
            // latest after a fifth of a second.
            if (usb::hotplug_available() && !boots.any_busy())
                usb::wait_for_hotplug(200);
            else
                boots.wait(100);
        }
    } catch (const Stopped&) {
        // Every boot under way sees the signal between two transfers.
        boots.join_all();
        tell_ended();
        throw;
    } catch (...) {
        boots.join_all();
        tell_ended();
        throw;
    }
}

}  // namespace kv::board
