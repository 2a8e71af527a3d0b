# Quendar's service program: start-up, service shell, event messages, and
# their tests. Included at the end of service/CMakeLists.txt, after the relay
# core.

# Text rules of the start-up and the control decisions: no Windows header,
# so they build in both builds.
add_library(quendar_text STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/startup_text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shell_control.cpp)
target_include_directories(quendar_text PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

if(PASAREL_HOST)
  add_executable(quendar_text_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/startup_text_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell_control_test.cpp)
  target_link_libraries(quendar_text_tests quendar_text GTest::gtest_main)
  pasarel_host_test(quendar_text_tests)
  return()
endif()
