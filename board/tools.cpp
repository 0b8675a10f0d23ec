#include "board/tools.h"

#include "bootrom/amlogic_soc.h"
#include "board/board.h"
#include "board/discovery.h"
#include "fastboot/fastboot.h"
#include "system/paths.h"
#include "system/process.h"

#include <QtGlobal>

#include <exception>

namespace kv::board {
using kv::fastboot::ListedDevice;
using kv::fastboot::list_devices;
using kv::sys::PROBE_TIMEOUT_MS;
using kv::sys::output;
using kv::sys::tool_path;

namespace {

template <typename Probe>
bool run_probe(QString* why, Probe probe) {
    // Cleared first, so a reason left from an earlier call does not survive an answer that did not
    // fail.
    if (why) why->clear();
    try {
        return probe();
    } catch (const std::exception& e) {
        if (why) *why = QString::fromLocal8Bit(e.what());
    } catch (...) {
        if (why) *why = QStringLiteral("unknown failure");
    }
    return false;
}

}  // namespace

// Must match the listing tool's own wording, since probe_usbdisk looks for this text as it stands.
QString usbdisk_id_text() {
    const QString vid = QString::number(ud_vid, 16);
    const QString pid = QString::number(ud_pid, 16);
#ifdef Q_OS_WIN
    return QStringLiteral("VendorID:%1 ProductID:%2").arg(vid, pid);
#else
    return vid + QLatin1Char(':') + pid;
#endif
}

bool probe_aml_ready(QString* why) {
    return run_probe(why, [] {
        // Only the search for the device: the object is dropped unused.
        const kv::bootrom::AmlogicSoC soc;
        return true;
    });
}

bool probe_fastboot(QString* why) { return probe_fastboot(why, nullptr); }

bool probe_fastboot(QString* why, QString* found) {
    if (found) found->clear();
    return run_probe(why, [found] {
        for (const ListedDevice& d : list_devices(PROBE_TIMEOUT_MS)) {
            if (!is_listed_board(d)) continue;
            if (found) *found = d.serial;
            return true;
        }
        return false;
    });
}

bool probe_usbdisk(QString* why) {
    return run_probe(why, [] {
        const QString listing = output(tool_path("lsusb", "win32/lsusb.exe"), {}, false, PROBE_TIMEOUT_MS);
        return listing.contains(usbdisk_id_text(), Qt::CaseSensitive);
    });
}

bool aml_ready() { return probe_aml_ready(nullptr); }
bool is_fastboot() { return probe_fastboot(nullptr); }
bool is_usbdisk() { return probe_usbdisk(nullptr); }

}  // namespace kv::board
