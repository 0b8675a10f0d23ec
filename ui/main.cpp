// KV USB Boot Helper: starts the main window and runs it until it is closed.
#include <QApplication>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "board/board.h"
#include "system/paths.h"
#include "ui/console.h"
#include "ui/display.h"
#include "ui/stop_signals.h"
#include "ui/window.h"

namespace {

const char* const usage_line =
    "Usage: kv-usb-boot-helper [--port PATH] [--help | --version | Qt's options, such as -platform NAME]";

const char* const help_text =
    "Opens the KV USB Boot Helper window for the Vesk board on USB. It shows the board's\n"
    "USB mode (Maskrom mode, Fastboot mode, USB disk mode or Not detected), boots a\n"
    "boot-loader image through the SoC's boot ROM (Select, Run) and erases the boot\n"
    "loader through fastboot (Erase), writing each step into its log. It keeps no\n"
    "settings; Qt's own options, such as -platform NAME, are taken as in any Qt\n"
    "program. From a terminal, kvboot does the same work (kvboot --help).\n"
    "\n"
    "With more than one board attached, in any mode, the window serves none unless\n"
    "--port names one: it shows how many there are and at which ports.\n"
    "\n"
    "  --port PATH  serve only the board at USB port path PATH (such as 1-4.2, as\n"
    "               'kvboot list' shows it); the others are as if absent\n"
    "  --help       show this help and exit\n"
    "  --version    show the version and exit\n";

// --help and --version answer at once, with no display needed; -1 for neither.
int answered(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const bool help = std::strcmp(argv[i], "--help") == 0;
        if (!help && std::strcmp(argv[i], "--version") != 0) continue;
        std::FILE* const out = kv::ui::console(stdout);
        if (help)
            std::fprintf(out, "%s\n%s", usage_line, help_text);
        else
            std::fprintf(out, "kv-usb-boot-helper %s\n", KV_VERSION);
        return std::fflush(out) == 0 && !std::ferror(out) ? 0 : 1;
    }
    return -1;
}

// --port PATH or --port=PATH, checked as kvboot checks it; what is wrong, or empty.
QString take_port(const QStringList& args, QString& port) {
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        QString value;
        if (a == QLatin1String("--port")) {
            if (i + 1 < args.size()) value = args[++i];
        } else if (a.startsWith(QLatin1String("--port="))) {
            value = a.mid(7);
        } else {
            return QStringLiteral("unknown argument '%1': the window takes only --port PATH of its own")
                .arg(kv::board::shown(a));
        }
        if (!port.isEmpty()) return QStringLiteral("--port is given twice");
        if (const QString bad = kv::board::port_refusal(value); !bad.isEmpty()) return bad;
        port = value;
    }
    return QString();
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = answered(argc, argv); status >= 0) return status;
    const std::unique_ptr<QApplication> app = kv::ui::start_application(argc, argv);
    if (!app) return 1;
    // Qt has taken out its own options by now: --port is ours, the rest no one's.
    QString port;
    if (const QString bad = take_port(QCoreApplication::arguments().mid(1), port); !bad.isEmpty()) {
        std::fprintf(kv::ui::console(stderr), "kv-usb-boot-helper: %s\n%s\n", bad.toLocal8Bit().constData(),
                     usage_line);
        return 2;
    }
    kv::ui::end_loop_on_stop_signal(app.get());
    kv::system::set_basedir(QCoreApplication::applicationDirPath());
    try {
        kv::ui::Window window(kv::system::get_path(QStringLiteral("kelmo.png")));
        window.port = port;
        window.title(QStringLiteral("KV USB Boot Helper V1.0.0"));
        window.align_center(810, 640);
        window.create_widget();
        window.grid_widget();
        // Before the loop starts, so the first drawing already shows the board's state.
        window.check_ready();
        return kv::ui::exit_status(window.mainloop());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kv-usb-boot-helper: %s\n", e.what());
        return 1;
    }
}
