// Opening an image on Windows. Qt opens files in binary (text mode would turn CR LF
// into LF and end the file at a 0x1A byte). Names of devices (NUL, CON, COM1,
// \\.\...) and pipes are no regular files: the look before the open refuses what Qt
// does not see as a file, and the one after it anything that is not on a disk.
#include "upload/image.h"
#include "upload/image_open.h"

#include <QDir>
#include <QFileInfo>

#include <iterator>
#include <string>
#include <string_view>

#include <io.h>
#include <windows.h>

namespace kv::upload {

// Windows names are UTF-16 and Qt passes them on whole: the name is the name.
QByteArray native_path(const QString& path) { return QFile::encodeName(path); }

namespace detail {

namespace {

// Whether Windows takes the name for a device: \\.\NAME, and the reserved names
// (NUL, CON, COM1, ...), which it turns into \\.\NAME wherever they stand.
bool names_a_device(const QString& path) {
    const std::wstring given = QDir::toNativeSeparators(path).toStdWString();
    wchar_t full[1024];
    const DWORD n = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
    return n > 0 && n < std::size(full) && std::wstring_view(full, n).starts_with(L"\\\\.\\");
}

}  // namespace

int64_t open_regular(const QString& path, QFile& file) {
    if (names_a_device(path)) refuse(path, QStringLiteral("not a regular file"));
    const QFileInfo info(path);
    if (!info.exists()) refuse(path, QStringLiteral("No such file or directory"));
    if (!info.isFile()) refuse(path, QStringLiteral("not a regular file"));
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) refuse(path, file.errorString());
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.handle()));
    if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK)
        refuse(path, QStringLiteral("not a regular file"));
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle, &size)) refuse(path, file.errorString());
    return size.QuadPart;
}

}  // namespace detail
}  // namespace kv::upload
