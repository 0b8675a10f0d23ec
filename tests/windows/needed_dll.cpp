// The DLL that needs_dll.exe imports. With KV_DLL_INIT_FAILS set in its process's
// environment it refuses to load, as a DLL whose start fails does.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH && GetEnvironmentVariableW(L"KV_DLL_INIT_FAILS", nullptr, 0) > 0) return FALSE;
    return TRUE;
}

__declspec(dllexport) int kv_needed() { return 42; }
