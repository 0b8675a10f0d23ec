# The tools run as real child processes: scripts that the tests write and put on PATH.
# Under the emulated bus, so that nothing here ever enumerates the machine's own USB.
kv_test(test_tools SOURCES test_tools.cpp LIBS kv_board VBOARD)
kv_test(test_probes_usb SOURCES test_probes_usb.cpp LIBS kv_board VBOARD)
# The rules that tell boards apart, as pure functions.
kv_test(test_discovery SOURCES test_discovery.cpp LIBS kv_board)
# The progress lines of the upload's and the Erase's events, and the request slice.
kv_test(test_progress SOURCES test_progress.cpp LIBS kv_board kv_upload)
