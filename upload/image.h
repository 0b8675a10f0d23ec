// The boot-loader image file: found, checked and read whole, once, before anything
// is sent to the board, so that a bad pick costs the board nothing.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "bootrom/protocol.h"

namespace kv::upload {

// The image file could not be read, or was refused; the message names the file and
// the cause.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest image BL2 can ever ask for. A request's offset goes to the board as
// offset / 512 in a 16-bit field, so every offset lies below 65536 * 512 = 32 MiB;
// its data goes in transfers of 64 KiB whose positions, again in units of 512, fit
// the same field, so one request carries at most 32 MiB. No request ends beyond
// 32 MiB - 1 + 32 MiB; a longer file holds bytes that can never be served.
inline constexpr int64_t MAX_OFFSET_END = int64_t{65536} * bootrom::proto::AMLC_AMLS_BLOCK_LENGTH;
inline constexpr int64_t MAX_REQUEST_LENGTH = int64_t{65536} * bootrom::proto::AMLC_AMLS_BLOCK_LENGTH;
inline constexpr int64_t MAX_IMAGE_BYTES = (MAX_OFFSET_END - 1) + MAX_REQUEST_LENGTH;

// The boot ROM is sent the image's first 64 KiB (all of a smaller image) in blocks
// of 4096 bytes, and takes no part of a block: an image under 64 KiB must be a whole
// number of blocks.
inline constexpr int64_t FIRST_PART_BYTES = 0x10000;
inline constexpr int64_t LOAD_BLOCK_BYTES = 0x1000;

// Why an image of `size` bytes at path cannot boot the board, naming that rule and
// the size that would pass; empty when it can. The size alone tells, so the board
// need not be asked anything first.
QString boot_size_refusal(const QString& path, int64_t size);

// The file's name as the file system holds it. Qt turns bytes that are not UTF-8
// into U+FFFD, which no longer names the file; where the name as given does not
// exist, each such component is matched against its folder's entries instead. A
// name that matches more than one entry is left as it is (and then not found).
QByteArray native_path(const QString& path);

// Reads the image at path: a regular file, neither empty nor larger than max_bytes,
// opened without blocking (a FIFO or a device would hang or never end) and read in
// one go, its size checked against what was read. Throws FileError
// naming the file and the cause.
QByteArray read_image(const QString& path, int64_t max_bytes = MAX_IMAGE_BYTES);

// The same checks, for a file read in pieces: the file opened for reading, its
// size() as checked. Throws FileError as read_image does.
std::unique_ptr<QFile> open_image(const QString& path, int64_t max_bytes);

}  // namespace kv::upload
