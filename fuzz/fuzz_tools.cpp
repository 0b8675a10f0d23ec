// The tool runner and the PATH search against what the input makes of them.
//
// Tool output: a real child process prints the input's bytes on its standard output
// and error and exits with the input's status (or crashes). output, fastboot and the
// look at fastboot mode (discover) must agree with a plain reading of the rules: the
// text comes back only for status 0 and valid UTF-8, unchanged (fastboot: both
// streams, trimmed), and the look sees a board only on a line of the listing that is
// the board.
//
// PATH search: a PATH made of the input's entries (empty ones, ".", relative and
// missing folders, a file, folders with plain files, executables, symbolic links to
// either and dangling ones) and a name. find_executable must pick the very file that
// the C library's own execvp search runs over PATH's absolute entries, and nothing
// when there are none.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "board/discovery.h"
#include "system/process.h"
#include "system/tools.h"
#include "fastboot/fastboot.h"
#include "fuzz/input.h"
#include "fuzz/quiet.h"

extern char** environ;

namespace {

using kv::fuzz::die;

bool lists_board(const QByteArray& merged);

// ---- the fixed file tree ----

struct Tree {
    QTemporaryDir tmp;
    QString root;
    QString tools;  // the tool scripts and the files they print
    QString cwd;    // the current folder, for empty and relative PATH entries

    Tree() {
        if (!tmp.isValid()) die("cannot make a temporary folder");
        root = tmp.path();
        tools = root + "/tools";
        cwd = root + "/p/cwd";
        for (const char* d : {"tools", "p/cwd", "p/a", "p/b", "p/c", "p/d", "p/a/z", "p/c/dir"})
            if (!QDir().mkpath(root + "/" + d)) die("cannot make %s", d);
        const QByteArray tool =
            "#!/bin/sh\n"
            "d=${0%/*}\n"
            "/bin/cat \"$d/.out\"\n"
            "/bin/cat \"$d/.err\" >&2\n"
            "read s < \"$d/.status\"\n"
            "[ \"$s\" = crash ] && kill -s SEGV $$\n"
            "exit \"$s\"\n";
        for (const char* name : {"tool", "fastboot"}) write(tools + "/" + name, tool, true);
        // Each executable says who it is, so that the file execvp ran can be told.
        exe("p/cwd/x");
        exe("p/a/x");
        write(root + "/p/a/y", "#!/bin/sh\necho p/a/y\n", false);  // not executable
        exe("p/b/x");
        exe("p/b/y");
        exe("p/b/z");
        exe("p/b/w");
        link("../b/x", "p/c/x");
        link("../b/nothing", "p/c/y");  // dangling
        link("dir", "p/c/w");           // to a folder
        link("../b/z", "p/c/z");
        write(root + "/p/e", "not a folder\n", false);
        if (!QDir::setCurrent(cwd)) die("cannot enter %s", cwd.toLocal8Bit().constData());
    }

