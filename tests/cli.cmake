# kvboot, run as a child process of the tests.
kv_test(test_cli SOURCES test_cli.cpp LIBS Qt6::Core VBOARD)
target_compile_definitions(test_cli PRIVATE KVBOOT_PATH="$<TARGET_FILE:kvboot>")
target_include_directories(test_cli PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(test_cli kvboot)

# The Debian package, built by cpack from the finished build and unpacked.
add_test(NAME package_layout
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_package.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                 ${CMAKE_CPACK_COMMAND} ${PROJECT_VERSION})
set_tests_properties(package_layout PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
