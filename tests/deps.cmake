# scripts/install-deps with apt's locks held by another program, in a throw-away root.
add_test(NAME install_deps
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_install_deps.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(install_deps PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