    void exe(const QString& rel) { write(root + "/" + rel, "#!/bin/sh\necho " + rel.toUtf8() + "\n", true); }
    void link(const char* target, const QString& rel) {
        if (::symlink(target, QFile::encodeName(root + "/" + rel).constData()) != 0) die("cannot link %s", target);
    }
    static void write(const QString& path, const QByteArray& bytes, bool executable) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
            die("cannot write %s", path.toLocal8Bit().constData());
        f.close();
        if (executable) f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

// ---- strict UTF-8, by the letter of RFC 3629 ----

bool valid_utf8(const QByteArray& b) {
    const auto* p = reinterpret_cast<const uint8_t*>(b.constData());
    const size_t n = static_cast<size_t>(b.size());
    for (size_t i = 0; i < n;) {
        const uint8_t c = p[i];
        size_t len;
        uint32_t cp, min;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0)
            len = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0)
            len = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0)
            len = 4, cp = c & 0x07, min = 0x10000;
        else
            return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// ---- tool output ----

template <typename F>
std::optional<QString> attempt(F&& f) {
    try {
        return f();
    } catch (const kv::system::ToolError& e) {
        if (!*e.what()) die("a ToolError without a message");
        return std::nullopt;
    }
}

void tool_case(kv::fuzz::Input& in) {
    const Tree& t = tree();
    const unsigned mode = in.below(5);
    const unsigned pick = in.below(8);
    const QByteArray status = pick < 6 ? "0" : pick == 6 ? QByteArray::number(1 + in.below(255)) : "crash";
    QByteArray out, err;
    const size_t n_out = in.below(300), n_err = in.below(40);
    // Now and then a serial (or another word a tool prints), so that the look sees one.
    static const char* const words[] = {"AMLG12A-KELMO-VESK", "1234567890", "1b8e:2200", "1B8E:2200", "\xEF\xBB\xBF"};
    if (in.below(3) == 0) out += words[in.below(5)];
    for (const uint8_t c : in.bytes(n_out)) out += char(c);
    if (in.below(3) == 0) out += words[in.below(5)];
    for (const uint8_t c : in.bytes(n_err)) err += char(c);
    Tree::write(t.tools + "/.out", out, false);
    Tree::write(t.tools + "/.err", err, false);
    Tree::write(t.tools + "/.status", status + "\n", false);
    const bool ok = status == "0";

    kv::fuzz::Quiet quiet;
    switch (mode) {
        case 0:
        case 1: {
            const bool merge = mode == 1;
            const QByteArray captured = merge ? out + err : out;
            const auto r = attempt([&] { return kv::system::output(t.tools + "/tool", {"devices"}, merge, 10000); });
            if (r.has_value() != (ok && valid_utf8(captured)))
                die("output %s for status %s and %s output", r ? "succeeded" : "failed", status.constData(),
                    valid_utf8(captured) ? "valid" : "invalid");
            if (r && r->toUtf8() != captured)
                die("output gave [%s] for [%s]", r->toUtf8().toHex(' ').constData(), captured.toHex(' ').constData());
            break;
        }
        case 2: {
            qputenv("PATH", t.tools.toLocal8Bit());
            const QByteArray captured = out + err;
            const auto r = attempt([] { return kv::fastboot::run("devices", 10000); });
            if (r.has_value() != (ok && valid_utf8(captured))) die("fastboot %s", r ? "succeeded" : "failed");
            // Decoded with the BOM kept: the tool's text as it wrote it (fromUtf8 drops one).
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
            if (r && *r != QString(utf8(captured)).trimmed())
                die("fastboot's report [%s] is not the trimmed text of [%s]", r->toUtf8().toHex(' ').constData(),
                    captured.toHex(' ').constData());
            break;
        }
        default: {
            qputenv("PATH", t.tools.toLocal8Bit());
            const QByteArray merged = out + err;
            const bool listed = ok && valid_utf8(merged);
            const bool fb = listed && lists_board(merged);
            const kv::board::Found found = kv::board::discover(kv::board::LOOK_FASTBOOT, 10000);
            if (found.boards.empty() == fb) die("discover saw %s board", fb ? "no" : "a");
            if (found.fastboot_error.isEmpty() != listed)
                die("discover's listing %s", listed ? "failed" : "did not fail");
            break;
        }
    }
}

// A plain reading of the listing rule: some line is a board serial, whole, its
// state, and a port path after "usb:" where there is a path at all.
bool lists_board(const QByteArray& merged) {
    static const QRegularExpression board(
        QStringLiteral("^(AMLG12A-KELMO-VESK|1234567890)\\s+(?!usb:)\\S+(\\s+usb:[0-9]{1,3}-[0-9]{1,3}(\\.[0-9]{1,3}){0,6})?"
                       "\\s*$"),
        QRegularExpression::UseUnicodePropertiesOption);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    for (const QString& line : QString(utf8(merged)).split(QLatin1Char('\n')))
        if (board.match(line).hasMatch()) return true;
    return false;
}

// ---- the PATH search ----

// What the C library's search runs: the first line the started program prints
// (each executable of the tree prints who it is), or nothing when none starts.
// *why says how the start failed.
std::optional<QByteArray> libc_pick(const QByteArray& name, const QByteArray& path, std::string* why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe: %s", strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // posix_spawnp searches the caller's own PATH.
    const QByteArray saved = qgetenv("PATH");
    qputenv("PATH", path);
    char* argv[] = {const_cast<char*>(name.constData()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, name.constData(), &fa, nullptr, argv, environ);
    qputenv("PATH", saved);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    QByteArray got;
    char buf[256];
    for (;;) {
        const ssize_t r = ::read(fds[0], buf, sizeof buf);
        if (r > 0)
            got.append(buf, r);
        else if (r == 0 || errno != EINTR)
            break;
    }
    ::close(fds[0]);
    if (rc != 0) {
        *why = std::string("posix_spawnp: ") + strerror(rc);
        return std::nullopt;
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) == 127 || WEXITSTATUS(st) == 126) {
        *why =
            WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st)) : "signal " + std::to_string(WTERMSIG(st));
        return std::nullopt;
    }
    return got.trimmed();
}

