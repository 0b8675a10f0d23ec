# The log as the user meets it: what cannot change it, what still works, and the cap
# on one text. Offscreen, under the emulated bus like the other window tests.
kv_test(test_log SOURCES test_log.cpp LIBS kv_ui Qt6::Test VBOARD ENV QT_QPA_PLATFORM=offscreen)
