// How the board shows on USB in each of its modes: the one place for its ids and
// serials. Every board of this model carries the same fastboot serial, so a serial
// names the model; only a USB port names one board.
#pragma once

#include <cstdint>

namespace kv::ids {

// The SoC's boot ROM ("Maskrom mode").
inline constexpr uint16_t ROM_VID = 0x1B8E;
inline constexpr uint16_t ROM_PID = 0xC003;

// The board's store as a USB disk ("USB disk mode").
inline constexpr uint16_t DISK_VID = 0x1B8E;
inline constexpr uint16_t DISK_PID = 0x2200;

// The boot loader's fastboot gadget ("Fastboot mode"); found through the fastboot
// tool by serial, not by these ids.
inline constexpr uint16_t FASTBOOT_VID = 0x18D1;
inline constexpr uint16_t FASTBOOT_PID = 0x4EE0;

// The serials the board shows in fastboot mode, in the order they are tried.
inline constexpr const char* SERIALS[] = {"AMLG12A-KELMO-VESK", "1234567890"};

}  // namespace kv::ids
