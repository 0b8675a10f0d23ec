# The labgrid plugin, under labgrid's own pytest plugin, on two boards of the virtual bus.
add_test(NAME labgrid_rack
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/labgrid/run_labgrid_test.sh
                 $<TARGET_FILE:kv-vboard-host> $<TARGET_FILE:kvboot> ${PROJECT_SOURCE_DIR})
set_tests_properties(labgrid_rack PROPERTIES TIMEOUT 300)
