add_executable(library_session_tests library_session_test.cpp)
target_link_libraries(library_session_tests PRIVATE qvd_core qvd_device_engine GTest::gtest_main)
gtest_discover_tests(library_session_tests)

add_executable(library_api_tests library_api_test.cpp)
target_link_libraries(library_api_tests PRIVATE QuvaneM GTest::gtest_main)
gtest_discover_tests(library_api_tests)

add_executable(library_open_tests library_open_test.cpp)
target_link_libraries(library_open_tests PRIVATE QuvaneM qvd_device_host GTest::gtest_main)
gtest_discover_tests(library_open_tests)

add_executable(library_feedback_tests library_feedback_test.cpp)
target_link_libraries(library_feedback_tests PRIVATE qvd_core qvd_device_engine GTest::gtest_main)
gtest_discover_tests(library_feedback_tests)

# The library's insides linked in, so that the demo module is found the way
# an executable that links them finds it: in ../lib.
add_executable(library_demo_tests library_demo_test.cpp ${PROJECT_SOURCE_DIR}/qvd/src/api.cpp)
target_link_libraries(library_demo_tests PRIVATE qvd_core qvd_demo_device_api GTest::gtest_main)
gtest_discover_tests(library_demo_tests)
