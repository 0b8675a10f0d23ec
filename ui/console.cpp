// POSIX: a program started from a terminal has it as its standard streams already.
#include "ui/console.h"

namespace kv::ui {

std::FILE* console(std::FILE* stream) { return stream; }

}  // namespace kv::ui
