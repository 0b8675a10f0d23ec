// Start-up as a user meets it: with no display, with a display that cannot be
// reached, with a platform of the user's choosing, through `make run`, with the
// icon beside the program or not, and with arguments.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <utility>
#include <vector>

#include "tests/support/desktop_util.h"
#include "tests/support/virtual_board.h"
#include "tests/support/ui_test_util.h"
#include "ui/window.h"

namespace {

using kv::desktoptest::no_display_environment;
using kv::desktoptest::wait_until;
using kv::desktoptest::window_program;
using kv::uitest::StderrCapture;
using kv::uitest::ToolScripts;

// A display number with no X server: no socket and no lock file.
QString unused_display() {
    for (int n = 4000;; ++n) {
        if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
            !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            return QStringLiteral(":%1").arg(n);
    }
}

struct Ended {
    int status = -1;
    bool crashed = false;
    QString err;
    QString out;
};

// The program's own lines on standard error; Qt may add warnings about the test's
// environment (no XDG_RUNTIME_DIR) that are none of the program's.
QString own_lines(const QString& err) {
    QString own;
    for (const QString& line : err.split('\n', Qt::SkipEmptyParts))
        if (line.startsWith(QLatin1String("kv-usb-boot-helper:"))) own += line + '\n';
    return own;
}

Ended run_to_end(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    Ended r;
    if (!p.waitForStarted(10000) || !p.waitForFinished(30000)) {
        kv::desktoptest::stop(p);
        r.err = QStringLiteral("did not end within 30 s: ") + QString::fromUtf8(p.readAllStandardError());
        return r;
    }
    r.status = p.exitCode();
    r.crashed = p.exitStatus() == QProcess::CrashExit;
    r.err = QString::fromUtf8(p.readAllStandardError());
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    return r;
}

// Runs the window until its first state check has asked fastboot (one of the
// scripts in tools), then ends it. status 0: it was still running then.
Ended run_to_first_check(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                         const ToolScripts& tools) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    Ended r;
    if (!p.waitForStarted(10000)) return r;
    const bool checked =
        wait_until([&] { return !tools.fastboot_calls().isEmpty() || p.state() == QProcess::NotRunning; });
    const bool running = p.state() == QProcess::Running;
    kv::desktoptest::stop(p);
    r.err = kv::desktoptest::without_stop_line(QString::fromUtf8(p.readAllStandardError()));
    if (!checked || !running) {
        r.status = p.exitCode();
        r.err = QStringLiteral("no first check; ended with status %1; stderr:\n").arg(r.status) + r.err;
        if (r.status == 0) r.status = -1;
        return r;
    }
    r.status = 0;
    return r;
}

// ---- no display --------------------------------------------------------------

struct NoWindow {
    const char* name;
    std::function<void(QProcessEnvironment&)> env;
    QStringList args;
    // The line on standard error: exactly it (the no-display line), or its start.
    bool no_display_line;
    std::function<QStringList()> mentions;
};

const NoWindow no_windows[] = {
    {"NoDisplay", [](QProcessEnvironment&) {}, {}, true, [] { return QStringList(); }},
    {"EmptyDisplayVariables",
     [](QProcessEnvironment& e) {
         e.insert(QStringLiteral("DISPLAY"), QString());
         e.insert(QStringLiteral("WAYLAND_DISPLAY"), QString());
         e.insert(QStringLiteral("QT_QPA_PLATFORM"), QString());
     },
     {},
     true,
     [] { return QStringList(); }},
    // A display that is named but does not answer (a stale SSH forwarding): Qt's
    // own warning says why, and the program ends with one line instead of an abort.
    {"XServerGone",
     [](QProcessEnvironment& e) { e.insert(QStringLiteral("DISPLAY"), unused_display()); },
     {},
     false,
     [] {
         return QStringList{QStringLiteral("\"xcb\""), QStringLiteral("DISPLAY=:")};
     }},
    {"CompositorGone",
     [](QProcessEnvironment& e) { e.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("kv-no-such-socket")); },
     {},
     false,
     [] {
         return QStringList{QStringLiteral("\"wayland\""), QStringLiteral("WAYLAND_DISPLAY=kv-no-such-socket")};
     }},
    // The user's platform is tried as given, and its failure ends the same way.
    {"AskedForX11WithoutX",
     [](QProcessEnvironment& e) { e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")); },
     {},
     false,
     [] {
         return QStringList{QStringLiteral("\"xcb\""), QStringLiteral("DISPLAY=<unset>")};
     }},
};

void PrintTo(const NoWindow& c, std::ostream* os) { *os << c.name; }

class WithoutADisplay : public ::testing::TestWithParam<NoWindow> {};

