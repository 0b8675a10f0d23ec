# The tool runner, the stop signals, the PATH search and the program's own folder:
# real child processes, scripts that the tests write.
kv_test(test_process SOURCES test_process.cpp LIBS kv_system)
kv_test(test_tools SOURCES test_tools.cpp LIBS kv_system)
