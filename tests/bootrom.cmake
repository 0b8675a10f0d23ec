# The boot-ROM client: the wire formats alone, and through the real libusb against
# the virtual board: byte-exact requests and the errors that reach the caller, and
# the operations of several transfers (streamed forms, and the hook between transfers
# that a stop goes through).
kv_test(test_wire SOURCES test_wire.cpp LIBS kv_bootrom)
kv_test(test_bootrom SOURCES test_bootrom.cpp LIBS kv_bootrom PkgConfig::LIBUSB VBOARD)
kv_test(test_transfers SOURCES test_transfers.cpp LIBS kv_bootrom VBOARD)
# The client byte for byte over the in-process board: no bus, no umockdev.
kv_test(test_bootrom_bytes SOURCES test_bootrom_bytes.cpp ${CMAKE_CURRENT_LIST_DIR}/support/soft_board.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/support/board_model.cpp LIBS kv_bootrom)
