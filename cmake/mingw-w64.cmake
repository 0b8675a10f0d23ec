# Cross-building for Windows x86_64 with Debian's MinGW-w64 (posix thread model, for
# std::thread) against a prefix of libusb and Qt built from Debian's sources by
# scripts/windows-prefix. The prefix is given as KV_WIN_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(kv_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kv_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kv_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${kv_triplet}-windres)

# try_compile projects read this file again: hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_WIN_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${kv_triplet} ${KV_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config finds the prefix's libusb and nothing of the host's.
if(KV_WIN_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${KV_WIN_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
