// Replays of usbmon captures against the real kvboot: kv-vboard-host --replay, as a
// user runs it, with a boot it recorded itself (--pcap) and with every capture in
// tests/captures/.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/support/replay.h"

namespace {

const QString kHost = KV_VBOARD_HOST_PATH;
const QString kKvboot = KVBOOT_PATH;
const QString kWrapper = UMOCKDEV_WRAPPER_PATH;

struct Result {
    int code = -1;
    std::string out, err;
};

// kv-vboard-host HOST_ARGS -- COMMAND under the wrapper; `pause` is kvboot's wait after
// run in ms (empty: its own 2 s).
Result host(const QStringList& host_args, const QStringList& command, const QString& pause) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("KVBOOT_BL2_PAUSE_MS");
    if (!pause.isEmpty()) env.insert("KVBOOT_BL2_PAUSE_MS", pause);
    p.setProcessEnvironment(env);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(kWrapper, QStringList{kHost} + host_args + QStringList{"--timeout", "60", "--"} + command);
    Result r;
    if (!p.waitForStarted(10000) || !p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished(5000);
        ADD_FAILURE() << "kv-vboard-host did not run to its end: " << p.errorString().toStdString();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

std::string show(const Result& r) { return "exit " + std::to_string(r.code) + "\n--- stderr:\n" + r.err; }

QByteArray read_file(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

void write_file(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
}

uint32_t le32(const QByteArray& b, qsizetype at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// The records of a pcap file, walked by hand: where each one's usbmon header starts.
struct Record {
    qsizetype head = 0;  // the record's own 16-byte header
    qsizetype at = 0;    // the usbmon header; its data follows 64 bytes on
    uint32_t caplen = 0;
    char type = 0;
    uint8_t xfer = 0;
    bool setup = false;
};

std::vector<Record> records(const QByteArray& f) {
    std::vector<Record> rs;
    for (qsizetype pos = 24; pos + 16 <= f.size();) {
        Record r;
        r.head = pos;
        r.caplen = le32(f, pos + 8);
        r.at = pos + 16;
        r.type = f[r.at + 8];
        r.xfer = uint8_t(f[r.at + 9]);
        r.setup = f[r.at + 14] == 0;
        rs.push_back(r);
        pos = r.at + r.caplen;
    }
    return rs;
}

// A boot recorded by the host itself: 64 KiB for the boot ROM and 5000 bytes more,
// which BL2 asks for in one request that reaches past the end; kvboot waits 500 ms
// after run.
class Replay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        ASSERT_TRUE(dir_->isValid());
        const kv::Bytes image = kv::vboard::pattern_bytes(65536 + 5000, 3);
        write_file(image_path(), QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size())));
        const Result r = host({"--image", image_path(), "--pcap", capture()}, {kKvboot, "run", image_path()}, "500");
        ASSERT_EQ(r.code, 0) << show(r);
        ASSERT_NE(r.err.find("the board booted"), std::string::npos) << show(r);
    }
    static void TearDownTestSuite() { delete dir_; }

    static QString image_path() { return dir_->path() + "/boot.bin"; }
    static QString capture() { return dir_->path() + "/boot.pcap"; }

    // Replays `pcap` against `kvboot run` of the recorded image.
    static Result replay(const QString& pcap, const QString& pause = "500") {
        return host({"--replay", pcap}, {kKvboot, "run", image_path()}, pause);
    }

    static QTemporaryDir* dir_;
};
QTemporaryDir* Replay::dir_ = nullptr;

TEST_F(Replay, ARecordedBootPassesAgainstKvbootRun) {
    const QString out = dir_->path() + "/out";
    const Result r = host({"--replay", capture(), "--out", out}, {kKvboot, "run", out + "/replay-image.bin"}, "500");
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_NE(r.err.find("the replay of boot.pcap passed: the host sent all"), std::string::npos) << show(r);
    EXPECT_NE(r.out.find("[BL2 END]"), std::string::npos) << r.out;
    // The image as the capture's host sent it: all of it, since BL2 asked for the rest.
    EXPECT_EQ(read_file(out + "/replay-image.bin"), read_file(image_path()));
}

