// KV USB Boot Helper: starts the main window and runs it until it is closed.
#include <QApplication>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "board/tools.h"
#include "system/paths.h"
#include "ui/display.h"
#include "ui/stop_signals.h"
#include "ui/window.h"

namespace {

const char* const usage_line = "Usage: kv-usb-boot-helper [--help | --version | Qt's options, such as -platform NAME]";

const char* const help_text =
    "Opens the KV USB Boot Helper window for the Vesk board on USB. It shows the board's\n"
    "USB mode (Maskrom mode, Fastboot mode, USB disk mode or Not detected), boots a\n"
    "boot-loader image through the SoC's boot ROM (Select, Run) and erases the boot\n"
    "loader through fastboot (Erase), writing each step into its log. It takes no\n"
    "arguments of its own and keeps no settings; Qt's own options, such as -platform\n"
    "NAME, are taken as in any Qt program. From a terminal, kvboot does the same work\n"
    "(kvboot --help).\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

// --help and --version answer at once, with no display needed; -1 for neither.
int answered(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s\n%s", usage_line, help_text);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kv-usb-boot-helper %s\n", KV_VERSION);
            return 0;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = answered(argc, argv); status >= 0)
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? status : 1;
    const std::unique_ptr<QApplication> app = kv::ui::start_application(argc, argv);
    if (!app) return 1;
    // Qt has taken out its own options by now: whatever is left is no one's.
    const QStringList rest = QCoreApplication::arguments().mid(1);
    if (!rest.isEmpty()) {
        std::fprintf(stderr, "kv-usb-boot-helper: unknown argument '%s': the window takes none of its own\n%s\n",
                     rest.first().toLocal8Bit().constData(), usage_line);
        return 2;
    }
    kv::ui::end_loop_on_stop_signal(app.get());
    kv::board::set_basedir(QCoreApplication::applicationDirPath());
    try {
        kv::ui::Window window(kv::board::get_path(QStringLiteral("kelmo.png")));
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
