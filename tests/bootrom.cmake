kv_test(test_wire SOURCES test_wire.cpp LIBS kv_bootrom)
kv_test(test_bootrom SOURCES test_bootrom.cpp LIBS kv_bootrom PkgConfig::LIBUSB VBOARD)