// One byte of the host's side changed in the capture: the replay names that step and
// that byte, with the capture's value as expected and the host's as sent.
TEST_F(Replay, NamesTheOneByteChangedInTheHostsSide) {
    const QByteArray original = read_file(capture());
    const std::vector<Record> rs = records(original);
    auto submissions = [&](auto pred) {
        std::vector<size_t> found;
        for (size_t i = 0; i < rs.size(); ++i)
            if (rs[i].type == 'S' && pred(rs[i])) found.push_back(i);
        return found;
    };
    auto data_size = [&](const Record& r) { return r.caplen - 64; };
    auto request = [&](uint8_t req) {
        return [&, req](const Record& r) { return r.setup && uint8_t(original[r.at + 41]) == req; };
    };
    auto bulk_out = [&](uint32_t size) {
        return [&, size](const Record& r) {
            return r.xfer == 3 && !(uint8_t(original[r.at + 10]) & 0x80) && data_size(r) == size;
        };
    };
    struct Case {
        const char* name;
        std::vector<size_t> found;  // submissions of that kind; the first is changed
        qsizetype at;               // from the usbmon header
        const char* byte;           // as the report names it
    } cases[] = {
        {"wValue of the run request", submissions(request(0x05)), 40 + 2, "byte 2 of the setup packet"},
        {"length in the load request", submissions(request(0x11)), 64 + 5, "data byte 5 (0x5)"},
        {"a block of the boot ROM's part", submissions(bulk_out(4096)), 64 + 1000, "data byte 1000 (0x3e8)"},
        {"the OKAY reply", submissions(bulk_out(16)), 64 + 1, "data byte 1 (0x1)"},
        {"the last byte BL2 is sent", submissions(bulk_out(5000)), 64 + 4999, "data byte 4999 (0x1387)"},
    };
    const size_t steps = submissions([](const Record&) { return true; }).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.found.empty());
        const size_t record = c.found.front();
        size_t n = 0;  // the step: submissions up to this one
        for (size_t i = 0; i <= record; ++i) n += rs[i].type == 'S';
        QByteArray changed = original;
        const qsizetype at = rs[record].at + c.at;
        const uint8_t was = uint8_t(changed[at]), now = uint8_t(was ^ 0xA5);
        changed[at] = char(now);
        const QString pcap = dir_->path() + "/changed.pcap";
        write_file(pcap, changed);

        const Result r = replay(pcap);
        EXPECT_EQ(r.code, 123) << show(r);
        char where[128], diff[128];
        snprintf(where, sizeof where, "failed at step %zu of %zu (frame %zu): ", n, steps, record + 1);
        snprintf(diff, sizeof diff, "first difference: %s: expected 0x%02x, sent 0x%02x\n", c.byte, now, was);
        EXPECT_NE(r.err.find(where), std::string::npos) << "no \"" << where << "\"\n" << show(r);
        EXPECT_NE(r.err.find(diff), std::string::npos) << "no \"" << diff << "\"\n" << show(r);
    }
}

