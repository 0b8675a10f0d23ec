#include "upload/image_check.h"

#include <QFileInfo>

namespace kv::upload {

QString image_refusal(const QString& path, int64_t max_bytes) {
    const QFileInfo file(path);
    if (!file.exists()) return {};
    QString cause;
    // Qt's file type is a regular file's only; a FIFO or a device is not one.
    if (!file.isFile())
        cause = QStringLiteral("not a regular file");
    else if (file.size() == 0)
        cause = QStringLiteral("the image is empty");
    else if (file.size() > max_bytes)
        cause = QStringLiteral("%1 bytes, larger than the limit of %2 bytes").arg(file.size()).arg(max_bytes);
    else
        return boot_size_refusal(path, file.size());
    return QStringLiteral("Cannot read %1: %2").arg(path, cause);
}

}  // namespace kv::upload
