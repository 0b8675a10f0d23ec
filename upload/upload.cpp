/*
 * Runs the upload as one blocking sequence and reports each step to a listener as an UploadEvent,
 * which lines_of turns into progress text. aml_flash checks the size, identifies the chip, writes
 * the first part and starts it, then answers requests from the image through request_slice until
 * one repeats. Failures and stops leave as exceptions, including those the listener throws.
 */
#include "upload/upload.h"

#include <algorithm>

#include "bootrom/amlogic_soc.h"
#include "upload/image.h"
#include "system/stop.h"

namespace kv::upload {
using kv::system::check_stop;
using kv::system::pause_unless_stopped;

namespace {

// The int64_t constants as size_t, so that std::min can take them together with image.size().
constexpr size_t FIRST_PART_SIZE = FIRST_PART_BYTES;
constexpr size_t LOAD_BLOCK_LENGTH = LOAD_BLOCK_BYTES;

void need_identity(const Bytes& id, size_t n, const char* line) {
    if (id.size() < n) {
        char msg[128];
        snprintf(msg, sizeof msg, "Identity reply of %zu bytes is too short for the %s line (needs %zu)", id.size(),
                 line, n);
        throw IdentityError(msg);
    }
}

// Joins the lambdas' call operators into one object, so std::visit picks the one that matches the
// event's type. An event type added to the variant without its lambda in lines_of does not
// compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out: clang before 17 deduces no aggregate's template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

QStringList lines_of(const UploadEvent& event) {
    namespace e = upload_event;
    const QString done = QStringLiteral("[DONE]");
    return std::visit(
        Overloaded{
            [](const e::Identity& i) {
                const Bytes& id = i.reply;
                QStringList lines{QStringLiteral("Firmware Version:")};
                if (id.size() >= 4) lines << QString::asprintf("ROM: %d.%d Stage: %d.%d", id[0], id[1], id[2], id[3]);
                if (id.size() >= 6) lines << QString::asprintf("Need Password: %d Password OK: %d", id[4], id[5]);
                return lines;
            },
            // One-pass arg(): a path holding "%2" must not be substituted into.
            [](const e::Load& l) {
                return QStringList{QStringLiteral("Writing %1 at 0x%2...").arg(l.path, QString::number(l.address, 16))};
            },
            [&](const e::Loaded&) { return QStringList{done}; },
            [](const e::Start& s) { return QStringList{QStringLiteral("Running at 0x%1...").arg(s.address, 0, 16)}; },
            [&](const e::Started&) { return QStringList{done}; },
            [](const e::Request& r) {
                return QStringList{
                    QString::asprintf("AMLC dataSize=%u, offset=%u, seq=%u...", r.length, r.offset, r.seq)};
            },
            [&](const e::Served&) { return QStringList{done}; },
            [](const e::PastEnd& p) {
                return QStringList{QStringLiteral("BL2 asked for %1 bytes past the end of the image (%2 bytes): the "
                                                  "image may be wrong or cut short")
                                       .arg(p.past)
                                       .arg(p.image_size)};
            },
            [](const e::End&) { return QStringList{QStringLiteral("[BL2 END]")}; },
        },
        event);
}

ByteView request_slice(ByteView image, uint32_t offset, uint32_t length) {
    // In 64 bits so that offset + length cannot wrap around.
    const uint64_t begin = std::min<uint64_t>(offset, image.size());
    // With an image of 100000 bytes, offset 98304 and length 4096 end at 100000 instead of 102400,
    // giving 1696 bytes. An offset beyond the image sets both ends to its size, so the slice is
    // empty and end - begin cannot go negative.
    const uint64_t end = std::min<uint64_t>(uint64_t{offset} + length, image.size());
    return image.subspan(begin, end - begin);
}

void aml_flash(const QString& bpath, const UploadListener& listener, const UploadOptions& options) {
    aml_flash(bpath, read_image(bpath), listener, options);
}

void aml_flash(const QString& bpath, QByteArray file, const UploadListener& given, const UploadOptions& options) {
    namespace e = upload_event;
    // A stop signal ends the sequence at its next step; the connection is released
    // on the way out.
    const auto tell = [&given](const UploadEvent& event) {
        check_stop();
        given(event);
    };
    if (const QString refusal = boot_size_refusal(bpath, file.size()); !refusal.isEmpty())
        throw FileError(refusal.toStdString());
    check_stop();
    bootrom::AmlogicSoC soc = options.connect ? bootrom::AmlogicSoC(options.connect()) : bootrom::AmlogicSoC();
    // A BL2 request of up to 32 MiB goes out in many transfers: a stop ends it
    // between two of them.
    soc.between_transfers = check_stop;
    const Bytes id = soc.identify();
    // Shown as far as it reaches; then the one that is short of a line fails.
    tell(e::Identity{id});
    // The shorter need is tested first, so the error names the first line that is missing: 3 bytes
    // fail for ROM, 5 for Need Password.
    need_identity(id, 4, "ROM");
    need_identity(id, 6, "Need Password");

    // A view into file's own buffer, not a copy: file must stay alive and unchanged until the last
    // request is served.
    const ByteView image(reinterpret_cast<const uint8_t*>(file.constData()), static_cast<size_t>(file.size()));

    tell(e::Load{bpath, loadAddr});
    // first() must not be asked for more than the image holds, hence the min. A smaller image is a
    // whole number of blocks by the check above, and a full first part is 65536 / 4096 = 16
    // blocks.
    soc.writeLargeMemory(loadAddr, image.first(std::min(FIRST_PART_SIZE, image.size())), LOAD_BLOCK_LENGTH);
    tell(e::Loaded{});
    tell(e::Start{loadAddr});
    soc.run(loadAddr);
    tell(e::Started{image.size()});
    pause_unless_stopped(options.pause);

    unsigned seq = 0;
    // Wider than the request's unsigned 32-bit fields, so that -1 equals no real value and the
    // first request cannot pass for a repeat.
    int64_t prevLength = -1;
    int64_t prevOffset = -1;
    uint64_t served = 0;
    bool past_end_said = false;
    for (;;) {
        const auto [length, offset] = soc.getBootAMLC();
        // Both values must match the request just before; the same offset with another length is
        // served as usual. The repeat itself gets no data and no Request event.
        if (length == prevLength && offset == prevOffset) {
            tell(e::End{});
            return;
        }
        prevLength = length;
        prevOffset = offset;
        tell(e::Request{length, offset, seq});
        const ByteView slice = request_slice(image, offset, length);
        // Called even when the slice is empty, so a request wholly past the end still gets its
        // answer.
        soc.writeAMLCData(seq, offset, slice);
        // Counts bytes sent, not distinct image bytes: ranges asked for twice add up twice, so
        // served may exceed the image's size.
        served += slice.size();
        tell(e::Served{served, image.size()});
        // The bytes asked for that the image does not have.
        const uint64_t past = length - slice.size();
        // The slice is at most length bytes long, so the subtraction cannot wrap; in the example
        // at request_slice it gives 4096 - 1696 = 2400.
        if (past > 0 && !past_end_said) {
            past_end_said = true;
            tell(e::PastEnd{past, image.size()});
        }
        ++seq;
    }
}

}  // namespace kv::upload
