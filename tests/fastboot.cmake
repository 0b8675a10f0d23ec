# The board in fastboot mode and its life cycle, through the real fastboot tool.
kv_test(test_fastboot_board SOURCES test_fastboot_board.cpp LIBS kv_board kv_upload VBOARD)
