/*
 * The POSIX answer is a constant yes; nothing is queried.
 */
#include "fastboot/fastboot.h"

namespace kv::fastboot {

bool lists_only_that_interface() { return true; }

}  // namespace kv::fastboot
