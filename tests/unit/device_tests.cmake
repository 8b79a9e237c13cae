# The emulated device's tests (included by tests/unit/CMakeLists.txt).
add_executable(device_tests
  ${CMAKE_CURRENT_LIST_DIR}/device_engine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_state_save_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_bench_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_signals_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_stream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_dio_ef_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_calibration_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_network_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_drive_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_trace_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_watchdog_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_uart_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_onewire_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_script_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_server_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_stream_server_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_faults_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_panel_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_watch_test.cpp)
target_link_libraries(device_tests PRIVATE qvd_device_internals qvd_device_panel qvd_api_headers
                      nlohmann_json::nlohmann_json PkgConfig::HTTPLIB GTest::gtest_main)
target_compile_definitions(device_tests PRIVATE QVD_DEVICE_EXE="$<TARGET_FILE:qvd-device>")
add_dependencies(device_tests qvd-device)
gtest_discover_tests(device_tests TEST_PREFIX device. PROPERTIES LABELS device)

