// `serve`: booting every board of a rack as it comes into Maskrom mode.
#include <QCommandLineOption>

#include <map>
#include <vector>

#include "board/board.h"
#include "board/serve.h"
#include "system/stop.h"
#include "upload/image.h"
#include "cli/args.h"
#include "cli/common.h"

namespace kv::cli {
namespace {

const QCommandLineOption count_option("count", "End after N boots (default: until stopped).", "N");
const QCommandLineOption json_option("json", "One JSON object a line instead of text.");

// IMAGE for every board, PORT=IMAGE for the board at PORT. A word whose part before
// '=' is no port path is a file name ("./1-1=x.bin" names a file).
board::ServeOptions parse_images(const QStringList& args) {
    board::ServeOptions o;
    for (const QString& a : args) {
        const qsizetype eq = a.indexOf('=');
        const QString port = eq > 0 ? a.left(eq) : QString();
        if (!port.isEmpty() && board::is_port_path(port)) {
            const QString image = a.mid(eq + 1);
            if (image.isEmpty())
                throw UsageError(QString("'%1' names no image for port %2").arg(a, port).toStdString());
            if (o.images.count(port)) throw UsageError(QString("port %1 is given two images").arg(port).toStdString());
            o.images[port] = image;
            continue;
        }
        if (!o.image.isEmpty())
            throw UsageError(QString("two images for every board ('%1' and '%2'): give the others as PORT=IMAGE")
                                 .arg(o.image, a)
                                 .toStdString());
        o.image = a;
    }
    return o;
}

QString seconds(double s) { return QString::number(s, 'f', 1); }

int cmd_serve(const Invocation& inv) {
    board::ServeOptions options = parse_images(inv.args);
    if (inv.options.isSet(count_option)) {
        options.count = static_cast<unsigned>(parse_number(inv.options.value(count_option), "count", 1000000));
        if (options.count == 0) throw UsageError("--count must be at least 1");
    }
    // Every image is checked before any board is touched.
    std::vector<QString> paths;
    if (!options.image.isEmpty()) paths.push_back(options.image);
    for (const auto& [port, image] : options.images) paths.push_back(image);
    for (const QString& p : paths) upload::read_image(p);  // read again, whole, at each boot
    options.upload.pause = bl2_pause();

    const bool json = inv.options.isSet(json_option);
    unsigned booted = 0, failed = 0;
    const auto summary = [&] {
        if (json)
            out_json(QString("{\"boots\": %1, \"booted\": %2, \"failed\": %3}")
                         .arg(booted + failed)
                         .arg(booted)
                         .arg(failed));
        else
            out(QString("%1 boots: %2 booted, %3 failed").arg(booted + failed).arg(booted).arg(failed));
    };
    board::ServeTold told;
    told.ended = [&](const board::Boot& b) {
        (b.booted ? booted : failed)++;
        if (json) {
            out_json(b.booted ? QString("{\"port\": %1, \"booted\": true, \"requests\": %2, \"seconds\": %3}")
                                    .arg(json_string(b.port))
                                    .arg(b.requests)
                                    .arg(seconds(b.seconds))
                              : QString("{\"port\": %1, \"booted\": false, \"error\": %2}")
                                    .arg(json_string(b.port), json_string(b.error)));
        } else if (b.booted) {
            out(QString("%1: booted (%2 requests, %3 s)").arg(b.port).arg(b.requests).arg(seconds(b.seconds)));
        } else {
            out(QString("%1: failed: %2").arg(b.port, b.error));
        }
        if (!b.booted) err(QString("%1: failed: %2").arg(b.port, b.error));
    };
    told.no_image = [](const QString& port) {
        err(QString("%1: no image is given for this port; the board there is not booted").arg(port));
    };
    try {
        board::serve(options, told);
    } catch (const system::Stopped&) {
        summary();
        throw;
    }
    summary();
    return failed == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

Command serve_command() {
    return {"Boot loader",
            "serve",
            "IMAGE | PORT=IMAGE ...",
            "Boot every board that is in Maskrom mode or comes into it, several at once.",
            "IMAGE serves every board; PORT=IMAGE serves the board at USB port path PORT\n"
            "with an image of its own. Each appearance of a board in Maskrom mode is booted\n"
            "once: a board that stays in Maskrom mode after its boot, booted or failed, is\n"
            "not tried again until it leaves and comes back (power it off and on, or erase\n"
            "it). One line per boot: \"201-2: booted (N requests, T s)\" or\n"
            "\"201-2: failed: CAUSE\" (also on standard error); --json gives one object a\n"
            "line. It ends after N boots with --count, or on a stop signal, when the boots\n"
            "under way end between two transfers; a summary line follows. Exit status 0\n"
            "when every boot succeeded, 1 when one failed, 128 + N after signal N.",
            1,
            -1,
            {count_option, json_option},
            cmd_serve};
}

}  // namespace kv::cli
