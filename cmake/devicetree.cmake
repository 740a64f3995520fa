# dtc, and the one way the build compiles a devicetree source into a blob.
#
#   tovir_compile_dts(OUTPUT SOURCE)  a build rule (and a target of the
#                                     default build) that writes the blob
#                                     OUTPUT from the source file SOURCE
#   host_dtc                          interface library for host tests that
#                                     compile source text as they run
#                                     (tests/host/dtc.h): DTC_EXECUTABLE
#
# DTC is empty (DTC-NOTFOUND) when dtc is not installed; callers decide
# whether that is an error.
include_guard(GLOBAL)
find_program(DTC dtc)

function(tovir_compile_dts output source)
  file(RELATIVE_PATH relative ${CMAKE_BINARY_DIR} ${output})
  string(MAKE_C_IDENTIFIER "dtb_${relative}" target)
  add_custom_command(OUTPUT ${output}
    COMMAND ${DTC} -q -I dts -O dtb -o ${output} ${source}
    DEPENDS ${source}
    COMMENT "Compiling the devicetree ${relative}")
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

if(DTC AND NOT TARGET host_dtc)
  add_library(host_dtc INTERFACE)
  target_compile_definitions(host_dtc INTERFACE DTC_EXECUTABLE="${DTC}")
endif()
