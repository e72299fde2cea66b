# Warnings and sanitizers for the project's own code.
add_library(kavri_warnings INTERFACE)
target_compile_options(kavri_warnings INTERFACE -Wall -Wextra -Werror)
# g++ 12 reports the frame allocation of Asio's coroutines as a mismatched new/delete (a false
# positive, gone in g++ 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kavri_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
if(KAVRI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KAVRI_FUZZ needs clang: CC=clang CXX=clang++")
  endif()
  # Instrument every library for coverage so the fuzzer sees into the parsers it drives.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers std::expected only when concepts report the C++20 value, which
  # clang 16 implements but does not yet announce (clang 14 lacks what it needs: use 16).
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
    add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
endif()
# The sanitizer tree leaves out the undefined-behaviour checks on every pointer use (null,
# alignment, vptr): AddressSanitizer already reports a null dereference, unaligned access is
# harmless on the machines this runs on, and those checks' static data made each test binary
# several times larger (over 40 GB for the tree), more than a build machine's disk holds. Its
# debug sections are compressed for the same reason.
if(KAVRI_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr,null,alignment
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined -gz)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr,null,alignment -gz)
endif()

# Debug information: empty keeps the build type's own (-g); "-g1" keeps line tables only
# (enough for backtraces and sanitizer reports), "-g0" none. Full DWARF in every test binary
# makes its objects several times larger and its links slow, so scripts/test.sh lowers it.
set(KAVRI_DEBUG_INFO "" CACHE STRING "Debug information flag for every build type: -g, -g1 or -g0 (empty: the build type's own)")
if(KAVRI_DEBUG_INFO)
  if(NOT KAVRI_DEBUG_INFO MATCHES "^-g[0-3]?$")
    message(FATAL_ERROR "KAVRI_DEBUG_INFO must be -g, -g0, -g1, -g2 or -g3, not ${KAVRI_DEBUG_INFO}")
  endif()
  foreach(_lang C CXX)
    foreach(_cfg DEBUG RELWITHDEBINFO RELEASE MINSIZEREL)
      string(REGEX REPLACE "(^| )-g[0-9]?( |$)" " " _flags "${CMAKE_${_lang}_FLAGS_${_cfg}}")
      string(STRIP "${_flags} ${KAVRI_DEBUG_INFO}" CMAKE_${_lang}_FLAGS_${_cfg})
    endforeach()
  endforeach()
endif()

# kavri_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library with its public headers under include/.
function(kavri_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(KAVRI_FOLDER_INCLUDE)
    target_include_directories(${name} PUBLIC ${KAVRI_FOLDER_INCLUDE})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} kavri_warnings)
endfunction()

# kavri_test_library(<name> <kavri_library arguments>...): test support that needs GoogleTest
# or another test-only library, built with the tests only.
function(kavri_test_library name)
  if(KAVRI_TESTS)
    kavri_library(${name} ${ARGN})
  endif()
endfunction()

