# The real window under Xvfb, driven by real X input (xdotool, xclip), on the virtual
# board of kv-vboard-host.
if(TARGET kv-vboard-host AND TARGET kv-usb-boot-helper)
  add_test(NAME e2e_window
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e_window.sh ${UMOCKDEV_WRAPPER}
                   $<TARGET_FILE:kv-vboard-host> $<TARGET_FILE:kv-usb-boot-helper>)
  set_tests_properties(e2e_window PROPERTIES TIMEOUT 120)
endif()
