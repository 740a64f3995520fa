# Host build: the QEMU tests of the probe kernel and the first-stage loader
# (label qemu), one per case of qemu-cases.  They prove the two test
# programs, not the image.  Included from tests/qemu/CMakeLists.txt, which
# sets QEMU_SYSTEM_ARM, after boot-tests.cmake has made versatilepb.dtb in
# the scratch directory.

set(tovir_qemu_work ${CMAKE_CURRENT_BINARY_DIR})

execute_process(COMMAND sh ${TOVIR_QEMU_DIR}/loader/qemu-cases --list
  OUTPUT_VARIABLE tovir_qemu_cases OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOVIR_QEMU_DIR}/loader/qemu-cases)
string(REPLACE "\n" ";" tovir_qemu_cases "${tovir_qemu_cases}")
foreach(case IN LISTS tovir_qemu_cases)
  add_test(NAME qemu.probe-loader.${case}
    COMMAND sh ${TOVIR_QEMU_DIR}/loader/qemu-cases ${case} ${CMAKE_BINARY_DIR} ${tovir_qemu_work})
  set_tests_properties(qemu.probe-loader.${case} PROPERTIES
    LABELS qemu TIMEOUT 120 SKIP_RETURN_CODE 77
    ENVIRONMENT "QEMU=${QEMU_SYSTEM_ARM}")
endforeach()
