/*
 * Plays a fastboot boot-loader as a state machine: bulk_out takes one command, lets a planned
 * fault step in or works out the answer lines, and bulk_in hands those out one per transfer. A
 * reboot or unplug is noted with the command, falls due when its last line has been read, and is
 * then given once by take_effect. Lock flags and erased partitions outlive reset_session, which
 * clears only what was in flight.
 */
#include "tests/support/fastboot_model.h"

#include <algorithm>
#include <cstdio>

namespace kv::vboard::detail {
namespace {

constexpr size_t MAX_COMMAND = 64;

// Each name here must also be in PARTITIONS: answer refuses to erase others, and bootloader_erased
// could then never become true.
const std::set<std::string> BOOTLOADER = {"bootloader", "bootloader-boot0", "bootloader-boot1"};
const std::set<std::string> PARTITIONS = {"bootloader", "bootloader-boot0", "bootloader-boot1", "reserved", "env",
                                          "boot",       "system",           "vendor",           "data"};

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

void FastbootModel::reply(const std::string& line) {
    // Answers are one packet: the board cuts what does not fit.
    answers_.push_back(line.substr(0, MAX_COMMAND));
}

// An empty result means the variable is unknown and becomes a FAIL, which therefore also goes for
// serialno when the serial is empty.
std::string FastbootModel::getvar(const std::string& name) const {
    if (name == "product") return "vesk";
    if (name == "serialno") return serial_;
    if (name == "version") return "0.4";
    if (name == "version-bootloader") return "U-Boot 2019.01-vesk";
    if (name == "secure") return "yes";
    if (name == "unlocked") return unlocked_ ? "yes" : "no";
    if (name == "is-userspace") return "no";
    if (name == "max-download-size") return "0x08000000";
    // The offsets 9 and 15 are the lengths of the prefixes: "has-slot:boot" leaves "boot".
    if (starts_with(name, "has-slot:") && PARTITIONS.count(name.substr(9))) return "no";
    if (starts_with(name, "partition-type:") && PARTITIONS.count(name.substr(15))) return "raw";
    return {};
}

void FastbootModel::answer(const std::string& c) {
    if (starts_with(c, "getvar:")) {
        const std::string name = c.substr(7);
        const std::string value = getvar(name);
        if (value.empty()) return reply("FAILunknown variable " + name);
        return reply("OKAY" + value);
    }
    if (c == "flashing unlock") {
        unlocked_ = true;
        return reply("OKAY");
    }
    if (c == "flashing unlock_critical") {
        critical_unlocked_ = true;
        return reply("OKAY");
    }
    if (c == "flashing lock") {
        unlocked_ = critical_unlocked_ = false;
        return reply("OKAY");
    }
    if (starts_with(c, "erase:")) {
        const std::string part = c.substr(6);
        if (!PARTITIONS.count(part)) return reply("FAILno such partition: " + part);
        if (!unlocked_) return reply("FAILthe device is locked");
        // The boot-loader copies need both unlocks: after "flashing unlock" alone, "erase:boot"
        // succeeds and "erase:bootloader" is refused.
        if (BOOTLOADER.count(part) && !critical_unlocked_) return reply("FAILcritical partitions are locked");
        erased_.insert(part);
        reply("INFOerasing " + part);
        return reply("OKAY");
    }
    if (c == "oem store init 3") {
        reply("INFOstore init: the store is set up again");
        return reply("OKAY");
    }
    if (c == "reboot") {
        after_ = Effect::Reboot;
        return reply("OKAY");
    }
    reply("FAILunknown command");
}

Reply FastbootModel::bulk_out(ByteView data, double now) {
    std::string c(data.begin(), data.end());
    commands.push_back({c, now});
    // Only the first slip is kept, since later ones often follow from it.
    if (!answers_.empty() && error.empty())
        error =
            "command \"" + c + "\" while " + std::to_string(answers_.size()) + " answers of the one before were unread";
    answers_.clear();
    silent_ = false;
    // A reboot whose answer was never fully read is forgotten when the next command comes.
    after_ = Effect::None;
    if (data.size() > MAX_COMMAND || data.empty()) {
        if (error.empty()) error = "a command of " + std::to_string(data.size()) + " bytes (1 to 64 allowed)";
        reply("FAILcommand length");
        return {Reply::Kind::Done, {}, data.size()};
    }
    if (!std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F; })) {
        if (error.empty()) error = "a command that is not printable ASCII";
        reply("FAILcommand not ASCII");
        return {Reply::Kind::Done, {}, data.size()};
    }

    for (size_t i = 0; i < faults.size(); ++i) {
        // Copied, because the erase below would leave a reference dangling. The first fault that
        // matches the command decides; one that is not persistent is used up by it.
        const FastbootFault f = faults[i];
        if (f.command != c) continue;
        if (!f.persistent) faults.erase(faults.begin() + ptrdiff_t(i));
        switch (f.kind) {
            case FastbootFault::Kind::Fail: reply("FAIL" + f.reason); return {Reply::Kind::Done, {}, data.size()};
            case FastbootFault::Kind::NoAnswer: silent_ = true; return {Reply::Kind::Done, {}, data.size()};
            case FastbootFault::Kind::UnplugAfter:
                answer(c);
                // Set after answer, which may itself note a reboot: a "reboot" with this fault
                // ends in an unplug.
                after_ = Effect::Unplug;
                return {Reply::Kind::Done, {}, data.size()};
        }
    }
    answer(c);
    return {Reply::Kind::Done, {}, data.size()};
}

Reply FastbootModel::bulk_in(size_t) {
    if (silent_ || answers_.empty()) return {Reply::Kind::Nak, {}, 0};
    std::string line = answers_.front();
    answers_.pop_front();
    // The effect falls due only with the last line, so the host gets its whole answer before the
    // board leaves. A silenced command does not get this far and has no effect.
    if (answers_.empty()) {
        due_ = after_;
        after_ = Effect::None;
    }
    return {Reply::Kind::Done, Bytes(line.begin(), line.end()), 0};
}

FastbootModel::Effect FastbootModel::take_effect() {
    const Effect e = due_;
    due_ = Effect::None;
    return e;
}

void FastbootModel::reset_session() {
    answers_.clear();
    silent_ = false;
    after_ = due_ = Effect::None;
}

bool FastbootModel::bootloader_erased() const {
    return std::all_of(BOOTLOADER.begin(), BOOTLOADER.end(),
                       [this](const std::string& p) { return erased_.count(p) > 0; });
}

}  // namespace kv::vboard::detail
