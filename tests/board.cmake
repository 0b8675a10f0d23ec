# The tools run as real child processes: scripts that the tests write and put on PATH.
# Under the emulated bus, so that nothing here ever enumerates the machine's own USB.
kv_test(test_tools SOURCES test_tools.cpp LIBS kv_board VBOARD)
kv_test(test_probes_usb SOURCES test_probes_usb.cpp LIBS kv_board VBOARD)
# The rules that tell boards apart, as pure functions.
kv_test(test_discovery SOURCES test_discovery.cpp LIBS kv_board)
