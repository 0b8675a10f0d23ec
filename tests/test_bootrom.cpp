// The boot-ROM client through the real libusb against the virtual board: byte-exact
// wire traffic of every request, and the errors that reach the caller.
#include <gtest/gtest.h>

#include <libusb.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

#include "bootrom/amlogic_soc.h"
#include "bootrom/wire.h"
#include "tests/support/soc_access.h"
#include "tests/support/virtual_board.h"

using namespace kv;
using namespace kv::bootrom;
using vboard::Bl2Request;
using vboard::pattern_bytes;
using vboard::WireEntry;
namespace vb = kv::vboard;
namespace m = kv::vboard::match;

namespace {

using Log = std::vector<WireEntry>;

// The casts keep the low byte of each shift, so the result does not depend on the host's byte
// order: 0x12345678 gives 78 56 34 12.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Joins the parts in the order given; an empty part adds nothing. The expected headers and
// parameter blocks below are built with it.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The caller keeps pos + len within b: nothing is checked here, and a range past the end would
// read outside the buffer.
Bytes slice(const Bytes& b, size_t pos, size_t len) {
    return Bytes(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + len));
}

// The 16-byte data stage expected of the large-memory requests 0x11 and 0x12: address, total
// length, then two zero words. param(0x5000, 128) is 00 50 00 00 80 00 00 00 and eight zero bytes.
Bytes param(uint32_t address, uint32_t length) { return cat({le32(address), le32(length), le32(0), le32(0)}); }

// Only the transfers, not the interface claims, for comparisons of the traffic.
Log transfers(const Log& log) {
    Log out;
    for (const WireEntry& e : log)
        if (e.kind == WireEntry::Kind::Control || e.kind == WireEntry::Kind::Bulk) out.push_back(e);
    return out;
}

// Turns the outcome of f into text that EXPECT_EQ can compare. When f returns normally the result
// is "(no error)", so a missing exception shows up as a readable mismatch instead of passing
// unnoticed.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The code and message of the usb::Error that f raises; code 0 when f returns.
struct UsbFailure {
    int code = 0;
    std::string what = "(no error)";
};

// Catches usb::Error and nothing else. Any other exception leaves this function and fails the
// test, so an argument refusal cannot be mistaken for a USB failure.
template <typename F>
UsbFailure usb_failure_of(F&& f) {
    try {
        f();
    } catch (const usb::Error& e) {
        return {e.code(), e.what()};
    }
    return {};
}

// Starts each test with one default board on the bus and keeps its id in `current`. sent() follows
// that id, so after renew() it shows the new device's traffic alone. Tests build their own
// clients, after SetUp has added the board, because the client's constructor throws when it finds
// no matching device.
class BootRom : public ::testing::Test {
protected:
    void SetUp() override { current = board.add(); }
    Log sent() { return transfers(board.wire(current)); }

    // One testbed per process at a time: a case that needs a board of its own gets
    // a new device in place of the current one.
    int renew(const vb::DeviceSpec& spec = {}) {
        // The old board goes first: a client takes the first device with matching ids, so with
        // both on the bus it could open the wrong one. Callers use the returned id to script or
        // inject faults on the new board.
        board.unplug(current);
        current = board.add(spec);
        return current;
    }

    int current = 0;

    vb::VirtualBoard board;
};

// ---- control requests ----

TEST_F(BootRom, RunSendsAddressHalvesAndDataWord) {
    // The address travels twice: unchanged as two halves in wValue and wIndex, and as a
    // little-endian data word in which keep_power sets bit 4. For 0xFFFA0000 the halves are 0xFFFA
    // and 0x0000, and the word becomes 0xFFFA0010, sent as 10 00 FA FF.
    struct Case {
        uint32_t address;
        bool keep_power;
        Bytes word;
    } cases[] = {
        {0xFFFA0000, true, {0x10, 0x00, 0xFA, 0xFF}},
        {0xFFFA0000, false, {0x00, 0x00, 0xFA, 0xFF}},
        {0x12345678, false, {0x78, 0x56, 0x34, 0x12}},  // bit 4 already set: sent as it is
        {0x12345678, true, {0x78, 0x56, 0x34, 0x12}},
    };
    for (const Case& c : cases) {
        renew();  // a started board answers as BL2
        AmlogicSoC soc;
        soc.run(c.address, c.keep_power);
        EXPECT_EQ(sent(), Log{vb::control_out(0x40, 0x05, uint16_t(c.address >> 16), uint16_t(c.address), c.word)})
            << std::hex << c.address << " keep_power " << c.keep_power;
    }
}

TEST_F(BootRom, RunDefaultsToKeepPowerOn) {
    AmlogicSoC soc;
    soc.run(0xFFFA0000);
    // Bit 4 is set in the word the board received although the call named no keep_power, so the
    // default is true.
    EXPECT_EQ(board.run_word(), 0xFFFA0010u);
}

TEST_F(BootRom, IdentifyReturnsTheReplyAtItsOwnLength) {
    {
        // This client lives in a block of its own because a connection keeps interface 0 claimed
        // until it ends. Were it still alive, the second client below would be refused as busy.
        AmlogicSoC soc;
        EXPECT_EQ(soc.identify(), vb::DEFAULT_IDENTITY);
        EXPECT_EQ(sent(), Log{vb::control_in(0xC0, 0x20, 0, 0, 8, vb::DEFAULT_IDENTITY)});
    }
    const Bytes shorter = {0x00, 0x09, 0x01};
    // The request asks for 8 bytes and the board answers 3. The caller must get those 3, neither
    // padded to 8 nor refused.
    board.set_identity(shorter);
    AmlogicSoC soc;
    EXPECT_EQ(soc.identify(), shorter);
}

TEST_F(BootRom, ConstructionSendsNothingAndLooksForTheGivenIdsOnly) {
    { AmlogicSoC soc; }
    // The unfiltered wire is read here, claims included, so an empty log shows that constructing a
    // client does not even claim the interface.
    EXPECT_TRUE(board.wire().empty());

    // This has to come before the board with these ids is added below. The default board is on the
    // bus by now, so the failure also shows that the client does not fall back to it.
    EXPECT_EQ(error_of([] { AmlogicSoC soc(0x1234, 0x5678); }), "Device not found");
    EXPECT_THROW(AmlogicSoC(0x1234, 0x5678), ValueError);

    vb::DeviceSpec other;
    other.vid = 0x1234;
    other.pid = 0x5678;
    const int id = board.add(other);
    board.set_identity({0xAB}, id);
    AmlogicSoC soc(0x1234, 0x5678);
    EXPECT_EQ(soc.identify(), Bytes{0xAB});
    // The default board has seen neither a claim nor a request: the client went straight to the
    // device with the given ids.
    EXPECT_TRUE(board.wire(0).empty());
}

