// One, two and three boards on the bus, all in Maskrom or all in fastboot mode, and
// every action of both front ends with and without --port: what reaches each board's
// wire and its fastboot log. An action that is not told which of several boards it
// is for sends nothing at all; one that is told reaches that board alone.
#include <gtest/gtest.h>

#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <set>
#include <string>
#include <vector>

#include "tests/support/virtual_board.h"
#include "tests/support/ui_test_util.h"

namespace {

using namespace kv::vboard;

enum class Action { WindowRun, WindowErase, Run, Erase, Status, Wait };

struct Case {
    int boards;
    DeviceSpec::Mode mode;
    Action action;
    bool port;  // kvboot names the last board by its port
};

const char* action_name(Action a) {
    switch (a) {
        case Action::WindowRun: return "WindowRun";
        case Action::WindowErase: return "WindowErase";
        case Action::Run: return "Run";
        case Action::Erase: return "Erase";
        case Action::Status: return "Status";
        case Action::Wait: return "Wait";
    }
    return "?";
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    return std::to_string(c.boards) + (c.mode == DeviceSpec::Mode::BootRom ? "Maskrom" : "Fastboot") +
           action_name(c.action) + (c.port ? "ByPort" : "");
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (int n = 1; n <= 3; ++n)
        for (auto mode : {DeviceSpec::Mode::BootRom, DeviceSpec::Mode::Fastboot})
            for (auto a :
                 {Action::WindowRun, Action::WindowErase, Action::Run, Action::Erase, Action::Status, Action::Wait}) {
                cases.push_back({n, mode, a, false});
                // The window takes no port.
                if (a != Action::WindowRun && a != Action::WindowErase) cases.push_back({n, mode, a, true});
            }
    return cases;
}

// The boards the action is for: the one named, or the only one there is.
std::set<int> targets(const Case& c) {
    const bool maskrom = c.mode == DeviceSpec::Mode::BootRom;
    const int named = c.port ? c.boards - 1 : (c.boards == 1 ? 0 : -1);
    switch (c.action) {
        case Action::WindowRun: return maskrom && c.boards == 1 ? std::set<int>{0} : std::set<int>{};
        case Action::WindowErase: return !maskrom && c.boards == 1 ? std::set<int>{0} : std::set<int>{};
        case Action::Run: return maskrom && named >= 0 ? std::set<int>{named} : std::set<int>{};
        case Action::Erase: return !maskrom && named >= 0 ? std::set<int>{named} : std::set<int>{};
        case Action::Status:
        case Action::Wait: break;
    }
    return {};
}

// kvboot started in dir, with only what dir holds on its PATH and no pause for BL2.
void start_kvboot(QProcess& p, const QString& dir, const QStringList& args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", dir);
    env.insert("KVBOOT_BL2_PAUSE_MS", "0");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(KVBOOT_PATH, args);
}

class SeveralBoards : public ::testing::TestWithParam<Case> {};

TEST_P(SeveralBoards, OnlyTheNamedOrTheOnlyBoardIsReached) {
    const Case& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QFile::link("/usr/bin/fastboot", dir.filePath("fastboot")));
    const std::vector<Bl2Request> script = {{65536, 65536}};
    VirtualBoard vb;
    for (int k = 0; k < c.boards; ++k) {
        const int id = c.mode == DeviceSpec::Mode::BootRom ? vb.add() : vb.add(fastboot_mode());
        ASSERT_EQ(id, k);
        if (c.mode != DeviceSpec::Mode::BootRom) continue;
        // Each board boots only its own image.
        const kv::Bytes image = pattern_bytes(128 * 1024, uint32_t(40 + k));
        vb.set_bl2(image, script, id);
        QFile f(dir.filePath(QStringLiteral("image-%1.bin").arg(k)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(image.data()), qint64(image.size()));
    }
    const int last = c.boards - 1;
    const QString last_port = QStringLiteral("%1-%2").arg(BUS).arg(last + 1);
    const std::set<int> reached = targets(c);
    QString seen;  // what the action said, for the failure messages

    if (c.action == Action::WindowRun || c.action == Action::WindowErase) {
        auto w = kv::uitest::make_window();
        w->upload_options.pause = std::chrono::milliseconds(0);
        w->fname = dir.filePath(QStringLiteral("image-0.bin"));
        kv::uitest::StderrCapture err;
        // Pressed as a user would, whether or not the last check enabled it.
        QPushButton* button = c.action == Action::WindowRun ? w->button2 : w->button3;
        button->setEnabled(true);
        button->click();
        seen = w->text1->toPlainText();
        if (reached.empty()) {
            // One line with the cause after the opening line, and nothing sent.
            const QStringList lines = seen.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            ASSERT_EQ(lines.size(), 2) << seen.toStdString();
            if (c.boards > 1 && (c.action == Action::WindowRun) == (c.mode == DeviceSpec::Mode::BootRom)) {
                EXPECT_TRUE(lines[1].contains(QStringLiteral("%1 boards found").arg(c.boards))) << seen.toStdString();
                EXPECT_TRUE(lines[1].contains(QStringLiteral("the window serves one board at a time")))
                    << seen.toStdString();
                EXPECT_TRUE(lines[1].contains(last_port)) << seen.toStdString();
            }
        }
    } else {
        QStringList args;
        const QString mode_word = c.mode == DeviceSpec::Mode::BootRom ? "maskrom" : "fastboot";
        switch (c.action) {
            case Action::Run: args = {"run", QStringLiteral("image-%1.bin").arg(c.port ? last : 0)}; break;
            case Action::Erase: args = {"erase"}; break;
            case Action::Status: args = {"status"}; break;
            case Action::Wait: args = {"wait", mode_word, "-t", "0"}; break;
            default: break;
        }
        if (c.port) args << "--port" << last_port;
        QProcess p;
        start_kvboot(p, dir.path(), args);
        ASSERT_TRUE(p.waitForFinished(30000)) << "kvboot " << args.join(' ').toStdString();
        seen = QString::fromUtf8(p.readAllStandardOutput() + "--- stderr:\n" + p.readAllStandardError());
        // A command for a board, or about the one board there is, succeeds; one that
        // would have to choose among several refuses.
        const bool one = c.port || c.boards == 1;
        const bool ok = (c.action == Action::Status || c.action == Action::Wait) ? one : !reached.empty();
        EXPECT_EQ(p.exitCode(), ok ? 0 : 1) << seen.toStdString();
        if (!one && (c.action != Action::Run || c.mode == DeviceSpec::Mode::BootRom) &&
            (c.action != Action::Erase || c.mode == DeviceSpec::Mode::Fastboot)) {
            EXPECT_TRUE(seen.contains(QStringLiteral("kvboot: %1 boards found; choose one with --port").arg(c.boards)))
                << seen.toStdString();
        }
    }

    for (int k = 0; k < c.boards; ++k) {
        SCOPED_TRACE("board " + std::to_string(k));
        if (!reached.count(k)) {
            EXPECT_TRUE(vb.wire(k).empty()) << to_string(vb.wire(k)) << seen.toStdString();
            EXPECT_TRUE(vb.fastboot_commands(k).empty()) << seen.toStdString();
        } else if (c.mode == DeviceSpec::Mode::BootRom) {
            EXPECT_TRUE(vb.booted(k)) << vb.error(k) << "\n" << seen.toStdString();
            EXPECT_EQ(vb.error(k), "");
        } else {
            EXPECT_EQ(vb.commands_sent(k), ERASE_AS_RECEIVED) << seen.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SeveralBoards, ::testing::ValuesIn(all_cases()), case_name);

// Port paths where one is the start of another: each names its own board alone.
TEST(PortPaths, APortThatIsThePrefixOfAnotherNamesItsOwnBoard) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    VirtualBoard vb;
    // Ports 201-1 to 201-10; all but the first and the last leave again.
    for (int k = 0; k < 10; ++k) {
        vb.add();
        const kv::Bytes image = pattern_bytes(128 * 1024, uint32_t(60 + k));
        vb.set_bl2(image, {{65536, 65536}}, k);
        QFile f(dir.filePath(QStringLiteral("image-%1.bin").arg(k)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(image.data()), qint64(image.size()));
    }
    for (int k = 1; k < 9; ++k) vb.unplug(k);
    for (const int k : {0, 9}) {
        SCOPED_TRACE("board " + std::to_string(k));
        QProcess p;
        const QString port = QStringLiteral("%1-%2").arg(BUS).arg(k + 1);
        const int other = k == 0 ? 9 : 0;
        const size_t other_before = vb.wire(other).size();
        start_kvboot(p, dir.path(), {"run", "--port", port, QStringLiteral("image-%1.bin").arg(k)});
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        EXPECT_TRUE(vb.booted(k)) << vb.error(k);
        EXPECT_EQ(vb.wire(other).size(), other_before) << to_string(vb.wire(other));
    }
}

// While one action runs, the other button starts nothing: Run pressed during Erase,
// Erase during Run. The boot ROM at 201-1, and a stand-in fastboot that lists the
// board at that port too, so that both buttons are enabled; it records the Erase's
// commands.
TEST(OneActionAtATime, TheOtherButtonStartsNothingWhileOneRuns) {
    for (const bool run_first : {true, false}) {
        SCOPED_TRACE(run_first ? "Erase pressed during Run" : "Run pressed during Erase");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        VirtualBoard vb;
        const int rom = vb.add();
        vb.add(bystander());  // a device fastboot could list: the check asks the stand-in
        kv::uitest::ToolScripts tools;
        tools.devices("AMLG12A-KELMO-VESK     fastboot usb:201-1\n");
        const kv::Bytes image = pattern_bytes(128 * 1024, 77);
        vb.set_bl2(image, {{65536, 65536}}, rom);
        const QString path = dir.filePath(QStringLiteral("image.bin"));
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(reinterpret_cast<const char*>(image.data()), qint64(image.size()));
        }
        auto w = kv::uitest::make_window();
        w->upload_options.pause = std::chrono::milliseconds(0);
        w->fname = path;
        w->check_ready();
        ASSERT_TRUE(w->button2->isEnabled());
        ASSERT_TRUE(w->button3->isEnabled());
        // Pressed from within the first action's event processing, as a user would.
        bool pressed = false;
        QTimer press;
        QObject::connect(&press, &QTimer::timeout, [&] {
            if (pressed || !w->usb_lock) return;
            pressed = true;
            QPushButton* other = run_first ? w->button3 : w->button2;
            other->setEnabled(true);
            other->click();
        });
        press.start(0);
        (run_first ? w->button2 : w->button3)->click();
        press.stop();

        EXPECT_TRUE(pressed);
        const QByteArray calls = tools.fastboot_calls();
        if (run_first) {
            EXPECT_TRUE(vb.booted(rom)) << vb.error(rom);
            EXPECT_FALSE(calls.contains("-s ")) << "Erase ran inside Run: " << calls.toStdString();
        } else {
            EXPECT_EQ(calls.count("-s usb:201-1 "), 7) << calls.toStdString();
            EXPECT_TRUE(vb.wire(rom).empty()) << "Run ran inside Erase: " << to_string(vb.wire(rom));
        }
        EXPECT_FALSE(w->usb_lock);
    }
}

}  // namespace
