# The window tests drive the real window in-process on the offscreen platform. All
# run under the emulated bus, so that none of them enumerates the machine's own USB.
find_package(Qt6 REQUIRED COMPONENTS Test)

kv_test(test_geometry SOURCES test_geometry.cpp LIBS kv_ui)
kv_test(test_key_filter SOURCES test_key_filter.cpp LIBS kv_ui Qt6::Test VBOARD
        ENV QT_QPA_PLATFORM=offscreen)
kv_test(test_window SOURCES test_window.cpp LIBS kv_ui Qt6::Test VBOARD
        ENV QT_QPA_PLATFORM=offscreen)
# The window while it waits for a tool: live, and nothing started inside another.
kv_test(test_window_wait SOURCES test_window_wait.cpp LIBS kv_ui Qt6::Test VBOARD
        ENV QT_QPA_PLATFORM=offscreen)
# Erase through the real fastboot against the board in fastboot mode.
kv_test(test_window_erase SOURCES test_window_erase.cpp LIBS kv_ui Qt6::Test VBOARD
        ENV QT_QPA_PLATFORM=offscreen)
# The log as the user meets it: what cannot change it, what still works, and the cap
# on one text.
kv_test(test_log SOURCES test_log.cpp LIBS kv_ui Qt6::Test VBOARD ENV QT_QPA_PLATFORM=offscreen)
# What the window paints.
kv_test(test_window_paint SOURCES test_window_paint.cpp LIBS kv_ui Qt6::Test VBOARD
        ENV QT_QPA_PLATFORM=offscreen)
# The window's Run stopped by a signal: a binary of its own.
kv_test(test_window_stop SOURCES test_window_stop.cpp LIBS kv_ui VBOARD ENV QT_QPA_PLATFORM=offscreen)

# Start-up on the desktops a user has: none, X11, Wayland with and without Xwayland
# (a headless Weston of each test's own), and with or without the icon. They start
# the real window program as a child, on the emulated bus. test_startup builds its
# in-process windows offscreen; test_wayland chooses as the program does, on the
# Weston it starts.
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
