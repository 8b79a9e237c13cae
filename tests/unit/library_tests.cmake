# The library's tests (included by tests/unit/CMakeLists.txt).
add_executable(library_session_tests library_session_test.cpp)
target_link_libraries(library_session_tests PRIVATE qvd_core_internals qvd_device_engine GTest::gtest_main)
gtest_discover_tests(library_session_tests)

# The C-API suite runs once per transport (its tests end in /Demo, /Usb,
# /Ethernet); each run carries its transport's label (demo, usb, ethernet),
# as libiio labels its API tests per backend. One label each: a list does not
# survive gtest_discover_tests' PROPERTIES in this CMake.
add_executable(library_api_tests library_api_test.cpp)
target_link_libraries(library_api_tests PRIVATE QuvaneM qvd_device_host GTest::gtest_main)
foreach(transport Demo Usb Ethernet)
  string(TOLOWER ${transport} label)
  # NO_PRETTY_VALUES: the names already say the transport.
  gtest_discover_tests(library_api_tests TEST_FILTER "*/${transport}" NO_PRETTY_VALUES
                       PROPERTIES LABELS ${label})
endforeach()
gtest_discover_tests(library_api_tests TEST_FILTER "-*/*")

add_executable(library_open_tests library_open_test.cpp)
target_link_libraries(library_open_tests PRIVATE QuvaneM qvd_device_host GTest::gtest_main)
gtest_discover_tests(library_open_tests)

add_executable(library_lan_tests library_lan_test.cpp)
# The device server tests' socket client (device_socket_client.h) too.
target_link_libraries(library_lan_tests PRIVATE QuvaneM qvd_device_host GTest::gtest_main)
gtest_discover_tests(library_lan_tests)

add_executable(library_write_echo_tests library_write_echo_test.cpp)
target_link_libraries(library_write_echo_tests PRIVATE QuvaneM qvd_protocol Threads::Threads
                      GTest::gtest_main)
gtest_discover_tests(library_write_echo_tests)

add_executable(library_feedback_tests library_feedback_test.cpp)
target_link_libraries(library_feedback_tests PRIVATE qvd_core_internals qvd_device_engine GTest::gtest_main)
gtest_discover_tests(library_feedback_tests)

# The library's insides linked in, so that the demo module is found the way
# an executable that links them finds it: in ../lib.
add_executable(library_demo_tests library_demo_test.cpp)
target_link_libraries(library_demo_tests PRIVATE qvd_api qvd_core_internals GTest::gtest_main)
gtest_discover_tests(library_demo_tests)

# The stream calls against a scripted device; the C API linked in, as above.
add_executable(library_stream_tests library_stream_test.cpp)
# The device's server too, for a stream over real sockets.
target_link_libraries(library_stream_tests PRIVATE qvd_api qvd_core_internals qvd_device_host
                      GTest::gtest_main)
gtest_discover_tests(library_stream_tests)

add_executable(library_thermocouple_tests library_thermocouple_test.cpp)
target_link_libraries(library_thermocouple_tests PRIVATE QuvaneM GTest::gtest_main)
gtest_discover_tests(library_thermocouple_tests)

# The C API linked in, as above, for the calls the log records.
add_executable(library_settings_tests library_settings_test.cpp)
target_link_libraries(library_settings_tests PRIVATE qvd_api qvd_core_internals GTest::gtest_main)
gtest_discover_tests(library_settings_tests)

add_executable(library_reconnect_tests library_reconnect_test.cpp)
# The device server tests' socket client (device_socket_client.h) too.
target_link_libraries(library_reconnect_tests PRIVATE QuvaneM qvd_device_host GTest::gtest_main)
gtest_discover_tests(library_reconnect_tests)

add_executable(library_unanswered_tests library_unanswered_test.cpp)
# The device server tests' socket client (device_socket_client.h) too.
target_link_libraries(library_unanswered_tests PRIVATE QuvaneM qvd_device_host GTest::gtest_main)
gtest_discover_tests(library_unanswered_tests)