TEST_F(BootRom, TakesTheFirstBoardInLibusbsOrder) {
    // Two boards with the same ids can be told apart by their identity bytes, 0x01 and 0x02. Which
    // of them libusb lists first is not assumed to follow the order they were added, so the test
    // asks libusb itself.
    const int second = board.add();
    board.set_identity({0x01}, 0);
    board.set_identity({0x02}, second);

    // The first matching device as libusb itself lists them.
    libusb_context* ctx = nullptr;
    // A context of the test's own, closed again before the client is built, so that the two do not
    // share libusb state.
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    int first_devnum = -1;
    for (ssize_t i = 0; i < n && first_devnum < 0; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        // The loop ends at the first match because first_devnum then stops being negative. A value
        // still at -1 after the loop means no board was listed, which the assertion below catches.
        if (d.idVendor == 0x1b8e && d.idProduct == 0xc003) first_devnum = libusb_get_device_address(list[i]);
    }
    // The 1 also drops the list's reference on each device. The address was copied out beforehand,
    // so no device pointer is used after this.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    ASSERT_GE(first_devnum, 0);

    AmlogicSoC soc;
    const Bytes reply = soc.identify();
    // Translates libusb's device address back into a board id, so that the reply and the silent
    // board can be checked against it.
    const int expected = first_devnum == board.devnum(0) ? 0 : second;
    EXPECT_EQ(dynamic_cast<kv::usb::Device&>(AmlogicSoCAccess::dev(soc)).device_address(), first_devnum);
    EXPECT_EQ(reply, Bytes{uint8_t(expected == 0 ? 0x01 : 0x02)});
    EXPECT_TRUE(board.wire(expected == 0 ? second : 0).empty());
}

TEST_F(BootRom, PasswordMustBe64Bytes) {
    AmlogicSoC soc;
    // Sizes on both sides of 64, and none at all. The empty wire after the loop shows that the
    // length is checked before the interface is claimed, so a wrong password size costs no USB
    // traffic.
    for (size_t n : {0u, 63u, 65u}) {
        EXPECT_EQ(error_of([&] { soc.sendPassword(pattern_bytes(n, 1)); }), "Password size is 64bytes") << n;
    }
    EXPECT_TRUE(board.wire().empty());
    const Bytes password = pattern_bytes(64, 1);
    soc.sendPassword(password);
    EXPECT_EQ(sent(), Log{vb::control_out(0x40, 0x35, 0, 0, password)});
}

TEST_F(BootRom, NopAndEmptyTplCommandHaveNoDataStage) {
    AmlogicSoC soc;
    soc.nop();
    // The command number goes into wIndex while wValue stays 0. With no bytes to send, the request
    // goes out without a data stage instead of being skipped.
    soc.tplCommand(7, {});
    const Bytes cmd = {'b', 'o', 'o', 't'};
    soc.tplCommand(2, cmd);
    EXPECT_EQ(sent(), (Log{vb::control_out(0x40, 0x36, 0, 0), vb::control_out(0x40, 0x30, 0, 7),
                           vb::control_out(0x40, 0x30, 0, 2, cmd)}));
}

// ---- the USB layer under the client ----

// Vendor requests need no claim; claimed only at the first bulk transfer, a second
// program's requests would go out between ours.
TEST_F(BootRom, InterfaceZeroIsClaimedBeforeTheFirstRequest) {
    AmlogicSoC soc;
    soc.identify();
    soc.writeLargeMemory(0x1000, pattern_bytes(128, 1), 64);
    // Read from the board directly, since sent() filters out the claims this test is about. The
    // expected order is the claim, the identify request, the parameter request 0x11 and the first
    // of two 64-byte blocks.
    const Log log = board.wire();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], vb::claim(0));
    EXPECT_EQ(log[1].kind, WireEntry::Kind::Control);
    EXPECT_EQ(log[2].kind, WireEntry::Kind::Control);
    EXPECT_EQ(log[3].kind, WireEntry::Kind::Bulk);
    // Claimed once, for the life of the connection.
    EXPECT_EQ(std::count(log.begin(), log.end(), vb::claim(0)), 1);
}

// The lookup goes by direction and position, not by transfer type. Having IN listed before OUT
// changes nothing, but when the interrupt pair comes first, that pair is the one expected.
TEST_F(BootRom, EndpointLookupTakesTheFirstOfEachDirection) {
    struct Case {
        vb::DeviceSpec::Layout layout;
        uint8_t out, in;
    } cases[] = {
        {vb::DeviceSpec::Layout::OutFirst, vb::EP_BULK_OUT, vb::EP_BULK_IN},
        {vb::DeviceSpec::Layout::InFirst, vb::EP_BULK_OUT, vb::EP_BULK_IN},
        {vb::DeviceSpec::Layout::InterruptFirst, vb::EP_INT_OUT, vb::EP_INT_IN},
    };
    for (const Case& c : cases) {
        vb::DeviceSpec spec;
        spec.layout = c.layout;
        const int id = renew(spec);
        AmlogicSoC soc;
        EXPECT_EQ(soc.bulkOutEndpoint(), c.out);
        EXPECT_EQ(soc.bulkInEndpoint(), c.in);
        soc.writeLargeMemory(0x2000, pattern_bytes(64, 1), 64);
        soc.readLargeMemory(0x2000, 64, 64);
        const Log log = transfers(board.wire(id));
        // One block each way makes four transfers: request 0x11, its block at index 1, request
        // 0x12, its block at index 3. Checking the endpoints there shows that the transfers really
        // use what the lookup reported.
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[1].endpoint, c.out);
        EXPECT_EQ(log[3].endpoint, c.in);
    }
}

