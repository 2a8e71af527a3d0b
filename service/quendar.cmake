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
add_library(quendar_startup STATIC ${QUENDAR_DIR}/startup_services.cpp)
target_link_libraries(quendar_startup PUBLIC quendar_text advapi32 ws2_32)

# The relay core, as service/CMakeLists.txt builds it.
set(QUENDAR_CORE_TARGET "")
foreach(t relay_core quendar_core service_core)
  if(TARGET ${t} AND NOT QUENDAR_CORE_TARGET)
    set(QUENDAR_CORE_TARGET ${t})
  endif()
endforeach()
set(QUENDAR_CORE_SOURCES "")
if(NOT QUENDAR_CORE_TARGET)
  foreach(f conn_table.cpp relay.cpp relay_format.cpp packet_trace.cpp)
    if(EXISTS ${QUENDAR_DIR}/${f})
      list(APPEND QUENDAR_CORE_SOURCES ${QUENDAR_DIR}/${f})
    endif()
  endforeach()
endif()

if(QUENDAR_CORE_TARGET OR EXISTS ${QUENDAR_DIR}/conn_table.cpp)
  add_executable(Quendar WIN32
    ${QUENDAR_DIR}/quendar_main.cpp
    ${QUENDAR_DIR}/shell_service.cpp
    ${QUENDAR_DIR}/startup_routes.cpp
    ${QUENDAR_DIR}/quendar.rc
    ${QUENDAR_CORE_SOURCES})
  target_include_directories(Quendar PRIVATE ${QUENDAR_MC_DIR})
  target_link_libraries(Quendar PRIVATE quendar_startup ${QUENDAR_CORE_TARGET} ws2_32 advapi32)
else()
  message(STATUS "Quendar: the relay core is not there yet; Quendar.exe is not built")
endif()

# Sends pause, continue, interrogate and stop to a service (Wine's sc has
# only stop) and reports the status that results.
add_executable(svcctl ${QUENDAR_DIR}/tests/svcctl.cpp)
target_link_libraries(svcctl PRIVATE advapi32)

add_executable(quendar_startup_tests ${QUENDAR_DIR}/tests/startup_services_test.cpp)
target_link_libraries(quendar_startup_tests PRIVATE quendar_startup GTest::gtest_main)
if(TARGET Quendar)
  add_dependencies(quendar_startup_tests Quendar)  # its message table is tested
endif()
# The registry tests use the service's own key.
pasarel_wine_test(quendar_startup_tests RESOURCE_LOCK pasarelsvc)

if(TARGET Quendar)
  pasarel_e2e_test(quendar_e2e ${QUENDAR_DIR}/tests/quendar_e2e_test.py
                   RESOURCE_LOCK pasarelsvc TIMEOUT 600)
endif()
