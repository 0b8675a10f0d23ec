// The window on a real compositor: a headless Weston, with Xwayland and without. On
// X11 (Xwayland) the window is what it is under any X server; on Wayland alone it
// starts and shows the board all the same, its place is the compositor's, and the
// key filter reads Qt's modifiers rather than the compositor's native state.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QtTest/QTest>

#include <map>
#include <memory>
#include <optional>

#include "tests/support/desktop_util.h"
#include "tests/support/virtual_board.h"
#include "tests/support/ui_test_util.h"
#include "ui/display.h"
#include "ui/key_filter.h"
#include "ui/window.h"

namespace {

using kv::desktoptest::HeadlessWeston;
using kv::desktoptest::wait_until;

const QString title = QStringLiteral("KV USB Boot Helper V1.0.0");

struct Desktop {
    const char* name;
    bool xwayland;
    const char* asked;     // QT_QPA_PLATFORM as the user set it; null: unset
    const char* platform;  // the platform the window runs on
    const char* plugin;    // the plugin file that serves it: libq<plugin>.so
};

const Desktop desktops[] = {
    {"Xwayland", true, nullptr, "xcb", "xcb"},
    {"WaylandOnly", false, nullptr, "wayland", "wayland-generic"},
    // The user's choice stands, though Xwayland is there.
    {"XwaylandButWaylandAsked", true, "wayland", "wayland", "wayland-generic"},
};

void PrintTo(const Desktop& d, std::ostream* os) { *os << d.name; }

class OnWeston : public ::testing::TestWithParam<Desktop> {
protected:
    void SetUp() override {
        weston_ = std::make_unique<HeadlessWeston>(GetParam().xwayland);
        ASSERT_EQ(weston_->error(), "");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) value ? (void)qputenv(name, *value) : (void)qunsetenv(name);
        weston_.reset();
    }

    // This process becomes a client of the compositor, as the program starts.
    void join() {
        for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY", "QT_QPA_PLATFORM",
                                 "QT_WAYLAND_CLIENT_BUFFER_INTEGRATION"})
            saved_[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        // A headless compositor has no GPU, and Mesa's EGL driver, loaded for nothing,
        // keeps an allocation past the end that LeakSanitizer cannot trace to it.
        qputenv("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "none");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        weston_->apply_to(env);
        if (GetParam().asked) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(GetParam().asked));
        for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY", "QT_QPA_PLATFORM"}) {
            const QString v = env.value(QString::fromLatin1(name));
            env.contains(QString::fromLatin1(name)) ? (void)qputenv(name, v.toLocal8Bit()) : (void)qunsetenv(name);
        }
    }

    std::unique_ptr<HeadlessWeston> weston_;
    std::map<const char*, std::optional<QByteArray>> saved_;
};

struct Key {
    const char* name;
    int qt_key;
    Qt::KeyboardModifiers mods;
    unsigned keysym, state;  // as an X server sends them
    bool passes_on_x11, passes_on_wayland;
};

const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
const Qt::KeyboardModifiers ctrl_alt = Qt::ControlModifier | Qt::AltModifier;

// Mod2 is NumLock: X11 tells it, Qt's modifiers do not.
const Key keys[] = {
    {"CtrlAltC", Qt::Key_C, ctrl_alt, 0x63, 12, true, true},
    {"CtrlNumLockC", Qt::Key_C, ctrl, 0x63, 20, true, false},
    {"CtrlAltCWithNumLockOn", Qt::Key_C, ctrl_alt, 0x63, 28, false, true},
    {"CtrlC", Qt::Key_C, ctrl, 0x63, 4, false, false},
    {"ShiftUp", Qt::Key_Up, Qt::ShiftModifier, 0xff52, 1, true, true},
    {"KeypadUpNumLockOff", Qt::Key_Up, Qt::KeypadModifier, 0xff97, 0, false, false},
    {"Letter", Qt::Key_A, Qt::NoModifier, 0x61, 16, false, false},
};

