# Our own code builds with warnings as errors; third-party headers are
# included as system headers so their warnings stay out of it.
set(ZUND_WARNINGS -Wall -Wextra -Werror)

# zund_library(NAME DEPS ... [EXCLUDE file.cpp ...] [SUBDIRS dir ...]): one static library per
# folder under internal/. Every *.cpp of the folder (and of its SUBDIRS) except *_test.cpp and the
# EXCLUDEd files (built into a smaller library of their own) is part of it; the
# unit tests beside it become the test binary NAME_test (label "unit").
function(zund_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE;SUBDIRS" ${ARGN})
  set(lib_sources)
  set(test_sources)
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
  endforeach()
  foreach(dir ${dirs})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    file(GLOB dir_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND lib_sources ${dir_sources})
    list(APPEND test_sources ${dir_tests})
  endforeach()
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM lib_sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(lib_sources)
    add_library(zund_${name} STATIC ${lib_sources})
    target_include_directories(zund_${name} PUBLIC ${CMAKE_SOURCE_DIR}/internal)
    target_compile_options(zund_${name} PRIVATE ${ZUND_WARNINGS})
    target_link_libraries(zund_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(zund_${name} INTERFACE)
    target_include_directories(zund_${name} INTERFACE ${CMAKE_SOURCE_DIR}/internal)
    target_link_libraries(zund_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(test_sources)
    add_executable(${name}_test ${test_sources})
    target_compile_options(${name}_test PRIVATE ${ZUND_WARNINGS})
    target_link_libraries(${name}_test PRIVATE zund_${name} zund_testsupport ${ARG_TEST_DEPS}
      GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test PROPERTIES LABELS unit TIMEOUT 600 DISCOVERY_TIMEOUT 120)
  endif()
endfunction()

# zund_program(NAME SOURCES ... DEPS ...): one of the programs under cmd/.
function(zund_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZUND_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# zund_integration_test(NAME SOURCES ... DEPS ... [TIMEOUT s]): a root test
# whose every case runs in fresh network, mount and pid namespaces
# (tests/support/netns-run), so cases run in parallel without meeting. The
# cases are listed when CTest runs, not at build time, which needs no root.
function(zund_integration_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZUND_WARNINGS})
  target_link_libraries(${name} PRIVATE zund_testsupport ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/netns-run)
  gtest_discover_tests(${name}
    PROPERTIES LABELS integration TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "ZUND_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZUND_BINARY_DIR=${CMAKE_BINARY_DIR}"
    DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST)
endfunction()
