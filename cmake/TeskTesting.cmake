# tesk_test(NAME n LABEL l SOURCES a.cpp b.cpp LIBS x y [WRAPPER cmd...] [SERIAL] [PROCESSORS n])
# One GoogleTest executable; each of its tests becomes a CTest test carrying the
# label. WRAPPER runs the executable under a command (xvfb-run, dbus-run-session).
# PROCESSORS reserves that many of ctest's parallel slots for each test: real-time
# audio glitches when the machine is busier than the test can keep up with.
find_package(GTest REQUIRED)
include(GoogleTest)

function(tesk_test)
  cmake_parse_arguments(T "SERIAL" "NAME;LABEL;TIMEOUT;PROCESSORS" "SOURCES;LIBS;WRAPPER" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_PROCESSORS)
    list(APPEND props PROCESSORS ${T_PROCESSORS})
  endif()
  if(T_WRAPPER)
    # Wrapped suites run as one CTest test: the wrapper (a display, a bus) is set
    # up once for the whole executable.
    add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
    set_tests_properties(${T_NAME} PROPERTIES ${props})
  else()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${T_LABEL}."
      PROPERTIES ${props})
  endif()
endfunction()

# tesk_tests_in(dir): every folder under dir that holds a CMakeLists.txt is a
# test suite of its own (so each suite's owner edits only its own folder).
function(tesk_tests_in dir)
  file(GLOB suites LIST_DIRECTORIES true ${dir}/*)
  foreach(s ${suites})
    if(IS_DIRECTORY ${s} AND EXISTS ${s}/CMakeLists.txt)
      add_subdirectory(${s})
    endif()
  endforeach()
endfunction()
