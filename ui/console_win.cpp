// Windows: a windowed program started from cmd.exe gets no console and no standard
// handles. It attaches to the parent's console and writes through a stream of its
// own on CONOUT$: freopen() onto stdout, the usual way, fails where the C runtime
// marks stdout as having no descriptor at all (Wine's does).
#include "ui/console.h"

#include <cstdint>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace kv::ui {

namespace {

bool leads_somewhere(DWORD which) {
    const HANDLE h = ::GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// The parent's console, or null when there is none (started from Explorer).
std::FILE* open_console() {
    // Already attached is as good: Wine attaches a windowed child to its parent's.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return nullptr;
    const HANDLE h = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_TEXT);
    if (fd < 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = ::_fdopen(fd, "w");
    if (!f) ::_close(fd);
    return f;
}

}  // namespace

std::FILE* console(std::FILE* stream) {
    if (leads_somewhere(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE)) return stream;
    // One for both streams, open to the program's end; the C runtime flushes it at exit.
    static std::FILE* const shared = open_console();
    return shared ? shared : stream;
}

}  // namespace kv::ui
