# kvboot, run as a child process of the tests.
kv_test(test_cli SOURCES test_cli.cpp LIBS Qt6::Core)
target_compile_definitions(test_cli PRIVATE KVBOOT_PATH="$<TARGET_FILE:kvboot>")
add_dependencies(test_cli kvboot)
