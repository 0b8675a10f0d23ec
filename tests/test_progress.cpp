// The progress lines of the upload, word for word: what kvboot prints and the
// window's log shows of each event (the Erase's are in test_erase.cpp). The tests of
// behaviour look at the events themselves. And the slice of the image a BL2 request
// is served.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include "upload/upload.h"

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

namespace up = kv::upload::upload_event;
using kv::upload::lines_of;

TEST(ProgressLines, OfTheUpload) {
    struct Row {
        const char* what;
        kv::upload::UploadEvent event;
        QStringList lines;
    };
    const Row rows[] = {
        {"identity",
         up::Identity{{2, 4, 1, 3, 0, 1, 0x5A, 0xA5}},
         {"Firmware Version:", "ROM: 2.4 Stage: 1.3", "Need Password: 0 Password OK: 1"}},
        {"identity bytes unsigned",
         up::Identity{{255, 254, 253, 252, 251, 250}},
         {"Firmware Version:", "ROM: 255.254 Stage: 253.252", "Need Password: 251 Password OK: 250"}},
        // As far as the reply reaches: the upload then fails.
        {"identity of 5 bytes", up::Identity{{2, 4, 1, 3, 0}}, {"Firmware Version:", "ROM: 2.4 Stage: 1.3"}},
        {"identity of 3 bytes", up::Identity{{2, 4, 1}}, {"Firmware Version:"}},
        {"identity empty", up::Identity{{}}, {"Firmware Version:"}},
        {"load", up::Load{"/home/me/u-boot.bin", 0xFFFA0000}, {"Writing /home/me/u-boot.bin at 0xfffa0000..."}},
        // The path exactly as passed: nothing in it is substituted into.
        {"load, a path with %1 and %2",
         up::Load{"with blanks/and %2 $x/./my %1 image.bin", 0xFFFA0000},
         {"Writing with blanks/and %2 $x/./my %1 image.bin at 0xfffa0000..."}},
        {"load, no leading zeros", up::Load{"b", 0x10}, {"Writing b at 0x10..."}},
        {"loaded", up::Loaded{}, {"[DONE]"}},
        {"start", up::Start{0xFFFA0000}, {"Running at 0xfffa0000..."}},
        {"started", up::Started{204800}, {"[DONE]"}},
        {"request", up::Request{65536, 131072, 2}, {"AMLC dataSize=65536, offset=131072, seq=2..."}},
        {"request, numbers unsigned",
         up::Request{0xFFFFFFFF, 0xFFFFFFF0, 256},
         {"AMLC dataSize=4294967295, offset=4294967280, seq=256..."}},
        {"served", up::Served{139264, 204800}, {"[DONE]"}},
        {"past the end",
         up::PastEnd{5536, 70000},
         {"BL2 asked for 5536 bytes past the end of the image (70000 bytes): the image may be wrong or cut short"}},
        {"end", up::End{}, {"[BL2 END]"}},
    };
    for (const Row& r : rows) EXPECT_EQ(lines_of(r.event), r.lines) << r.what;
}

// What a BL2 request is served: the image's bytes it names, cut at the image's end.
TEST(RequestSlice, IsCutAtTheImagesEnd) {
    const kv::Bytes image(70000, 0x5A);
    struct Row {
        uint32_t offset, length;
        size_t begin, size;
    } rows[] = {
        {65536, 4096, 65536, 4096},        // inside
        {65536, 10000, 65536, 4464},       // reaching past the end
        {70000, 100, 70000, 0},            // beginning at the end
        {80000, 4096, 70000, 0},           // beginning beyond it
        {69000, 0xFFFFFFFF, 69000, 1000},  // wrapping around 32 bits if added narrowly
    };
    for (const Row& r : rows) {
        const kv::ByteView s = kv::upload::request_slice(image, r.offset, r.length);
        EXPECT_EQ(s.data() - image.data(), std::ptrdiff_t(r.begin)) << r.offset << "+" << r.length;
        EXPECT_EQ(s.size(), r.size) << r.offset << "+" << r.length;
    }
}

}  // namespace
