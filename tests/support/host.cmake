# kv-vboard-host: one virtual board on the emulated bus for a command run as its child
# (`make demo` runs the window on it). Runs under umockdev-wrapper.
add_executable(kv-vboard-host ${CMAKE_CURRENT_LIST_DIR}/vboard_host.cpp)
target_link_libraries(kv-vboard-host PRIVATE kv_vboard ${CMAKE_DL_LIBS})
set_target_properties(kv-vboard-host PROPERTIES
  AUTOMOC OFF
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# Every process on the host's bus gets a uevent socket of its own (see uevent_names.cpp):
# the host through its own bind, its command through this preload.
add_library(kv-uevent-names MODULE ${CMAKE_CURRENT_LIST_DIR}/uevent_names.cpp)
target_link_libraries(kv-uevent-names PRIVATE ${CMAKE_DL_LIBS})
# Preloaded into every process on the bus (sh, python, fastboot), which carry no
# sanitizer runtime: a sanitized build's flags are not for it.
target_compile_options(kv-uevent-names PRIVATE -fno-sanitize=all)
target_link_options(kv-uevent-names PRIVATE -fno-sanitize=all)
set_target_properties(kv-uevent-names PROPERTIES
  AUTOMOC OFF
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_sources(kv-vboard-host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/uevent_names.cpp)
target_compile_definitions(kv-vboard-host PRIVATE KV_UEVENT_NAMES="$<TARGET_FILE:kv-uevent-names>")
add_dependencies(kv-vboard-host kv-uevent-names)
