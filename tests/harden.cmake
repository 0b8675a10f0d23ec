# The fault matrix: the upload failing at every step in every way, straight and
# through the window, and the probes while the board comes and goes.
find_package(Qt6 REQUIRED COMPONENTS Test)
kv_test(test_fault_matrix SOURCES test_fault_matrix.cpp LIBS kv_ui Qt6::Test VBOARD
        ENV QT_QPA_PLATFORM=offscreen)

# The fuzz targets' replays and the benchmarks live in folders of their own; both
# need the virtual board, which only a build with tests has.
add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
add_subdirectory(${PROJECT_SOURCE_DIR}/bench ${CMAKE_BINARY_DIR}/bench)