TEST_P(OnWeston, TheWindowStartsAndShowsTheBoardState) {
    const Desktop& d = GetParam();
    kv::vboard::VirtualBoard vb;
    vb.add();
    join();
    static int argc = 1;
    static char name[] = "kv-usb-boot-helper";
    static char* argv[] = {name, nullptr};
    const std::unique_ptr<QApplication> app = kv::ui::start_application(argc, argv);
    ASSERT_TRUE(app);
    EXPECT_EQ(QGuiApplication::platformName(), QString::fromLatin1(d.platform));
    {
        kv::ui::Window w(kv::uitest::icon_path());
        w.title(title);
        w.align_center(810, 640);
        w.create_widget();
        w.grid_widget();
        w.check_ready();
        w.master->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.master, 10000));

        EXPECT_EQ(w.label3->text(), QStringLiteral("Maskrom mode"));
        EXPECT_EQ(w.label4->text(), QString());
        EXPECT_FALSE(w.button2->isEnabled());  // no file selected
        EXPECT_FALSE(w.button3->isEnabled());
        // The size is the window's on every platform; the place only on X11, where
        // the window manager may still choose (Weston's does).
        EXPECT_EQ(w.master->size(), QSize(810, 640));
        // Later checks go on: the board's leaving shows.
        vb.unplug();
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.label3->text() == QLatin1String("Not detected"); }, 10000));
        EXPECT_EQ(w.label4->text(), kv::ui::tips);

        const auto* filter = w.text1->findChild<kv::ui::KeyFilter*>();
        ASSERT_NE(filter, nullptr);
        const bool x11 = d.platform == std::string("xcb");
        for (const Key& k : keys) {
            const QKeyEvent e(QEvent::KeyPress, k.qt_key, k.mods, 0u, k.keysym, k.state, QString());
            const kv::ui::KeyPress seen = filter->seen(e);
            EXPECT_EQ(kv::ui::ctrl_event(seen.keysym, seen.state), x11 ? k.passes_on_x11 : k.passes_on_wayland)
                << k.name << " read as " << seen.keysym.toStdString() << " state " << seen.state;
        }
        w.master->close();
    }
}

// The program itself, started as a user starts it: it picks the platform and its
// window reaches the compositor (an X window of that title on Xwayland; a Wayland
// toplevel of that title otherwise), with nothing on standard error.
TEST_P(OnWeston, TheProgramOpensItsWindowThere) {
    const Desktop& d = GetParam();
    kv::vboard::VirtualBoard vb;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    weston_->apply_to(env);
    if (d.asked) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(d.asked));
    QProcess window;
    window.setProcessEnvironment(env);
    window.setProcessChannelMode(QProcess::SeparateChannels);
    window.start(kv::desktoptest::window_program(), {});
    ASSERT_TRUE(window.waitForStarted(10000));

    const bool x11 = d.platform == std::string("xcb");
    auto shown = [&] {
        if (window.state() == QProcess::NotRunning) return true;
        if (!x11) return weston_->log().contains(QStringLiteral("set_title(\"%1\")").arg(title));
        QProcess tree;
        tree.setProcessEnvironment(env);
        tree.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
        return tree.waitForFinished(5000) && tree.readAllStandardOutput().contains(title.toUtf8());
    };
    const bool appeared = wait_until(shown, 15000);
    const QString plugin = kv::desktoptest::loaded_platform(window.processId());
    const bool running = window.state() == QProcess::Running;
    kv::desktoptest::stop(window);
    const QString err = kv::desktoptest::without_stop_line(QString::fromUtf8(window.readAllStandardError()));

    EXPECT_TRUE(running) << "ended with status " << window.exitCode() << "; stderr:\n" << err.toStdString();
    EXPECT_TRUE(appeared) << "no window titled " << title.toStdString();
    EXPECT_EQ(plugin, QString::fromLatin1(d.plugin));
    EXPECT_FALSE(err.contains(QStringLiteral("kv-usb-boot-helper:"))) << err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Desktops, OnWeston, ::testing::ValuesIn(desktops),
                         [](const ::testing::TestParamInfo<Desktop>& info) { return std::string(info.param.name); });

}  // namespace
