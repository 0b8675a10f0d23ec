# What a board is and which one an action goes to.
find_package(Qt6 REQUIRED COMPONENTS Test)

# The rules that tell boards apart, as pure functions.
kv_test(test_discovery SOURCES test_discovery.cpp LIBS kv_board)
# One look at the modes (discover): on the emulated bus with the real tools, and
# through tool scripts on PATH. The Erase through a fastboot script, and its lines.
# Under the emulated bus, so that nothing here ever enumerates the machine's own USB.
kv_test(test_discover SOURCES test_discover.cpp LIBS kv_board VBOARD)
kv_test(test_erase SOURCES test_erase.cpp LIBS kv_board VBOARD)

# One board per program and many boards per host: claims, killed and racing clients,
# boards chosen by port, parallel boots. kvboot runs as real child processes.
kv_test(test_boards SOURCES test_boards.cpp LIBS kv_board Qt6::Core VBOARD)
target_compile_definitions(test_boards PRIVATE KVBOOT_PATH="$<TARGET_FILE:kvboot>")
add_dependencies(test_boards kvboot)

# Each action of both front ends on one, two and three boards: what reaches each.
kv_test(test_several_boards SOURCES test_several_boards.cpp LIBS kv_ui Qt6::Test VBOARD
        ENV QT_QPA_PLATFORM=offscreen)
target_compile_definitions(test_several_boards PRIVATE KVBOOT_PATH="$<TARGET_FILE:kvboot>")
add_dependencies(test_several_boards kvboot)

# Device text made to steer a command (serials, listing lines) against both front
# ends, with the real fastboot on the emulated bus: what reaches each device.
kv_test(test_addressing SOURCES test_addressing.cpp LIBS kv_ui Qt6::Test VBOARD ENV QT_QPA_PLATFORM=offscreen)
target_compile_definitions(test_addressing PRIVATE KVBOOT_PATH="$<TARGET_FILE:kvboot>")
add_dependencies(test_addressing kvboot)
