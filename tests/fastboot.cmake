# The fastboot tool, through a script in its place on PATH.
kv_test(test_fastboot SOURCES test_fastboot.cpp LIBS kv_fastboot)
