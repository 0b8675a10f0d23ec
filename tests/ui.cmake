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
