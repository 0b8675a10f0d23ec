// The image file checks where only the file system takes part: sizes at the limit,
// a file whose size is not what it reads, names that are not UTF-8.
#include <gtest/gtest.h>

#include "upload/upload.h"
#include "upload/image.h"
#include "upload/image_check.h"

#include <QFile>
#include <QTemporaryDir>

#include <QDeadlineTimer>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <functional>
#include <string>

// The inode of a file that grows by a byte at its next read, as when another program
// appends to it while the image is read: its size has been taken by then.
std::atomic<ino_t> g_grows_at_read{0};

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    struct stat st {};
    if (g_grows_at_read.load() != 0 && ::fstat(fd, &st) == 0) {
        ino_t ino = st.st_ino;
        if (g_grows_at_read.compare_exchange_strong(ino, 0)) {
            const int w = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            EXPECT_GE(w, 0);
            EXPECT_EQ(::write(w, "x", 1), 1);
            ::close(w);
        }
    }
    return next(fd, buf, n);
}

using namespace kv::upload;

namespace {

std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const FileError& e) {
        return e.what();
    }
    return "<accepted>";
}

QByteArray make_file(const QByteArray& native, qint64 size) {
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << native.toStdString();
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return native;
}

TEST(Image, SizeIsCheckedAgainstTheLimitAndAgainstWhatIsRead) {
    QTemporaryDir dir;
    const QString path = dir.filePath("image.bin");
    make_file(QFile::encodeName(path), 4096);
    EXPECT_EQ(read_image(path, 4096).size(), 4096);
    EXPECT_EQ(refusal([&] { read_image(path, 4095); }),
              "Cannot read " + path.toStdString() + ": 4096 bytes, larger than the limit of 4095 bytes");
    // A sysfs attribute says 4096 bytes and holds a few: read, it is shorter.
    const QString sysfs = "/sys/devices/system/cpu/online";
    if (QFile::exists(sysfs)) {
        const std::string got = refusal([&] { read_image(sysfs); });
        EXPECT_NE(got.find("bytes read where it had 4096: the file changed while it was read"), std::string::npos)
            << got;
    }
    // One that grows once its size is taken: read, it is longer.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    g_grows_at_read = st.st_ino;
    EXPECT_EQ(refusal([&] { read_image(path); }),
              "Cannot read " + path.toStdString() +
                  ": more than 4096 bytes read where it had 4096: the file changed while it was read");
    EXPECT_EQ(g_grows_at_read.load(), ino_t{0}) << "the image was never read";
}

TEST(Image, TheLimitIsWhereTheLastRequestCanEnd) {
    // The last offset the board's 16-bit field holds, in units of 512, and the longest
    // request: 65535 * 512 + 511, plus 512 transfers of 64 KiB.
    EXPECT_EQ(MAX_IMAGE_BYTES, (65535 * 512 + 511) + 512 * 65536);
    QTemporaryDir dir;
    const QString path = dir.filePath("sparse.bin");
    make_file(QFile::encodeName(path), MAX_IMAGE_BYTES);
    EXPECT_EQ(read_image(path).size(), MAX_IMAGE_BYTES);
    // Select warns of what Run will refuse, from the limit's next byte on.
    EXPECT_EQ(image_refusal(path), "");
    make_file(QFile::encodeName(path), MAX_IMAGE_BYTES + 1);
    EXPECT_NE(refusal([&] { read_image(path); }).find("larger than the limit"), std::string::npos);
    EXPECT_EQ(image_refusal(path).toStdString(), refusal([&] { read_image(path); }));
}

TEST(Image, NamesThatAreNotUtf8AreFoundAsTheyAre) {
    QTemporaryDir dir;
    const QByteArray base = QFile::encodeName(dir.path());
    ASSERT_EQ(::mkdir((base + "/\xff-dir").constData(), 0700), 0);
    make_file(base + "/\xff-dir/\xfe\xff.bin", 512);
    // Shown by Qt with U+FFFD for each byte that is no UTF-8, in the folder and the name.
    const QString shown = QFile::decodeName(base + "/\xff-dir/\xfe\xff.bin");
    EXPECT_EQ(native_path(shown), base + "/\xff-dir/\xfe\xff.bin");
    EXPECT_EQ(read_image(shown).size(), 512);
    // Two names that Qt shows alike: which one is meant cannot be told.
    make_file(base + "/\xff-dir/\xfd\xff.bin", 512);
    EXPECT_NE(refusal([&] { read_image(shown); }).find("No such file or directory"), std::string::npos);
    // QTemporaryDir cannot name them either.
    for (const char* f : {"/\xff-dir/\xfe\xff.bin", "/\xff-dir/\xfd\xff.bin"}) ::unlink((base + f).constData());
    ::rmdir((base + "/\xff-dir").constData());
}

// The refusal of a FIFO reads the same whether or not the FIFO was opened on the
// way, but an open releases a writer blocked in its own open(): only a writer that
// is still blocked afterwards shows that the FIFO was left alone.
TEST(Image, AFifoIsRefusedWithoutBeingOpened) {
    QTemporaryDir dir;
    const QByteArray fifo = QFile::encodeName(dir.filePath("fifo"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = ::open(fifo.constData(), O_WRONLY);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    // The writer is in its open() before the image is looked at.
    const auto state_of = [](pid_t pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return '?';
        const QByteArray line = stat.readAll();
        return line.mid(line.lastIndexOf(')') + 2, 1).at(0);
    };
    for (QDeadlineTimer until(5000); state_of(writer) != 'S' && !until.hasExpired();)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(state_of(writer), 'S');

    EXPECT_EQ(refusal([&] { read_image(QFile::decodeName(fifo)); }),
              "Cannot read " + fifo.toStdString() + ": not a regular file");
    // A released writer ends within milliseconds; a second is plenty.
    int status = 0;
    pid_t ended = 0;
    for (QDeadlineTimer until(1000); ended == 0 && !until.hasExpired();) {
        ended = ::waitpid(writer, &status, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ended, 0) << "the writer's open() returned: the FIFO was opened";
    if (ended == 0) {
        // Released by a reader of our own, and reaped.
        const int fd = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
        ::waitpid(writer, &status, 0);
        ::close(fd);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
