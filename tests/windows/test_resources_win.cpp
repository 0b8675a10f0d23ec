// The resource of both programs as Windows reads it: the version information from the
// project's version, the icon that Explorer shows (the window's own picture), and a
// manifest that Windows' side-by-side loader takes, asking for per-monitor DPI
// awareness and the common controls of version 6.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Program {
    const wchar_t* path;
    const wchar_t* file;
};
const Program programs[] = {{L"" KV_WINDOW_EXE, L"kv-usb-boot-helper.exe"}, {L"" KV_KVBOOT_EXE, L"kvboot.exe"}};

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::wstring version_string(const std::vector<char>& info, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return L"<none>";
    return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

// A resource's bytes (of type 3 icon, 14 icon group, 24 manifest), read from the file
// as data, the way Explorer reads it.
std::string resource(const wchar_t* path, LPCWSTR type, LPCWSTR name) {
    const HMODULE m = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) return std::string();
    std::string bytes;
    if (const HRSRC r = FindResourceW(m, name, type))
        if (const HGLOBAL g = LoadResource(m, r))
            bytes.assign(static_cast<const char*>(LockResource(g)), SizeofResource(m, r));
    FreeLibrary(m);
    return bytes;
}

TEST(WinResources, VersionInformationIsTheProjectsVersion) {
    for (const Program& p : programs) {
        SCOPED_TRACE(narrow(p.file));
        const DWORD size = GetFileVersionInfoSizeW(p.path, nullptr);
        ASSERT_GT(size, 0u) << "no version information";
        std::vector<char> info(size);
        ASSERT_TRUE(GetFileVersionInfoW(p.path, 0, size, info.data()));
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        EXPECT_EQ(fixed->dwFileVersionMS, DWORD(KV_VERSION_MAJOR << 16 | KV_VERSION_MINOR));
        EXPECT_EQ(fixed->dwFileVersionLS, DWORD(KV_VERSION_PATCH << 16));
        EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
        EXPECT_EQ(narrow(version_string(info, L"FileVersion")), KV_VERSION);
        EXPECT_EQ(narrow(version_string(info, L"ProductVersion")), KV_VERSION);
        EXPECT_EQ(narrow(version_string(info, L"ProductName")), "KV USB Boot Helper");
        EXPECT_EQ(version_string(info, L"OriginalFilename"), p.file);
    }
}

TEST(WinResources, TheIconIsTheWindowsPicture) {
    std::ifstream png(KV_ICON_PNG, std::ios::binary);
    const std::string picture{std::istreambuf_iterator<char>(png), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(picture.empty());
    for (const Program& p : programs) {
        SCOPED_TRACE(narrow(p.file));
        // The group names its one image, 64 by 64 at 32 bits, by the image's id.
        const std::string group = resource(p.path, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));
        ASSERT_EQ(group.size(), 6u + 14u);
        EXPECT_EQ(group.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
        EXPECT_EQ(uint8_t(group[6]), 64);
        EXPECT_EQ(uint8_t(group[7]), 64);
        const unsigned id = uint8_t(group[18]) | uint8_t(group[19]) << 8;
        EXPECT_EQ(resource(p.path, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(id)), picture);
        // As Explorer asks for it.
        HICON large = nullptr;
        EXPECT_EQ(ExtractIconExW(p.path, 0, &large, nullptr, 1), 1u);
        if (large) DestroyIcon(large);
    }
}

TEST(WinResources, TheManifestIsTakenAndAsksForPerMonitorDpiAndCommonControls6) {
    for (const Program& p : programs) {
        SCOPED_TRACE(narrow(p.file));
        // What Windows does with it before the program starts; a manifest it cannot
        // read stops the program from starting at all.
        ACTCTXW actctx{};
        actctx.cbSize = sizeof actctx;
        actctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        actctx.lpSource = p.path;
        actctx.lpResourceName = MAKEINTRESOURCEW(1);
        const HANDLE ctx = CreateActCtxW(&actctx);
        ASSERT_NE(ctx, INVALID_HANDLE_VALUE) << "the manifest is refused: " << GetLastError();
        wchar_t value[64] = {};
        SIZE_T got = 0;
        // Each setting in the namespace of the Windows version that brought it.
        EXPECT_TRUE(QueryActCtxSettingsW(0, ctx, L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                                         L"dpiAwareness", value, std::size(value), &got));
        EXPECT_EQ(narrow(value), "PerMonitorV2, PerMonitor");
        EXPECT_TRUE(QueryActCtxSettingsW(0, ctx, nullptr, L"dpiAware", value, std::size(value), &got));
        EXPECT_EQ(narrow(value), "true/pm");
        ReleaseActCtx(ctx);
        const std::string manifest = resource(p.path, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
        EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos)
            << manifest;
    }
}

}  // namespace
