// kvboot: the command-line companion of the window. It has no protocol code of its
// own: every command is a call into kv::board or kv::AmlogicSoC, and its job is the
// arguments, the output and the exit status.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "board/flash.h"
#include "board/tools.h"
#include "bootrom/amlogic_soc.h"
#include "cli/args.h"

using namespace std::chrono_literals;

namespace kv::cli {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The operation failed; kvboot exits 1 after printing the message.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    explicit Failure(const QString& msg) : std::runtime_error(msg.toStdString()) {}
};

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

// ---- board state ----

// The window's ranking of the probes' answers.
QString board_mode() {
    if (board::is_fastboot()) return QStringLiteral("Fastboot mode");
    if (board::is_usbdisk()) return QStringLiteral("USB disk mode");
    if (board::aml_ready()) return QStringLiteral("Maskrom mode");
    return QStringLiteral("Not detected");
}

QString mode_text(const QString& word) {
    if (word == "maskrom") return QStringLiteral("Maskrom mode");
    if (word == "fastboot") return QStringLiteral("Fastboot mode");
    if (word == "usbdisk") return QStringLiteral("USB disk mode");
    if (word == "none") return QStringLiteral("Not detected");
    throw UsageError(QString("bad MODE '%1': expected maskrom, fastboot, usbdisk or none").arg(word).toStdString());
}

// ---- files ----

QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw Failure(QString("cannot read %1: %2").arg(path, file.errorString()));
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Failure(QString("cannot read %1: %2").arg(path, file.errorString()));
    return data;
}

ByteView view(const QByteArray& data) {
    return {reinterpret_cast<const uint8_t*>(data.constData()), static_cast<size_t>(data.size())};
}

// "-" is standard output. Opened before the board is touched, so that a bad path
// costs nothing.
class OutputFile {
public:
    explicit OutputFile(const QString& path) : path_(path) {
        const bool ok = path == "-" ? file_.open(stdout, QIODevice::WriteOnly)
                                    : file_.open(QIODevice::WriteOnly | QIODevice::Truncate);
        if (!ok) throw Failure(QString("cannot write %1: %2").arg(path, file_.errorString()));
    }
    void write(const std::vector<uint8_t>& data) {
        const auto n = file_.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
        if (n != static_cast<qint64>(data.size()) || !file_.flush())
            throw Failure(QString("cannot write %1: %2").arg(path_, file_.errorString()));
    }

private:
    QString path_;
    QFile file_{path_ == "-" ? QString() : path_};
};

// ---- the progress indicator of `run` ----

// Drawn on standard error while that is a terminal; cleared before each progress
// line so that the lines on standard output stay whole.
class Progress {
public:
    Progress() : on_(isatty(STDERR_FILENO) == 1) {}
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(uint64_t served, uint64_t size) {
        served_ = served;
        size_ = size;
        known_ = true;
        draw();
    }
    void clear() {
        if (!drawn_) return;
        fputs("\r\033[K", stderr);
        fflush(stderr);
        drawn_ = false;
    }
    void draw() {
        if (!on_ || !known_) return;
        const uint64_t pct = size_ == 0 ? 100 : std::min<uint64_t>(100, served_ * 100 / size_);
        char bar[31];
        const size_t fill = static_cast<size_t>(pct * 30 / 100);
        for (size_t i = 0; i < 30; ++i) bar[i] = i < fill ? '#' : '.';
        bar[30] = '\0';
        fprintf(stderr, "\r\033[K[%s] %3u%%  %llu of %llu bytes served", bar, static_cast<unsigned>(pct),
                static_cast<unsigned long long>(served_), static_cast<unsigned long long>(size_));
        fflush(stderr);
        drawn_ = true;
    }

private:
    bool on_;
    bool known_ = false;
    bool drawn_ = false;
    uint64_t served_ = 0;
    uint64_t size_ = 0;
};

// A testing aid: tests shorten the 2-second wait for BL2 with KVBOOT_BL2_PAUSE_MS.
std::chrono::milliseconds bl2_pause() {
    const QByteArray value = qgetenv("KVBOOT_BL2_PAUSE_MS");
    if (value.isNull()) return board::FlashOptions{}.pause;
    return std::chrono::milliseconds(parse_number(QString::fromUtf8(value), "KVBOOT_BL2_PAUSE_MS", 600000));
}

// ---- the command table ----

struct Invocation {
    QStringList args;
    const QCommandLineParser& options;
};

struct Command {
    const char* group;
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* details;  // may be empty
    int min_args;
    int max_args;  // -1: any number
    std::vector<QCommandLineOption> options;
    std::function<int(const Invocation&)> run;
};

