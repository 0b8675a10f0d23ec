# The manual pages and the metainfo, as built (no package needed).
add_test(NAME package_docs
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_docs.sh $<TARGET_FILE:kvboot> ${PROJECT_BINARY_DIR}/packaging
                 ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} $<TARGET_FILE:kv-usb-boot-helper>)
set_tests_properties(package_docs PROPERTIES TIMEOUT 60)
