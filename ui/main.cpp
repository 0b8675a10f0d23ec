// KV USB Boot Helper: starts the main window and runs it until it is closed.
#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <exception>
#include <memory>

#include "board/tools.h"
#include "ui/display.h"
#include "ui/stop_signals.h"
#include "ui/window.h"

int main(int argc, char** argv)
{
    const std::unique_ptr<QApplication> app = kv::ui::start_application(argc, argv);
    if (!app)
        return 1;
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
