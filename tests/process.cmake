# The process runner and the PATH search: real child processes.
kv_test(test_process SOURCES test_process.cpp LIBS kv_board)
