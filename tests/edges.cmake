# kvboot and the window as child processes, against what a user's machine brings.
kv_test(test_edges SOURCES test_edges.cpp LIBS kv_board kv_upload Qt6::Core VBOARD)
target_compile_definitions(test_edges PRIVATE KVBOOT_PATH="$<TARGET_FILE:kvboot>"
                                              KV_WINDOW_PATH="$<TARGET_FILE:kv-usb-boot-helper>"
                                              KV_VBOARD_HOST_PATH="$<TARGET_FILE:kv-vboard-host>"
                                              UMOCKDEV_WRAPPER_PATH="${UMOCKDEV_WRAPPER}")
target_include_directories(test_edges PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(test_edges kvboot kv-usb-boot-helper kv-vboard-host)
