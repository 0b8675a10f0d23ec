kv_test(test_wire SOURCES test_wire.cpp LIBS kv_bootrom)
kv_test(test_bootrom SOURCES test_bootrom.cpp LIBS kv_bootrom PkgConfig::LIBUSB VBOARD)
kv_test(test_flash SOURCES test_flash.cpp LIBS kv_board kv_upload VBOARD)
