// The JSON tests share the net tests' in-memory log and socket helpers.
#include "net/testing/net_test_log.cpp"
