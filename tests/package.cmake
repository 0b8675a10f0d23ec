# The Debian package: built once by cpack from the finished build, then checked:
# its layout and maintainer scripts, Debian's own checks (lintian), an install,
# removal and purge in a throw-away root, and the shell completion as installed.
set(kv_deb_dir ${CMAKE_CURRENT_BINARY_DIR}/package)
add_test(NAME package_build
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package_build.sh ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND} ${kv_deb_dir})
set_tests_properties(package_build PROPERTIES FIXTURES_SETUP kv_deb TIMEOUT 300)

add_test(NAME package_layout
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_package.sh ${kv_deb_dir} ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
set_tests_properties(package_layout PROPERTIES FIXTURES_REQUIRED kv_deb TIMEOUT 120)

add_test(NAME package_lintian
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_package_lintian.sh ${kv_deb_dir} ${KV_HARDENED})
set_tests_properties(package_lintian PROPERTIES FIXTURES_REQUIRED kv_deb TIMEOUT 120 SKIP_RETURN_CODE 77)

add_test(NAME package_install
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_package_install.sh ${kv_deb_dir})
set_tests_properties(package_install PROPERTIES FIXTURES_REQUIRED kv_deb TIMEOUT 180 SKIP_RETURN_CODE 77)

add_test(NAME package_completion
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_completion.sh ${kv_deb_dir})
set_tests_properties(package_completion PROPERTIES FIXTURES_REQUIRED kv_deb TIMEOUT 120)
