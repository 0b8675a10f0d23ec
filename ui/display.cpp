#include "ui/display.h"

#include <QApplication>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kv::ui {

namespace {

const char* const no_display_line =
    "kv-usb-boot-helper: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): this program "
    "opens a window and needs a desktop session; from a terminal, kvboot does the same work "
    "(see kvboot --help)";

bool is_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

std::string env_or(const char* name, const char* absent) { return is_set(name) ? std::getenv(name) : absent; }

struct Session {
    bool x11 = false;
    bool wayland = false;
    std::string asked;  // the platform named by -platform or QT_QPA_PLATFORM
};

Session session_of(int argc, char** argv) {
    Session s;
    s.x11 = is_set("DISPLAY");
    s.wayland = is_set("WAYLAND_DISPLAY");
    s.asked = env_or("QT_QPA_PLATFORM", "");
    // As Qt reads them: the last -platform wins over the environment; "--" is "-".
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) s.asked = argv[++i];
    }
    return s;
}

// The platform list to give Qt; empty for the user's own; nullopt for no display.
std::optional<std::string> platform_for(const Session& s) {
    if (!s.asked.empty()) return std::string();
    if (s.x11 && s.wayland) return std::string("xcb;wayland");
    // X alone: Qt would otherwise try a compositor's default socket first, and one
    // may be running for this user elsewhere (an SSH session with X forwarding).
    if (s.x11) return std::string("xcb");
    if (s.wayland) return std::string("wayland");
    return std::nullopt;
}

// QApplication's arguments with "-platform LIST" added; it keeps them for its life,
// which is the program's.
struct Arguments {
    Arguments(int argc, char** argv, const std::string& list) : platform(list) {
        argv_.assign(argv, argv + argc);
        if (!platform.empty()) {
            argv_.push_back(option.data());
            argv_.push_back(platform.data());
        }
        count = static_cast<int>(argv_.size());
        argv_.push_back(nullptr);
    }
    char** argv() { return argv_.data(); }

    std::string platform;
    std::string option = "-platform";
    std::vector<char*> argv_;
    int count = 0;
};

QtMessageHandler previous_handler = nullptr;
std::string start_failure;
bool wayland_missing = false;

void on_start_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (message.contains(QLatin1String("Could not find the Qt platform plugin \"wayland"))) wayland_missing = true;
        previous_handler(type, context, message);
        return;
    }
    // Qt's own warnings before this have named what failed; its closing advice to
    // reinstall would mislead, and its abort would leave a core.
    if (wayland_missing) start_failure += "; Qt's Wayland platform comes with the package qt6-wayland";
    start_failure += "; from a terminal, kvboot does the same work";
    std::fprintf(stderr, "%s\n", start_failure.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

std::unique_ptr<QApplication> start_application(int argc, char** argv) {
    const Session s = session_of(argc, argv);
    const std::optional<std::string> platform = platform_for(s);
    if (!platform) {
        std::fprintf(stderr, "%s\n", no_display_line);
        return nullptr;
    }
    static Arguments* args = nullptr;
    delete args;  // a test may start a second application after the first has gone
    args = new Arguments(argc, argv, *platform);

    const std::string tried = platform->empty() ? s.asked : *platform;
    start_failure = "kv-usb-boot-helper: cannot open the window: Qt's platform \"" + tried +
                    "\" did not start (DISPLAY=" + env_or("DISPLAY", "<unset>") +
                    ", WAYLAND_DISPLAY=" + env_or("WAYLAND_DISPLAY", "<unset>") + ")";

    previous_handler = qInstallMessageHandler(on_start_message);
    auto app = std::make_unique<QApplication>(args->count, args->argv());
    qInstallMessageHandler(previous_handler);
    return app;
}

}  // namespace kv::ui
