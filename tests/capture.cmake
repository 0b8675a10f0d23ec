# The board's wire as a usbmon capture (read back by the real tshark), and its replay.
kv_test(test_capture SOURCES test_capture.cpp LIBS kv_board VBOARD)
