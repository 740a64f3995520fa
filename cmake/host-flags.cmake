# Host build: the same portable sources as the image, built with the machine's
# g++ for tools and benchmarks (optimised) and for unit tests (with
# AddressSanitizer and UndefinedBehaviorSanitizer).
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

find_package(GTest REQUIRED)
find_path(LIBFDT_HOST_INCLUDE libfdt.h REQUIRED)
find_library(LIBFDT_HOST libfdt.a libfdt REQUIRED)

set(HOST_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_library(host_sanitize INTERFACE)
target_compile_options(host_sanitize INTERFACE ${HOST_SANITIZE_FLAGS} -O1 -g)
target_link_options(host_sanitize INTERFACE ${HOST_SANITIZE_FLAGS})

add_library(host_flags INTERFACE)
target_include_directories(host_flags INTERFACE ${TOVIR_ROOT})
target_compile_definitions(host_flags INTERFACE TOVIR_FREESTANDING=0)
target_compile_options(host_flags INTERFACE -Wall -Wextra -Wundef)

include(GoogleTest)
# tovir_gtest(TARGET [gtest_discover_tests options]): every test of the
# GoogleTest program TARGET as a CTest test of the label host, named
# SUITE.TEST, or PREFIX/SUITE.TEST/CASE for a parameterised one (the case's
# name only, without gtest's print of its parameter, which may hold
# addresses that change from build to build).
#
# tovir_gtest(TARGET ARGS ARG... [TEST_PREFIX PREFIX/]): the same for a
# program that runs over files named on its command line (ARG...), each
# test run with them.  Such a program cannot list its tests without its
# arguments, so they are found in its sources (TEST and TEST_F only); a
# second call over other files names its tests PREFIX/SUITE.TEST.
function(tovir_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX" "ARGS")
  if(NOT arg_ARGS)
    gtest_discover_tests(${target} NO_PRETTY_VALUES PROPERTIES LABELS host ${ARGN})
    return()
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tovir_gtest(${target} ARGS ...): only TEST_PREFIX besides ARGS")
  endif()
  gtest_add_tests(TARGET ${target} TEST_PREFIX "${arg_TEST_PREFIX}" EXTRA_ARGS ${arg_ARGS} TEST_LIST tests)
  set_tests_properties(${tests} PROPERTIES LABELS host)
endfunction()
