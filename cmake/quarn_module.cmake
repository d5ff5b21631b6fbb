# Tests find the source tree, the build tree and the binary through the
# environment. ctest's ENVIRONMENT property cannot carry several variables
# through gtest_discover_tests, so the test is started through `cmake -E env`.
function(quarn_test_environment target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;QUARN_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUARN_BINARY_DIR=${PROJECT_BINARY_DIR};QUARN_BINARY=${PROJECT_BINARY_DIR}/cmd/quarn/quarn")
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
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${QM_DEPS})
  endif()
  if(_tests)
    add_executable(${name}_test ${_tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${QM_TEST_DEPS} GTest::gmock GTest::gtest_main)
    quarn_test_environment(${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