TEST_P(WithoutADisplay, OneLineAndStatusOne) {
    kv::vboard::VirtualBoard vb;
    const NoWindow& c = GetParam();
    QProcessEnvironment env = no_display_environment();
    c.env(env);
    const Ended r = run_to_end(window_program(), c.args, env);

    EXPECT_FALSE(r.crashed) << r.err.toStdString();
    EXPECT_EQ(r.status, 1) << r.err.toStdString();
    const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    const QString& last = lines.last();
    if (c.no_display_line) {
        // Nothing but the line: Qt was never started.
        EXPECT_EQ(lines.size(), 1) << r.err.toStdString();
        for (const char* says : {"kv-usb-boot-helper: no display", "opens a window", "desktop session", "kvboot"})
            EXPECT_TRUE(last.contains(QLatin1String(says))) << says << " not in: " << last.toStdString();
    } else {
        EXPECT_TRUE(last.startsWith(QLatin1String("kv-usb-boot-helper: cannot open the window: ")))
            << r.err.toStdString();
        for (const QString& says : c.mentions())
            EXPECT_TRUE(last.contains(says)) << says.toStdString() << " not in: " << last.toStdString();
        EXPECT_FALSE(r.err.contains(QLatin1String("Reinstalling"))) << r.err.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WithoutADisplay, ::testing::ValuesIn(no_windows),
                         [](const ::testing::TestParamInfo<NoWindow>& info) { return std::string(info.param.name); });

// On Wayland alone without Qt's Wayland plugin (a system without qt6-wayland: here
// a copy of the program whose qt.conf hides that plugin), the line says which
// package brings it.
TEST(WithoutAWaylandPlugin, TheLineNamesThePackage) {
    kv::vboard::VirtualBoard vb;
    QTemporaryDir tmp;
    const QDir system(QLibraryInfo::path(QLibraryInfo::PluginsPath));
    const QDir plugins(tmp.filePath(QStringLiteral("plugins")));
    ASSERT_TRUE(QDir().mkpath(plugins.filePath(QStringLiteral("platforms"))));
    for (const QString& kind : system.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (kind == QLatin1String("platforms")) continue;
        ASSERT_TRUE(QFile::link(system.filePath(kind), plugins.filePath(kind)));
    }
    const QDir platforms(system.filePath(QStringLiteral("platforms")));
    for (const QString& plugin : platforms.entryList(QDir::Files)) {
        if (plugin.contains(QLatin1String("wayland"))) continue;
        ASSERT_TRUE(QFile::link(platforms.filePath(plugin), plugins.filePath(QStringLiteral("platforms/") + plugin)));
    }
    const QString program = tmp.filePath(QStringLiteral("kv-usb-boot-helper"));
    ASSERT_TRUE(QFile::copy(window_program(), program));
    kv::uitest::write_file(tmp.filePath(QStringLiteral("qt.conf")),
                           "[Paths]\nPlugins=" + plugins.path().toUtf8() + "\n");

    QProcessEnvironment env = no_display_environment();
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0"));
    const Ended r = run_to_end(program, {}, env);
    EXPECT_FALSE(r.crashed) << r.err.toStdString();
    EXPECT_EQ(r.status, 1) << r.err.toStdString();
    EXPECT_TRUE(
        own_lines(r.err).endsWith(QLatin1String("; Qt's Wayland platform comes with the package qt6-wayland; "
                                                "from a terminal, kvboot does the same work\n")))
        << r.err.toStdString();
}

// `make run` and `make demo` on a machine with no desktop say so before they install
// or build anything: the build folder they are given is never made.
TEST(MakeWithoutADisplay, SaysSoAndBuildsNothing) {
    for (const char* target : {"run", "demo"}) {
        SCOPED_TRACE(target);
        QTemporaryDir tmp;
        const QString build = tmp.filePath(QStringLiteral("build"));
        QProcessEnvironment env = no_display_environment();
        env.remove(QStringLiteral("MAKEFLAGS"));
        const Ended r = run_to_end(QStringLiteral("make"),
                                   {QStringLiteral("--no-print-directory"), QStringLiteral("-C"),
                                    QStringLiteral(KV_SOURCE_DIR), QString::fromLatin1(target), "BUILD=" + build},
                                   env);
        EXPECT_NE(r.status, 0) << r.err.toStdString();
        const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2) << r.err.toStdString();
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("make %1: no display").arg(QLatin1String(target))))
            << r.err.toStdString();
        for (const char* says : {"desktop session", "nothing was built", "/cli/kvboot --help"})
            EXPECT_TRUE(lines[0].contains(QLatin1String(says))) << says << " not in: " << lines[0].toStdString();
        EXPECT_TRUE(lines[1].endsWith(QLatin1String("] Error 1"))) << r.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(build)) << "make " << target << " made " << build.toStdString();
    }
}

