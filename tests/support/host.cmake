# kv-vboard-host: one virtual board on the emulated bus for a command run as its child
# (`make demo` runs the window on it). Runs under umockdev-wrapper.
add_executable(kv-vboard-host ${CMAKE_CURRENT_LIST_DIR}/vboard_host.cpp)
target_link_libraries(kv-vboard-host PRIVATE kv_vboard ${CMAKE_DL_LIBS})
set_target_properties(kv-vboard-host PROPERTIES
  AUTOMOC OFF
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
