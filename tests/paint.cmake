# What the window paints, on the offscreen platform against the emulated bus.
kv_test(test_window_paint SOURCES test_window_paint.cpp LIBS kv_ui Qt6::Test VBOARD
        ENV QT_QPA_PLATFORM=offscreen)
