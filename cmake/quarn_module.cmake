# Tests find the source tree, the build tree and the binary through the
# environment. ctest's ENVIRONMENT property cannot carry several variables
# through gtest_discover_tests, so the test is started through `cmake -E env`.
function(quarn_test_environment target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;QUARN_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUARN_BINARY_DIR=${PROJECT_BINARY_DIR};QUARN_BINARY=${PROJECT_BINARY_DIR}/cmd/quarn/quarn")
endfunction()

# quarn_add_modules(<dir>)
#
# Adds every directory below <dir> that has a CMakeLists.txt, in name order,
# unless the CMakeLists.txt of its parent already added it; directories
# without one are searched further down. New modules need no list entry.
function(quarn_add_modules dir)
  set(_added "")
  if(EXISTS ${dir}/CMakeLists.txt)
    get_property(_added DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  endif()
  file(GLOB _entries LIST_DIRECTORIES true ${dir}/*)
  list(SORT _entries)
  foreach(_entry ${_entries})
    if(NOT IS_DIRECTORY ${_entry})
      continue()
    endif()
    if(EXISTS ${_entry}/CMakeLists.txt AND NOT _entry IN_LIST _added)
      add_subdirectory(${_entry})
    endif()
    quarn_add_modules(${_entry})
  endforeach()
endfunction()

# Test code (test programs and their support libraries) is compiled with
# light optimisation whatever the build type, and without any in the
# sanitizer trees: the code under test keeps the build's flags, the tests
# around it only need to run. Every piece of test code of a build tree
# shares one precompiled header of the heavy libraries the tests use
# (GoogleTest, Asio, fmt), built once by quarn_test_pch; the module
# libraries share another of Asio and fmt, built by quarn_lib_pch.
option(QUARN_PCH "Precompile the headers shared by the tests and the modules" ON)
# A tree with the module header off still has the tests' one; its modules
# then show a source that leans on a precompiled header for a header it
# does not include.
option(QUARN_MODULE_PCH "Precompile the header shared by the modules (with QUARN_PCH)" ON)
# In a tree with the fuzz targets, the code of the modules carries
# libFuzzer's coverage hooks (test code does not need them; programs linked
# without libFuzzer get the sanitizer runtime's empty ones).
if(QUARN_FUZZ)
  set(QUARN_MODULE_OPTIONS $<$<NOT:$<BOOL:$<TARGET_PROPERTY:QUARN_TEST_CODE>>>:-fsanitize=fuzzer-no-link>)
else()
  set(QUARN_MODULE_OPTIONS "")
endif()
if(QUARN_SANITIZE OR QUARN_TSAN)
  set(QUARN_TEST_OPTIONS -O0)
else()
  set(QUARN_TEST_OPTIONS -O1)
endif()
# A precompiled header only serves sources with the same settings of the
# system's feature macros: all code that uses one is compiled for threads,
# and with 64-bit file offsets, so every source sees one size of off_t.
set(QUARN_PCH_OPTIONS -pthread)
# clang records the time of each header in a precompiled header and refuses
# it when the header is newer; the compiler cache restores headers built in
# other checkouts, whose generated header is always newer.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND QUARN_PCH_OPTIONS "SHELL:-Xclang -fno-pch-timestamp")
endif()
set(QUARN_PCH_DEFINITIONS _FILE_OFFSET_BITS=64)
set(QUARN_TEST_OPTIONS ${QUARN_TEST_OPTIONS} ${QUARN_PCH_OPTIONS})
set(QUARN_TEST_DEFINITIONS ${QUARN_PCH_DEFINITIONS})

# quarn_shared_pch(<name> LIBS <targets>... OPTIONS <options>...
#                  DEFINITIONS <definitions>... HEADERS <headers>...)
# Declares the target that builds one precompiled header of <headers> for
# every target of the tree that reuses it.
function(quarn_shared_pch name)
  cmake_parse_arguments(QP "" "" "LIBS;OPTIONS;DEFINITIONS;HEADERS" ${ARGN})
  if(TARGET ${name})
    return()
  endif()
  set(_source ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${_source})
    file(WRITE ${_source} "// Compiled only to build a shared precompiled header.\n")
  endif()
  add_library(${name} OBJECT ${_source})
  target_link_libraries(${name} PRIVATE ${QP_LIBS})
  target_compile_options(${name} PRIVATE ${QP_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${QP_DEFINITIONS})
  if(QUARN_PCH)
    target_precompile_headers(${name} PRIVATE ${QP_HEADERS})
  endif()
endfunction()

if(QUARN_MODULE_PCH)
  quarn_shared_pch(quarn_lib_pch LIBS fmt::fmt Boost::headers
    OPTIONS ${QUARN_PCH_OPTIONS} DEFINITIONS ${QUARN_PCH_DEFINITIONS} HEADERS
      <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <cstring> <exception> <expected>
      <functional> <limits> <memory> <mutex> <optional> <string> <string_view> <unordered_map> <utility>
      <vector> <fmt/format.h>
      <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
      <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
      <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
endif()
quarn_shared_pch(quarn_test_pch LIBS GTest::gmock GTest::gtest fmt::fmt Boost::headers
  OPTIONS ${QUARN_TEST_OPTIONS} DEFINITIONS ${QUARN_TEST_DEFINITIONS} HEADERS
    <algorithm> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <cstring> <expected> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <random> <set> <sstream> <string>
    <string_view> <thread> <unordered_map> <utility> <vector>
    <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
    <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>)

# quarn_test_code(<target>) gives <target> the compile settings of test code.
function(quarn_test_code target)
  set_property(TARGET ${target} PROPERTY QUARN_TEST_CODE ON)
  target_compile_options(${target} PRIVATE ${QUARN_TEST_OPTIONS})
  target_compile_definitions(${target} PRIVATE ${QUARN_TEST_DEFINITIONS})
  if(QUARN_PCH)
    # A support library declared as a module drops the modules' header for this one.
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM quarn_test_pch)
  endif()
endfunction()

# quarn_test_program(<target>) makes <target> a GoogleTest program of the
# suite: test-code settings, the environment, and its cases registered with
# ctest.
function(quarn_test_program target)
  quarn_test_code(${target})
  quarn_test_environment(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${ARGN})
endfunction()

# quarn_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Declares the library of the module in the current directory: every *.cpp
# beside the CMakeLists.txt except *_test.cpp. A module with no sources yet
# is an INTERFACE library so dependants can link it already.
# Every *_test.cpp becomes part of one test executable <name>_test whose
# GoogleTest cases are registered with ctest.
function(quarn_module name)
  cmake_parse_arguments(QM "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${QM_DEPS})
    target_compile_options(${name} PRIVATE ${QUARN_MODULE_OPTIONS})
    # The shared header holds fmt, so only modules built with fmt can use it.
    if(QUARN_PCH AND QUARN_MODULE_PCH AND "fmt::fmt" IN_LIST QM_DEPS)
      target_compile_options(${name} PRIVATE ${QUARN_PCH_OPTIONS})
      target_compile_definitions(${name} PRIVATE ${QUARN_PCH_DEFINITIONS})
      target_precompile_headers(${name} REUSE_FROM quarn_lib_pch)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${QM_DEPS})
  endif()
  if(_tests)
    add_executable(${name}_test ${_tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${QM_TEST_DEPS} GTest::gmock GTest::gtest_main)
    quarn_test_program(${name}_test)
  endif()
endfunction()
