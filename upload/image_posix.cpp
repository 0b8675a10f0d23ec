// Opening an image on POSIX: the name is looked at with stat before anything opens
// it, since opening a FIFO blocks (or releases a writer waiting on it) and opening a
// device may do something of its own.
#include "upload/image.h"
#include "upload/image_open.h"

#include <QStringList>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::upload {
namespace {

// The one entry of dir whose name Qt would show as name; empty when none or several.
QByteArray entry_shown_as(const QByteArray& dir, const QString& name) {
    DIR* d = ::opendir(dir.constData());
    if (!d) return {};
    QByteArray found;
    int matches = 0;
    while (const dirent* e = ::readdir(d)) {
        if (QFile::decodeName(e->d_name) == name) {
            found = e->d_name;
            ++matches;
        }
    }
    ::closedir(d);
    return matches == 1 ? found : QByteArray();
}

QString errno_text(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

}  // namespace

QByteArray native_path(const QString& path) {
    const QByteArray direct = QFile::encodeName(path);
    struct stat st {};
    if (!path.contains(QChar::ReplacementCharacter) || ::lstat(direct.constData(), &st) == 0) return direct;
    QByteArray built = path.startsWith(QLatin1Char('/')) ? QByteArray("/") : QByteArray();
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        QByteArray name = QFile::encodeName(part);
        if (part.contains(QChar::ReplacementCharacter)) {
            const QByteArray entry = entry_shown_as(built.isEmpty() ? QByteArray(".") : built, part);
            if (!entry.isEmpty()) name = entry;
        }
        built += (built.isEmpty() || built.endsWith('/') ? QByteArray() : QByteArray("/")) + name;
    }
    return built;
}

namespace detail {

int64_t open_regular(const QString& path, QFile& file) {
    const QByteArray native = native_path(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) refuse(path, errno_text(errno));
    if (!S_ISREG(st.st_mode)) refuse(path, QStringLiteral("not a regular file"));
    // Not blocking, all the same: the name may have been swapped for a FIFO meanwhile.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) refuse(path, errno_text(errno));
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = errno;
        ::close(fd);
        refuse(path, S_ISREG(st.st_mode) ? errno_text(e) : QStringLiteral("not a regular file"));
    }
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        refuse(path, file.errorString());
    }
    return st.st_size;
}

}  // namespace detail
}  // namespace kv::upload
