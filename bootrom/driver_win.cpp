// Windows: the device list (SetupAPI) names every present USB device with the service
// (driver) bound to it; a device of the ids with none of libusb's drivers bound is one
// that libusb passes over.
#include "bootrom/driver.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstdio>
#include <cwctype>

namespace kv::usb {

namespace {

std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 0x80 ? char(c) : '?';
    return s;
}

std::wstring upper(std::wstring s) {
    for (wchar_t& c : s) c = wchar_t(std::towupper(c));
    return s;
}

// The drivers through which libusb's Windows backend opens a device.
bool libusb_drives(const std::wstring& service) {
    const std::wstring s = upper(service);
    return s == L"WINUSB" || s == L"LIBUSBK" || s == L"LIBUSB0";
}

}  // namespace

std::vector<Unbound> unbound_devices(uint16_t vendor_id, uint16_t product_id) {
    std::vector<Unbound> found;
    wchar_t prefix[32];
    std::swprintf(prefix, 32, L"USB\\VID_%04X&PID_%04X\\", vendor_id, product_id);
    const HDEVINFO set = ::SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return found;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (!::SetupDiGetDeviceInstanceIdW(set, &device, id, MAX_DEVICE_ID_LEN + 1, nullptr)) continue;
        // The device itself, not an interface of a composite one (...&MI_00\...).
        const std::wstring instance = upper(id);
        if (instance.rfind(prefix, 0) != 0) continue;
        wchar_t service[256] = {};
        DWORD type = 0;
        if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, &type, reinterpret_cast<BYTE*>(service),
                                                 sizeof service - sizeof(wchar_t), nullptr))
            service[0] = L'\0';
        if (libusb_drives(service)) continue;
        found.push_back({narrow(id), narrow(service)});
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return found;
}

}  // namespace kv::usb
