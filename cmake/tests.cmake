# GoogleTest from Debian's sources, built with the cross toolchain.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(QAV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
add_subdirectory(${QAV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gmock)
  target_compile_options(${t} PRIVATE -w)
endforeach()

set(QAV_TEST_ENV
    "WINEPREFIX=${QAV_WINEPREFIX}"
    "WINEDEBUG=-all,warn+heap"
    "QAV_SIM_DLL_DIR=${CMAKE_BINARY_DIR}/sim"
    "QAV_SHIP_DLL_DIR=${CMAKE_BINARY_DIR}/ship"
    "QAV_STANDIN_DIR=${CMAKE_BINARY_DIR}/standin"
    # scripts/wine-run: a test program passes only with GoogleTest's summary, not by exit code alone.
    "QAV_GTEST_SUMMARY=1")

# Brings the private prefix and a persistent wineserver up once, and warms Wine up before
# the first test program (a cold start leaves Wine's services holding stderr).
add_test(NAME wine_up COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-start ${QAV_WINEPREFIX})
set_tests_properties(wine_up PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)

file(GLOB QAV_TEST_SUPPORT CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
add_library(qav_test_support STATIC ${QAV_TEST_SUPPORT})
target_include_directories(qav_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests ${QAV_HOST_INCLUDE})
target_link_libraries(qav_test_support PUBLIC gtest gmock qav_driver_checked qav_sim)
qav_checked(qav_test_support)

# One test program per folder of tests/, run once (not once per test case).
function(qav_test_program dir)
  cmake_parse_arguments(T "" "TIMEOUT" "LOCKS;DEPENDS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(name test_${dir})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE qav_test_support)
  qav_link_driver(${name} checked sim)
  qav_checked(${name})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "${QAV_TEST_ENV}")
  if(T_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
  endif()
endfunction()

qav_test_program(support_selftest)
# tests/com/system_library_test.cpp: a host of its own with a ksuser.dll stand-in beside it.
# Both are copied into a folder of their own by the test; they live apart from the test programs.
add_library(ksuser_standin SHARED ${PROJECT_SOURCE_DIR}/tests/com/standin/ksuser_standin.cpp)
add_executable(system_library_host ${PROJECT_SOURCE_DIR}/tests/com/standin/system_library_host.cpp)
qav_link_driver(system_library_host shipped win32)
set_target_properties(ksuser_standin system_library_host PROPERTIES PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standin)
qav_test_program(com LOCKS registry DEPENDS qavasio qavasio_sim system_library_host ksuser_standin)
# Every function of both DLLs copes with a 4-byte aligned stack: ours by the option, the
# runtime's by holding nothing that faults on it (tests/com/stack_alignment_test.cpp calls in).
if(QAV_STACK_OPTION)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME stack_option COMMAND ${Python3_EXECUTABLE}
           ${PROJECT_SOURCE_DIR}/tests/com/stack_option_check.py ${CMAKE_OBJDUMP} ${QAV_STACK_OPTION}
           $<TARGET_FILE:qavasio> $<TARGET_FILE:qavasio_sim>
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})  # where the link ran: the maps' paths start there
endif()
# The demo's verdict on runs made by hand; a Linux program, so one tree runs it.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME demo_verdict COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/scripts/demo_verdict_test.py)
  # Ctrl+C is a signal of the terminal, which Wine turns into the console's event: sent from
  # outside, as a terminal sends it.
  add_test(NAME qavplay_ctrl_c COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/scripts/ctrl_c_test.py
           $<TARGET_FILE:qavplay> $<TARGET_FILE:qavasio_sim> ${PROJECT_SOURCE_DIR}/scripts/demo-verdict)
  set_tests_properties(qavplay_ctrl_c PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK registry TIMEOUT 300
                       ENVIRONMENT "${QAV_TEST_ENV}")
endif()
qav_test_program(asio)
qav_test_program(ks)
qav_test_program(stream TIMEOUT 900)
qav_test_program(sim DEPENDS qavasio_sim)
qav_test_program(e2e LOCKS registry TIMEOUT 900 DEPENDS qavasio_sim)
if(TARGET test_e2e)
  # regsvr32 and the DLL's path as the COM tests run them.
  target_sources(test_e2e PRIVATE ${PROJECT_SOURCE_DIR}/tests/com/driver_dll.cpp)
endif()

# The settings panel's tests show the real dialog on a virtual X display of their own, in a
# Wine prefix of their own (scripts/panel-display says why). One display per build tree, so
# that both architectures can run at once.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  set(QAV_PANEL_DISPLAY ":91" CACHE STRING "X display of the settings panel's tests")
else()
  set(QAV_PANEL_DISPLAY ":92" CACHE STRING "X display of the settings panel's tests")
endif()
qav_test_program(panel TIMEOUT 600 DEPENDS qavplay qavasio_sim)
if(TARGET test_panel)
  # The dialog resource lives in the module that shows it: here the test program itself.
  # `qavplay panel` is run as a child, with the helpers of the com and qavplay tests; a stream
  # is checked as the streaming tests check one.
  target_sources(test_panel PRIVATE ${PROJECT_SOURCE_DIR}/src/dll/version.rc
                 ${PROJECT_SOURCE_DIR}/tests/com/driver_dll.cpp ${PROJECT_SOURCE_DIR}/tests/qavplay/run_qavplay.cpp
                 ${PROJECT_SOURCE_DIR}/tests/stream/stream_fixture.cpp)
  target_include_directories(test_panel PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated
                             ${PROJECT_SOURCE_DIR}/tests/qavplay)
  target_compile_definitions(test_panel PRIVATE QAVPLAY_EXE="$<TARGET_FILE:qavplay>")
  add_test(NAME panel_display_up COMMAND ${PROJECT_SOURCE_DIR}/scripts/panel-display start
           ${CMAKE_BINARY_DIR} ${QAV_PANEL_DISPLAY})
  add_test(NAME panel_display_down COMMAND ${PROJECT_SOURCE_DIR}/scripts/panel-display stop
           ${CMAKE_BINARY_DIR} ${QAV_PANEL_DISPLAY})
  set_tests_properties(panel_display_up PROPERTIES FIXTURES_SETUP panel_display TIMEOUT 300)
  set_tests_properties(panel_display_down PROPERTIES FIXTURES_CLEANUP panel_display TIMEOUT 60)
  set(panel_env ${QAV_TEST_ENV})
  list(FILTER panel_env EXCLUDE REGEX "^WINEPREFIX=")
  # `qavplay panel` runs as a child and must see the settings the tests write (tests/support/test_main.cpp).
  list(APPEND panel_env "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-panel" "DISPLAY=${QAV_PANEL_DISPLAY}"
       "QAV_TEST_SHARED_HKCU=1")
  set_tests_properties(test_panel PROPERTIES FIXTURES_REQUIRED panel_display ENVIRONMENT "${panel_env}")
  # The same program once more with no DISPLAY at all: controlPanel must fail at once, and the
  # time-out catches a hang.
  add_test(NAME test_panel_no_display
           COMMAND env -u DISPLAY QAV_PANEL_NO_DISPLAY=1 ${PROJECT_SOURCE_DIR}/scripts/wine-run
                   $<TARGET_FILE:test_panel> --gtest_color=no --gtest_filter=PanelWithoutDisplay.*)
  set_tests_properties(test_panel_no_display PROPERTIES FIXTURES_REQUIRED panel_display TIMEOUT 60
                       ENVIRONMENT "${panel_env}")
endif()

# tests/stream/no_allocation_test.cpp counts the C library's allocations, and tells the
# simulated DAC's own apart from the driver's by wrapping the seam's DeviceIoControl.
if(TARGET test_stream)
  target_link_options(test_stream PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc
                      -Wl,--wrap=_ZN3qav5devio15DeviceIoControlEPvmS1_mS1_mPmP11_OVERLAPPED)
endif()

# The kernel-mode simulated DAC's own tests (tests/fixture): a caller of each architecture,
# through Windows' own calls only (no driver code, no seam). The x86_64 tree, which builds the
# fixture, runs both in a Wine prefix of its own with the fixture installed.
file(GLOB QAV_FIXTURE_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fixture/*.cpp)
add_executable(test_fixture ${QAV_FIXTURE_TEST_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
target_include_directories(test_fixture PRIVATE ${PROJECT_SOURCE_DIR}/sim/kernel)
qav_driver_includes(test_fixture)  # the common main's registry names
target_link_libraries(test_fixture PRIVATE gtest setupapi ksuser)
qav_checked(test_fixture)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(QAV_FIXTURE_CALLER_32 ${CMAKE_BINARY_DIR}/../i686/test_fixture.exe CACHE FILEPATH
      "The 32-bit caller of the fixture's tests (built by the i686 tree)")
  add_test(NAME test_fixture COMMAND ${PROJECT_SOURCE_DIR}/tests/fixture/run-in-prefix
           ${CMAKE_BINARY_DIR}/wine-fixture ${CMAKE_BINARY_DIR}/fixture
           $<TARGET_FILE:test_fixture> ${QAV_FIXTURE_CALLER_32})
  set_tests_properties(test_fixture PROPERTIES TIMEOUT 300)
  add_dependencies(test_fixture qavdac_install)
endif()
