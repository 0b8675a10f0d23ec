#include "cli/common.h"

#include <QFile>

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

QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw Failure(QString("cannot read %1: %2").arg(path, file.errorString()));
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Failure(QString("cannot read %1: %2").arg(path, file.errorString()));
    return data;
}

}  // namespace kv::cli
