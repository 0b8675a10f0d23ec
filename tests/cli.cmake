# kvboot, run as a child process of the tests.
kv_test(test_cli SOURCES test_cli.cpp LIBS Qt6::Core VBOARD)
target_compile_definitions(test_cli PRIVATE KVBOOT_PATH="$<TARGET_FILE:kvboot>")
target_include_directories(test_cli PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(test_cli kvboot)
