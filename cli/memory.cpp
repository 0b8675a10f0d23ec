// The memory, register, boot ROM and BL2 commands: one request or a few of the
// boot-ROM client each, for a board in Maskrom mode.
#include <QFile>
#include <QSaveFile>


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "upload/image.h"
#include "upload/upload.h"
#include "system/stop.h"
#include "cli/args.h"
#include "cli/common.h"
#include "system/files.h"
#include "cli/port.h"

namespace kv::cli {
namespace {

// Where dump writes. "-" is standard output, written as the blocks come. Any other
// FILE is a new file or an existing regular file (a link to one writes the file it
// points at, and stays a link): written whole or not at all, through a temporary
// file beside it that is renamed over it only once every byte is in, so that a
// failed or stopped read leaves what FILE held. A device, FIFO, socket or folder is
// refused, since a file renamed over it would replace what it is (as root, /dev/null
// would become a file). All this is looked at before the board is touched, so that a
// bad path costs nothing.
class OutputFile {
public:
    explicit OutputFile(const QString& path) : path_(path) {
        if (to_stdout()) return;
        refuse_unless_regular();
        if (!file_.open(QIODevice::WriteOnly)) fail(file_.errorString());
    }
    void write(ByteView data) {
        const auto n = static_cast<qint64>(data.size());
        if (to_stdout()) {
            if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) throw_write_error();
            return;
        }
        errno = 0;
        if (file_.write(reinterpret_cast<const char*>(data.data()), n) != n) fail_io(errno);
    }
    // Puts a file in place; flushes standard output.
    void commit() {
        if (to_stdout()) {
            if (std::fflush(stdout) != 0) throw_write_error();
            return;
        }
        refuse_unless_regular();  // something else may have taken its name meanwhile
        errno = 0;
        if (!file_.commit()) fail_io(errno);
    }

private:
    bool to_stdout() const { return path_ == QLatin1String("-"); }
    [[noreturn]] void fail(const QString& why) const { throw Failure(QString("cannot write %1: %2").arg(path_, why)); }
    // Where the buffered bytes fail to go out at commit (a full disk), QSaveFile's own
    // text is "Unknown error"; errno still holds the cause then.
    [[noreturn]] void fail_io(int saved_errno) const {
        QString why = file_.errorString();
        if ((why.isEmpty() || why == QLatin1String("Unknown error")) && saved_errno != 0)
            why = QString::fromLocal8Bit(std::strerror(saved_errno));
        fail(why);
    }
    void refuse_unless_regular() const {
        const char* what = system::non_regular_kind(path_);
        if (!what) return;
        fail(QString("not a regular file but %1, which a dump would replace; '-' writes to standard output")
                 .arg(QLatin1String(what)));
    }
    QString path_;
    QSaveFile file_{to_stdout() ? QString() : path_};
};

// The board, with every operation of several transfers ending between two of them
// once a stop signal has come.
bootrom::AmlogicSoC open_board(const QCommandLineParser& p) {
    bootrom::AmlogicSoC soc = connect(p);
    soc.between_transfers = system::check_stop;
    return soc;
}

const QCommandLineOption block_option(QStringList{"b", "block"},
                                      "Block length of the bulk transfers, 1 to 65535 (default 64).", "N", "64");
const QCommandLineOption fill_option("fill",
                                     "Accept a length that is not a multiple of the block length: the last "
                                     "block is filled up with zeros (on a read, the extra bytes are dropped).");
const QCommandLineOption no_keep_power_option("no-keep-power", "Start the code without the keep-power-on flag.");

size_t block_length(const QCommandLineParser& p) {
    const auto n = static_cast<size_t>(parse_number(p.value(block_option), "block length", 65535));
    if (n == 0) throw UsageError("bad block length '0': must be 1 to 65535");
    return n;
}

// A length that is not a whole number of blocks, without --fill, is refused before
// the board is asked anything, naming the block length and what would do instead.
void check_whole_blocks(const QCommandLineParser& p, uint64_t length, size_t block, const QString& what,
                        const QString& fill_does) {
    if (length % block == 0 || p.isSet(fill_option)) return;
    throw UsageError(QString("%1 is not a multiple of the block length, %2: give a block length that divides it "
                             "with --block N (1 to 65535), or --fill to %3")
                         .arg(what)
                         .arg(block)
                         .arg(fill_does)
                         .toStdString());
}

// Joins the pieces a read gave back, up to the first one shorter than asked for;
// a short piece means the board stopped there, and the bytes after it are not
// where their position would say.
struct Joined {
    std::vector<uint8_t> data;
    bool short_read = false;
};

Joined join(const std::vector<Bytes>& pieces, size_t piece_length, uint64_t wanted) {
    Joined j;
    for (const Bytes& p : pieces) {
        j.data.insert(j.data.end(), p.begin(), p.end());
        if (p.size() < piece_length && j.data.size() < wanted) {
            j.short_read = true;
            break;
        }
    }
    if (j.data.size() > wanted) j.data.resize(static_cast<size_t>(wanted));
    if (j.data.size() < wanted) j.short_read = true;
    return j;
}

[[noreturn]] void short_read(uint32_t address, size_t got, uint64_t wanted) {
    throw Failure(QString::asprintf("short read at 0x%x: the board answered %zu of %llu bytes", address, got,
                                    static_cast<unsigned long long>(wanted)));
}

int cmd_peek(const Invocation& inv) {
    const uint32_t address = parse_u32(inv.args[0], "ADDR");
    const uint64_t length = inv.args.size() > 1 ? parse_u32(inv.args[1], "LEN") : 64;
    check_range(address, length);
    bootrom::AmlogicSoC soc = open_board(inv.options);
    // A request at a time, shown as it comes: memory holds one request's bytes
    // whatever LEN is, and what came before a failure is on the screen. Each request
    // is a whole number of 16-byte lines; the board's hook looks for a stop before it.
    uint64_t got = 0;
    while (got < length) {
        const auto len = static_cast<size_t>(std::min<uint64_t>(bootrom::proto::MAX_SIMPLE_LENGTH, length - got));
        const uint32_t at = address + static_cast<uint32_t>(got);
        const Joined j = join(soc.readMemory(at, len), bootrom::proto::MAX_SIMPLE_LENGTH, len);
        for (const QString& line : hex_dump(at, j.data)) out(line);
        got += j.data.size();
        if (j.short_read) short_read(address, static_cast<size_t>(got), length);
    }
    return EXIT_OK;
}

int cmd_dump(const Invocation& inv) {
    const uint32_t address = parse_u32(inv.args[0], "ADDR");
    const uint64_t length = parse_u32(inv.args[1], "LEN");
    const size_t block = block_length(inv.options);
    check_range(address, length);
    check_whole_blocks(inv.options, length, block, QString("LEN %1").arg(length),
                       QString("read whole blocks and keep the first %1 bytes").arg(length));
    OutputFile file(inv.args[2]);
    bootrom::AmlogicSoC soc = open_board(inv.options);
    // Each block goes out as it comes, so that memory holds one block whatever LEN
    // is. After a short block nothing more is taken: the bytes after it are not
    // where their position would say.
    uint64_t got = 0;
    bool cut = false;
    soc.readLargeMemory(
        address, length,
        [&](ByteView b) {
            if (cut) return;
            const size_t keep = static_cast<size_t>(std::min<uint64_t>(b.size(), length - got));
            file.write(b.first(keep));
            got += keep;
            cut = b.size() < block && got < length;
        },
        block, inv.options.isSet(fill_option));
    // Short: standard output has what came, a file stays as it was.
    if (got < length) short_read(address, static_cast<size_t>(got), length);
    file.commit();
    return EXIT_OK;
}

int cmd_load(const Invocation& inv) {
    const uint32_t address = parse_u32(inv.args[0], "ADDR");
    const size_t block = block_length(inv.options);
    const QString& path = inv.args[1];
    // As much as the address space above ADDR holds, read a block at a time as it goes
    // out. The limit is the address space's, not the file's: said so, in its terms.
    const std::unique_ptr<QFile> file = upload::open_image(path, std::numeric_limits<int64_t>::max());
    const auto size = static_cast<uint64_t>(file->size());
    const uint64_t room = (uint64_t{1} << 32) - address;
    if (size > room)
        throw Failure(QString("Cannot load %1 at 0x%2: it has %3 bytes, and the 32-bit address space above 0x%2 "
                              "holds %4")
                          .arg(path, QString::number(address, 16))
                          .arg(size)
                          .arg(room));
    check_whole_blocks(inv.options, size, block, QString("the size of %1, %2 bytes,").arg(path).arg(size),
                       QStringLiteral("fill the last block up with zeros"));
    bootrom::AmlogicSoC soc = open_board(inv.options);
    Bytes piece;
    uint64_t read = 0;
    auto changed = [&](const QString& what) {
        return Failure(QString("Cannot read %1: %2: the file changed while it was read").arg(path, what));
    };
    soc.writeLargeMemory(
        address, size,
        [&](uint64_t, size_t n) {
            piece.resize(n);
            for (size_t at = 0; at < n;) {
                const qint64 got = file->read(reinterpret_cast<char*>(piece.data() + at), qint64(n - at));
                if (got < 0) throw Failure(QString("Cannot read %1: %2").arg(path, file->errorString()));
                if (got == 0) throw changed(QString("%1 bytes read where it had %2").arg(read + at).arg(size));
                at += static_cast<size_t>(got);
            }
            read += n;
            return ByteView(piece);
        },
        block, inv.options.isSet(fill_option));
    char extra;
    if (file->read(&extra, 1) > 0) throw changed(QString("more than its %1 bytes").arg(size));
    return EXIT_OK;
}

int cmd_poke(const Invocation& inv) {
    const uint32_t address = parse_u32(inv.args[0], "ADDR");
    const std::vector<uint8_t> bytes = parse_hex_bytes(inv.args.mid(1));
    check_range(address, bytes.size());
    bootrom::AmlogicSoC soc = open_board(inv.options);
    soc.writeMemory(address, bytes);
    return EXIT_OK;
}

int cmd_reg(const Invocation& inv) {
    const uint32_t address = parse_u32(inv.args[0], "ADDR");
    if (inv.args.size() > 1) {
        const uint32_t value = parse_u32(inv.args[1], "VALUE");
        bootrom::AmlogicSoC soc = open_board(inv.options);
        soc.writeReg(address, value);
    } else {
        bootrom::AmlogicSoC soc = open_board(inv.options);
        out(QString::asprintf("0x%08x", soc.readReg(address)));
    }
    return EXIT_OK;
}

// The register forms of the modify-memory request, all alike: numbers in, one call.
template <typename F>
std::function<int(const Invocation&)> numbers_call(std::vector<const char*> names, F call) {
    return [names, call](const Invocation& inv) {
        std::vector<uint32_t> v;
        for (size_t i = 0; i < names.size(); ++i) v.push_back(parse_u32(inv.args[static_cast<int>(i)], names[i]));
        bootrom::AmlogicSoC soc = open_board(inv.options);
        call(soc, v);
        return EXIT_OK;
    };
}

int cmd_reg_copy(const Invocation& inv) {
    const uint32_t source = parse_u32(inv.args[0], "SRC");
    const uint32_t dest = parse_u32(inv.args[1], "DEST");
    if (inv.args.size() > 2) {
        const uint32_t mask = parse_u32(inv.args[2], "MASK");
        bootrom::AmlogicSoC soc = open_board(inv.options);
        soc.copyRegMaskAND(source, dest, mask);
    } else {
        bootrom::AmlogicSoC soc = open_board(inv.options);
        soc.copyReg(source, dest);
    }
    return EXIT_OK;
}

int cmd_modify(const Invocation& inv) {
    const uint16_t opcode = parse_u16(inv.args[0], "OPCODE");
    const uint32_t a1 = parse_u32(inv.args[1], "ADDR1");
    const uint32_t data = parse_u32(inv.args[2], "DATA");
    const uint32_t mask = parse_u32(inv.args[3], "MASK");
    const uint32_t a2 = parse_u32(inv.args[4], "ADDR2");
    bootrom::AmlogicSoC soc = open_board(inv.options);
    soc.modifyMemory(opcode, a1, data, mask, a2);
    return EXIT_OK;
}

int cmd_go(const Invocation& inv) {
    const uint32_t address = parse_u32(inv.args[0], "ADDR");
    bootrom::AmlogicSoC soc = open_board(inv.options);
    soc.run(address, !inv.options.isSet(no_keep_power_option));
    return EXIT_OK;
}

int cmd_nop(const Invocation& inv) {
    bootrom::AmlogicSoC soc = open_board(inv.options);
    soc.nop();
    return EXIT_OK;
}

int cmd_password(const Invocation& inv) {
    // A longer file is refused before the board, a shorter one by the request.
    const QByteArray password = read_file(inv.args[0], 64);
    bootrom::AmlogicSoC soc = open_board(inv.options);
    soc.sendPassword(view(password));
    return EXIT_OK;
}

int cmd_tpl(const Invocation& inv) {
    const uint16_t subcode = parse_u16(inv.args[0], "SUBCODE");
    const QByteArray command = inv.args[1].toUtf8();
    bootrom::AmlogicSoC soc = open_board(inv.options);
    soc.tplCommand(subcode, view(command));
    return EXIT_OK;
}

int cmd_amlc(const Invocation& inv) {
    bootrom::AmlogicSoC soc = open_board(inv.options);
    const auto [length, offset] = soc.getBootAMLC();
    out(QString::asprintf("dataSize=%u offset=%u", length, offset));
    return EXIT_OK;
}

int cmd_amlc_data(const Invocation& inv) {
    const uint32_t length = parse_u32(inv.args[1], "LENGTH");
    const uint32_t offset = parse_u32(inv.args[2], "OFFSET");
    const auto seq = static_cast<unsigned>(parse_number(inv.args[3], "SEQ", 255));
    const QByteArray file = read_file(inv.args[0], upload::MAX_IMAGE_BYTES);
    bootrom::AmlogicSoC soc = open_board(inv.options);
    soc.writeAMLCData(seq, offset, upload::request_slice(view(file), offset, length));
    return EXIT_OK;
}

}  // namespace