const QCommandLineOption timeout_option(QStringList{"t", "timeout"},
                                        "Give up after S seconds (default 30); 0 checks once.", "S", "30");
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

int cmd_status(const Invocation&) {
    out(board_mode());
    return EXIT_OK;
}

int cmd_wait(const Invocation& inv) {
    const QString want = mode_text(inv.args[0]);
    const uint64_t seconds = parse_number(inv.options.value(timeout_option), "timeout", 86400);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const QString mode = board_mode();
        if (mode == want) {
            out(mode);
            return EXIT_OK;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            throw Failure(QString("timed out after %1 s waiting for %2; the board is in: %3")
                              .arg(QString::number(seconds), want, mode));
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(100ms, deadline - now));
    }
}

int cmd_identify(const Invocation&) {
    AmlogicSoC soc;
    const Bytes id = soc.identify();
    out(QStringLiteral("Firmware Version:"));
    if (id.size() >= 4) out(QString::asprintf("ROM: %d.%d Stage: %d.%d", id[0], id[1], id[2], id[3]));
    if (id.size() >= 6) out(QString::asprintf("Need Password: %d Password OK: %d", id[4], id[5]));
    if (id.size() < 6) throw Failure(QString::asprintf("identity reply of %zu bytes is too short (needs 6)", id.size()));
    return EXIT_OK;
}

int cmd_run(const Invocation& inv) {
    board::FlashOptions options;
    options.pause = bl2_pause();
    Progress progress;
    options.served = [&](uint64_t served, uint64_t size) { progress.update(served, size); };
    board::aml_flash(
        inv.args[0],
        [&](const QString& line) {
            progress.clear();
            out(line);
            progress.draw();
        },
        options);
    return EXIT_OK;
}

int cmd_erase(const Invocation&) {
#ifndef Q_OS_WIN
    if (!board::find_executable(QStringLiteral("fastboot")))
        throw Failure("fastboot not found on PATH (Debian package: fastboot)");
#endif
    // fastboot itself would wait for a device without end.
    if (!board::is_fastboot())
        throw Failure("no board in fastboot mode: 'fastboot devices' lists none of its serial numbers");
    int failed = 0;
    for (const QString& cmd : board::erase_commands) {
        try {
            out(board::fastboot(cmd));
        } catch (const std::exception& e) {
            err(QString("fastboot %1: %2").arg(cmd, QString::fromUtf8(e.what())));
            ++failed;
            continue;
        }
        // The window leaves the board the same breath between commands.
        std::this_thread::sleep_for(100ms);
    }
    if (failed > 0) throw Failure(QString("%1 of %2 erase commands failed").arg(failed).arg(board::erase_commands.size()));
    return EXIT_OK;
}

int cmd_peek(const Invocation& inv) {
    const uint32_t address = parse_u32(inv.args[0], "ADDR");
    const uint64_t length = inv.args.size() > 1 ? parse_u32(inv.args[1], "LEN") : 64;
    check_range(address, length);
    AmlogicSoC soc;
    const Joined j = join(soc.readMemory(address, static_cast<size_t>(length)), AmlogicSoC::MAX_SIMPLE_LENGTH, length);
    for (const QString& line : hex_dump(address, j.data)) out(line);
    if (j.short_read) short_read(address, j.data.size(), length);
    return EXIT_OK;
}

int cmd_dump(const Invocation& inv) {
    const uint32_t address = parse_u32(inv.args[0], "ADDR");
    const uint64_t length = parse_u32(inv.args[1], "LEN");
    const size_t block = block_length(inv.options);
    check_range(address, length);
    OutputFile file(inv.args[2]);
    AmlogicSoC soc;
    std::vector<Bytes> blocks;
    for (auto& transfer : soc.readLargeMemory(address, length, block, inv.options.isSet(fill_option)))
        for (auto& b : transfer) blocks.push_back(std::move(b));
    const Joined j = join(blocks, block, length);
    file.write(j.data);
    if (j.short_read) short_read(address, j.data.size(), length);
    return EXIT_OK;
}

int cmd_load(const Invocation& inv) {
    const uint32_t address = parse_u32(inv.args[0], "ADDR");
    const size_t block = block_length(inv.options);
    const QByteArray data = read_file(inv.args[1]);
    check_range(address, static_cast<uint64_t>(data.size()));
    AmlogicSoC soc;
    soc.writeLargeMemory(address, view(data), block, inv.options.isSet(fill_option));
    return EXIT_OK;
}

