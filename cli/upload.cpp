// `run`: the upload of a boot loader, with its progress indicator.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <variant>

#include "upload/upload.h"
#include "cli/args.h"
#include "cli/common.h"
#include "cli/port.h"
#include "system/files.h"

namespace kv::cli {
namespace {

// ---- the progress indicator of `run` ----

// Drawn on standard error while that is a terminal; cleared before each progress
// line so that the lines on standard output stay whole.
class Progress {
public:
    Progress() : on_(system::is_terminal(stderr)) {}
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(uint64_t served, uint64_t size) {
        served_ = served;
        size_ = size;
        known_ = true;
    }
    void clear() {
        if (!drawn_) return;
        fputs("\r\033[K", stderr);
        fflush(stderr);
        drawn_ = false;
    }
    void draw() {
        if (!on_ || !known_) return;
        const uint64_t pct = size_ == 0 ? 100 : std::min<uint64_t>(100, served_ * 100 / size_);
        char bar[31];
        const size_t fill = static_cast<size_t>(pct * 30 / 100);
        for (size_t i = 0; i < 30; ++i) bar[i] = i < fill ? '#' : '.';
        bar[30] = '\0';
        fprintf(stderr, "\r\033[K[%s] %3u%%  %llu of %llu bytes served", bar, static_cast<unsigned>(pct),
                static_cast<unsigned long long>(served_), static_cast<unsigned long long>(size_));
        fflush(stderr);
        drawn_ = true;
    }

private:
    bool on_;
    bool known_ = false;
    bool drawn_ = false;
    uint64_t served_ = 0;
    uint64_t size_ = 0;
};

int cmd_run(const Invocation& inv) {
    namespace e = upload::upload_event;
    upload::UploadOptions options;
    options.pause = bl2_pause();
    options.connect = [&] { return maskrom_transport(inv.options); };
    Progress progress;
    upload::aml_flash(
        inv.args[0],
        [&](const upload::UploadEvent& event) {
            progress.clear();
            const QStringList lines = upload::lines_of(event);
            for (const QString& line : lines) out(line);
            // A warning goes to standard error as well, where a script's log of failures goes.
            if (std::holds_alternative<e::PastEnd>(event))
                for (const QString& line : lines) err(line);
            if (const auto* started = std::get_if<e::Started>(&event)) progress.update(0, started->image_size);
            if (const auto* served = std::get_if<e::Served>(&event))
                progress.update(served->served, served->image_size);
            progress.draw();
        },
        options);
    return EXIT_OK;
}

}  // namespace

// A testing aid: tests shorten the 2-second wait for BL2 with KVBOOT_BL2_PAUSE_MS.
std::chrono::milliseconds bl2_pause() {
    const QByteArray value = qgetenv("KVBOOT_BL2_PAUSE_MS");
    if (value.isNull()) return upload::UploadOptions{}.pause;
    return std::chrono::milliseconds(parse_number(QString::fromUtf8(value), "KVBOOT_BL2_PAUSE_MS", 600000));
}

std::vector<Command> upload_group() {
    return {
        {"Boot loader",
         "run",
         "IMAGE",
         "Boot the board from IMAGE: load, start, and serve BL2 until it ends.",
         "Progress lines go to standard output as the window's log shows them; while standard\n"
         "error is a terminal it also shows the bytes served against the image size.",
         1,
         1,
         {},
         cmd_run},
        serve_command(),
    };
}

}  // namespace kv::cli
