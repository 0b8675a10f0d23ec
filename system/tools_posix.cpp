// Where the tools are taken from on POSIX: on PATH, by name.
#include "system/tools.h"

#include "system/process.h"

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kv::system {

namespace {

// faccessat first: most entries fail it, and stat() is the dearer call.
bool is_executable_file(const QByteArray& p) {
    // What execve would accept: a regular file (after symbolic links) that the
    // effective user may execute. Directories and plain files of the name are passed over.
    if (::faccessat(AT_FDCWD, p.constData(), X_OK, AT_EACCESS) != 0) return false;
    struct stat st {};
    return ::stat(p.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<QString> find_executable(const QString& name) {
    // execvp's default when PATH is not set at all.
    const QString path =
        qEnvironmentVariableIsSet("PATH") ? qEnvironmentVariable("PATH") : QStringLiteral("/bin:/usr/bin");
    return find_executable(name, path);
}

std::optional<QString> find_executable(const QString& name, const QString& path_variable) {
    if (name.isEmpty()) return std::nullopt;
    if (name.contains(QLatin1Char('/'))) return name;
    const QByteArray file = QFile::encodeName(name);
    // Entries that are empty or relative would mean the current folder or a folder
    // under it: a tool planted there would run, every 100 ms with no action of the
    // user, and be handed the erase commands. Only absolute entries count.
    for (const QByteArray& entry : QFile::encodeName(path_variable).split(':')) {
        if (!entry.startsWith('/')) continue;
        const QByteArray candidate = entry + '/' + file;
        if (is_executable_file(candidate)) return QFile::decodeName(candidate);
    }
    return std::nullopt;
}

QString tool_path(const char* unix_name, const char*) {
    const QString name = QString::fromLatin1(unix_name);
    std::optional<QString> found = find_executable(name);
    if (!found) throw ToolError((name + QStringLiteral(": not found on PATH")).toStdString());
    return *found;
}

namespace {

std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> parts;
    size_t from = 0;
    while (from <= path.size()) {
        const size_t to = std::min(path.find('/', from), path.size());
        if (to > from) parts.push_back(path.substr(from, to - from));
        from = to + 1;
    }
    return parts;
}

// A directory and the entries of it that a path goes through.
struct Passed {
    std::string dir;
    std::vector<std::string> entries;
};

// Every directory whose entries the absolute path goes through, with those entries,
// the symbolic links on the way followed as the kernel follows them: what the path
// names changes only with one of those entries (added, removed, renamed, its mode or
// owner changed) or with one of the directories itself. Empty when the path cannot
// be followed.
std::vector<Passed> passed_by(const std::string& path) {
    std::vector<Passed> passed;
    std::deque<std::string> rest = components(path);
    std::string at = "/";  // holds no symbolic link
    int links = 0;
    while (!rest.empty()) {
        const std::string part = rest.front();
        rest.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            const size_t slash = at.rfind('/');
            at = slash == 0 ? "/" : at.substr(0, slash);
            continue;
        }
        auto p = std::find_if(passed.begin(), passed.end(), [&](const Passed& x) { return x.dir == at; });
        if (p == passed.end()) p = passed.insert(passed.end(), {at, {}});
        if (std::find(p->entries.begin(), p->entries.end(), part) == p->entries.end()) p->entries.push_back(part);
        const std::string next = (at == "/" ? "" : at) + "/" + part;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) return {};
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
        // As many links as the kernel follows in one path.
        if (n <= 0 || size_t(n) == sizeof target || ++links > 40) return {};
        const std::string to(target, size_t(n));
        const std::deque<std::string> more = components(to);
        rest.insert(rest.begin(), more.begin(), more.end());
        if (to.front() == '/') at = "/";
    }
    return passed;
}

bool operator==(const Passed& a, const Passed& b) { return a.dir == b.dir && a.entries == b.entries; }

// The last tool found. The window asks every 100 ms, and a search of PATH walks
// each entry up to the tool's, and every symbolic link on the way (Debian's
// /usr/bin/fastboot is one) twice: tens of microseconds a check. So while PATH is
// the same string, a tool found stays found until a directory its path goes
// through tells of a change to one of the entries the path takes there, or to
// itself (inotify); where they cannot be watched, until the file fails the search's
// test. A tool not found is searched for at every call.
class LastFound {
public:
    ~LastFound() { unwatch(); }

    bool found(const QString& name) {
        std::lock_guard lock(mutex_);
        // As execvp reads it.
        const char* path = std::getenv("PATH");
        if (!file_.isEmpty() && name == name_ && (path != nullptr) == path_set_ && (!path || path_ == path) &&
            still_there())
            return true;
        unwatch();
        file_.clear();
        const std::optional<QString> found = find_executable(name);
        if (!found) return false;
        name_ = name;
        path_set_ = path != nullptr;
        path_ = path ? path : "";
        file_ = QFile::encodeName(*found);
        watch();
        return true;
    }

private:
    bool still_there() {
        if (watch_fd_ < 0) return is_executable_file(file_);
        pollfd pending{watch_fd_, POLLIN, 0};
        if (::poll(&pending, 1, 0) == 0) return true;
        // Changes in a watched directory: only those to the path count.
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = ::read(watch_fd_, events, sizeof events);
            if (n < 0) return errno == EAGAIN;  // all read; else the watch is broken
            if (n == 0) return false;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED)) return false;
                const auto w = std::find_if(watched_.begin(), watched_.end(),
                                            [e](const std::pair<int, Passed>& x) { return x.first == e->wd; });
                if (w == watched_.end()) return false;
                // About the directory itself, or one of the entries the path takes.
                if (e->len == 0 || std::find(w->second.entries.begin(), w->second.entries.end(), e->name) !=
                                       w->second.entries.end())
                    return false;
            }
        }
    }

    // The watches come before the file's test, which is made again: a change between
    // the search and the watches is seen there, one after them as an event.
    void watch() {
        const std::vector<Passed> passed = passed_by(file_.toStdString());
        if (passed.empty()) return;
        watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_fd_ < 0) return;
        constexpr uint32_t changes = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        for (const Passed& p : passed) {
            const int wd = ::inotify_add_watch(watch_fd_, p.dir.c_str(), changes);
            if (wd < 0) return unwatch();
            // One directory under two names (a bind mount) is one watch.
            const auto w = std::find_if(watched_.begin(), watched_.end(),
                                        [wd](const std::pair<int, Passed>& x) { return x.first == wd; });
            if (w == watched_.end())
                watched_.emplace_back(wd, p);
            else
                w->second.entries.insert(w->second.entries.end(), p.entries.begin(), p.entries.end());
        }
        if (!is_executable_file(file_) || passed_by(file_.toStdString()) != passed) unwatch();
    }

    void unwatch() {
        if (watch_fd_ >= 0) ::close(watch_fd_);
        watch_fd_ = -1;
        watched_.clear();
    }

    std::mutex mutex_;
    QString name_;
    bool path_set_ = false;
    std::string path_;
    QByteArray file_;  // empty: none found
    int watch_fd_ = -1;
    std::vector<std::pair<int, Passed>> watched_;
};

}  // namespace

bool tool_found(const QString& name) {
    if (name.contains(QLatin1Char('/'))) return find_executable(name).has_value();
    static LastFound last;
    return last.found(name);
}

QString tool_missing(const QString& name, const QString& hidden) {
    return name + QStringLiteral(" not found on PATH: ") + hidden;
}

QString tool_package(const QString& name) { return QStringLiteral(" (Debian package: %1)").arg(name); }

}  // namespace kv::system
