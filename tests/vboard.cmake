# The virtual board itself (tests/support/), through the USB layer and the real lsusb
# and fastboot: what every other test relies on.
kv_test(test_vboard SOURCES test_vboard.cpp LIBS kv_bootrom VBOARD)
# The board in fastboot mode and its life cycle, through the real fastboot tool.
kv_test(test_fastboot_board SOURCES test_fastboot_board.cpp LIBS kv_board kv_upload VBOARD)

# The board's wire as a usbmon capture (read back by the real tshark), and its replay.
kv_test(test_capture SOURCES test_capture.cpp LIBS kv_board kv_upload VBOARD)
# kv-record-captures: the virtual board's own captures in tests/captures/ (`make captures`).
add_executable(kv-record-captures support/record_captures.cpp)
target_link_libraries(kv-record-captures PRIVATE kv_vboard kv_board kv_upload)
set_target_properties(kv-record-captures PROPERTIES AUTOMOC OFF)
# kv-vboard-host --replay against the real kvboot, as a user runs it; one test per
# capture in tests/captures/.
kv_test(test_replay SOURCES test_replay.cpp LIBS kv_vboard Qt6::Core)
target_compile_definitions(test_replay PRIVATE KVBOOT_PATH="$<TARGET_FILE:kvboot>"
                           KV_VBOARD_HOST_PATH="$<TARGET_FILE:kv-vboard-host>" UMOCKDEV_WRAPPER_PATH="${UMOCKDEV_WRAPPER}")
add_dependencies(test_replay kvboot kv-vboard-host)
