# The upload end to end: real image files, real libusb and the virtual board.
kv_test(test_flash SOURCES test_flash.cpp LIBS kv_board kv_upload VBOARD)
# The image file checks on the file system alone (a real sysfs, so not under the
# emulated bus).
kv_test(test_image SOURCES test_image.cpp LIBS kv_board kv_upload)
# The progress lines of the upload's events, and the request slice.
kv_test(test_progress SOURCES test_progress.cpp LIBS kv_upload)
