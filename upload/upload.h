// The boot-loader upload: load the image's first 64 KiB through the boot ROM, start
// it, then serve BL2 the rest of the file until it repeats a request.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <variant>

#include "bootrom/protocol.h"
#include "bootrom/usb.h"
#include "upload/image.h"

namespace kv::upload {

// The boot ROM's identity reply is too short for the line that shows it.
class IdentityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr uint32_t loadAddr = 0xFFFA0000;

// What the upload tells as it goes, in the order it happens. Each comes before the
// step after it begins; lines_of gives the progress lines of each.
namespace upload_event {
// The boot ROM's identity reply as it came: "Firmware Version:", then the "ROM:" and
// the "Need Password:" lines as far as the reply reaches.
struct Identity {
    Bytes reply;
    bool operator==(const Identity&) const = default;
};
// "Writing <path> at 0x<address>...": the first part goes out.
struct Load {
    QString path;
    uint32_t address = 0;
    bool operator==(const Load&) const = default;
};
// "[DONE]": the first part is in.
struct Loaded {
    bool operator==(const Loaded&) const = default;
};
// "Running at 0x<address>...": the code there is to be started.
struct Start {
    uint32_t address = 0;
    bool operator==(const Start&) const = default;
};
// "[DONE]": started; nothing served yet, but the image's size is known.
struct Started {
    uint64_t image_size = 0;
    bool operator==(const Started&) const = default;
};
// "AMLC dataSize=<length>, offset=<offset>, seq=<seq>...": BL2's next request.
struct Request {
    uint32_t length = 0;
    uint32_t offset = 0;
    unsigned seq = 0;
    bool operator==(const Request&) const = default;
};
// "[DONE]": the request was served; BL2 has been sent `served` image bytes in all.
struct Served {
    uint64_t served = 0;
    uint64_t image_size = 0;
    bool operator==(const Served&) const = default;
};
// The first request of a run that reached past the end of the image, by `past`
// bytes; a warning, the run goes on.
struct PastEnd {
    uint64_t past = 0;
    uint64_t image_size = 0;
    bool operator==(const PastEnd&) const = default;
};
// "[BL2 END]": BL2 repeated its request; the upload is over.
struct End {
    bool operator==(const End&) const = default;
};
}  // namespace upload_event

using UploadEvent = std::variant<upload_event::Identity, upload_event::Load, upload_event::Loaded, upload_event::Start,
                                 upload_event::Started, upload_event::Request, upload_event::Served,
                                 upload_event::PastEnd, upload_event::End>;

// Told each event; the sequence goes on only after it has returned, and ends with
// whatever it throws.
using UploadListener = std::function<void(const UploadEvent&)>;

// The progress lines of an event, each without a line break, as both front ends
// show them: one for each event, up to three for the identity.
QStringList lines_of(const UploadEvent& event);


struct UploadOptions {
    // The program always waits 2 seconds for BL2 to start; tests and benchmarks may not.
    std::chrono::milliseconds pause{2000};
    // Makes the connection's transport; empty: the first boot ROM on USB. The
    // fuzzer's in-process board comes in here.
    std::function<std::unique_ptr<kv::usb::Transport>()> connect;
};

// Reads the image (read_image, upload/image.h) and checks its size against the
// boot ROM's blocks (boot_size_refusal) before anything is sent to the board, then
// runs the sequence on it. The first request that reaches past the end of the
// image, the clearest sign of a wrong or cut-short image, is served what there is
// and followed, once per run, by PastEnd; the board decides whether it can go on, so
// the run goes on.
void aml_flash(const QString& bpath, const UploadListener& listener, const UploadOptions& options = {});
// The same on an image already read; the sequence owns that one copy. bpath is what
// the Load event names.
void aml_flash(const QString& bpath, QByteArray image, const UploadListener& listener,
               const UploadOptions& options = {});

// The bytes of the image that a BL2 request asks for, cut at the image's end: fewer
// where it reaches past the end, none where it begins at or beyond it.
ByteView request_slice(ByteView image, uint32_t offset, uint32_t length);

}  // namespace kv::upload