// The lookup of each operation answers from what libusb holds: sysfs is read for the
// active configuration once per connection, not per request (a BL2 request makes six
// lookups). A board that comes back is a new device, asked again.
TEST_F(BootRom, EndpointLookupReadsTheConfigurationOncePerConnection) {
    AmlogicSoC soc;
    // This first write makes the connection look up its endpoints. It has to come before the
    // attribute is changed, or the later calls would be the first to read it.
    soc.writeLargeMemory(0x2000, pattern_bytes(64, 1), 64);
    board.set_attribute("bConfigurationValue", "0\n");  // read now, it would say "unconfigured"
    soc.writeLargeMemory(0x2000, pattern_bytes(64, 1), 64);
    soc.readLargeMemory(0x2000, 64, 64);
    EXPECT_EQ(soc.bulkInEndpoint(), vb::EP_BULK_IN);

    vb::DeviceSpec spec;
    spec.layout = vb::DeviceSpec::Layout::InterruptFirst;
    renew(spec);
    // The new device lists the interrupt pair first, so an answer carried over from the earlier
    // connection would show here as the bulk pair.
    AmlogicSoC again;
    EXPECT_EQ(again.bulkOutEndpoint(), vb::EP_INT_OUT);
    EXPECT_EQ(again.bulkInEndpoint(), vb::EP_INT_IN);
}

TEST_F(BootRom, UnpluggedBoardFailsWithNoDevice) {
    // The client finds its board before the unplug, so the failure comes from the request and is a
    // usb::Error. A client built after the unplug fails differently: its lookup finds nothing and
    // throws ValueError.
    AmlogicSoC soc;
    board.unplug();
    const UsbFailure failure = usb_failure_of([&] { soc.identify(); });
    EXPECT_EQ(failure.code, usb::ERROR_NO_DEVICE);
    EXPECT_NE(failure.what.find("LIBUSB_ERROR_NO_DEVICE"), std::string::npos) << failure.what;
    EXPECT_THROW(AmlogicSoC(), ValueError);
}

TEST_F(BootRom, UnplugInTheMiddleOfALargeWrite) {
    board.inject(vb::unplug_on(m::nth_bulk_out(3)));
    AmlogicSoC soc;
    // Eight blocks of 64 bytes are due, and the third takes the board away. The remaining five
    // must not be attempted.
    const UsbFailure failure = usb_failure_of([&] { soc.writeLargeMemory(0x3000, pattern_bytes(64 * 8, 1), 64); });
    EXPECT_EQ(failure.code, usb::ERROR_NO_DEVICE) << failure.what;
    EXPECT_EQ(sent().size(), 4u);  // the control request and three blocks, the last cut off
}

