# The labgrid plugin, under labgrid's own pytest plugin, on boards of the virtual bus:
# the rack, the drivers' time limits and remote words, a stopped pytest, two pytests
# at once.
foreach(scenario rack limits stop two-at-once)
  string(REPLACE "-" "_" name ${scenario})
  add_test(NAME labgrid_${name}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/labgrid/run_labgrid_test.sh ${scenario}
                   $<TARGET_FILE:kv-vboard-host> $<TARGET_FILE:kvboot> ${PROJECT_SOURCE_DIR})
  set_tests_properties(labgrid_${name} PROPERTIES TIMEOUT 300)
endforeach()

# labgrid's remote mode on 127.0.0.1: router, coordinator, exporter on the virtual bus,
# a real sshd and a client-side pytest over RemotePlace. The router is installed into
# the build folder first, once (a fixture, so that -R labgrid_remote runs it too).
set(kv_router_dir ${CMAKE_CURRENT_BINARY_DIR}/labgrid_remote_router)
add_test(NAME labgrid_remote_router
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/labgrid_remote/install_router.sh ${PROJECT_SOURCE_DIR} ${kv_router_dir})
set_tests_properties(labgrid_remote_router PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
                     FIXTURES_SETUP labgrid_router)
add_test(NAME labgrid_remote
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/labgrid_remote/run_remote_test.sh
                 $<TARGET_FILE:kv-vboard-host> $<TARGET_FILE:kvboot> ${PROJECT_SOURCE_DIR} ${kv_router_dir})
set_tests_properties(labgrid_remote PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
                     FIXTURES_REQUIRED labgrid_router)
