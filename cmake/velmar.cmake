# velmar_component(NAME DEPS <targets...>)
# Builds src/NAME as the static library velmar_NAME from every *.cpp beside this file
# except *_test.cpp, and one test binary velmar_NAME_tests from the *_test.cpp files.
set(VELMAR_ALL_LIBS "" CACHE INTERNAL "")

# velmar_quiet_gxx12_false_positives(TARGET): g++ 12 reports bounds, restrict, overflow and
# free warnings on inlined concatenations and copies of temporary strings and vectors (known
# false positives of that compiler, more of them at -O3); tests and benches build many.
function(velmar_quiet_gxx12_false_positives target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-restrict -Wno-stringop-overflow
                           -Wno-stringop-overread -Wno-free-nonheap-object)
  endif()
endfunction()

# velmar_test_headers(TARGET): TARGET's units start from one GoogleTest/GoogleMock header
# precompiled once per build folder (with that folder's flags), instead of each parsing both anew.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns the shared header off.
function(velmar_test_headers target)
  if(NOT TARGET velmar_test_headers)
    set(unit ${PROJECT_BINARY_DIR}/generated/velmar_test_headers.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "// The unit that carries the tests' precompiled header.\n")
    add_library(velmar_test_headers OBJECT ${unit})
    target_link_libraries(velmar_test_headers PRIVATE GTest::gmock GTest::gtest)
    target_precompile_headers(velmar_test_headers PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    velmar_pch_launcher(velmar_test_headers)
  endif()
  target_precompile_headers(${target} REUSE_FROM velmar_test_headers)
  velmar_pch_launcher(${target})
endfunction()

# ccache caches a unit that uses a precompiled header only with this sloppiness (no test source
# reads __DATE__ or __TIME__ or defines anything ahead of the header), so it is set for these
# targets alone; the libraries keep the user's ccache settings.
function(velmar_pch_launcher target)
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${CCACHE_PROGRAM}")
  endif()
endfunction()

function(velmar_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(lib_sources "")
  set(test_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cpp$" OR src MATCHES "/testing/")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(velmar_${name} STATIC ${lib_sources})
    set(scope PUBLIC)
  else()
    add_library(velmar_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(velmar_${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velmar_${name} ${scope} ${ARG_DEPS} Threads::Threads)
  set(VELMAR_ALL_LIBS ${VELMAR_ALL_LIBS} velmar_${name} CACHE INTERNAL "")

  if(test_sources AND NOT VELMAR_FUZZ)
    add_executable(velmar_${name}_tests ${test_sources})
    target_link_libraries(velmar_${name}_tests PRIVATE velmar_${name} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    velmar_test_headers(velmar_${name}_tests)
    velmar_quiet_gxx12_false_positives(velmar_${name}_tests)
    # Suites named ...Child are bodies a test runs in a process of its own, not tests.
    gtest_discover_tests(velmar_${name}_tests
                         TEST_FILTER "-*Child.*:PairProcessTest.*:TlsPairProcessTest.*"
                         PROPERTIES LABELS ${name}
                         DISCOVERY_TIMEOUT 60)
    # Each pair test runs two servers and times their takeovers: one at a time, so that the
    # pairs do not starve each other's timers on a loaded machine (other tests run beside them).
    gtest_discover_tests(velmar_${name}_tests
                         TEST_FILTER "PairProcessTest.*:TlsPairProcessTest.*"
                         PROPERTIES LABELS ${name} RESOURCE_LOCK velmar_pair_processes
                         DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# velmar_test_child(COMPONENT EXE SOURCE DEFINE)
# Takes SOURCE (under the component's testing/ folder) out of the component's test binary and
# builds it as the program EXE, which the tests start as a process of its own; they find it
# through the compile definition DEFINE.
function(velmar_test_child component exe source define)
  set(tests velmar_${component}_tests)
  if(NOT TARGET ${tests})
    return()
  endif()
  get_target_property(test_sources ${tests} SOURCES)
  list(REMOVE_ITEM test_sources ${source})
  set_target_properties(${tests} PROPERTIES SOURCES "${test_sources}")
  add_executable(${exe} ${source})
  target_link_libraries(${exe} PRIVATE velmar_${component})
  add_dependencies(${tests} ${exe})
  target_compile_definitions(${tests} PRIVATE ${define}="$<TARGET_FILE:${exe}>")
endfunction()
