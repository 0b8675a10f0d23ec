# The udev rule under udevadm test on an emulated bus, in a mount namespace of its own.
add_test(NAME udev_rule
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_udev_rule.sh
                 ${PROJECT_SOURCE_DIR}/packaging/udev/70-kv-usb-boot-helper.rules)
set_tests_properties(udev_rule PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
