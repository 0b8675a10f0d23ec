// The tool runner and the program's own folder, against real child processes: small
// shell scripts written into a temporary folder and put on PATH.
#include <gtest/gtest.h>

#include "system/paths.h"
#include "system/process.h"
#include "tests/support/tool_util.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <string>

#include <sys/types.h>

using namespace kv::system;
using namespace kv::tooltest;

namespace {

class Tools : public ToolsOnPath {};

// ---- basedir and get_path

TEST_F(Tools, BasedirIsAbsoluteAndJoinedWithoutNormalising) {
    // An absolute folder is kept as given, and get_path puts a slash and the name behind it; the
    // ".." stays in the result instead of being resolved.
    set_basedir(QStringLiteral("/opt/kv"));
    EXPECT_EQ(basedir(), "/opt/kv");
    EXPECT_EQ(get_path("win32/fastboot.exe"), "/opt/kv/win32/fastboot.exe");
    EXPECT_EQ(get_path("../kelmo.png"), "/opt/kv/../kelmo.png");

    // A relative folder is completed from the current one, so the test first moves to a folder it
    // knows.
    ASSERT_TRUE(QDir::setCurrent(tmp_.path()));
    set_basedir(QStringLiteral("rel/dir"));
    EXPECT_EQ(basedir(), QDir(tmp_.path()).absolutePath() + "/rel/dir");
    EXPECT_TRUE(QFileInfo(basedir()).isAbsolute());
}

TEST_F(Tools, ToolUnderABasedirWithShellCharactersRuns) {
    const QString dir = mkdir(NASTY_NAME);
    ASSERT_TRUE(QDir::setCurrent(dir));
    set_basedir(dir);
    write_tool(dir, "tool", "ran\n");
    EXPECT_EQ(output(get_path("tool"), {"x"}), "ran\n");
    EXPECT_EQ(read_file(dir + "/.tool.args"), "[x]");
    EXPECT_FALSE(QFile::exists(dir + "/pwned"));
}

// ---- output

TEST_F(Tools, OutputPassesArgumentsApartAndReturnsTextUnchanged) {
    // The text mixes what a careless conversion would alter: a byte-order mark, leading blanks, a
    // tab, a two-byte letter, CR LF and an empty last line.
    write_tool(bin_, "tool", "\xEF\xBB\xBF  lead\tñ\r\nmid\n\n");
    const QString text = output(bin_ + "/tool", {"a b", "$(echo x)", "*", "", "'\""});
    // The byte-order mark too: fromUtf8 would drop it, the tool's text keeps it.
    EXPECT_EQ(text, QChar(0xFEFF) + QString::fromUtf8("  lead\tñ\r\nmid\n\n"));
    // The brackets show where each argument begins and ends: "a b" stays one argument, the star is
    // not expanded and the empty argument arrives as [].
    EXPECT_EQ(read_file(bin_ + "/.tool.args"), "[a b][$(echo x)][*][]['\"]");
}

TEST_F(Tools, OutputMergesOrDropsStandardError) {
    // The letters alternate between the two streams, so "abcd" comes out only if the merged output
    // keeps the order of writing; one stream appended to the other would give "acbd".
    write_script(bin_, "tool", "printf a; printf b >&2; printf c; printf d >&2\n");
    EXPECT_EQ(output(bin_ + "/tool", {}, true), "abcd");
    EXPECT_EQ(output(bin_ + "/tool", {}, false), "ac");
}

TEST_F(Tools, OutputGivesTheToolNullStandardInput) {
    // With an open pipe or the test's own stdin, cat would wait for input until cut off.
    write_script(bin_, "tool", "exec /bin/cat\n");
    // On null input cat meets the end of file at once and succeeds with no text. The 20 s limit is
    // there only to end a run that waits.
    EXPECT_EQ(output(bin_ + "/tool", {}, false, 20000), "");
}

TEST_F(Tools, OutputFailuresNameTheToolAndTheCause) {
    struct Case {
        const char* what;
        QByteArray body;
        QFile::Permissions perms;
        std::string message;
    } cases[] = {
        {"exit status", "printf '1234567890\\n'; exit 1\n", EXEC, "tool: exited with status 1"},
        {"high exit status", "exit 255\n", EXEC, "tool: exited with status 255"},
        {"crash", "kill -SEGV $$\n", EXEC, "tool: crashed"},
        {"invalid byte", "printf 'ok \\377 ok'\n", EXEC, "tool: output is not valid UTF-8"},
        {"overlong form", "printf '\\300\\200'\n", EXEC, "tool: output is not valid UTF-8"},
        {"encoded surrogate", "printf '\\355\\240\\200'\n", EXEC, "tool: output is not valid UTF-8"},
        {"cut off at the end", "printf 'ok \\342\\202'\n", EXEC, "tool: output is not valid UTF-8"},
        {"not executable", "printf hi\n", PLAIN, "tool: cannot start"},
    };
    // The script is rewritten under one name for each case. The crash case has the shell signal
    // itself through $$, so it dies of a signal, unlike "exit 255", which is an ordinary end with
    // a high status.
    for (const Case& c : cases) {
        write_script(bin_, "tool", c.body, c.perms);
        const std::string msg = message_of([&] { output(bin_ + "/tool", {}); });
        // Only the beginning is compared, which leaves room for a system cause after "cannot
        // start". substr also accepts a message shorter than the expected one, which then simply
        // differs.
        EXPECT_EQ(msg.substr(0, c.message.size()), c.message) << c.what << ": " << msg;
    }
    const std::string missing = message_of([&] { output(bin_ + "/absent", {}); });
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(missing.rfind("absent: cannot start", 0), 0u) << missing;
}

// Above a limit that ends a tool, how long the end itself may take: generous for a
// loaded machine, yet a limit ten times too long fails.
constexpr qint64 END_MARGIN_MS = 1000;

TEST_F(Tools, HungToolIsStoppedAndReaped) {
    // exec replaces the shell by sleep under the same pid, so the number written to .pid is that
    // of the process that hangs.
    write_script(bin_, "tool", "echo $$ > \"${0%/*}/.pid\"\nexec /bin/sleep 120\n");
    QElapsedTimer clock;
    clock.start();
    const std::string msg = message_of([&] { output(bin_ + "/tool", {}, false, 300); });
    const qint64 took = clock.elapsed();
    EXPECT_EQ(msg, "tool: no answer within 300 ms, stopped");
    // The lower bound shows that the tool had its whole limit. The upper one is 1300 ms, which a
    // limit of 3000 ms would miss.
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 300 + END_MARGIN_MS);

    bool ok = false;
    const pid_t pid = read_file(bin_ + "/.pid").trimmed().toInt(&ok);
    // A failed parse leaves pid at 0, and kill(0, 0) asks about the test's own process group, so
    // the check below must not run with it.
    ASSERT_TRUE(ok);
    // Reaped, not left as a zombie: the pid is gone.
    errno = 0;
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
    // existing, so ESRCH proves that the child was waited for.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