int cmd_poke(const Invocation& inv) {
    const uint32_t address = parse_u32(inv.args[0], "ADDR");
    const std::vector<uint8_t> bytes = parse_hex_bytes(inv.args.mid(1));
    check_range(address, bytes.size());
    AmlogicSoC soc;
    soc.writeMemory(address, bytes);
    return EXIT_OK;
}

int cmd_reg(const Invocation& inv) {
    const uint32_t address = parse_u32(inv.args[0], "ADDR");
    if (inv.args.size() > 1) {
        const uint32_t value = parse_u32(inv.args[1], "VALUE");
        AmlogicSoC soc;
        soc.writeReg(address, value);
    } else {
        AmlogicSoC soc;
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
        AmlogicSoC soc;
        call(soc, v);
        return EXIT_OK;
    };
}

int cmd_reg_copy(const Invocation& inv) {
    const uint32_t source = parse_u32(inv.args[0], "SRC");
    const uint32_t dest = parse_u32(inv.args[1], "DEST");
    if (inv.args.size() > 2) {
        const uint32_t mask = parse_u32(inv.args[2], "MASK");
        AmlogicSoC soc;
        soc.copyRegMaskAND(source, dest, mask);
    } else {
        AmlogicSoC soc;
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
    AmlogicSoC soc;
    soc.modifyMemory(opcode, a1, data, mask, a2);
    return EXIT_OK;
}

int cmd_go(const Invocation& inv) {
    const uint32_t address = parse_u32(inv.args[0], "ADDR");
    AmlogicSoC soc;
    soc.run(address, !inv.options.isSet(no_keep_power_option));
    return EXIT_OK;
}

int cmd_nop(const Invocation&) {
    AmlogicSoC soc;
    soc.nop();
    return EXIT_OK;
}

int cmd_password(const Invocation& inv) {
    const QByteArray password = read_file(inv.args[0]);
    AmlogicSoC soc;
    soc.sendPassword(view(password));
    return EXIT_OK;
}

int cmd_tpl(const Invocation& inv) {
    const uint16_t subcode = parse_u16(inv.args[0], "SUBCODE");
    const QByteArray command = inv.args[1].toUtf8();
    AmlogicSoC soc;
    soc.tplCommand(subcode, view(command));
    return EXIT_OK;
}

int cmd_amlc(const Invocation&) {
    AmlogicSoC soc;
    const auto [length, offset] = soc.getBootAMLC();
    out(QString::asprintf("dataSize=%u offset=%u", length, offset));
    return EXIT_OK;
}

int cmd_amlc_data(const Invocation& inv) {
    const uint32_t length = parse_u32(inv.args[1], "LENGTH");
    const uint32_t offset = parse_u32(inv.args[2], "OFFSET");
    const auto seq = static_cast<unsigned>(parse_number(inv.args[3], "SEQ", 255));
    const QByteArray file = read_file(inv.args[0]);
    const ByteView image = view(file);
    const uint64_t begin = std::min<uint64_t>(offset, image.size());
    const uint64_t end = std::min<uint64_t>(uint64_t{offset} + length, image.size());
    AmlogicSoC soc;
    soc.writeAMLCData(seq, offset, image.subspan(begin, end - begin));
    return EXIT_OK;
}

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"Board state", "status", "", "Print the board's mode as the window shows it.",
         "One of: Fastboot mode, USB disk mode, Maskrom mode, Not detected (in this order of\n"
         "precedence when the board shows in more than one).",
         0, 0, {}, cmd_status},
        {"Board state", "wait", "MODE [--timeout S]",
         "Wait until the board is in MODE: maskrom, fastboot, usbdisk or none.",
         "Checks every 100 ms; prints the mode once it is reached. Exits 1 when the time runs out.", 1, 1,
         {timeout_option}, cmd_wait},
        {"Boot loader", "identify", "", "Print the boot ROM's identity lines.", "", 0, 0, {}, cmd_identify},
        {"Boot loader", "run", "IMAGE", "Boot the board from IMAGE: load, start, and serve BL2 until it ends.",
         "Progress lines go to standard output as the window's log shows them; while standard\n"
         "error is a terminal it also shows the bytes served against the image size.",
         1, 1, {}, cmd_run},
        {"Boot loader", "erase", "", "Erase the boot loader of a board in fastboot mode.",
         "Sends the seven erase commands through fastboot and prints each one's text. A failed\n"
         "command is reported and the rest are still sent; the exit status is then 1.",
         0, 0, {}, cmd_erase},
        {"Memory", "peek", "ADDR [LEN]", "Hex dump of LEN bytes (default 64) read at ADDR.", "", 1, 2, {}, cmd_peek},
        {"Memory", "poke", "ADDR HEXBYTES...", "Write bytes, given in hex (e.g. 'de ad be ef'), at ADDR.", "", 2, -1,
         {}, cmd_poke},
        {"Memory", "dump", "ADDR LEN FILE", "Read LEN bytes at ADDR by large transfers into FILE ('-': stdout).",
         "LEN must be a multiple of the block length unless --fill is given.", 3, 3, {block_option, fill_option},
         cmd_dump},
        {"Memory", "load", "ADDR FILE", "Write FILE at ADDR by large transfers.",
         "The file's size must be a multiple of the block length unless --fill is given.", 2, 2,
         {block_option, fill_option}, cmd_load},
        {"Memory", "memcpy", "DEST SRC N", "Have the boot ROM copy N bytes from SRC to DEST.", "", 3, 3, {},
         numbers_call({"DEST", "SRC", "N"}, [](AmlogicSoC& s, const auto& v) { s.memcpy(v[0], v[1], v[2]); })},
        {"Registers", "reg", "ADDR [VALUE]", "Read the 32-bit register at ADDR, or write VALUE to it.", "", 1, 2, {},
         cmd_reg},
        {"Registers", "reg-and", "ADDR MASK", "AND the register at ADDR with MASK.", "", 2, 2, {},
         numbers_call({"ADDR", "MASK"}, [](AmlogicSoC& s, const auto& v) { s.maskRegAND(v[0], v[1]); })},
        {"Registers", "reg-or", "ADDR MASK", "OR the register at ADDR with MASK.", "", 2, 2, {},
         numbers_call({"ADDR", "MASK"}, [](AmlogicSoC& s, const auto& v) { s.maskRegOR(v[0], v[1]); })},
        {"Registers", "reg-nand", "ADDR MASK", "Clear the bits of MASK in the register at ADDR.", "", 2, 2, {},
         numbers_call({"ADDR", "MASK"}, [](AmlogicSoC& s, const auto& v) { s.maskRegNAND(v[0], v[1]); })},
        {"Registers", "reg-bits", "ADDR MASK VALUE", "Set the bits of MASK in the register at ADDR to VALUE's.", "",
         3, 3, {},
         numbers_call({"ADDR", "MASK", "VALUE"},
                      [](AmlogicSoC& s, const auto& v) { s.writeRegBits(v[0], v[1], v[2]); })},
        {"Registers", "reg-copy", "SRC DEST [MASK]", "Copy register SRC to DEST, ANDed with MASK if given.", "", 2, 3,
         {}, cmd_reg_copy},
        {"Registers", "modify", "OPCODE ADDR1 DATA MASK ADDR2", "Send a raw modify-memory request.", "", 5, 5, {},
         cmd_modify},
        {"Boot ROM", "go", "ADDR [--no-keep-power]", "Start the code at ADDR.", "", 1, 1, {no_keep_power_option},
         cmd_go},
        {"Boot ROM", "nop", "", "Send the no-operation request.", "", 0, 0, {}, cmd_nop},
        {"Boot ROM", "password", "FILE", "Send the 64-byte password held in FILE.", "", 1, 1, {}, cmd_password},
        {"Boot ROM", "tpl", "SUBCODE COMMAND", "Send COMMAND, as text, as a TPL command with SUBCODE.", "", 2, 2, {},
         cmd_tpl},
        {"BL2", "amlc", "", "Fetch and acknowledge BL2's next data request; print its size and offset.", "", 0, 0, {},
         cmd_amlc},
        {"BL2", "amlc-data", "IMAGE LENGTH OFFSET SEQ",
         "Serve one BL2 request: LENGTH bytes of IMAGE from OFFSET, then the AMLS block with SEQ.", "", 4, 4, {},
         cmd_amlc_data},
    };
    return table;
}