// A write the board took only part of, by bulk or in a control request's data stage:
// the layer fails it, and nothing more goes out.
TEST_F(BootRom, WriteTheBoardTookOnlyPartOfIsAFailure) {
    // Each fault lets the board take 2 bytes of the matching transfer. `sent` proves that the
    // client stopped there: 4 is the parameter request plus three of eight blocks, and the 1 for
    // the 128-byte small write means its second 64-byte chunk stayed home.
    struct Case {
        const char* name;
        vb::Match when;
        std::function<void(AmlogicSoC&)> call;
        const char* says;
        size_t sent;  // transfers on the wire, the short one last
    } cases[] = {
        {"a block of a large write", m::nth_bulk_out(3),
         [](AmlogicSoC& s) { s.writeLargeMemory(0x3000, pattern_bytes(64 * 8, 1), 64); }, "2 of 64 bytes taken", 4},
        {"a small memory write", m::control(proto::REQ_WRITE_MEM),
         [](AmlogicSoC& s) { s.writeMemory(0x3000, pattern_bytes(128, 1)); }, "control request 0x01", 1},
        {"the run request", m::control(proto::REQ_RUN_IN_ADDR), [](AmlogicSoC& s) { s.run(0xFFFA0000); },
         "control request 0x05", 1},
        {"the parameter block of a large write", m::control(proto::REQ_WR_LARGE_MEM),
         [](AmlogicSoC& s) { s.writeLargeMemory(0x3000, pattern_bytes(64 * 8, 1), 64); }, "control request 0x11", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int id = renew();
        board.inject(vb::short_reply(c.when, 2), id);
        AmlogicSoC soc;
        const UsbFailure failure = usb_failure_of([&] { c.call(soc); });
        EXPECT_EQ(failure.code, usb::ERROR_IO) << failure.what;
        EXPECT_NE(failure.what.find(c.says), std::string::npos) << failure.what;
        EXPECT_EQ(sent().size(), c.sent) << vb::to_string(sent());
    }
    // The board did not act on the cut-off requests.
    EXPECT_FALSE(board.run_word());
    EXPECT_EQ(board.memory(0x3000, 2), Bytes(2, 0));
}

// The kernel's files per process: a program refused the board (another holds it)
// keeps no file of its node open, however often it tries.
TEST_F(BootRom, ARefusedClaimLeavesNoFileOpen) {
    AmlogicSoC holder;
    holder.identify();
    // The holder's one open file is the baseline that each refused attempt has to return to.
    ASSERT_EQ(board.open_files(), 1u);
    for (int attempt = 0; attempt < 3; ++attempt) {
        AmlogicSoC refused;
        const UsbFailure failure = usb_failure_of([&] { refused.identify(); });
        EXPECT_EQ(failure.code, usb::ERROR_BUSY) << failure.what;
        EXPECT_NE(failure.what.find("in use by another program"), std::string::npos) << failure.what;
        // umockdev learns of a closed file on its own thread, a moment later.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Waits for more than one file because the holder keeps its own. The deadline turns a
        // leaked file into a failed expectation below instead of an endless loop. The refused
        // client is still in scope here, so its file must be closed by the refusal itself and not
        // by the destructor.
        while (board.open_files() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(board.open_files(), 1u) << "attempt " << attempt;
    }
    EXPECT_EQ(holder.identify(), vb::DEFAULT_IDENTITY);
}

// Every bulk transfer's own time limit, measured: 1000 ms for each write and each
// write acknowledgement, 100 ms for a BL2 request and for a block of a large read.
// A limit ten times too short or too long fails.
TEST_F(BootRom, BulkTransfersGiveUpAfterTheirOwnLimit) {
    using Clock = std::chrono::steady_clock;
    // How far the client and board get before the fault is injected: Rom stays in the boot ROM,
    // Bl2Fetch has done the run request, and Bl2Data has also fetched BL2's first request.
    enum class At { Rom, Bl2Fetch, Bl2Data };
    struct Case {
        const char* name;
        At at;
        vb::Fault fault;
        unsigned limit_ms;  // 0: answered within its limit, the call succeeds
        // Used when limit_ms is 0. It shows that the board did hold the answer back, so that
        // success within the limit means something.
        unsigned at_least_ms;
    } cases[] = {
        {"a block of a large write never taken", At::Rom, vb::no_answer(m::bulk_out_after(0x11)), 1000, 0},
        {"a block of a large read never sent", At::Rom, vb::no_answer(m::bulk_in_after(0x12)), 100, 0},
        {"no BL2 request", At::Bl2Fetch, vb::no_bl2_request(), 100, 0},
        {"the OKAY reply never taken", At::Bl2Fetch, vb::no_answer(m::bulk_out_after(0x50)), 1000, 0},
        {"a data piece never taken", At::Bl2Data, vb::no_answer(m::nth(m::bulk_out_after(0x60), 1)), 1000, 0},
        {"the AMLS block never taken", At::Bl2Data, vb::no_answer(m::nth(m::bulk_out_after(0x60), 2)), 1000, 0},
        {"the data acknowledgement held back 5 s", At::Bl2Data, vb::hold_back(m::nth(m::bulk_in_after(0x60), 1), 5000),
         1000, 0},
        {"the AMLS acknowledgement held back 5 s", At::Bl2Data, vb::hold_back(m::nth(m::bulk_in_after(0x60), 2), 5000),
         1000, 0},
        {"the data acknowledgement held back 500 ms", At::Bl2Data,
         vb::hold_back(m::nth(m::bulk_in_after(0x60), 1), 500), 0, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int id = renew();
        // The scripted request is for 1000 bytes at offset 65536. The 70000-byte image has 4464
        // bytes from there on, so the piece sent in the Bl2Data case is a full 1000 bytes and
        // matches what the board expects.
        board.set_bl2(pattern_bytes(70000, 4), {{1000, 65536}}, id);
        AmlogicSoC soc;
        if (c.at != At::Rom) soc.run(0xFFFA0000);
        if (c.at == At::Bl2Data) soc.getBootAMLC();
        // Injected after the preparatory steps, so that their own transfers cannot use up the
        // fault and it falls within the measured call.
        board.inject(c.fault, id);
        const auto start = Clock::now();
        const UsbFailure failure = usb_failure_of([&] {
            switch (c.at) {
                case At::Rom:
                    // One call pair serves both Rom cases: a fault on the write throws before the
                    // read begins, and a fault on the read lets the write through first.
                    soc.writeLargeMemory(0x4000, pattern_bytes(128, 1), 64);
                    soc.readLargeMemory(0x4000, 128, 64);
                    break;
                case At::Bl2Fetch: soc.getBootAMLC(); break;
                case At::Bl2Data: soc.writeAMLCData(0, 65536, slice(pattern_bytes(70000, 4), 65536, 1000)); break;
            }
        });
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (c.limit_ms == 0) {
            EXPECT_EQ(failure.code, 0) << failure.what;
            EXPECT_GE(ms, c.at_least_ms);
            EXPECT_EQ(board.error(id), "");
            continue;
        }
        EXPECT_EQ(failure.code, usb::ERROR_TIMEOUT) << failure.what;
        // Never sooner than the limit; later by machine noise, never by another limit.
        EXPECT_GE(ms, c.limit_ms * 95 / 100);
        // Together with the 95 % bound above, a limit of 1000 ms must end within 950 to 1999 ms
        // and one of 100 ms within 95 to 599 ms. The two ranges do not overlap, so taking one
        // limit for the other fails either way.
        EXPECT_LT(ms, c.limit_ms + std::max(c.limit_ms, 500u));
        const Log log = sent();
        ASSERT_FALSE(log.empty());
        // The timed-out transfer is the last thing on the wire and was cancelled: the client sends
        // nothing after giving up.
        EXPECT_EQ(log.back().status, WireEntry::Status::Cancelled) << vb::to_string(log);
    }
}

// The most blocks one large transfer carries, 65535, in one transfer. (kvboot load of
// one block more shows the split into two.)
TEST_F(BootRom, ALargeReadOf65535BlocksIsOneTransfer) {
    // One byte more than is read, with blocks of one byte. 65535 is the largest count that wIndex
    // can hold, so a single request 0x12 must announce all the blocks, followed by 65535 bulk
    // reads.
    const Bytes content = pattern_bytes(65536, 12);
    board.poke(0x20000000, content);
    AmlogicSoC soc;
    const auto got = soc.readLargeMemory(0x20000000, 65535, 1);
    // The outer vector has one entry for each transfer, so a size of 1 shows that the read was not
    // split.
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 65535u);
    Bytes joined;
    for (const Bytes& b : got[0]) joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, slice(content, 0, 65535));
    const Log log = sent();
    ASSERT_EQ(log.size(), 1u + 65535u);
    EXPECT_EQ(log[0], vb::control_out(0x40, 0x12, 1, 65535, param(0x20000000, 65535)));
    EXPECT_EQ(board.error(), "");
}

TEST_F(BootRom, TimedOutRequestLeavesTheConnectionUsable) {
    AmlogicSoC soc;
    board.inject(vb::no_answer(m::bulk_in()));
    // The fault swallows the answer to this read. The same client then identifies and repeats the
    // read, which shows that the timeout left neither a lost claim nor a half-finished exchange
    // behind.
    const UsbFailure failure = usb_failure_of([&] { soc.readLargeMemory(0x4000, 64, 64); });
    EXPECT_EQ(failure.code, usb::ERROR_TIMEOUT);
    EXPECT_NE(failure.what.find("LIBUSB_ERROR_TIMEOUT"), std::string::npos) << failure.what;
    EXPECT_EQ(soc.identify(), vb::DEFAULT_IDENTITY);
    EXPECT_EQ(soc.readLargeMemory(0x4000, 64, 64).size(), 1u);
}

TEST_F(BootRom, UnansweredControlRequestEndsWithinTheLayersLimit) {
    AmlogicSoC soc;
    board.inject(vb::no_answer(m::control(proto::REQ_IDENTIFY_HOST)));
    // No time is measured here. What matters is that the call returns at all, since libusb waits
    // without end when a transfer has no time limit, and that the next request on the same
    // connection is answered.
    const UsbFailure failure = usb_failure_of([&] { soc.identify(); });
    EXPECT_EQ(failure.code, usb::ERROR_TIMEOUT) << failure.what;
    EXPECT_EQ(soc.identify(), vb::DEFAULT_IDENTITY);
}

TEST_F(BootRom, StallReachesTheCallerAsPipe) {
    board.inject(vb::stall(m::control(proto::REQ_NOP)));
    AmlogicSoC soc;
    const UsbFailure failure = usb_failure_of([&] { soc.nop(); });
    EXPECT_EQ(failure.code, usb::ERROR_PIPE) << failure.what;
}

// ---- small memory and register requests ----

TEST_F(BootRom, WriteMemoryCutsInto64ByteChunks) {
    // 0xD900FFC0 + 64 is 0xD9010000, so wValue goes from 0xD900 to 0xD901 and wIndex from 0xFFC0
    // to 0. Adding 64 to the low half alone would lose the carry.
    const uint32_t base = 0xD900FFC0;  // the second chunk crosses into the next wValue
    struct Case {
        size_t length;
        std::vector<size_t> chunks;
    } cases[] = {{0, {}}, {64, {64}}, {65, {64, 1}}, {130, {64, 64, 2}}};
    for (const Case& c : cases) {
        // The cases share one board, so the log is emptied before each. The client is built inside
        // the loop so that its claim ends before the next one starts.
        board.clear_wire();
        // The length also serves as the seed, so bytes left in memory by an earlier case cannot
        // pass for this one's.
        const Bytes data = pattern_bytes(c.length, uint8_t(c.length));
        AmlogicSoC soc;
        soc.writeMemory(base, data);
        Log expected;
        size_t pos = 0;
        for (size_t len : c.chunks) {
            const uint32_t a = base + uint32_t(pos);
            expected.push_back(vb::control_out(0x40, 0x01, uint16_t(a >> 16), uint16_t(a), slice(data, pos, len)));
            pos += len;
        }
        EXPECT_EQ(sent(), expected) << c.length;
        EXPECT_EQ(board.memory(base, c.length), data);
    }
}

TEST_F(BootRom, SimpleRequestsRefuseMoreThan64Bytes) {
    AmlogicSoC soc;
    EXPECT_EQ(error_of([&] { soc.writeSimpleMemory(0, pattern_bytes(65, 1)); }), "Maximum size of 64bytes");
    EXPECT_EQ(error_of([&] { soc.readSimpleMemory(0, 65); }), "Maximum size of 64bytes");
    // Empty input is treated differently by the two calls: a read of 0 bytes returns at once
    // without touching the bus, while an empty write below still sends its request, with no data
    // stage.
    EXPECT_TRUE(soc.readSimpleMemory(0, 0).empty());
    EXPECT_TRUE(board.wire().empty());
    soc.writeSimpleMemory(0x10, {});
    EXPECT_EQ(sent(), Log{vb::control_out(0x40, 0x01, 0, 0x10)});
}

TEST_F(BootRom, ReadMemoryReturnsChunksInAddressOrder) {
    // The first chunk runs across a 64 KiB boundary, and the second starts at 0x00020020: wValue
    // goes from 1 to 2 and wIndex from 0xFFE0 to 0x0020.
    const uint32_t base = 0x0001FFE0;
    const Bytes content = pattern_bytes(128, 9);
    board.poke(base, content);
    struct Case {
        size_t length;
        std::vector<size_t> chunks;
    } cases[] = {{0, {}}, {64, {64}}, {100, {64, 36}}, {128, {64, 64}}};
    for (const Case& c : cases) {
        board.clear_wire();
        AmlogicSoC soc;
        const std::vector<Bytes> got = soc.readMemory(base, c.length);
        std::vector<Bytes> expected_chunks;
        Log expected;
        size_t pos = 0;
        for (size_t len : c.chunks) {
            const uint32_t a = base + uint32_t(pos);
            expected_chunks.push_back(slice(content, pos, len));
            // The length asked for is that of the chunk: a read of 100 bytes asks for 64 and then
            // 36, not for 64 twice.
            expected.push_back(
                vb::control_in(0xC0, 0x02, uint16_t(a >> 16), uint16_t(a), uint16_t(len), slice(content, pos, len)));
            pos += len;
        }
        EXPECT_EQ(got, expected_chunks) << c.length;
        EXPECT_EQ(sent(), expected) << c.length;
    }
}

TEST_F(BootRom, ReadRegIsLittleEndianAndWhole) {
    board.poke(0xC1108000, Bytes{0x78, 0x56, 0x34, 0x12});
    AmlogicSoC soc;
    EXPECT_EQ(soc.readReg(0xC1108000), 0x12345678u);
    EXPECT_EQ(sent(), Log{vb::control_in(0xC0, 0x02, 0xC110, 0x8000, 4, {0x78, 0x56, 0x34, 0x12})});
    // A short answer is no smaller value.
    board.inject(vb::short_reply(vb::match::control(0x02), 3));
    try {
        soc.readReg(0xC1108000);
        ADD_FAILURE() << "a short answer was taken for a value";
    } catch (const kv::bootrom::ValueError& e) {
        EXPECT_STREQ(e.what(), "short read at 0xc1108000: the board answered 3 of 4 bytes");
    }
}

// All eight forms share request 0x04, with the operation in wValue and a data stage of four
// little-endian words: a1, data, mask, a2. Arguments do not map to words in order. writeRegBits
// takes the mask before the value, and the three copying forms put their second argument in a1 and
// their first in a2.
TEST_F(BootRom, NamedModifyFormsPlaceTheirFields) {
    // Arguments 0x1000, 0x2000, 0xFF in the order each form takes them.
    struct Case {
        const char* name;
        std::function<void(AmlogicSoC&)> call;
        uint16_t opcode;
        uint32_t a1, data, mask, a2;
    } cases[] = {
        {"writeReg", [](AmlogicSoC& s) { s.writeReg(0x1000, 0x12); }, 0, 0x1000, 0x12, 0, 0},
        {"maskRegAND", [](AmlogicSoC& s) { s.maskRegAND(0x1000, 0xFF); }, 1, 0x1000, 0, 0xFF, 0},
        {"maskRegOR", [](AmlogicSoC& s) { s.maskRegOR(0x1000, 0xFF); }, 2, 0x1000, 0, 0xFF, 0},
        {"maskRegNAND", [](AmlogicSoC& s) { s.maskRegNAND(0x1000, 0xFF); }, 3, 0x1000, 0, 0xFF, 0},
        {"writeRegBits", [](AmlogicSoC& s) { s.writeRegBits(0x1000, 0xFF, 0x12); }, 4, 0x1000, 0x12, 0xFF, 0},
        {"copyReg", [](AmlogicSoC& s) { s.copyReg(0x1000, 0x2000); }, 5, 0x2000, 0, 0, 0x1000},
        {"copyRegMaskAND", [](AmlogicSoC& s) { s.copyRegMaskAND(0x1000, 0x2000, 0xFF); }, 6, 0x2000, 0, 0xFF, 0x1000},
        {"memcpy", [](AmlogicSoC& s) { s.memcpy(0x2000, 0x1000, 8); }, 7, 0x1000, 8, 0, 0x2000},
    };
    for (const Case& c : cases) {
        board.clear_wire();
        AmlogicSoC soc;
        c.call(soc);
        EXPECT_EQ(sent(), Log{vb::control_out(0x40, 0x04, c.opcode, 0,
                                              cat({le32(c.a1), le32(c.data), le32(c.mask), le32(c.a2)}))})
            << c.name;
    }
}

// ---- large memory transfers ----

TEST_F(BootRom, LargeWriteSendsParameterBlockThenBlocks) {
    // The block count is length over block length: 65536 / 4096 = 16 and 8192 / 4096 = 2.
    struct Case {
        size_t length;
        uint16_t blocks;
    } cases[] = {{65536, 16}, {8192, 2}};
    for (const Case& c : cases) {
        board.clear_wire();
        const Bytes data = pattern_bytes(c.length, 3);
        AmlogicSoC soc;
        soc.writeLargeMemory(0xFFFA0000, data, 4096);
        // wValue carries the block length, wIndex the count, and the parameter block the address
        // and total length. The blocks follow directly, and nothing is read back after the last
        // one.
        Log expected{vb::control_out(0x40, 0x11, 4096, c.blocks, param(0xFFFA0000, uint32_t(c.length)))};
        for (size_t pos = 0; pos < c.length; pos += 4096)
            expected.push_back(vb::bulk_out(vb::EP_BULK_OUT, slice(data, pos, 4096)));
        EXPECT_EQ(sent(), expected) << c.length;
        EXPECT_EQ(board.memory(0xFFFA0000, c.length), data);
    }
}

TEST_F(BootRom, LargeTransfersRefuseWhatTheirFieldsCannotHold) {
    AmlogicSoC soc;
    const Bytes data = pattern_bytes(5000, 1);
    EXPECT_EQ(error_of([&] { soc.writeLargeMemory(0xFFFA0000, data, 4096); }),
              "Large Data must be a multiple of block length");
    EXPECT_EQ(error_of([&] { soc.readLargeMemory(0, 100, 64); }), "Large Data must be a multiple of block length");
    // A block length of zero has to be refused before the client divides by it.
    EXPECT_THROW(soc.writeLargeMemory(0, pattern_bytes(64, 1), 0), ValueError);
    EXPECT_THROW(soc.readLargeMemory(0, 64, 0), ValueError);
    // 65536 bytes are a whole multiple of the block length here, so the reason for refusal is that
    // 65536 does not fit the 16-bit wValue and would be cut to 0.
    EXPECT_THROW(soc.writeLargeMemory(0, pattern_bytes(65536, 1), 65536), ValueError);
    // One past the last 32-bit address. Cut to the parameter block's width it would become address
    // 0, so the client must refuse it rather than write there.
    EXPECT_THROW(soc.writeLargeMemory(0x100000000ull, pattern_bytes(64, 1), 64), ValueError);
    EXPECT_TRUE(board.wire().empty());
    // Zero bytes are a multiple of any block length, so these calls succeed, and they send
    // nothing.
    soc.writeLargeMemory(0, {}, 64);
    EXPECT_TRUE(soc.readLargeMemory(0, 0, 64).empty());
    EXPECT_TRUE(board.wire().empty());
}

TEST_F(BootRom, FillFlagPadsToAWholeBlock) {
    AmlogicSoC soc;
    const Bytes data = pattern_bytes(100, 1);
    // 100 bytes at a block length of 64 would be refused without the flag. With it, 28 zero bytes
    // are added, and the request announces the padded size: 128 bytes in 2 blocks.
    soc.writeLargeMemory(0x5000, data, 64, true);
    Bytes padded = data;
    padded.resize(128, 0);
    const Log log = sent();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], vb::control_out(0x40, 0x11, 64, 2, param(0x5000, 128)));
    EXPECT_EQ(board.memory(0x5000, 128), padded);
}