// ---- a platform the user chose ---------------------------------------------

struct Chosen {
    const char* name;
    const char* qt_qpa_platform;  // null: unset
    QStringList args;
};

const Chosen chosen[] = {
    {"ByEnvironment", "offscreen", {}},
    {"ByArgument", nullptr, {QStringLiteral("-platform"), QStringLiteral("offscreen")}},
    // Qt's other options are Qt's to take, as in any Qt program.
    {"WithQtsOwnOptions",
     "offscreen",
     {QStringLiteral("-style"), QStringLiteral("fusion"), QStringLiteral("-reverse"), QStringLiteral("-qwindowtitle"),
      QStringLiteral("Vesk")}},
};

void PrintTo(const Chosen& c, std::ostream* os) { *os << c.name; }

class WithAChosenPlatform : public ::testing::TestWithParam<Chosen> {};

TEST_P(WithAChosenPlatform, TheWindowStartsWithoutADisplay) {
    kv::vboard::VirtualBoard vb;
    vb.add(kv::vboard::bystander());  // a device fastboot could list: the first check asks the script
    ToolScripts tools;
    QProcessEnvironment env = no_display_environment();
    if (GetParam().qt_qpa_platform)
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(GetParam().qt_qpa_platform));
    const Ended r = run_to_first_check(window_program(), GetParam().args, env, tools);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(own_lines(r.err).toStdString(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, WithAChosenPlatform, ::testing::ValuesIn(chosen),
                         [](const ::testing::TestParamInfo<Chosen>& info) { return std::string(info.param.name); });

// ---- arguments ----------------------------------------------------------------

// --help and --version answer on standard output, with no display and no board.
TEST(Arguments, HelpAndVersionNeedNoDisplay) {
    const QProcessEnvironment env = no_display_environment();
    const Ended help = run_to_end(window_program(), {QStringLiteral("--help")}, env);
    EXPECT_EQ(help.status, 0) << help.err.toStdString();
    EXPECT_EQ(help.err.toStdString(), "");
    EXPECT_TRUE(help.out.startsWith(
        QLatin1String("Usage: kv-usb-boot-helper [--port PATH] [--help | --version | Qt's options")))
        << help.out.toStdString();
    for (const char* says : {"Maskrom", "-platform NAME", "kvboot --help", "--version    show the version and exit",
                             "--port PATH  serve only the board at USB port path PATH",
                             "With more than one board attached, in any mode, the window serves none unless\n"
                             "--port names one"})
        EXPECT_TRUE(help.out.contains(QLatin1String(says))) << says << " not in: " << help.out.toStdString();

    const Ended version = run_to_end(window_program(), {QStringLiteral("--version")}, env);
    EXPECT_EQ(version.status, 0) << version.err.toStdString();
    EXPECT_EQ(version.err.toStdString(), "");
    EXPECT_EQ(version.out.toStdString(), "kv-usb-boot-helper " KV_VERSION "\n");
}

// Anything else, Qt's own options taken out, is a usage error: the window never
// opens (no state check asks fastboot), and standard error says which and how.
TEST(Arguments, AnyOtherIsAUsageErrorWithStatusTwo) {
    const QString unknown = QStringLiteral("unknown argument '%1': the window takes only --port PATH of its own");
    const QString not_a_port =
        QStringLiteral("--port '%1' is not a USB port path such as 1-4.2 ('kvboot list' shows them)");
    const QString no_port = QStringLiteral("--port needs a port path such as 1-4.2 ('kvboot list' shows them)");
    const std::vector<std::pair<QStringList, QString>> cases = {
        {{QStringLiteral("image.bin")}, unknown.arg("image.bin")},
        {{QStringLiteral("--frobnicate")}, unknown.arg("--frobnicate")},
        {{QStringLiteral("-h")}, unknown.arg("-h")},
        {{QStringLiteral("--")}, unknown.arg("--")},
        {{QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-reverse"),
          QStringLiteral("stray")},
         unknown.arg("stray")},
        {{QStringLiteral("--port")}, no_port},
        {{QStringLiteral("--port=")}, no_port},
        {{QStringLiteral("--port"), QStringLiteral("../1-1")}, not_a_port.arg("../1-1")},
        {{QStringLiteral("--port=1-1\x1b[2J")}, not_a_port.arg("1-1\\x1b[2J")},
        {{QStringLiteral("--port"), QStringLiteral("1-1"), QStringLiteral("--port=1-2")},
         QStringLiteral("--port is given twice")},
    };
    for (const auto& [args, said] : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        kv::vboard::VirtualBoard vb;
        vb.add(kv::vboard::bystander());  // a first check would ask fastboot
        ToolScripts tools;
        QProcessEnvironment env = no_display_environment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        const Ended r = run_to_end(window_program(), args, env);
        EXPECT_EQ(r.status, 2) << r.err.toStdString();
        EXPECT_EQ(r.out.toStdString(), "");
        EXPECT_EQ(own_lines(r.err).toStdString(), "kv-usb-boot-helper: " + said.toStdString() + "\n");
        EXPECT_TRUE(
            r.err.endsWith(QLatin1String("\nUsage: kv-usb-boot-helper [--port PATH] [--help | --version | Qt's "
                                         "options, such as -platform NAME]\n")))
            << r.err.toStdString();
        EXPECT_TRUE(tools.fastboot_calls().isEmpty());
    }
}

// ---- the icon ----------------------------------------------------------------

struct Icon {
    const char* name;
    std::function<QString(const QTemporaryDir&)> path;  // where the window looks
    bool readable;
};

const Icon icons[] = {
    {"Present", [](const QTemporaryDir&) { return kv::uitest::icon_path(); }, true},
    {"Absent", [](const QTemporaryDir& t) { return t.filePath(QStringLiteral("kelmo.png")); }, false},
    {"NotAnImage",
     [](const QTemporaryDir& t) {
         const QString p = t.filePath(QStringLiteral("kelmo.png"));
         kv::uitest::write_file(p, "not a picture\n");
         return p;
     },
     false},
};

void PrintTo(const Icon& c, std::ostream* os) { *os << c.name; }

class TheIcon : public ::testing::TestWithParam<Icon> {};

// A missing icon costs the icon and one line naming it; the window is the same.
TEST_P(TheIcon, CostsOnlyItselfWhenUnreadable) {
    kv::vboard::VirtualBoard vb;
    ToolScripts tools;
    QTemporaryDir tmp;
    const QString path = GetParam().path(tmp);
    kv::uitest::app();
    StderrCapture capture;
    kv::ui::Window w(path);
    const QString err = capture.text();
    w.title(QStringLiteral("KV USB Boot Helper V1.0.0"));
    w.align_center(810, 640);
    w.create_widget();
    w.grid_widget();
    w.check_ready();

    EXPECT_EQ(w.master->testAttribute(Qt::WA_SetWindowIcon), GetParam().readable);
    if (GetParam().readable) {
        EXPECT_EQ(err.toStdString(), "");
        EXPECT_FALSE(w.master->windowIcon().isNull());
    } else {
        const QStringList lines = err.split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 1) << err.toStdString();
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("kv-usb-boot-helper: cannot read the icon %1 (").arg(path)))
            << err.toStdString();
    }
    EXPECT_EQ(w.master->windowTitle(), QStringLiteral("KV USB Boot Helper V1.0.0"));
    EXPECT_EQ(w.label3->text(), QStringLiteral("Not detected"));
    EXPECT_EQ(w.label4->text(), kv::ui::tips);
}