// A capture cannot make the replay take more than the protocol carries: a length
// beyond its limits is refused with the frame that holds it, before anything runs.
TEST_F(Replay, RefusesLengthsBeyondTheProtocolsLimits) {
    const QByteArray original = read_file(capture());
    const std::vector<Record> rs = records(original);
    auto first = [&](auto pred) {
        for (size_t i = 0; i < rs.size(); ++i)
            if (pred(rs[i])) return i;
        ADD_FAILURE() << "no such record";
        return size_t(0);
    };
    const size_t load =
        first([&](const Record& r) { return r.type == 'S' && r.setup && uint8_t(original[r.at + 41]) == 0x11; });
    const size_t amlc = first([&](const Record& r) {
        return r.type == 'C' && r.xfer == 3 && r.caplen == 64 + 512 && original.mid(r.at + 64, 4) == "AMLC";
    });
    auto put32 = [](QByteArray& f, qsizetype at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = char(v >> (8 * i));
    };
    struct Case {
        const char* name;
        size_t record;
        qsizetype at;  // of the 32-bit number, from the record's data
        uint32_t value;
        std::string says;
    } cases[] = {
        {"a load of 4 GiB", load, 4, 0xFFFFFFFF,
         "frame " + std::to_string(load + 1) +
             ": a large write announces 4294967295 bytes at 0xfffa0000, beyond the end of the 32-bit address space"},
        {"a load one byte past the end", load, 4, 0x60001,
         "frame " + std::to_string(load + 1) + ": a large write announces 393217 bytes"},
        {"BL2 data at 3.75 GiB", amlc, 12, 0xF0000000,
         "frame " + std::to_string(amlc + 1) +
             ": BL2 asks for 65536 bytes at offset 4026531840 and is sent 5000, beyond the 64 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray changed = original;
        put32(changed, rs[c.record].at + 64 + c.at, c.value);
        const QString pcap = dir_->path() + "/hostile.pcap";
        write_file(pcap, changed);
        const QString out = dir_->path() + "/hostile-out";
        const Result r = host({"--replay", pcap, "--out", out}, {"true"}, "");
        EXPECT_EQ(r.code, 125) << show(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "no \"" << c.says << "\"\n" << show(r);
        EXPECT_FALSE(QFile::exists(out + "/replay-image.bin"));
    }
}

// Where time matters, and where the host and the capture part ways.
TEST_F(Replay, EndsWhereTheHostPartsFromTheCapture) {
    const QByteArray original = read_file(capture());
    const std::vector<Record> rs = records(original);
    // Cut after the completion of the third step.
    qsizetype cut = 0;
    for (size_t i = 0, s = 0; i < rs.size(); ++i) {
        if (rs[i].type == 'S') ++s;
        if (s == 3 && rs[i].type == 'C') {
            cut = rs[i].at + rs[i].caplen;
            break;
        }
    }
    ASSERT_GT(cut, 0);
    const QString short_pcap = dir_->path() + "/short.pcap";
    write_file(short_pcap, original.left(cut));

    struct Case {
        const char* name;
        Result r;
        const char* says;
    } cases[] = {
        {"no pause after run", replay(capture(), "0"), "after the run request; the capture's host waited 0.5"},
        {"the host goes on", replay(short_pcap),
         "failed at step 4: the host sent a bulk OUT of 4096 bytes after the capture's last step"},
        {"the host stops short", host({"--replay", capture()}, {kKvboot, "identify"}, ""),
         "stopped short: the host sent 1 of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.r.code, 123) << show(c.r);
        EXPECT_NE(c.r.err.find(c.says), std::string::npos) << "no \"" << c.says << "\"\n" << show(c.r);
    }
}

// A time-out is kept as recorded: a host that gives up far sooner than the capture's
// host did is a difference.
TEST(ReplayTimeOut, AHostThatGivesUpTooSoonDiffers) {
    QTemporaryDir dir;
    QByteArray f = read_file(QString(KV_TEST_SOURCE_DIR) + "/captures/timeout.pcap");
    const std::vector<Record> rs = records(f);
    // The last completion is the cancelled fetch: recorded a second later, the
    // capture's host waited 1.1 s.
    const Record& last = rs.back();
    ASSERT_EQ(last.type, 'C');
    ASSERT_EQ(int32_t(le32(f, last.at + 28)), -104);
    const uint32_t sec = le32(f, last.head) + 1;
    for (int i = 0; i < 4; ++i) f[last.head + i] = char(sec >> (8 * i));
    const QString pcap = dir.path() + "/slow.pcap";
    write_file(pcap, f);
    const QString out = dir.path() + "/out";
    const Result r = host({"--replay", pcap, "--out", out}, {kKvboot, "run", out + "/replay-image.bin"}, "");
    EXPECT_EQ(r.code, 123) << show(r);
    EXPECT_NE(r.err.find("failed at step 8 of 8 (frame 15): the host gave up after 0."), std::string::npos) << show(r);
    EXPECT_NE(r.err.find("the capture's host waited 1.1"), std::string::npos) << show(r);
}

// The fastboot board's wire, which the real fastboot drives with the synchronous bulk
// ioctl, is in the capture too: every command it was sent, each transfer completed.
TEST(FastbootCapture, HoldsEveryCommandOfAnErase) {
    QTemporaryDir dir;
    const QString pcap = dir.path() + "/erase.pcap";
    const Result r = host({"--mode", "fastboot", "--pcap", pcap}, {kKvboot, "erase"}, "");
    ASSERT_EQ(r.code, 0) << show(r);
    // The field of every frame that passes the filter, hex decoded; empty ones left out.
    auto tshark = [&](const QString& filter, const QString& field = "usb.capdata") {
        QProcess p;
        p.setStandardInputFile(QProcess::nullDevice());
        p.start("tshark", {"-r", pcap, "-Y", filter, "-T", "fields", "-e", field});
        EXPECT_TRUE(p.waitForStarted(10000) && p.waitForFinished(60000)) << "tshark did not run";
        std::vector<std::string> rows;
        for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
            if (!line.isEmpty()) rows.push_back(QByteArray::fromHex(line).toStdString());
        return rows;
    };
    const auto sent = tshark("usb.urb_type == 'S' && usb.endpoint_address.direction == 0");
    std::vector<std::string> commands;
    size_t getvars = 0;
    for (const std::string& c : sent) c.rfind("getvar:", 0) == 0 ? void(++getvars) : commands.push_back(c);
    std::string listed;
    for (const std::string& c : commands) listed += (listed.empty() ? "" : ", ") + c;
    const std::string report = "the board received " + std::to_string(commands.size()) +
                               " fastboot commands: " + listed + " (and " + std::to_string(getvars) +
                               " getvar queries)";
    EXPECT_NE(r.err.find(report), std::string::npos) << "no \"" << report << "\"\n" << show(r);
    EXPECT_EQ(commands.size(), 7u);
    EXPECT_EQ(tshark("usb.urb_type == 'S'", "usb.urb_id").size(), tshark("usb.urb_type == 'C'", "usb.urb_id").size());
}

// What the host cannot use is named, before anything runs.
TEST(ReplayHost, NamesWhatItCannotUse) {
    QTemporaryDir dir;
    // A pcap file header with the given link type, and no records.
    auto empty_capture = [&](const char* name, uint32_t link) {
        QByteArray h;
        for (uint32_t v : {0xa1b2c3d4u, 0x00040002u, 0u, 0u, 65535u, link})
            for (int i = 0; i < 4; ++i) h += char(v >> (8 * i));
        const QString path = dir.path() + "/" + name;
        write_file(path, h);
        return path;
    };
    const QString ether = empty_capture("ether.pcap", 1), quiet = empty_capture("quiet.pcap", 220);
    struct Case {
        QStringList args;
        std::string says;
    } cases[] = {
        {{"--pcap", "/nonexistent/x.pcap"}, "cannot write the capture /nonexistent/x.pcap: "},
        {{"--replay", "/nonexistent/x.pcap"}, "cannot read the capture /nonexistent/x.pcap: "},
        {{"--replay", QString(KV_TEST_SOURCE_DIR) + "/test_replay.cpp"}, "cannot read the capture "},
        {{"--replay", ether}, "ether.pcap is not a Linux USB capture (link type 1;"},
        {{"--replay", quiet}, "quiet.pcap holds no vendor request"},
        {{"--replay", quiet, "--mode", "fastboot"}, "--replay takes the board's answers from the capture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Result r = host(c.args, {"true"}, "");
        EXPECT_EQ(r.code, 125) << show(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << show(r);
    }
}

// Every capture in tests/captures/: kvboot run of the image its host sent does just
// what that host did, and succeeds exactly when the capture shows a finished boot.
class Captures : public ::testing::TestWithParam<std::string> {};

TEST_P(Captures, ReplaysAgainstKvbootRun) {
    const QString pcap = QString(KV_TEST_SOURCE_DIR) + "/captures/" + QString::fromStdString(GetParam());
    const bool booted = kv::vboard::Replay(pcap.toStdString()).booted();
    QTemporaryDir dir;
    const QString out = dir.path() + "/out";
    const Result r = host({"--replay", pcap, "--out", out}, {kKvboot, "run", out + "/replay-image.bin"}, "");
    EXPECT_NE(r.err.find("passed: the host sent all"), std::string::npos) << show(r);
    EXPECT_EQ(r.code, booted ? 0 : 1) << show(r);
}

std::vector<std::string> capture_files() {
    std::vector<std::string> names;
    for (const QString& f :
         QDir(QString(KV_TEST_SOURCE_DIR) + "/captures").entryList({"*.pcap", "*.pcapng"}, QDir::Files))
        names.push_back(f.toStdString());
    return names;
}

INSTANTIATE_TEST_SUITE_P(InTheTree, Captures, ::testing::ValuesIn(capture_files()), [](const auto& info) {
    std::string n = info.param.substr(0, info.param.rfind('.'));
    for (char& c : n)
        if (!isalnum(uint8_t(c))) c = '_';
    return n;
});

}  // namespace
