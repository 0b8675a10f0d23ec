# The Windows distribution, a zip (`cmake --build build-windows --target package`):
#   kv-usb-boot-helper.exe, kvboot.exe, kelmo.png, README.txt
#   Qt6Core.dll, Qt6Gui.dll, Qt6Widgets.dll, libusb-1.0.dll, the MinGW runtime
#   platforms/qwindows.dll, styles/qwindowsvistastyle.dll   (Qt looks beside the program)
#   win32/README.txt                                         where fastboot.exe goes
install(TARGETS kv-usb-boot-helper kvboot RUNTIME DESTINATION .)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kelmo.png DESTINATION .)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/windows/README.txt DESTINATION .)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/windows/win32-README.txt DESTINATION win32 RENAME README.txt)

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
