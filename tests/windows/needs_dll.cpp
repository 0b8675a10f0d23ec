// A program that the loader must pair with kv_needed.dll before it runs: copied
// without the DLL, or beside a DLL that refuses to load, it cannot start, as a
// fastboot.exe copied without AdbWinApi.dll cannot.
#include <cstdio>

__declspec(dllimport) int kv_needed();

int main() {
    std::printf("needed %d\n", kv_needed());
    return 0;
}
