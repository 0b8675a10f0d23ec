# The virtual board itself, through the USB layer and the real lsusb and fastboot.
kv_test(test_vboard SOURCES test_vboard.cpp LIBS kv_bootrom VBOARD)
