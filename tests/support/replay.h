// A replay: the board answers as a usbmon capture says it answered, and checks at each
// step that the host sends what the capture's host sent.
//
// The steps are the transfers of the capture's boot-ROM device (the first that gets a
// vendor request), in the order they were submitted; standard requests are the
// kernel's and are left out. A step matches when the host submits the same kind of
// transfer in the same direction with the same bytes: the setup packet and the data it
// sends, or the length it asks for. Endpoint numbers are not compared: the host takes
// them from the descriptors, which are the virtual board's.
//
// The board's side is played back at once, as fast as the host goes, except where time
// is the point: a transfer the capture's host gave up on is never answered, and the
// host must give up on it too, after a like time (from half to twice as long and half
// a second); after the run request the host must wait about as long as the capture's
// host did (90 % of it, less 50 ms), for the started code may not answer sooner. A
// completion with -ESHUTDOWN or -ENODEV unplugs the board.
//
// The first difference ends the replay: it is reported with the step, the expected
// bytes, the bytes sent and the first byte that differs, and every later transfer is
// stalled. Thread: answer() and seen() run on the board's thread, the rest anywhere.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/virtual_board.h"

namespace kv::vboard {

class Replay {
public:
    // Throws std::runtime_error, naming the cause: also for a capture whose lengths go
    // beyond what the protocol carries (a load past the end of the address space, BL2
    // data placed beyond 64 MiB), with the frame that says so, so that a small capture
    // cannot make the replay take gigabytes.
    explicit Replay(const std::string& capture);

    // For VirtualBoard::respond and VirtualBoard::tap.
    UrbAnswer answer(const UrbEvent& submitted);
    void seen(const UrbEvent& event);

    size_t steps() const { return steps_.size(); }
    std::string device() const;  // "bus 201, device 2", as the capture has it

    // Every step played, as recorded.
    bool passed() const;
    // One line when it passed; else the difference, or where the host stopped, over
    // several lines.
    std::string report() const;

    // What the capture's host sent of its image: the boot ROM's part and BL2's
    // pieces, at their offsets (bytes never sent are 0).
    const Bytes& image() const { return image_; }
    // The capture ends with BL2's closing repeat, fetched and acknowledged.
    bool booted() const { return booted_; }

private:
    struct Step {
        unsigned frame = 0;  // of the submission
        double sent = 0;     // capture times, seconds
        UrbEvent submit;
        std::optional<UrbEvent> complete;
        double done = 0;
        unsigned done_frame = 0;  // of the completion
        bool cut = false;         // the capture holds less of the host's data than it sent
        double min_gap = 0;       // seconds the host must wait after the step before
    };
    using Clock = std::chrono::steady_clock;

    void analyse();
    std::string compare(const Step& s, const UrbEvent& e) const;
    std::string where(size_t i) const;
    void fail(std::string why);

    std::string path_;
    uint16_t bus_ = 0;
    uint8_t devnum_ = 0;
    std::vector<Step> steps_;
    Bytes image_;
    bool booted_ = false;

    mutable std::mutex mu_;
    size_t next_ = 0;
    std::string failure_;
    Clock::time_point last_done_{};
    std::optional<size_t> waiting_;  // a step left unanswered, until the host gives up
    uint64_t waiting_id_ = 0;
    Clock::time_point waiting_since_{};
};

}  // namespace kv::vboard
