# Start-up on the desktops a user has: none, X11, Wayland with and without Xwayland
# (a headless Weston of each test's own), and with or without the icon. They start
# the real window program as a child, on the emulated bus.
find_package(Qt6 REQUIRED COMPONENTS Test)

# test_startup builds its in-process windows offscreen; test_wayland chooses as the
# program does, on the Weston it starts.
kv_test(test_startup SOURCES test_startup.cpp LIBS kv_ui Qt6::Test VBOARD ENV QT_QPA_PLATFORM=offscreen)
kv_test(test_wayland SOURCES test_wayland.cpp LIBS kv_ui Qt6::Test VBOARD)
foreach(t test_startup test_wayland)
  target_compile_definitions(${t} PRIVATE
    KV_WINDOW_PROGRAM="$<TARGET_FILE:kv-usb-boot-helper>"
    KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KV_BUILD_DIR="${CMAKE_BINARY_DIR}"
    KV_VERSION="${PROJECT_VERSION}")
  add_dependencies(${t} kv-usb-boot-helper)
endforeach()
