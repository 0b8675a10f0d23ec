# kv-vboard-host, the board of `make demo`: with kvboot and with the real window as
# its child.
if(TARGET kvboot)
  foreach(group host window)
    add_test(NAME demo_${group}
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_demo.sh ${group} ${UMOCKDEV_WRAPPER}
                     $<TARGET_FILE:kv-vboard-host> $<TARGET_FILE:kvboot>
                     $<TARGET_FILE:kv-usb-boot-helper>)
    set_tests_properties(demo_${group} PROPERTIES TIMEOUT 300)
  endforeach()
endif()
