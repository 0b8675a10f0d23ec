/*
 * Turns a path into an opened or fully read image, or throws FileError through refuse. Both
 * open_image and read_image go through open_checked, which leaves the opening to
 * detail::open_regular and applies the size limits; read_image then checks the bytes it got
 * against that size. boot_size_refusal works on a size alone and returns its message instead of
 * throwing.
 */
#include "upload/image.h"

#include "upload/image_open.h"

#include <QFile>

namespace kv::upload {

using detail::refuse;

namespace {

// The file opened and its size checked, with that size.
std::unique_ptr<QFile> open_checked(const QString& path, int64_t max_bytes, int64_t& size) {
    auto file = std::make_unique<QFile>();
    size = detail::open_regular(path, *file);
    if (size == 0) refuse(path, QStringLiteral("the image is empty"));
    if (size > max_bytes)
        refuse(path, QStringLiteral("%1 bytes, larger than the limit of %2 bytes").arg(size).arg(max_bytes));
    return file;
}

}  // namespace

QString boot_size_refusal(const QString& path, int64_t size) {
    if (size <= 0 || size >= FIRST_PART_BYTES || size % LOAD_BLOCK_BYTES == 0) return {};
    // Rounds up to the next block: 5000 bytes give (1 + 1) * 4096 = 8192. Exact multiples have
    // already returned above, so the + 1 adds no needless block.
    const int64_t padded = (size / LOAD_BLOCK_BYTES + 1) * LOAD_BLOCK_BYTES;
    return QStringLiteral("Cannot boot from %1: it has %2 bytes, and an image under %3 bytes must be a whole number "
                          "of %4-byte blocks (the boot ROM is sent it in blocks of %4): pad it with zeros to %5 bytes")
        .arg(path)
        .arg(size)
        .arg(FIRST_PART_BYTES)
        .arg(LOAD_BLOCK_BYTES)
        .arg(padded);
}

std::unique_ptr<QFile> open_image(const QString& path, int64_t max_bytes) {
    int64_t size = 0;
    return open_checked(path, max_bytes, size);
}

QByteArray read_image(const QString& path, int64_t max_bytes) {
    int64_t size = 0;
    const std::unique_ptr<QFile> file = open_checked(path, max_bytes, size);
    QByteArray data(static_cast<qsizetype>(size), Qt::Uninitialized);
    int64_t got = 0;
    // One read may return fewer bytes than asked for; a file that has shrunk gives 0 and leaves
    // got below size.
    while (got < size) {
        const qint64 n = file->read(data.data() + got, size - got);
        if (n < 0) refuse(path, file->errorString());
        if (n == 0) break;
        got += n;
    }
    // A file that has grown still fills data exactly, so one more byte is tried to notice it.
    char extra;
    const qint64 more = file->read(&extra, 1);
    if (got != size || more > 0)
        refuse(path, QStringLiteral("%1 bytes read where it had %2: the file changed while it was read")
                         .arg(more > 0 ? QStringLiteral("more than %1").arg(got) : QString::number(got))
                         .arg(size));
    return data;
}

}  // namespace kv::upload
