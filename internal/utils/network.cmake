# Network ports, address and host name checks, module and package queries.
target_link_libraries(internal_utils PUBLIC orvane_pkg_network pkg_osext vask_strings)
sundrel_test(internal_utils_network_test SOURCES network_test.cpp DEPS internal_utils)