INSTANTIATE_TEST_SUITE_P(Cases, TheIcon, ::testing::ValuesIn(icons),
                         [](const ::testing::TestParamInfo<Icon>& info) { return std::string(info.param.name); });

// The program copied somewhere without its icon (a broken install) starts and
// keeps running; beside its icon it says nothing.
TEST(TheIcon, AProgramWithoutItStillOpensItsWindow) {
    for (const bool beside : {true, false}) {
        SCOPED_TRACE(beside ? "icon beside the program" : "no icon beside the program");
        kv::vboard::VirtualBoard vb;
        vb.add(kv::vboard::bystander());  // a device fastboot could list: the first check asks the script
        ToolScripts tools;
        QTemporaryDir tmp;
        const QString program = tmp.filePath(QStringLiteral("kv-usb-boot-helper"));
        ASSERT_TRUE(QFile::copy(window_program(), program));
        if (beside) {
            ASSERT_TRUE(QFile::copy(kv::uitest::icon_path(), tmp.filePath(QStringLiteral("kelmo.png"))));
        }
        QProcessEnvironment env = no_display_environment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        const Ended r = run_to_first_check(program, {}, env, tools);
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        if (beside) {
            EXPECT_EQ(own_lines(r.err).toStdString(), "");
        } else {
            EXPECT_EQ(own_lines(r.err).toStdString(),
                      QStringLiteral("kv-usb-boot-helper: cannot read the icon %1 (File not found): the "
                                     "window goes on without it\n")
                          .arg(tmp.filePath(QStringLiteral("kelmo.png")))
                          .toStdString());
        }
    }
}

}  // namespace
