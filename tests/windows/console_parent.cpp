// Plays cmd.exe for a windowed program: runs it from this program's console as
// cmd.exe runs a program typed at its prompt (no standard handles handed on: a
// windowed program takes none from a console), waits for it, and writes to REPORT
// what the console then shows, one line per row with its trailing blanks cut, and
// "exit N" last.
//
//   console_parent --report REPORT [--stdout FILE] PROGRAM [ARGS...]
//
// --stdout FILE hands the child FILE as its standard output, as "> FILE" does. Under
// Wine the console needs a terminal: run it under script(1).
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), bytes.data(), n, nullptr, nullptr);
    return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring report_file, out_file;
    int at = 1;
    for (; at + 1 < argc; at += 2) {
        const std::wstring opt = argv[at];
        if (opt == L"--report")
            report_file = argv[at + 1];
        else if (opt == L"--stdout")
            out_file = argv[at + 1];
        else
            break;
    }
    if (report_file.empty() || at >= argc) return 2;
    std::wstring cmd;
    for (int i = at; i < argc; ++i) cmd += (i > at ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";

    std::string report;
    const HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO before{};
    if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &before)) {
        report = "no console\n";
    } else {
        SetStdHandle(STD_INPUT_HANDLE, nullptr);
        SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, nullptr);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        HANDLE file = INVALID_HANDLE_VALUE;
        if (!out_file.empty()) {
            SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
            file = CreateFileW(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = file;
        }
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, file != INVALID_HANDLE_VALUE, 0, nullptr, nullptr,
                            &si, &pi)) {
            report = "cannot start " + utf8(cmd) + "\n";
        } else {
            // Bounded: a program that does not end is ended, with status 124.
            if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 124);
            WaitForSingleObject(pi.hProcess, 5000);
            DWORD status = 0;
            GetExitCodeProcess(pi.hProcess, &status);
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
            CONSOLE_SCREEN_BUFFER_INFO after{};
            GetConsoleScreenBufferInfo(screen, &after);
            // The rows the child could have written to: from the cursor's row at its start.
            for (SHORT y = before.dwCursorPosition.Y; y <= after.dwCursorPosition.Y; ++y) {
                std::vector<wchar_t> row(size_t(after.dwSize.X));
                DWORD got = 0;
                ReadConsoleOutputCharacterW(screen, row.data(), DWORD(row.size()), COORD{0, y}, &got);
                std::wstring line(row.data(), got);
                line.erase(line.find_last_not_of(L' ') + 1);
                if (y < after.dwCursorPosition.Y || !line.empty()) report += utf8(line) + "\n";
            }
            report += "exit " + std::to_string(status) + "\n";
        }
    }
    const HANDLE out = CreateFileW(report_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(out, report.data(), DWORD(report.size()), &written, nullptr);
    CloseHandle(out);
    return 0;
}
