#include "cli/common.h"

#include "board/image.h"

#include <cstdio>

namespace kv::cli {

void out(const QString& line) {
    const QByteArray bytes = line.toUtf8();
    fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void err(const QString& msg) {
    const QByteArray bytes = ("kvboot: " + msg).toUtf8();
    fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    fputc('\n', stderr);
    fflush(stderr);
}

QByteArray read_file(const QString& path, int64_t max_bytes) { return board::read_image(path, max_bytes); }

}  // namespace kv::cli
