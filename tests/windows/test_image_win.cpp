// Image files on Windows: read in binary, whatever bytes they hold, and only when
// they are files on a disk.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <string>

#include "upload/upload.h"
#include "upload/image.h"

using namespace kv::upload;

namespace {

// Turns the outcome of read_image into one string, so a test can compare the whole message: the
// text of a FileError, or "<accepted>" after a successful read, which equals no expected message.
// Other exceptions pass through and fail the test.
std::string refusal(const QString& path) {
    try {
        read_image(path);
    } catch (const FileError& e) {
        return e.what();
    }
    return "<accepted>";
}

TEST(WinImage, BytesThatTextModeWouldChangeAreReadAsTheyAre) {
    QByteArray random(4096, Qt::Uninitialized);
    // A fixed seed gives the same 4096 bytes on each run, so a failure can be repeated.
    QRandomGenerator gen(20261219);
    for (char& c : random) c = static_cast<char>(gen.bounded(256));
    // Lengths are explicit because a zero byte would otherwise end the data: "0x1A first" would
    // shrink from 4 bytes to 2.
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"crlf", QByteArray("line\r\nline\r\n\r\n", 14)},
        {"lone LF and CR", QByteArray("a\nb\rc\n", 6)},
        {"0x1A inside", QByteArray("before\x1a"
                                   "after",
                                   12)},
        {"0x1A first", QByteArray("\x1a\x1a\x00\x01", 4)},
        {"random", random},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath("image.bin");
        QFile f(path);
        // The cases share one path; without Truncate, the 6-byte case would keep 8 bytes of the
        // 14-byte one before it.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(c.bytes), c.bytes.size());
        // Closing flushes QFile's buffer before read_image opens the path.
        f.close();
        EXPECT_EQ(read_image(path), c.bytes);
        // The name as the file dialog gives it, with backslashes.
        EXPECT_EQ(read_image(QDir::toNativeSeparators(path)), c.bytes);
    }
}

TEST(WinImage, OnlyFilesOnADiskAreRead) {
    QTemporaryDir dir;
    EXPECT_EQ(refusal(dir.path()), "Cannot read " + dir.path().toStdString() + ": not a regular file");
    for (const char* device : {"NUL", "\\\\.\\NUL", "CON"})
        EXPECT_EQ(refusal(QString::fromLatin1(device)), std::string("Cannot read ") + device + ": not a regular file");
    const QString missing = dir.filePath("missing.bin");
    EXPECT_EQ(refusal(missing), "Cannot read " + missing.toStdString() + ": No such file or directory");
}

}  // namespace
