// The upload sequence on Windows, against the board's model in process behind
// usb::Transport (there is no USB under Wine): the boot-ROM client and BL2's service
// run as on Linux, from an image file read on Windows.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "upload/upload.h"
#include "tests/support/soft_board.h"
#include "tests/support/upload_lines.h"

using kv::vboard::Bl2Request;

namespace {

// The image as a file of its own, written in binary, as a user's would be.
void write_image(const QString& path, const kv::Bytes& image) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
}

TEST(WinUpload, BootsFromAnImageFileThroughTheWholeSequence) {
    // Random bytes: CR LF pairs and 0x1A among them, which text mode would change.
    const kv::Bytes image = kv::vboard::pattern_bytes(65536 + 300 * 1024 + 123, 28);
    const std::vector<Bl2Request> script = {
        {65536, 65536}, {65536 * 2, 131072}, {100000, 262144}, {4096, 0}, {200000, 300000}};
    QTemporaryDir dir;
    const QString path = dir.filePath("boot.bin");
    write_image(path, image);

    kv::fuzz::SoftBoard soft;
    soft.set_bl2(image, script);
    kv::upload::UploadOptions options;
    options.pause = std::chrono::milliseconds(0);
    options.connect = [&] { return soft.connect(); };
    QStringList lines;
    kv::upload::aml_flash(path, kv::uptest::each_line([&](const QString& line) { lines << line; }), options);

    EXPECT_TRUE(soft.booted()) << soft.error();
    // The boot ROM's part, then each request served in order, to BL2's end.
    const QStringList head = {"Firmware Version:",
                              "ROM: 2.4 Stage: 1.3",
                              "Need Password: 0 Password OK: 1",
                              "Writing " + path + " at 0xfffa0000...",
                              "[DONE]",
                              "Running at 0xfffa0000...",
                              "[DONE]"};
    const std::string all = lines.join('\n').toStdString();
    EXPECT_EQ(lines.mid(0, head.size()), head) << all;
    qsizetype at = head.size();
    for (unsigned i = 0; i < script.size(); ++i) {
        const QString line =
            QString("AMLC dataSize=%1, offset=%2, seq=%3...").arg(script[i].length).arg(script[i].offset).arg(i);
        at = lines.indexOf(line, at);
        ASSERT_GE(at, 0) << line.toStdString() << " missing in\n" << all;
        EXPECT_EQ(lines.value(at + 1), "[DONE]") << all;
    }
    EXPECT_EQ(lines.value(lines.size() - 1), "[BL2 END]") << all;
}

TEST(WinUpload, ABoardThatGoesAwayIsAFailureWithItsCause) {
    kv::Bytes image(8192, 0x1a);
    QTemporaryDir dir;
    const QString path = dir.filePath("boot.bin");
    write_image(path, image);
    kv::fuzz::SoftBoard soft;
    soft.set_bl2(image, {{8192, 0}});
    kv::vboard::Fault gone;
    gone.kind = kv::vboard::Fault::Kind::Unplug;
    // The first bulk write: the loading of the first part.
    gone.when = [](const kv::vboard::Transfer& t) { return !t.control && !t.in; };
    soft.inject(gone);
    kv::upload::UploadOptions options;
    options.pause = std::chrono::milliseconds(0);
    options.connect = [&] { return soft.connect(); };
    std::string error;
    try {
        kv::upload::aml_flash(
            path, [](const kv::upload::UploadEvent&) {}, options);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("LIBUSB_ERROR_NO_DEVICE"), std::string::npos) << error;
    EXPECT_FALSE(soft.booted());
}

}  // namespace