const Command* find_command(const QString& name) {
    for (const Command& c : commands())
        if (name == QLatin1String(c.name)) return &c;
    return nullptr;
}

QString usage_line(const Command& c) {
    QString s = QStringLiteral("kvboot ") + c.name;
    if (*c.synopsis) s += QStringLiteral(" ") + c.synopsis;
    return s;
}

QString main_help() {
    QString h =
        "Usage: kvboot COMMAND [ARGS...]\n"
        "       kvboot COMMAND --help | --help | --version\n"
        "\n"
        "The command-line companion of KV USB Boot Helper, for the Vesk board on USB.\n";
    const char* group = "";
    for (const Command& c : commands()) {
        if (qstrcmp(group, c.group) != 0) {
            group = c.group;
            h += QStringLiteral("\n%1:\n").arg(QLatin1String(group));
        }
        const QString left = QString(c.name) + (*c.synopsis ? QStringLiteral(" ") + c.synopsis : QString());
        if (left.size() > 26)
            h += QStringLiteral("  %1\n  %2 %3\n").arg(left, QString(26, ' '), QLatin1String(c.summary));
        else
            h += QStringLiteral("  %1 %2\n").arg(left, -26).arg(QLatin1String(c.summary));
    }
    h += "\n"
         "Numbers are decimal or 0x-hex; addresses and values are 32 bits wide.\n"
         "Memory, register, boot ROM and BL2 commands talk to the board in Maskrom mode.\n"
         "\n"
         "Exit status: 0 success, 1 the operation failed, 2 bad usage.\n"
         "\n"
         "Environment:\n"
         "  KVBOOT_BL2_PAUSE_MS  testing aid: the pause between starting BL2 and its first\n"
         "                       request, in ms (default 2000)\n";
    return h;
}