# kavri_area_folder(<target>): a product folder split into areas under src/<area>/, each with
# its own CMakeLists.txt building kavri_<folder>_<area>; headers for all areas live in the
# folder's include/. <target> is an interface library linking every area present.
macro(kavri_area_folder target)
  set(KAVRI_FOLDER_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  add_library(${target} INTERFACE)
  file(GLOB _kavri_areas LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/src/*)
  list(SORT _kavri_areas)
  foreach(_area IN LISTS _kavri_areas)
    if(EXISTS ${_area}/CMakeLists.txt)
      add_subdirectory(${_area})
    endif()
  endforeach()
endmacro()

# kavri_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT <s>] [SERIAL]
#            [INCLUDES <dir>...] [OPTIONS <flag>...] [PROGRAMS <MACRO>=<target>...]
#            [ARTEFACTS <folder>] [DEFINES <definition>...])
# A GoogleTest binary; each test case becomes its own CTest test so ctest -j runs them in parallel.
# Label "unit" marks tests that need no outside server: the sanitizer run executes those.
# The test's own fixtures: INCLUDES and OPTIONS are its private include folders and compile
# flags; PROGRAMS names programs it starts, each built before it links (kavri_test_programs)
# and its path given as <MACRO>; ARTEFACTS is the folder under the build tree's artefacts/
# where it writes screenshots and logs (KAVRI_ARTEFACTS); DEFINES are further definitions.
# kavri_unit_tests builds every unit-labelled test binary (the sanitizer tree builds only those).
if(KAVRI_TESTS AND NOT TARGET kavri_unit_tests)
  add_custom_target(kavri_unit_tests)
endif()
# One precompiled header for every test binary: GoogleTest, GoogleMock, {fmt} and the runtime
# (Asio's coroutines, tasks, channels) are parsed once per tree instead of once per test file.
# g++ only: clang refuses a header whose macros differ from the user's command line. Off by
# default: ccache cannot cache a file compiled against a precompiled header, so a developer's
# warm cache serves better; scripts/test.sh (a cold build, as on CI) turns it on.
option(KAVRI_TEST_PCH "Share one precompiled header among the tests (g++)" OFF)
if(KAVRI_TESTS AND KAVRI_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TARGET kavri_test_pch)
  add_library(kavri_test_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/kavri_test_pch.cpp)
  target_link_libraries(kavri_test_pch PRIVATE kavri_runtime GTest::gmock GTest::gtest kavri_warnings)
  # The window and desktop libraries' pkg-config flags add -D_REENTRANT to the tests that use
  # them; the header is built with it and every test gets it, so all of them share the header
  # (on glibc with _GNU_SOURCE the define changes nothing else).
  target_compile_definitions(kavri_test_pch PRIVATE _REENTRANT)
  target_precompile_headers(kavri_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
    <kavri/runtime/runtime.hpp> <kavri/runtime/channel.hpp> <kavri/runtime/result.hpp>)
endif()
function(kavri_test name)
  if(NOT KAVRI_TESTS)
    return()
  endif()
  # SERIAL: the test runs while no other test does (it needs the machine's attention).
  cmake_parse_arguments(A "SERIAL" "TIMEOUT;ARTEFACTS" "SOURCES;DEPS;LABELS;INCLUDES;OPTIONS;PROGRAMS;DEFINES" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # A test whose source file is missing is a configure error: no test is left out quietly.
  foreach(_src IN LISTS A_SOURCES)
    get_filename_component(_abs ${_src} ABSOLUTE)
    if(NOT EXISTS ${_abs})
      message(FATAL_ERROR "kavri: test ${name} names ${_src}, which does not exist")
    endif()
  endforeach()
  add_executable(${name} ${A_SOURCES})
  # Every test links the runtime, so each compiles with the defines the shared header was built with.
  target_link_libraries(${name} PRIVATE ${A_DEPS} kavri_runtime GTest::gmock GTest::gtest_main kavri_warnings)
  if(TARGET kavri_test_pch)
    target_compile_definitions(${name} PRIVATE _REENTRANT)
    target_precompile_headers(${name} REUSE_FROM kavri_test_pch)
    # A test whose flags differ from the header's (pkg-config's -D_REENTRANT for the window
    # libraries, say) reads the headers as text instead: slower, never a failed build.
    target_compile_options(${name} PRIVATE -Wno-error=invalid-pch)
    # g++ 12 with the shared header inlines std::string's operator+ far enough to see a
    # memcpy past a short string's inline buffer that never happens (a known false
    # positive of -Warray-bounds): a warning there, not a failed build.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${name} PRIVATE -Wno-error=array-bounds)
    endif()
  endif()
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  if(A_OPTIONS)
    target_compile_options(${name} PRIVATE ${A_OPTIONS})
  endif()
  set(_defines "")
  set(_programs "")
  foreach(_p IN LISTS A_PROGRAMS)
    if(NOT _p MATCHES "^([A-Z0-9_]+)=(.+)$")
      message(FATAL_ERROR "kavri: test ${name}: PROGRAMS takes <MACRO>=<target>, not ${_p}")
    endif()
    list(APPEND _defines "${CMAKE_MATCH_1}=\"$<TARGET_FILE:${CMAKE_MATCH_2}>\"")
    list(APPEND _programs ${CMAKE_MATCH_2})
  endforeach()
  if(A_ARTEFACTS)
    list(APPEND _defines "KAVRI_ARTEFACTS=\"${CMAKE_BINARY_DIR}/artefacts/${A_ARTEFACTS}\"")
  endif()
  list(APPEND _defines ${A_DEFINES})
  if(_defines)
    target_compile_definitions(${name} PRIVATE ${_defines})
  endif()
  kavri_test_programs(${name} ${_programs})
  if("unit" IN_LIST A_LABELS)
    add_dependencies(kavri_unit_tests ${name})
  endif()
  set(_serial "")
  if(A_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ${_serial})
endfunction()

# kavri_test_programs(<test> <program>...): programs a test starts. They are built before the
# test links; the test's objects do not wait for them (as they would with add_dependencies).
function(kavri_test_programs test)
  if(NOT TARGET ${test})
    return()
  endif()
  foreach(_p IN LISTS ARGN)
    set_property(TARGET ${test} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${_p}>)
  endforeach()
endfunction()

# kavri_xvfb_test(<name> [ARTEFACTS <folder>] <kavri_test arguments>...): a test of a real
# window on an X server (an Xvfb of its own, or xvfb-run's): an integration test whose
# screenshots and logs go to artefacts/<folder> (gui unless named).
function(kavri_xvfb_test name)
  cmake_parse_arguments(X "" "ARTEFACTS" "" ${ARGN})
  if(NOT X_ARTEFACTS)
    set(X_ARTEFACTS gui)
  endif()
  kavri_test(${name} ${X_UNPARSED_ARGUMENTS} LABELS integration ARTEFACTS ${X_ARTEFACTS})
endfunction()

# _kavri_program(<name> SOURCES ... [DEPS ...] [OPTIONS <flag>...]): an executable linking DEPS;
# the helpers below decide when it is built and what more it links.
function(_kavri_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;OPTIONS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(A_OPTIONS)
    target_compile_options(${name} PRIVATE ${A_OPTIONS})
  endif()
endfunction()

# kavri_test_program(<name> SOURCES ... [DEPS ...]): a helper program that tests start (a peer,
# a probe), built with the tests only.
function(kavri_test_program name)
  if(KAVRI_TESTS)
    _kavri_program(${name} ${ARGN} DEPS kavri_warnings)
  endif()
endfunction()

# kavri_bench(<name> [PLAIN] SOURCES ... [DEPS ...] [OPTIONS <flag>...]): a Google Benchmark
# binary, built but never run by CI. PLAIN: a program that takes its own measurements (real
# windows, real transfers) instead of Google Benchmark's.
function(kavri_bench name)
  cmake_parse_arguments(B "PLAIN" "" "" ${ARGN})
  if(NOT KAVRI_BENCH)
    return()
  endif()
  set(_framework benchmark::benchmark)
  if(B_PLAIN)
    set(_framework "")
  endif()
  _kavri_program(${name} ${B_UNPARSED_ARGUMENTS} DEPS ${_framework} kavri_warnings)
endfunction()

# kavri_fuzz(<name> SOURCES ... [DEPS ...]): a libFuzzer target, built only with KAVRI_FUZZ under clang.
function(kavri_fuzz name)
  if(NOT KAVRI_FUZZ)
    return()
  endif()
  _kavri_program(${name} ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET kavri_fuzz_all)
    add_custom_target(kavri_fuzz_all)
  endif()
  add_dependencies(kavri_fuzz_all ${name})
endfunction()

# kavri_area(<folder> <area> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]): one area library of an
# area folder, added to the folder's interface library.
function(kavri_area folder area)
  kavri_library(kavri_${folder}_${area} ${ARGN})
  target_link_libraries(kavri_${folder} INTERFACE kavri_${folder}_${area})
endfunction()
