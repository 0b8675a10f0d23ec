# The Windows distribution, a zip (`cmake --build build-windows --target package`):
#   kv-usb-boot-helper.exe, kvboot.exe, kelmo.png, README.txt
#   Qt6Core.dll, Qt6Gui.dll, Qt6Widgets.dll, libusb-1.0.dll, the MinGW runtime
#   platforms/qwindows.dll, styles/qwindowsvistastyle.dll   (Qt looks beside the program)
#   win32/README.txt                                         where fastboot.exe goes
#   licenses/                                                the program's and each library's
# Every text file in it has Windows' CR LF line ends.
install(TARGETS kv-usb-boot-helper kvboot RUNTIME DESTINATION .)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kelmo.png DESTINATION .)

set(kv_win_text ${CMAKE_BINARY_DIR}/packaging/windows)
# SRC as DEST_DIR/NAME in the zip, with CR LF: Notepad before Windows 10 shows a file
# of LF line ends as one long line.
function(kv_win_text_file src dest_dir name)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(READ ${src} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  # Written as read, no variable put in; touched only when changed.
  file(WRITE ${kv_win_text}/${dest_dir}/${name}.new "${text}")
  file(COPY_FILE ${kv_win_text}/${dest_dir}/${name}.new ${kv_win_text}/${dest_dir}/${name} ONLY_IF_DIFFERENT)
  file(REMOVE ${kv_win_text}/${dest_dir}/${name}.new)
  install(FILES ${kv_win_text}/${dest_dir}/${name} DESTINATION ${dest_dir})
endfunction()
kv_win_text_file(${CMAKE_CURRENT_LIST_DIR}/windows/README.txt . README.txt)
kv_win_text_file(${CMAKE_CURRENT_LIST_DIR}/windows/win32-README.txt win32 README.txt)

# The licences, from this system's own packages, whose sources the prefix was built
# from: each package's Debian copyright file (its notices and the parts it holds)
# and the licence texts they refer to.
kv_win_text_file(${CMAKE_CURRENT_LIST_DIR}/windows/licenses-README.txt licenses README.txt)
kv_win_text_file(${PROJECT_SOURCE_DIR}/LICENSE licenses kv-usb-boot-helper.txt)
foreach(pair "libqt6core6;Qt.txt" "libusb-1.0-0;libusb.txt"
             "gcc-mingw-w64-x86-64-posix-runtime;GCC-runtime.txt" "mingw-w64-x86-64-dev;MinGW-w64-runtime.txt")
  list(GET pair 0 package)
  list(GET pair 1 name)
  if(NOT EXISTS /usr/share/doc/${package}/copyright)
    message(FATAL_ERROR "/usr/share/doc/${package}/copyright is missing: the zip needs its licence")
  endif()
  kv_win_text_file(/usr/share/doc/${package}/copyright licenses ${name})
endforeach()
foreach(text LGPL-3 GPL-3 LGPL-2.1)
  kv_win_text_file(/usr/share/common-licenses/${text} licenses ${text}.txt)
endforeach()

# The resource of both programs: the icon, the version information, the manifest.
enable_language(RC)
set(kv_icon ${kv_win_text}/kelmo.ico)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/kelmo.png
                                                               ${CMAKE_CURRENT_LIST_DIR}/windows/png-to-ico.sh)
execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/windows/png-to-ico.sh ${CMAKE_CURRENT_LIST_DIR}/kelmo.png
                           ${kv_icon}
                COMMAND_ERROR_IS_FATAL ANY)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE KV_RC_COPYRIGHT REGEX "^Copyright" LIMIT_COUNT 1)
set(KV_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(KV_RC_VERSION4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(KV_RC_ICON ${kv_icon})
foreach(program "kv-usb-boot-helper;KV USB Boot Helper, for the Vesk board on USB"
                "kvboot;KV USB Boot Helper from the command line")
  list(GET program 0 KV_RC_NAME)
  list(GET program 1 KV_RC_DESCRIPTION)
  set(KV_RC_FILE ${KV_RC_NAME}.exe)
  set(KV_RC_MANIFEST ${kv_win_text}/${KV_RC_NAME}.manifest)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/app.manifest ${KV_RC_MANIFEST} @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/resource.rc.in ${kv_win_text}/${KV_RC_NAME}.rc @ONLY)
  set_source_files_properties(${kv_win_text}/${KV_RC_NAME}.rc TARGET_DIRECTORY ${KV_RC_NAME}
                              PROPERTIES OBJECT_DEPENDS "${kv_icon};${KV_RC_MANIFEST}")
  target_sources(${KV_RC_NAME} PRIVATE ${kv_win_text}/${KV_RC_NAME}.rc)
endforeach()

get_target_property(kv_qt_core Qt6::Core IMPORTED_LOCATION_RELEASE)
get_filename_component(kv_qt_bin ${kv_qt_core} DIRECTORY)
get_filename_component(kv_qt_prefix ${kv_qt_bin} DIRECTORY)
install(FILES ${kv_qt_bin}/Qt6Core.dll ${kv_qt_bin}/Qt6Gui.dll ${kv_qt_bin}/Qt6Widgets.dll
              ${KV_WIN_PREFIX}/bin/libusb-1.0.dll
        DESTINATION .)
install(FILES ${kv_qt_prefix}/plugins/platforms/qwindows.dll DESTINATION platforms)
install(FILES ${kv_qt_prefix}/plugins/styles/qwindowsvistastyle.dll DESTINATION styles)

# The compiler's own runtime, where the compiler says it is: C++, unwinding,
# threads, and the stack protector's.
set(kv_runtime)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll libssp-0.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE kv_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${kv_dll}")
    message(FATAL_ERROR "${dll}: ${CMAKE_CXX_COMPILER} does not know where it is")
  endif()
  list(APPEND kv_runtime ${kv_dll})
endforeach()
install(FILES ${kv_runtime} DESTINATION .)
# For the tests under Wine: the folders that hold the DLLs.
set(KV_WIN_DLL_DIRS ${kv_qt_bin})
foreach(dll IN LISTS kv_runtime)
  get_filename_component(d ${dll} DIRECTORY)
  get_filename_component(d ${d} REALPATH)
  list(APPEND KV_WIN_DLL_DIRS ${d})
endforeach()
list(REMOVE_DUPLICATES KV_WIN_DLL_DIRS)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kv-usb-boot-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME kv-usb-boot-helper-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)

# Without their symbols: the MinGW runtime comes with its debug information, most of
# the zip's size.
install(CODE "
  file(GLOB_RECURSE kv_binaries \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*.dll\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*.exe\")
  foreach(f IN LISTS kv_binaries)
    execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded \${f} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
")
