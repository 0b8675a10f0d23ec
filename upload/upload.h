// The boot-loader upload: load the image's first 64 KiB through the boot ROM, start
// it, then serve BL2 the rest of the file until it repeats a request.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "bootrom/usb.h"
#include "upload/image.h"

namespace kv::board {

// Receives each progress line (no line break); the sequence goes on only after it
// has returned, and ends with whatever it throws.
using LineConsumer = std::function<void(const QString& line)>;

// Told, once BL2 has been started and after every served request, how many image
// bytes BL2 has been sent in all.
using ServedCounter = std::function<void(uint64_t served, uint64_t image_size)>;

// The boot ROM's identity reply is too short for the line that shows it.
class IdentityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr uint32_t loadAddr = 0xFFFA0000;

struct FlashOptions {
    // The program always waits 2 seconds for BL2 to start; tests and benchmarks may not.
    std::chrono::milliseconds pause{2000};
    ServedCounter served;
    // Also told, after the consumer, of a line that warns (the request past the end
    // of the image): the front ends put it on standard error as well.
    LineConsumer warned;
    // Makes the connection's transport; empty: the first boot ROM on USB. The
    // fuzzer's in-process board comes in here.
    std::function<std::unique_ptr<kv::usb::Transport>()> connect;
};

// Reads the image (read_image, upload/image.h) before anything is sent to the board,
// then runs the sequence on it. The first request that reaches past the end of the
// image, the clearest sign of a wrong or cut-short image, is served what there is
// and followed, once per run, by the line past_end_line gives; the board decides
// whether it can go on, so the run goes on.
void aml_flash(const QString& bpath, const LineConsumer& consumer, const FlashOptions& options = {});
// The same on an image already read; the sequence owns that one copy. bpath is what
// the "Writing" line shows.
void aml_flash(const QString& bpath, QByteArray image, const LineConsumer& consumer,
               const FlashOptions& options = {});

// "BL2 asked for N bytes past the end of the image (M bytes): the image may be
// wrong or cut short"
QString past_end_line(uint64_t past, uint64_t image_size);

}  // namespace kv::board
