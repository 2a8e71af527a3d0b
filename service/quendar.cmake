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

# --- Windows build -----------------------------------------------------------

set(QUENDAR_DIR ${CMAKE_CURRENT_SOURCE_DIR})

# Quendar's message table: event identifiers 100 and 101, each showing its
# one insertion string.
find_program(QUENDAR_WINDMC NAMES i686-w64-mingw32-windmc windmc REQUIRED)
set(QUENDAR_MC_DIR ${CMAKE_CURRENT_BINARY_DIR}/quendar_messages)
add_custom_command(
  OUTPUT ${QUENDAR_MC_DIR}/quendar_messages.rc ${QUENDAR_MC_DIR}/quendar_messages.h
         ${QUENDAR_MC_DIR}/MSG00409.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUENDAR_MC_DIR}
  COMMAND ${QUENDAR_WINDMC} -h ${QUENDAR_MC_DIR} -r ${QUENDAR_MC_DIR} ${QUENDAR_DIR}/quendar_messages.mc
  DEPENDS ${QUENDAR_DIR}/quendar_messages.mc
  COMMENT "Quendar message table")
set_source_files_properties(${QUENDAR_DIR}/quendar.rc PROPERTIES
  OBJECT_DEPENDS "${QUENDAR_MC_DIR}/quendar_messages.rc;${QUENDAR_MC_DIR}/MSG00409.bin")

# The start-up's Windows edge (registry, resolution, event log, status).
add_library(quendar_startup STATIC ${QUENDAR_DIR}/windows_services.cpp)
target_link_libraries(quendar_startup PUBLIC quendar_text advapi32 ws2_32)

# Quendar.exe: the service shell and route start-up over the relay core
# (quendar_core, from service/CMakeLists.txt). A GUI-entry program: a
# service has no console.
add_library(quendar_shell STATIC ${QUENDAR_DIR}/shell_service.cpp ${QUENDAR_DIR}/startup_routes.cpp)
target_link_libraries(quendar_shell PUBLIC quendar_startup quendar_core ws2_32 advapi32)
add_executable(Quendar WIN32 ${QUENDAR_DIR}/quendar_main.cpp ${QUENDAR_DIR}/quendar.rc)
target_include_directories(Quendar PRIVATE ${QUENDAR_MC_DIR})
target_link_libraries(Quendar PRIVATE quendar_shell)
# Its version resource, a second .rc linked beside the message table.
pasarel_version_resource(Quendar "Pasarel TCP relay service")

# Sends pause, continue, interrogate and stop to a service (Wine's sc has
# only stop) and reports the status that results.
add_executable(svcctl ${QUENDAR_DIR}/tests/svcctl.cpp)
target_link_libraries(svcctl PRIVATE advapi32)

# Both test programs use the service's own registry key.
add_executable(quendar_startup_tests ${QUENDAR_DIR}/tests/windows_services_test.cpp
               ${QUENDAR_DIR}/tests/startup_fake_platform.cpp)
target_include_directories(quendar_startup_tests PRIVATE ${QUENDAR_DIR}/tests)
target_link_libraries(quendar_startup_tests PRIVATE quendar_startup GTest::gtest_main)
add_dependencies(quendar_startup_tests Quendar)  # its message table is tested
pasarel_wine_test(quendar_startup_tests RESOURCE_LOCK pasarelsvc)

add_executable(quendar_shell_tests ${QUENDAR_DIR}/tests/shell_service_test.cpp
               ${QUENDAR_DIR}/tests/startup_fake_platform.cpp)
target_include_directories(quendar_shell_tests PRIVATE ${QUENDAR_DIR}/tests)
target_link_libraries(quendar_shell_tests PRIVATE quendar_shell GTest::gtest_main)
pasarel_wine_test(quendar_shell_tests RESOURCE_LOCK pasarelsvc)

add_dependencies(Quendar svcctl)  # the end-to-end tests drive it with svcctl
pasarel_e2e_test(quendar_e2e ${QUENDAR_DIR}/tests/quendar_e2e_test.py
                 RESOURCE_LOCK pasarelsvc TIMEOUT 600)
