# The image and everything else that runs on the Arm side, built with the
# cross toolchain as an external project of the host build.  Its outputs are
# copied to build/ (boot.img and friends) by the image build itself.
include(ExternalProject)

set(TOVIR_DEPS_DIR ${CMAKE_BINARY_DIR}/deps CACHE PATH "Downloaded Debian packages, unpacked (tools/fetch-deps)")
set(KERNEL "" CACHE FILEPATH "Raw kernel image to carry instead of the probe kernel")
set(KERNEL_BSS_SIZE "" CACHE STRING "Zero-initialised size of KERNEL in bytes")
# The image build's own option, passed on (xz/CMakeLists.txt).
option(XZ_A32_FORMS "Build the image's LZMA symbol loop with its A32 forms (OFF: the portable C++)" ON)

# What the image build takes from Debian's archive as files: libfdt always,
# the probe kernel's padding only when the image carries the probe.
set(tovir_deps_parts libfdt)
if(KERNEL STREQUAL "")
  list(APPEND tovir_deps_parts padding)
endif()
execute_process(COMMAND ${TOVIR_ROOT}/tools/fetch-deps ${TOVIR_DEPS_DIR} ${tovir_deps_parts}
  RESULT_VARIABLE tovir_deps_result)
if(NOT tovir_deps_result EQUAL 0)
  message(FATAL_ERROR "tools/fetch-deps ${TOVIR_DEPS_DIR} ${tovir_deps_parts} failed")
endif()

ExternalProject_Add(image
  SOURCE_DIR ${TOVIR_ROOT}
  BINARY_DIR ${CMAKE_BINARY_DIR}/image
  CMAKE_ARGS
    -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${TOVIR_ROOT}/cmake/arm-none-eabi.cmake
    -DLIBFDT_ARM_DIR=${TOVIR_DEPS_DIR}/libfdt-armhf
    -DTOVIR_DEPS_DIR=${TOVIR_DEPS_DIR}
    -DTOVIR_OUTPUT_DIR=${CMAKE_BINARY_DIR}
    -DKERNEL=${KERNEL}
    -DKERNEL_BSS_SIZE=${KERNEL_BSS_SIZE}
    -DXZ_A32_FORMS=${XZ_A32_FORMS}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