// Who the file at path is: its "echo" line.
QByteArray identity(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return "<unreadable " + QFile::encodeName(path) + ">";
    const QList<QByteArray> lines = f.readAll().split('\n');
    return lines.size() > 1 && lines[1].startsWith("echo ") ? lines[1].mid(5) : "<not one of ours>";
}

void path_case(kv::fuzz::Input& in) {
    const Tree& t = tree();
    const QByteArray root = QFile::encodeName(t.root);
    static const char* const names[] = {"x", "y", "z", "w", "v", "dir"};
    QByteArray name;
    const unsigned pick = in.below(8);
    if (pick < 6)
        name = names[pick];
    else if (pick == 6)
        name = "";
    else
        for (const uint8_t c : in.bytes(in.below(12)))
            if (c != 0 && c != '/') name += char(c);  // a name with a slash is not searched

    QByteArray path;
    const unsigned entries = in.below(7);
    for (unsigned e = 0; e < entries; ++e) {
        if (e) path += ':';
        switch (in.below(12)) {
            case 0: break;  // empty: the current folder
            case 1: path += "."; break;
            case 2: path += root + "/p/a"; break;
            case 3: path += root + "/p/b"; break;
            case 4: path += root + "/p/c"; break;
            case 5: path += root + "/p/d"; break;
            case 6: path += root + "/p/e"; break;  // a file
            case 7: path += root + "/p/missing"; break;
            case 8: path += "../b"; break;          // relative
            case 9: path += root + "/p/b/"; break;  // trailing slash
            case 10: path += root + "/p/./c"; break;
            default:
                for (const uint8_t c : in.bytes(in.below(8)))
                    if (c != 0 && c != ':') path += char(c);
                break;
        }
    }

    const std::optional<QString> ours =
        kv::system::find_executable(QString::fromLocal8Bit(name), QString::fromLocal8Bit(path));
    // The search takes absolute entries only; execvp is asked with just those.
    QByteArrayList absolute;
    for (const QByteArray& entry : path.split(':'))
        if (entry.startsWith('/')) absolute << entry;
    path = absolute.join(':');
    if (ours && !ours->contains('/')) die("find_executable gave %s, without a slash", ours->toLocal8Bit().constData());
    const QByteArray mine = ours ? identity(*ours) : QByteArray();
    // The reference is a real process start, which can fail for reasons of the
    // moment: a disagreement counts only when it holds three times.
    std::optional<QByteArray> libc;
    std::string why;
    if (path.isEmpty()) {  // execvp would take that for the current folder
        if (ours) die("find_executable gave %s for a PATH without absolute entries", mine.constData());
        return;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        libc = libc_pick(name, path, &why);
        if (ours.has_value() == libc.has_value() && (!ours || mine == *libc)) return;
    }
    die("name \"%s\", PATH \"%s\": find_executable gave %s (%s), execvp ran %s", name.constData(), path.constData(),
        ours ? ours->toLocal8Bit().constData() : "nothing", mine.constData(),
        libc ? libc->constData() : ("nothing: " + why).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::fuzz::Input in(data, size);
    const QByteArray saved_path = qgetenv("PATH");
    if (in.flag())
        tool_case(in);
    else
        path_case(in);
    qputenv("PATH", saved_path);
    return 0;
}
