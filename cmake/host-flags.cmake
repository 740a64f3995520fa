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
