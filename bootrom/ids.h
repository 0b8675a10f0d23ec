// The SoC's boot ROM on USB: the ids it shows in Maskrom mode.
#pragma once

#include <cstdint>

namespace kv::bootrom::ids {

inline constexpr uint16_t ROM_VID = 0x1B8E;
inline constexpr uint16_t ROM_PID = 0xC003;

}  // namespace kv::bootrom::ids
