/*
 * Opens an image file and refuses what cannot be read whole: anything but a regular file, an empty
 * file, one over the caller's limit, or one whose size changes during the read. native_path turns
 * the shown path back into the bytes on disk, open_image checks and opens it, and read_image reads
 * through the handle it returns. Refusals are thrown as FileError and name the path as the caller
 * gave it.
 */
#include "board/image.h"

#include "board/flash.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::board {
namespace {

// The one entry of dir whose name Qt would show as name; empty when none or several.
QByteArray entry_shown_as(const QByteArray& dir, const QString& name) {
    DIR* d = ::opendir(dir.constData());
    if (!d) return {};
    QByteArray found;
    int matches = 0;
    while (const dirent* e = ::readdir(d)) {
        if (QFile::decodeName(e->d_name) == name) {
            // Copied at once, since the next readdir may overwrite the entry. The scan goes on
            // after a match because two different byte names can decode to the same text, and a
            // guess could open the wrong file.
            found = e->d_name;
            ++matches;
        }
    }
    ::closedir(d);
    return matches == 1 ? found : QByteArray();
}

[[noreturn]] void refuse(const QString& path, const QString& cause) {
    throw FileError(QStringLiteral("Cannot read %1: %2").arg(path, cause).toStdString());
}

QString errno_text(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

}  // namespace

// A name that is not valid text is shown with replacement characters, and encoding those does not
// give its bytes back. Each such part is therefore looked up in the directory built so far; a part
// without a single match keeps its encoded form.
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

std::unique_ptr<QFile> open_image(const QString& path, int64_t max_bytes) {
    const QByteArray native = native_path(path);
    // A look before the open: opening a FIFO or a device can block, or do something.
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) refuse(path, errno_text(errno));
    if (!S_ISREG(st.st_mode)) refuse(path, QStringLiteral("not a regular file"));
    // O_NONBLOCK keeps a FIFO swapped in after the check from blocking the open, O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
    // programs started later.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) refuse(path, errno_text(errno));
    struct Closer {
        int fd;
        ~Closer() { if (fd >= 0) ::close(fd); }
    } closer{fd};
    // And one after it, on what was opened: the name may have been swapped meanwhile.
    if (::fstat(fd, &st) != 0) refuse(path, errno_text(errno));
    if (!S_ISREG(st.st_mode)) refuse(path, QStringLiteral("not a regular file"));
    const int64_t size = st.st_size;
    if (size == 0) refuse(path, QStringLiteral("the image is empty"));
    if (size > max_bytes)
        refuse(path, QStringLiteral("%1 bytes, larger than the limit of %2 bytes").arg(size).arg(max_bytes));
    auto file = std::make_unique<QFile>();
    // Unbuffered, because read_image reads the descriptor itself and QFile must not have moved its
    // position ahead.
    if (!file->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        refuse(path, file->errorString());
    closer.fd = -1;  // the file's now
    return file;
}

QByteArray read_image(const QString& path, int64_t max_bytes) {
    const std::unique_ptr<QFile> file = open_image(path, max_bytes);
    const int fd = file->handle();
    const int64_t size = file->size();
    // Left uninitialised because the bytes are either all overwritten below or the function
    // throws.
    QByteArray data(static_cast<qsizetype>(size), Qt::Uninitialized);
    int64_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data.data() + got, static_cast<size_t>(size - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse(path, errno_text(errno));
        if (n == 0) break;
        got += n;
    }
    // One byte past the expected end shows growth. With 100 bytes expected, a file cut to 60 is
    // reported as 60 and one that grew as more than 100.
    char extra;
    ssize_t more;
    do more = ::read(fd, &extra, 1);
    while (more < 0 && errno == EINTR);
    if (got != size || more > 0)
        refuse(path, QStringLiteral("%1 bytes read where it had %2: the file changed while it was read")
                         .arg(more > 0 ? QStringLiteral("more than %1").arg(got) : QString::number(got))
                         .arg(size));
    return data;
}

}  // namespace kv::board
