# Release builds get the distribution's hardening: fortified libc calls, stack
# protector, full RELRO with immediate binding, and PIE. The flags come from
# dpkg-buildflags where it is there, so that the package is built as Debian builds
# its own; elsewhere from the same list written out.
#
# Left out: builds without optimisation (_FORTIFY_SOURCE needs it) and sanitizer
# builds, where the fortified calls would abort on an overflow before the sanitizer
# could report it.
option(KV_HARDENING "Build optimised builds with the distribution's hardening flags" ON)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

set(KV_HARDENED OFF)
if(KV_HARDENING AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
   AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(KV_HARDENED ON)
  if(NOT WIN32)
    find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  endif()
  if(WIN32)
    # MinGW's linker has no RELRO; its own: ASLR (64-bit too) and no-execute data.
    # The stack protector's runtime is a DLL of its own, libssp-0.dll, then shipped.
    set(kv_CPPFLAGS -D_FORTIFY_SOURCE=2)
    set(kv_CXXFLAGS -fstack-protector-strong)
    set(kv_LDFLAGS -fstack-protector-strong -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
  elseif(DPKG_BUILDFLAGS)
    # The build type keeps its own -O and -g; file paths stay absolute, for the
    # debugger.
    foreach(v CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env
                              "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
                              "DEB_CXXFLAGS_MAINT_STRIP=-g -O2"
                              ${DPKG_BUILDFLAGS} --get ${v}
                      OUTPUT_VARIABLE kv_${v} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(kv_${v} UNIX_COMMAND "${kv_${v}}")
    endforeach()
  else()
    set(kv_CPPFLAGS -D_FORTIFY_SOURCE=2)
    set(kv_CXXFLAGS -fstack-protector-strong)
    set(kv_LDFLAGS -Wl,-z,relro -Wl,-z,now)
  endif()
  add_compile_options(${kv_CPPFLAGS} ${kv_CXXFLAGS})
  add_link_options(${kv_LDFLAGS})
  string(JOIN " " kv_msg ${kv_CPPFLAGS} ${kv_CXXFLAGS} ${kv_LDFLAGS})
  message(STATUS "Hardening: ${kv_msg}")
endif()