std::vector<Command> memory_group() {
    return {
        {"Memory", "peek", "ADDR [LEN]", "Hex dump of LEN bytes (default 64) read at ADDR.", "", 1, 2, {}, cmd_peek},
        {"Memory",
         "poke",
         "ADDR HEXBYTES...",
         "Write bytes, given in hex (e.g. 'de ad be ef'), at ADDR.",
         "",
         2,
         -1,
         {},
         cmd_poke},
        {"Memory",
         "dump",
         "ADDR LEN FILE",
         "Read LEN bytes at ADDR by large transfers into FILE ('-': stdout).",
         "LEN must be a multiple of the block length unless --fill is given. FILE is written\n"
         "whole or not at all; a device, FIFO, socket or folder is refused before the board is asked.",
         3,
         3,
         {block_option, fill_option},
         cmd_dump},
        {"Memory",
         "load",
         "ADDR FILE",
         "Write FILE at ADDR by large transfers.",
         "The file's size must be a multiple of the block length unless --fill is given. It may\n"
         "be as long as the address space above ADDR, and is read a block at a time as it goes out.",
         2,
         2,
         {block_option, fill_option},
         cmd_load},
        {"Memory",
         "memcpy",
         "DEST SRC N",
         "Have the boot ROM copy N bytes from SRC to DEST.",
         "",
         3,
         3,
         {},
         numbers_call({"DEST", "SRC", "N"}, [](bootrom::AmlogicSoC& s, const auto& v) { s.memcpy(v[0], v[1], v[2]); })},
        {"Registers",
         "reg",
         "ADDR [VALUE]",
         "Read the 32-bit register at ADDR, or write VALUE to it.",
         "",
         1,
         2,
         {},
         cmd_reg},
        {"Registers",
         "reg-and",
         "ADDR MASK",
         "AND the register at ADDR with MASK.",
         "",
         2,
         2,
         {},
         numbers_call({"ADDR", "MASK"}, [](bootrom::AmlogicSoC& s, const auto& v) { s.maskRegAND(v[0], v[1]); })},
        {"Registers",
         "reg-or",
         "ADDR MASK",
         "OR the register at ADDR with MASK.",
         "",
         2,
         2,
         {},
         numbers_call({"ADDR", "MASK"}, [](bootrom::AmlogicSoC& s, const auto& v) { s.maskRegOR(v[0], v[1]); })},
        {"Registers",
         "reg-nand",
         "ADDR MASK",
         "Clear the bits of MASK in the register at ADDR.",
         "",
         2,
         2,
         {},
         numbers_call({"ADDR", "MASK"}, [](bootrom::AmlogicSoC& s, const auto& v) { s.maskRegNAND(v[0], v[1]); })},
        {"Registers",
         "reg-bits",
         "ADDR MASK VALUE",
         "Set the bits of MASK in the register at ADDR to VALUE's.",
         "",
         3,
         3,
         {},
         numbers_call({"ADDR", "MASK", "VALUE"},
                      [](bootrom::AmlogicSoC& s, const auto& v) { s.writeRegBits(v[0], v[1], v[2]); })},
        {"Registers",
         "reg-copy",
         "SRC DEST [MASK]",
         "Copy register SRC to DEST, ANDed with MASK if given.",
         "",
         2,
         3,
         {},
         cmd_reg_copy},
        {"Registers",
         "modify",
         "OPCODE ADDR1 DATA MASK ADDR2",
         "Send a raw modify-memory request.",
         "",
         5,
         5,
         {},
         cmd_modify},
        {"Boot ROM",
         "go",
         "ADDR [--no-keep-power]",
         "Start the code at ADDR.",
         "",
         1,
         1,
         {no_keep_power_option},
         cmd_go},
        {"Boot ROM", "nop", "", "Send the no-operation request.", "", 0, 0, {}, cmd_nop},
        {"Boot ROM", "password", "FILE", "Send the 64-byte password held in FILE.", "", 1, 1, {}, cmd_password},
        {"Boot ROM",
         "tpl",
         "SUBCODE COMMAND",
         "Send COMMAND, as text, as a TPL command with SUBCODE.",
         "",
         2,
         2,
         {},
         cmd_tpl},
        {"BL2",
         "amlc",
         "",
         "Fetch and acknowledge BL2's next data request; print its size and offset.",
         "",
         0,
         0,
         {},
         cmd_amlc},
        {"BL2",
         "amlc-data",
         "IMAGE LENGTH OFFSET SEQ",
         "Serve one BL2 request: LENGTH bytes of IMAGE from OFFSET, then the AMLS block with SEQ.",
         "",
         4,
         4,
         {},
         cmd_amlc_data},
    };
}

}  // namespace kv::cli
