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
