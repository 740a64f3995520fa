# Flags of every freestanding object of the image and of the test programs
# that run under QEMU.
#
# -mno-unaligned-access: much of this code runs with the MMU off, where an
# unaligned access faults on hardware that has SCTLR.A set or treats memory as
# strongly ordered.  -fpic with the default data-is-text-relative model: code
# reaches its own data pc-relatively and globals of other objects through the
# global-offset table that the head rebases.  Soft-float, and a build check
# (tools/check-image) refuses any VFP or Advanced SIMD instruction: the
# boot-loader path runs with the floating-point unit off.
set(IMAGE_ARCH_FLAGS -march=armv7-a -marm -mfloat-abi=soft -mno-unaligned-access -mabi=aapcs)
set(IMAGE_COMMON_FLAGS
  ${IMAGE_ARCH_FLAGS}
  -ffreestanding -fno-builtin -nostdlib -fpic
  -ffunction-sections -fdata-sections
  -fno-common -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-tree-loop-distribute-patterns
  -Wall -Wextra -Wundef -O2 -g)
set(IMAGE_CXX_FLAGS -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit -nostdinc++)
set(IMAGE_ASM_FLAGS ${IMAGE_ARCH_FLAGS} -Wa,--fatal-warnings -g)

# Interface target that every image object links for its flags.
add_library(image_flags INTERFACE)
target_compile_options(image_flags INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:${IMAGE_COMMON_FLAGS}>
  $<$<COMPILE_LANGUAGE:CXX>:${IMAGE_CXX_FLAGS}>
  $<$<COMPILE_LANGUAGE:ASM>:${IMAGE_ASM_FLAGS}>)
target_include_directories(image_flags INTERFACE ${TOVIR_ROOT} ${TOVIR_ROOT}/lib/include)
target_compile_definitions(image_flags INTERFACE TOVIR_FREESTANDING=1)

# Code of the boot-loader path (boot core, XZ decoder, freestanding
# routines) runs on every processor of the cache table, down to ARMv4
# (StrongARM: no Thumb, no BX): its C and C++ objects are compiled for ARMv4
# in A32 state, and the image build checks them for newer instructions.  The
# EFI stub runs only under UEFI, on ARMv7, and keeps the ARMv7-A flags.
add_library(image_any_processor INTERFACE)
target_compile_options(image_any_processor INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-march=armv4>)

# Debian's armhf libfdt, prepared by tools/fetch-deps (attribute sections
# dropped so that it links with soft-float objects; it holds no FP code).
set(LIBFDT_ARM_DIR "" CACHE PATH "Directory holding libfdt.a and libfdt.h for Arm")
add_library(libfdt_arm STATIC IMPORTED)
set_target_properties(libfdt_arm PROPERTIES
  IMPORTED_LOCATION ${LIBFDT_ARM_DIR}/libfdt.a
  INTERFACE_INCLUDE_DIRECTORIES ${LIBFDT_ARM_DIR}/include)