QString command_help(const Command& c) {
    QString h = QStringLiteral("Usage: %1\n\n%2\n").arg(usage_line(c), QLatin1String(c.summary));
    if (*c.details) h += QStringLiteral("%1\n").arg(QLatin1String(c.details));
    h += "\nOptions:\n";
    std::vector<QCommandLineOption> opts = c.options;
    opts.emplace_back(QStringList{"h", "help"}, "Show this help.");
    for (const QCommandLineOption& o : opts) {
        QStringList names;
        for (const QString& n : o.names()) names << (n.size() == 1 ? "-" + n : "--" + n);
        QString left = names.join(", ");
        if (!o.valueName().isEmpty()) left += " " + o.valueName();
        h += QStringLiteral("  %1 %2\n").arg(left, -20).arg(o.description());
    }
    return h;
}

[[noreturn]] void usage(const QString& msg) { throw UsageError(msg.toStdString()); }

int dispatch(const QStringList& arguments) {
    QCommandLineParser top;
    top.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption help({"h", "help"}, "Show the help.");
    const QCommandLineOption version({"v", "version"}, "Show the version.");
    top.addOption(help);
    top.addOption(version);
    if (!top.parse(arguments)) usage(top.errorText());
    QStringList rest = top.positionalArguments();
    if (top.isSet(help) || (!rest.isEmpty() && rest[0] == "help" && rest.size() == 1)) {
        fputs(main_help().toUtf8().constData(), stdout);
        return EXIT_OK;
    }
    if (top.isSet(version)) {
        out(QStringLiteral("kvboot " KV_VERSION));
        return EXIT_OK;
    }
    if (rest.isEmpty()) usage("no command given");
    if (rest[0] == "help") rest = QStringList{rest[1], "--help"};

    const Command* c = find_command(rest[0]);
    if (!c) usage(QString("unknown command '%1'").arg(rest[0]));

    QCommandLineParser parser;
    for (const QCommandLineOption& o : c->options) parser.addOption(o);
    const QCommandLineOption command_help_option({"h", "help"}, "Show this help.");
    parser.addOption(command_help_option);
    QStringList sub = rest;
    sub[0] = QStringLiteral("kvboot ") + c->name;
    if (!parser.parse(sub)) usage(QString("%1: %2").arg(QLatin1String(c->name), parser.errorText()));
    if (parser.isSet(command_help_option)) {
        fputs(command_help(*c).toUtf8().constData(), stdout);
        return EXIT_OK;
    }
    const QStringList args = parser.positionalArguments();
    if (args.size() < c->min_args || (c->max_args >= 0 && args.size() > c->max_args))
        usage(QString("%1: %2 arguments; usage: %3")
                  .arg(QLatin1String(c->name), QLatin1String(args.size() < c->min_args ? "missing" : "too many"),
                       usage_line(*c)));
    return c->run(Invocation{args, parser});
}

}  // namespace
}  // namespace kv::cli

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvboot"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV_VERSION));
    kv::board::set_basedir(QCoreApplication::applicationDirPath());
    using namespace kv::cli;
    try {
        return dispatch(QCoreApplication::arguments());
    } catch (const UsageError& e) {
        err(QString::fromUtf8(e.what()));
        fputs("Try 'kvboot --help'.\n", stderr);
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        err(QString::fromUtf8(e.what()));
        return EXIT_FAILED;
    }
}
