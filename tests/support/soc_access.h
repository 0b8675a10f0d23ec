// The parts of AmlogicSoC kept from its callers that the tests look at directly: the
// device it holds and its single-transfer steps.
#pragma once

#include "bootrom/amlogic_soc.h"

namespace kv::bootrom {

struct AmlogicSoCAccess {
    static usb::Transport& dev(AmlogicSoC& soc) { return *soc.dev; }
    static void _writeAMLCData(AmlogicSoC& soc, uint64_t offset, ByteView data) { soc._writeAMLCData(offset, data); }
};

}  // namespace kv::bootrom
