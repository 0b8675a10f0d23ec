# One board per program and many boards per host: claims, killed and racing clients,
# boards chosen by port, parallel boots. kvboot runs as real child processes.
kv_test(test_boards SOURCES test_boards.cpp LIBS kv_board Qt6::Core VBOARD)
target_compile_definitions(test_boards PRIVATE KVBOOT_PATH="$<TARGET_FILE:kvboot>")
add_dependencies(test_boards kvboot)
