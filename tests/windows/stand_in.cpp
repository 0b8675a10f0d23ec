// A stand-in tool for the tests on Windows, where the tests' shell scripts cannot run.
//
// Named fastboot.exe, lsusb.exe or anything else and run without an option of its own,
// it plays that tool by the files beside it: every run appends its arguments as one
// line to NAME.calls; with "-s SERIAL" set aside, "devices" (and any run of lsusb)
// prints NAME.out byte for byte; a command listed in NAME.fail fails with the
// device's refusal; any other command succeeds, printing NAME.reply if there.
//
// Run with an option, it misbehaves on purpose:
//   --crlf          prints "one\ntwo\n" through the C runtime's text mode (CR LF)
//   --hang          never ends
//   --flood         prints without end
//   --bad-utf8      prints a byte that is no UTF-8
//   --exit N        prints a line and exits with status N (0x... for hex)
//   --has-handle N  prints "yes" if N is a handle of its own, "no" if not
//   --spawn FILE    starts a copy of itself that never ends, writes its process id
//                   to FILE, and never ends either
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>

namespace {

std::wstring self_path() {
    std::wstring p(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, p.data(), static_cast<DWORD>(p.size()));
    p.resize(n);
    return p;
}

std::string read_all(const std::wstring& path) {
    std::string data;
    if (FILE* f = _wfopen(path.c_str(), L"rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        std::fclose(f);
    }
    return data;
}

void append(const std::wstring& path, const std::string& line) {
    if (FILE* f = _wfopen(path.c_str(), L"ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

void write_binary(const std::string& bytes) {
    _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void hang() {
    for (;;) Sleep(INFINITE);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string first = args.empty() ? std::string() : args[0];
    if (first == "--crlf") {
        std::printf("one\ntwo\n");
        return 0;
    }
    if (first == "--hang") hang();
    if (first == "--has-handle" && args.size() > 1) {
        DWORD flags = 0;
        const auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(args[1].c_str(), nullptr, 0)));
        std::printf(GetHandleInformation(h, &flags) ? "yes\n" : "no\n");
        return 0;
    }
    if (first == "--flood") {
        _setmode(_fileno(stdout), _O_BINARY);
        static char block[65536];
        std::memset(block, 'x', sizeof block);
        for (;;)
            if (std::fwrite(block, 1, sizeof block, stdout) != sizeof block) return 1;
    }
    if (first == "--bad-utf8") {
        write_binary("ok \xff\n");
        return 0;
    }
    if (first == "--exit" && args.size() > 1) {
        std::printf("failing on purpose\n");
        ExitProcess(static_cast<UINT>(std::strtoul(args[1].c_str(), nullptr, 0)));
    }
    if (first == "--spawn" && args.size() > 1) {
        std::wstring cmd = L"\"" + self_path() + L"\" --hang";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
        append(std::wstring(args[1].begin(), args[1].end()), std::to_string(pi.dwProcessId));
        hang();
    }

    // Playing the tool of its own name.
    const std::wstring self = self_path();
    const size_t slash = self.find_last_of(L"\\/");
    const std::wstring dir = self.substr(0, slash + 1);
    std::wstring name = self.substr(slash + 1);
    if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0) name.resize(name.size() - 4);
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
    append(dir + name + L".calls", line + "\n");

    size_t at = 0;
    if (args.size() >= 2 && args[0] == "-s") at = 2;
    const std::string command = at < args.size() ? args[at] : std::string();
    if (_wcsicmp(name.c_str(), L"lsusb") == 0 || command == "devices") {
        write_binary(read_all(dir + name + L".out"));
        return 0;
    }
    std::string rest;
    for (size_t i = at; i < args.size(); ++i) rest += (i > at ? " " : "") + args[i];
    const std::string fail = read_all(dir + name + L".fail");
    if (!rest.empty() && fail.find(rest + "\n") != std::string::npos) {
        std::fprintf(stderr, "FAILED (remote: 'refused')\nfastboot: error: Command failed\n");
        return 1;
    }
    // NAME.reply, when there, is the report byte for byte.
    const std::string reply = read_all(dir + name + L".reply");
    if (!reply.empty()) {
        write_binary(reply);
        return 0;
    }
    std::fprintf(stderr, "OKAY [  0.001s]\nFinished. Total time: 0.001s\n");
    return 0;
}
