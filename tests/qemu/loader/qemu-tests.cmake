# Host build: the QEMU tests of the probe kernel and the first-stage loader
# (label qemu).  They prove the two test programs, not the image: each boots
# QEMU once and checks the facts that prove its path.  Included from
# tests/qemu/CMakeLists.txt, after boot-tests.cmake has set
# TOVIR_VERSATILEPB_DTB.
#
# Each row: test name, board (virt, virt-hyp or versatilepb:CPU), the
# loader's options (';'-list for loader-args: the loader and its parameter
# block, none for QEMU's own boot), further QEMU arguments (';'-list),
# expected probe facts (';'-list of NAME=VALUE).  Further arguments go to
# check-probe-run as they are (--absent NAME, --line TEXT, --status N,
# --no-end).
set(TOVIR_LOADER_ARGS ${TOVIR_QEMU_DIR}/loader/loader-args)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOVIR_LOADER_ARGS})

function(tovir_probe_test name board loader qemu_args facts)
  if(board STREQUAL "virt")
    set(machine -M virt -cpu cortex-a15 -m 1G)
  elseif(board STREQUAL "virt-hyp")
    set(machine -M virt,virtualization=on -cpu cortex-a15 -m 1G)
  elseif(board MATCHES "^versatilepb:(.+)$")
    set(machine -M versatilepb -cpu ${CMAKE_MATCH_1})
  else()
    message(FATAL_ERROR "tovir_probe_test(${name}): unknown board ${board}")
  endif()
  set(loader_args)
  if(loader)
    execute_process(COMMAND sh ${TOVIR_LOADER_ARGS} ${loader}
      OUTPUT_VARIABLE loader_args OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(loader_args UNIX_COMMAND "${loader_args}")
  endif()
  set(expect ${ARGN})
  foreach(fact IN LISTS facts)
    list(APPEND expect --expect ${fact})
  endforeach()
  # No network card: virt's default one needs an option ROM (ipxe-qemu).
  tovir_qemu_test(${name} TIMEOUT 120
    COMMAND ${TOVIR_CHECK_PROBE} ${expect} --
      ${QEMU_SYSTEM_ARM} ${machine} -nographic -monitor none -nic none ${qemu_args} ${loader_args})
endfunction()

set(TOVIR_LIFT_CHECK_BIN ${CMAKE_BINARY_DIR}/lift-check.bin)
set(probe_pass "r0=0x00000000;image=intact;status=pass")
set(lift_pass --no-end --line "lift-check: pass")

# QEMU's own kernel boot: a raw image at RAM base + 0x10000, devicetree at
# 0x48000000, r1 = 0xffffffff.
set(qemu_boot "-semihosting;-kernel")
tovir_probe_test(qemu_probe_virt_svc virt "" "${qemu_boot};${TOVIR_PROBE_BIN};-append;console=ttyAMA0 probe test"
  "${probe_pass};mode=svc;cpsr.i=1;cpsr.f=1;cpsr.a=1;sctlr.m=0;sctlr.c=0;r1=0xffffffff;r2=0x48000000;load=0x40010000;uart=0x09000000;chosen.bootargs=console=ttyAMA0 probe test;memory@40000000.reg=0x00000000 0x40000000 0x00000000 0x40000000")
tovir_probe_test(qemu_probe_virt_hyp virt-hyp "" "${qemu_boot};${TOVIR_PROBE_BIN}"
  "${probe_pass};mode=hyp;hsctlr.m=0;hsctlr.c=0;load=0x40010000")
# The kernel-sized probe, built only when tools/fetch-deps has run; then the
# same with one byte of its padding changed (probe-large-corrupt.bin).
if(EXISTS ${CMAKE_BINARY_DIR}/deps/llvm-armel.bin)
  tovir_probe_test(qemu_probe_virt_large virt "" "${qemu_boot};${TOVIR_PROBE_LARGE_BIN}"
    "${probe_pass};image.size=21578468;load=0x40010000")
  tovir_probe_test(qemu_probe_virt_large_corrupt virt "" "${qemu_boot};${CMAKE_BINARY_DIR}/probe-large-corrupt.bin"
    "image=corrupt;status=fail" --status 1)
endif()
tovir_probe_test(qemu_probe_versatilepb_arm926 versatilepb:arm926 "" "${qemu_boot};${TOVIR_PROBE_BIN};-dtb;${TOVIR_VERSATILEPB_DTB}"
  "${probe_pass};mode=svc;load=0x00010000;uart=0x101f1000")

# virt: QEMU puts its own devicetree at the RAM base (0x40000000, 1 MiB) when
# no -kernel is given, so the images go to RAM base + 2 MiB + 0x8000.  The
# loader sits near the top of the 1 GiB.
set(virt_loader "--loader;${TOVIR_LOADER_BIN};--at;0x7ff00000;--image;0x40208000")
set(virt_probe "${virt_loader};--image-file;${TOVIR_PROBE_BIN}")
set(virt_lift "${virt_loader};--image-file;${TOVIR_LIFT_CHECK_BIN};--mode;usr")
tovir_probe_test(qemu_loader_virt_svc virt "${virt_probe};--dtb;0x40000000;--r1;0x12345678" ""
  "${probe_pass};mode=svc;cpsr.i=1;cpsr.f=1;r1=0x12345678;r2=0x40000000;load=0x40208000;uart=0x09000000;sctlr.a=0")
tovir_probe_test(qemu_loader_virt_svc_from_hyp virt-hyp "${virt_probe};--dtb;0x40000000" ""
  "${probe_pass};mode=svc;cpsr.a=1;cpsr.i=1;cpsr.f=1")
tovir_probe_test(qemu_loader_virt_hyp virt-hyp "${virt_probe};--dtb;0x40000000;--mode;hyp" ""
  "${probe_pass};mode=hyp;hsctlr=0x00000000;r2=0x40000000")
tovir_probe_test(qemu_loader_virt_usr virt "${virt_probe};--dtb;0x40000000;--mode;usr" ""
  "${probe_pass};mode=usr;sctlr=unreadable;load=0x40208000")
tovir_probe_test(qemu_loader_virt_hyp_usr virt-hyp "${virt_probe};--dtb;0x40000000;--mode;usr" ""
  "${probe_pass};mode=usr")
tovir_probe_test(qemu_loader_virt_align virt "${virt_probe};--dtb;0x40000000;--align" ""
  "${probe_pass};mode=svc;sctlr.a=1;uart=0x09000000")
tovir_probe_test(qemu_loader_virt_hyp_align virt-hyp "${virt_probe};--dtb;0x40000000;--mode;hyp;--align" ""
  "${probe_pass};mode=hyp;hsctlr=0x00000002;uart=0x09000000")
# No devicetree, so no UART: the facts go to the semihosting console.
tovir_probe_test(qemu_loader_virt_no_dtb virt "${virt_probe}" ""
  "${probe_pass};dtb=none" --absent uart)
tovir_probe_test(qemu_loader_virt_lift virt "${virt_lift}" "" "" ${lift_pass})
tovir_probe_test(qemu_loader_virt_hyp_lift virt-hyp "${virt_lift}" "" "" ${lift_pass})
# The image is one permanently undefined instruction: the loader's vector
# reports it and ends QEMU with status 1.
tovir_probe_test(qemu_loader_virt_fault virt "${virt_loader}" "-device;loader,addr=0x40208000,data=0xe7f000f0,data-len=4"
  "" --no-end --status 1 --line "loader: undefined instruction, return address 0x40208004")
tovir_probe_test(qemu_loader_virt_hyp_refused virt "${virt_probe};--mode;hyp" ""
  "" --no-end --status 1 --line "loader: HYP entry requested, but QEMU did not start the loader in HYP mode")
# The loader started without its parameter block.
tovir_probe_test(qemu_loader_virt_bad_block virt ""
  "-semihosting-config;enable=on,target=native;-device;loader,file=${TOVIR_LOADER_BIN},addr=0x7ff00000,force-raw=on;-device;loader,addr=0x7ff00000,cpu-num=0"
  "" --no-end --status 1 --line "loader: no parameter block at loader + 0x800 (magic TLDP)")

# versatilepb: RAM at 0, the image at 0x8000, the loader at 16 MiB, the
# devicetree at 32 MiB.
set(vpb_loader "--loader;${TOVIR_LOADER_BIN};--at;0x01000000;--image;0x8000")
set(vpb_probe "${vpb_loader};--image-file;${TOVIR_PROBE_BIN};--dtb;0x02000000;--dtb-file;${TOVIR_VERSATILEPB_DTB};--r1;0x183")
set(vpb_facts "${probe_pass};uart=0x101f1000;memory@0.device_type=memory;memory@0.reg=0x00000000 0x08000000"
  "chosen.bootargs=console=ttyAMA0 probe test;chosen.tovir,initrd-start=0x00000000 0x00800000"
  "chosen.test,bytes=0x01 0x02 0x03;chosen.test,strings=first\\0second;r1=0x00000183;r2=0x02000000;load=0x00008000")
foreach(cpu arm926 sa1110 pxa270 arm1136 cortex-r5)
  string(REPLACE "-" "_" test_cpu ${cpu})
  tovir_probe_test(qemu_loader_versatilepb_svc_${test_cpu} versatilepb:${cpu} "${vpb_probe}" "" "${vpb_facts};mode=svc")
endforeach()
foreach(cpu arm926 sa1110)
  string(REPLACE "-" "_" test_cpu ${cpu})
  tovir_probe_test(qemu_loader_versatilepb_usr_${test_cpu} versatilepb:${cpu} "${vpb_probe};--mode;usr" "" "${vpb_facts};mode=usr")
endforeach()
foreach(cpu arm926 sa1110 cortex-r5)
  string(REPLACE "-" "_" test_cpu ${cpu})
  tovir_probe_test(qemu_loader_versatilepb_lift_${test_cpu} versatilepb:${cpu}
    "${vpb_loader};--image-file;${TOVIR_LIFT_CHECK_BIN};--mode;usr" "" "" ${lift_pass})
endforeach()
