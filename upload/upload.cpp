#include "upload/upload.h"

#include <algorithm>

#include "upload/image.h"
#include "system/stop.h"
#include "bootrom/amlogic_soc.h"

namespace kv::board {
namespace {

constexpr size_t kFirstPartSize = 0x10000;
constexpr size_t kLoadBlockLength = 0x1000;

void need_identity(const Bytes& id, size_t n, const char* line) {
    if (id.size() < n) {
        char msg[128];
        snprintf(msg, sizeof msg, "Identity reply of %zu bytes is too short for the %s line (needs %zu)",
                 id.size(), line, n);
        throw IdentityError(msg);
    }
}

}  // namespace

void aml_flash(const QString& bpath, const LineConsumer& consumer, const FlashOptions& options) {
    aml_flash(bpath, read_image(bpath), consumer, options);
}

void aml_flash(const QString& bpath, QByteArray file, const LineConsumer& given, const FlashOptions& options) {
    // A stop signal ends the sequence at its next step; the connection is released
    // on the way out.
    const auto consumer = [&given](const QString& line) {
        check_stop();
        given(line);
    };
    check_stop();
    AmlogicSoC soc = options.connect ? AmlogicSoC(options.connect()) : AmlogicSoC();
    // A BL2 request of up to 32 MiB goes out in many transfers: a stop ends it
    // between two of them.
    soc.between_transfers = check_stop;
    const Bytes id = soc.identify();
    consumer(QStringLiteral("Firmware Version:"));
    need_identity(id, 4, "ROM");
    consumer(QString::asprintf("ROM: %d.%d Stage: %d.%d", id[0], id[1], id[2], id[3]));
    need_identity(id, 6, "Need Password");
    consumer(QString::asprintf("Need Password: %d Password OK: %d", id[4], id[5]));

    const ByteView image(reinterpret_cast<const uint8_t*>(file.constData()),
                         static_cast<size_t>(file.size()));

    // One-pass arg(): a path holding "%2" must not be substituted into.
    consumer(QStringLiteral("Writing %1 at 0x%2...").arg(bpath, QString::number(loadAddr, 16)));
    soc.writeLargeMemory(loadAddr, image.first(std::min(kFirstPartSize, image.size())), kLoadBlockLength);
    consumer(QStringLiteral("[DONE]"));
    consumer(QStringLiteral("Running at 0x%1...").arg(loadAddr, 0, 16));
    soc.run(loadAddr);
    consumer(QStringLiteral("[DONE]"));
    // Nothing served yet, but the size is known: shown while BL2 starts.
    if (options.served) options.served(0, image.size());
    pause_unless_stopped(options.pause);

    unsigned seq = 0;
    int64_t prevLength = -1;
    int64_t prevOffset = -1;
    uint64_t served = 0;
    bool past_end_said = false;
    for (;;) {
        const auto [length, offset] = soc.getBootAMLC();
        if (length == prevLength && offset == prevOffset) {
            consumer(QStringLiteral("[BL2 END]"));
            return;
        }
        prevLength = length;
        prevOffset = offset;
        consumer(QString::asprintf("AMLC dataSize=%u, offset=%u, seq=%u...", length, offset, seq));
        // Computed in 64 bits so that offset + length cannot wrap around.
        const uint64_t begin = std::min<uint64_t>(offset, image.size());
        const uint64_t end = std::min<uint64_t>(uint64_t{offset} + length, image.size());
        soc.writeAMLCData(seq, offset, image.subspan(begin, end - begin));
        served += end - begin;
        if (options.served) options.served(served, image.size());
        consumer(QStringLiteral("[DONE]"));
        // The bytes asked for that the image does not have.
        const uint64_t past = length - (end - begin);
        if (past > 0 && !past_end_said) {
            past_end_said = true;
            const QString line = past_end_line(past, image.size());
            consumer(line);
            if (options.warned) options.warned(line);
        }
        ++seq;
    }
}

QString past_end_line(uint64_t past, uint64_t image_size) {
    return QStringLiteral("BL2 asked for %1 bytes past the end of the image (%2 bytes): the image may be wrong or cut short")
        .arg(past)
        .arg(image_size);
}

}  // namespace kv::board
