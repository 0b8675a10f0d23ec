# The boot-ROM client's operations of several transfers: streamed forms, and the hook
# between transfers that a stop goes through.
kv_test(test_transfers SOURCES test_transfers.cpp LIBS kv_bootrom VBOARD)
