# The fault matrix: the upload failing at every step in every way, straight and
# through the window, and one look at the bus while the board comes and goes.
find_package(Qt6 REQUIRED COMPONENTS Test)
kv_test(test_fault_matrix SOURCES test_fault_matrix.cpp LIBS kv_ui Qt6::Test VBOARD
        ENV QT_QPA_PLATFORM=offscreen)