TEST_F(BootRom, LargeReadReturnsOneEntryOfBlocks) {
    const Bytes content = pattern_bytes(128, 5);
    board.poke(0x8000, content);
    AmlogicSoC soc;
    // Called without a block length to pin the default: the expected traffic below shows 64.
    const auto got = soc.readLargeMemory(0x8000, 128);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<Bytes>{slice(content, 0, 64), slice(content, 64, 64)}));
    EXPECT_EQ(sent(), (Log{vb::control_out(0x40, 0x12, 64, 2, param(0x8000, 128)),
                           vb::bulk_in(vb::EP_BULK_IN, 64, slice(content, 0, 64)),
                           vb::bulk_in(vb::EP_BULK_IN, 64, slice(content, 64, 64))}));
}

// A round trip by the large requests and another by the small ones, at separate addresses. Joining
// the returned blocks in order must give back what was written, including the 36-byte tail of the
// small one.
TEST_F(BootRom, ReadAfterWriteThroughEveryPath) {
    AmlogicSoC soc;
    const Bytes big = pattern_bytes(8192, 7);
    soc.writeLargeMemory(0x10000000, big, 4096);
    Bytes joined;
    for (const auto& transfer : soc.readLargeMemory(0x10000000, 8192, 4096))
        for (const Bytes& block : transfer) joined.insert(joined.end(), block.begin(), block.end());
    EXPECT_EQ(joined, big);

    const Bytes small = pattern_bytes(100, 8);
    soc.writeMemory(0x20000000, small);
    Bytes back;
    for (const Bytes& chunk : soc.readMemory(0x20000000, 100)) back.insert(back.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(back, small);
}

// ---- BL2 data service ----

class Bl2 : public BootRom {
protected:
    // Puts the board into BL2 with one scripted request and fetches it.
    std::pair<uint32_t, uint32_t> start(Bl2Request req, size_t image_size = 200000) {
        image = pattern_bytes(image_size, 11);
        board.set_bl2(image, {req});
        // The client is created here and not with the fixture because its constructor needs the
        // board that SetUp adds.
        soc.emplace();
        soc->run(0xFFFA0000);
        // Drops the claim and the run request, so that a test's log begins with the fetch request
        // 0x50.
        board.clear_wire();
        return soc->getBootAMLC();
    }
    // The bytes the image holds for a request, with both ends clamped to the image's size. A
    // request at 300000 on a 200000-byte image gives an empty result rather than an invalid slice.
    // The end is summed in size_t so that offset plus length does not wrap at 32 bits.
    Bytes data_for(Bl2Request r) const {
        const size_t b = std::min<size_t>(r.offset, image.size());
        const size_t e = std::min<size_t>(size_t(r.offset) + r.length, image.size());
        return slice(image, b, e - b);
    }

    Bytes image;
    // Declared in the derived fixture, so it is destroyed before the base's board: the client
    // closes its connection while the virtual bus still exists.
    std::optional<AmlogicSoC> soc;
};

TEST_F(Bl2, FetchSendsRequestReadsAndAcknowledges) {
    const auto [length, offset] = start({4096, 0x10000});
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(offset, 0x10000u);
    const Log log = sent();
    ASSERT_EQ(log.size(), 3u);
    // The request names the 512 bytes that the following bulk read asks for. The reply's own
    // fields have been checked through the returned pair, so for the read the endpoint and size
    // suffice. The OKAY answer is padded with zeros to 16 bytes.
    EXPECT_EQ(log[0], vb::control_out(0x40, 0x50, 512, 0));
    EXPECT_EQ(log[1].endpoint, vb::EP_BULK_IN);
    EXPECT_EQ(log[1].asked, 512u);
    EXPECT_EQ(log[2], vb::bulk_out(vb::EP_BULK_OUT, cat({{'O', 'K', 'A', 'Y'}, Bytes(12, 0)})));
}

TEST_F(Bl2, TransfersPiecesAndAmlsBlock) {
    struct Piece {
        // wValue is the position within the data in units of 512 bytes, and wIndex is the length
        // minus one, which lets 16 bits express 65536. For 65537 bytes the second transfer starts
        // at 65536 / 512 = 128 and carries one byte, so its wIndex is 0.
        uint16_t wValue, wIndex;
        std::vector<size_t> pieces;
    };
    struct Case {
        Bl2Request req;
        std::vector<Piece> transfers;
        // Unlike the data transfers, which count from the start of the data, the AMLS request
        // carries the offset in the image divided by 512 and rounded down: 0x20000 gives 0x100,
        // and 128 * 512 + 256 gives 128.
        uint16_t amls_wValue;
        // The block is as long as the data, but at least the 16 bytes of its header and at most
        // 512: 10 gives 16, 100 stays 100, 1000 gives 512.
        size_t amls_length;
    } cases[] = {
        {{65536, 0}, {{0, 65535, {16384, 16384, 16384, 16384}}}, 0, 512},
        {{65537, 0}, {{0, 65535, {16384, 16384, 16384, 16384}}, {128, 0, {1}}}, 0, 512},
        {{100, 0x20000}, {{0, 99, {100}}}, 0x100, 100},
        {{10, 0x20000}, {{0, 9, {10}}}, 0x100, 16},
        {{1000, 128 * 512 + 256}, {{0, 999, {1000}}}, 128, 512},
        // The last offset the AMLS request carries, far past the image's end.
        {{10, 65535 * 512 + 511}, {}, 0xFFFF, 16},
    };
    for (const Case& c : cases) {
        const int id = renew();
        image = pattern_bytes(200000, 11);
        board.set_bl2(image, {c.req}, id);
        AmlogicSoC s;
        s.run(0xFFFA0000);
        s.getBootAMLC();
        board.clear_wire(id);
        const Bytes data = data_for(c.req);
        s.writeAMLCData(0, c.req.offset, data);

        Log expected;
        size_t pos = 0;
        for (const Piece& t : c.transfers) {
            expected.push_back(vb::control_out(0x40, 0x60, t.wValue, t.wIndex));
            for (size_t len : t.pieces) {
                expected.push_back(vb::bulk_out(vb::EP_BULK_OUT, slice(data, pos, len)));
                pos += len;
            }
            // The acknowledgement's content is the board's own, so it is copied from the log. The
            // number of entries expected so far is its index: after one request and four pieces
            // that is 5.
            expected.push_back(transfers(board.wire(id))[expected.size()]);  // the board's ack, as answered
        }
        const Bytes amls = wire::amls_block(0, data);
        ASSERT_EQ(amls.size(), c.amls_length);
        expected.push_back(vb::control_out(0x40, 0x60, c.amls_wValue, uint16_t(c.amls_length - 1)));
        expected.push_back(vb::bulk_out(vb::EP_BULK_OUT, amls));
        const Log got = transfers(board.wire(id));
        // The one extra entry is the acknowledgement of the AMLS block. It is likewise taken from
        // the log before the two are compared.
        ASSERT_EQ(got.size(), expected.size() + 1) << vb::to_string(got);
        expected.push_back(got.back());
        EXPECT_EQ(got, expected) << c.req.length;
        for (const WireEntry& e : got) {
            if (e.in()) {
                EXPECT_EQ(e.asked, 16u);
            }
        }
        EXPECT_EQ(board.error(id), "") << c.req.length;
        // The board counted the scripted request as served, so the transfers matched not just the
        // expected log but also what the board was waiting for.
        EXPECT_EQ(board.bl2_served(id), 1u);
    }
}

TEST_F(Bl2, AmlsHeaderCarriesSeqAndChecksum) {
    start({100, 0});
    const Bytes data = data_for({100, 0});
    // 255 is the largest sequence number that fits the header's single byte, at position 4.
    soc->writeAMLCData(255, 0, data);
    const Log log = sent();
    // The log ends with the acknowledgement, so the AMLS block is the entry before it. Counting
    // from the end also skips the fetch's traffic, which is still in the log.
    const Bytes& amls = log[log.size() - 2].data;
    ASSERT_EQ(amls.size(), 100u);
    // The 16-byte header takes the place of the first 16 data bytes instead of being put in front
    // of them, so the data resumes at its own position 16. The checksum covers the data as passed
    // in, including the bytes the header replaces.
    EXPECT_EQ(slice(amls, 0, 16), cat({{'A', 'M', 'L', 'S', 0xFF, 0, 0, 0}, le32(wire::amls_checksum(data)), le32(0)}));
    EXPECT_EQ(slice(amls, 16, 84), slice(data, 16, 84));
}

TEST_F(Bl2, SeqBeyondOneByteFailsAfterTheData) {
    start({100, 0});
    board.clear_wire();
    // 256 does not fit the sequence byte. The check comes when the AMLS block is built, after the
    // data transfer has gone out, so a caller who gets this exception has already sent the board
    // its data.
    EXPECT_THROW(soc->writeAMLCData(256, 0, data_for({100, 0})), ValueError);
    const Log log = sent();
    ASSERT_EQ(log.size(), 3u);  // the data transfer and its ack, no AMLS block
    EXPECT_EQ(log[0], vb::control_out(0x40, 0x60, 0, 99));
}

TEST_F(Bl2, EmptyDataSendsTheBareHeader) {
    start({100, 300000});  // beyond the image's end
    board.clear_wire();
    soc->writeAMLCData(0, 300000, {});
    const Log log = sent();
    ASSERT_EQ(log.size(), 3u);
    // No data transfer is made, and the AMLS request comes first. 300000 / 512 rounds down to 585,
    // and 15 is the bare header's 16 bytes minus one.
    EXPECT_EQ(log[0], vb::control_out(0x40, 0x60, 300000 / 512, 15));
    EXPECT_EQ(log[1].data, cat({{'A', 'M', 'L', 'S', 0, 0, 0, 0}, le32(0), le32(0)}));
}

// The first four bytes decide and the rest is ignored. An answer that is too short, in lower case
// or empty is refused, and the error shows the bytes received.
TEST_F(Bl2, WriteAcknowledgementMustBeginWithOkay) {
    struct Case {
        Bytes ack;
        bool ok;
    } cases[] = {
        {cat({{'O', 'K', 'A', 'Y'}, pattern_bytes(12, 1)}), true},
        {{'O', 'K', 'A'}, false},
        {{'o', 'k', 'a', 'y'}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        const int id = renew();
        image = pattern_bytes(200000, 11);
        // 70000 bytes take two data transfers, 65536 and then 4464, so a refused first
        // acknowledgement has a second transfer to hold back.
        board.set_bl2(image, {{70000, 0}}, id);
        AmlogicSoC s;
        s.run(0xFFFA0000);
        s.getBootAMLC();
        board.clear_wire(id);
        board.inject(vb::replace(m::bulk_in_after(proto::REQ_WRITE_AMLC), c.ack), id);
        const std::string err = error_of([&] { s.writeAMLCData(0, 0, data_for({70000, 0})); });
        const Log log = transfers(board.wire(id));
        if (c.ok) {
            EXPECT_EQ(err, "(no error)");
        } else {
            EXPECT_EQ(err, "Invalid AMLC Data Write Ack " + wire::render(c.ack));
            ASSERT_EQ(log.size(), 6u);  // first transfer's request, four pieces, ack: then nothing
            EXPECT_TRUE(log.back().in());
        }
    }
}

// The tag is checked on a reply long enough to hold the fields, and the length on one with the
// right tag, so each case can fail for one reason. Six bytes end before the length and offset
// fields, which start at byte 8.
TEST_F(Bl2, RequestTagAndLengthAreChecked) {
    const Bytes amls = cat({{'A', 'M', 'L', 'S'}, pattern_bytes(12, 1)});
    struct Case {
        Bytes reply;
        std::string error;
    } cases[] = {
        {amls, "Invalid AMLC Request " + wire::render(amls)},
        {{'A', 'M', 'L', 'C', 1, 2}, "AMLC Request too short (6 bytes): AMLC\\x01\\x02"},
    };
    for (const Case& c : cases) {
        const int id = renew();
        board.set_bl2(pattern_bytes(1000, 1), {{100, 0}}, id);
        AmlogicSoC s;
        s.run(0xFFFA0000);
        board.clear_wire(id);
        board.inject(vb::replace(m::bulk_in_after(proto::REQ_GET_AMLC), c.reply), id);
        EXPECT_EQ(error_of([&] { s.getBootAMLC(); }), c.error);
        // The request and the read are all that went out. Without the OKAY answer, the board is
        // not told that its request was accepted.
        EXPECT_EQ(transfers(board.wire(id)).size(), 2u);  // no OKAY reply
    }
}

TEST_F(Bl2, OnlyTagLengthAndOffsetOfTheFetchMatter) {
    for (uint8_t seed : {1, 2, 3}) {
        const int id = renew();
        board.set_bl2(pattern_bytes(1000, 1), {{100, 0}}, id);
        // The whole reply is filled from the seed, then the tag at byte 0 and the two fields at
        // bytes 8 to 15 are laid over it. Bytes 4 to 7 and those from 16 on differ between rounds,
        // yet the result must not.
        Bytes reply = pattern_bytes(512, seed);
        std::copy_n("AMLC", 4, reply.begin());
        const Bytes fields = cat({le32(0x1234), le32(0xABCD)});
        std::copy(fields.begin(), fields.end(), reply.begin() + 8);
        AmlogicSoC s;
        s.run(0xFFFA0000);
        board.inject(vb::replace(m::bulk_in_after(proto::REQ_GET_AMLC), reply), id);
        // Length comes from byte 8 and offset from byte 12. Both differ from the scripted {100,
        // 0}, so they can only have come from the replaced reply.
        EXPECT_EQ(s.getBootAMLC(), (std::pair<uint32_t, uint32_t>{0x1234, 0xABCD})) << int(seed);
    }
}

TEST_F(Bl2, NoRequestWithin100MsTimesOut) {
    board.set_bl2(pattern_bytes(1000, 1), {{100, 0}});
    AmlogicSoC s;
    s.run(0xFFFA0000);
    board.inject(vb::no_bl2_request());
    // Checks the kind of failure and not its timing, which BulkTransfersGiveUpAfterTheirOwnLimit
    // measures for the same silence.
    const UsbFailure failure = usb_failure_of([&] { s.getBootAMLC(); });
    EXPECT_EQ(failure.code, usb::ERROR_TIMEOUT) << failure.what;
}

// Calls the single-transfer step directly, without writeAMLCData's splitting. The offset 65536 *
// 512 needs a wValue of 65536, one too many for 16 bits, and 65537 bytes need a wIndex of 65536.
// No data at all would make length minus one wrap to 65535. All three must be refused before
// anything is sent.
TEST_F(Bl2, DirectTransferOutsideItsFieldsIsRefused) {
    start({100, 0});
    board.clear_wire();
    EXPECT_THROW(AmlogicSoCAccess::_writeAMLCData(*soc, 65536ull * 512, pattern_bytes(10, 1)), ValueError);
    EXPECT_THROW(AmlogicSoCAccess::_writeAMLCData(*soc, 0, {}), ValueError);
    EXPECT_THROW(AmlogicSoCAccess::_writeAMLCData(*soc, 0, pattern_bytes(65537, 1)), ValueError);
    EXPECT_TRUE(board.wire().empty());
}

}  // namespace
