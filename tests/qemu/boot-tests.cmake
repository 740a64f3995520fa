# Boot tests of the image: build/boot.img (and boot-large.img) under
# qemu-system-arm, entered as a boot loader would, checked through the probe
# kernel's report.  Each row: test name, image, boot-qemu options (';'-list),
# expected probe facts (';'-list of NAME=VALUE).

# What every boot must show: the kernel entered at its destination with
# r0 = 0, MMU and data cache off, its bytes intact.
set(kernel_entry "r0=0x00000000;image=intact;status=pass")
set(svc_entry "mode=svc;cpsr.i=1;cpsr.f=1;sctlr.m=0;sctlr.c=0")
set(hyp_entry "mode=hyp;hsctlr.m=0;hsctlr.c=0")
# The flat page table of an ARMv7 boot, still below the kernel: only the
# one section of the image's code (or of its copy) is executable.
set(v7_table "pagetable.executable=1")

# Every test that hands the kernel a devicetree states r2 and so checks that
# the kernel got a whole tree there (the probe reads it: "dtb=" with that
# address, a structure that walks to its end); where the tests' loader
# placed a tree file itself, the probe's CRC-32 of the tree must match the
# file's.  Arguments after the facts go to check-probe-run as they are
# (--expect-crc NAME=FILE).
function(tovir_boot_test name image options facts)
  set(expect)
  foreach(fact IN LISTS kernel_entry facts)
    list(APPEND expect --expect ${fact})
  endforeach()
  set(r2_fact ${facts})
  list(FILTER r2_fact INCLUDE REGEX "^r2=")
  set(tree_facts ${facts})
  list(FILTER tree_facts INCLUDE REGEX "^dtb")
  if(NOT r2_fact AND NOT "--no-dtb" IN_LIST options)
    message(FATAL_ERROR "boot test ${name}: state r2 (the devicetree the kernel gets)")
  endif()
  # A test of a malformed tree states the probe's "dtb" lines itself.
  if(r2_fact AND NOT tree_facts)
    string(REPLACE "r2=" "dtb=" tree_fact "${r2_fact}")
    list(APPEND expect --expect ${tree_fact} --absent dtb.structure)
  endif()
  list(FIND options --dtb dtb_index)
  if(dtb_index GREATER_EQUAL 0 AND "--at" IN_LIST options AND NOT "dtb=invalid" IN_LIST tree_facts)
    math(EXPR dtb_index "${dtb_index} + 1")
    list(GET options ${dtb_index} dtb_file)
    list(APPEND expect --expect-crc dtb.crc=${dtb_file})
  endif()
  tovir_qemu_test(${name} TIMEOUT 200
    COMMAND ${TOVIR_CHECK_PROBE} --timeout 180 ${expect} ${ARGN} --
      env TOVIR_BUILD=${CMAKE_BINARY_DIR} ${TOVIR_BOOT_QEMU} --timeout 170 ${options} ${CMAKE_BINARY_DIR}/${image})
endfunction()

# QEMU's own loader puts the image at RAM base + 0x10000, 32 KiB above the
# kernel's destination: the 128 KiB probe makes the image move itself.
tovir_boot_test(qemu_boot_qemu_loader_svc_relocated boot.img ""
  "${svc_entry};${v7_table};r1=0xffffffff;r2=0x48000000;load=0x40008000")
tovir_boot_test(qemu_boot_qemu_loader_hyp_relocated boot.img "--hyp"
  "${hyp_entry};${v7_table};hsctlr=0x00000020;r1=0xffffffff;r2=0x48000000;load=0x40008000")

# The tests' loader: the image high enough that the kernel ends below the
# running code (no relocation, caches on at once); r1 and r2 as passed.
tovir_boot_test(qemu_boot_loader_high_no_relocation boot.img "--at;0x40800000;--r1;0x8e0"
  "${svc_entry};r1=0x000008e0;r2=0x7fe00000;load=0x40008000")
# Destination (RAM guess 0x48000000 + 0x8000) above the entry code and
# within reach of bss: caches deferred until bss is clear, and a relocation
# over the image's own first pages, where the page table goes.
tovir_boot_test(qemu_boot_loader_caches_deferred_svc boot.img "--at;0x48001000"
  "${svc_entry};${v7_table};r2=0x7fe00000;load=0x48008000")
tovir_boot_test(qemu_boot_loader_caches_deferred_hyp boot.img "--at;0x48001000;--mode;hyp"
  "${hyp_entry};r2=0x7fe00000;load=0x48008000")
# HYP entry from every 4-byte-aligned offset of a 32-byte block: HVBAR
# ignores bits 4:0, so the image must install vectors that lie on a 32-byte
# boundary at their running address.  Then the same from a misaligned start
# that relocates: the vectors of the copy are installed.
foreach(offset 0 4 8 12 16 20 24 28)
  math(EXPR load_address "0x40800000 + ${offset}" OUTPUT_FORMAT HEXADECIMAL)
  tovir_boot_test(qemu_boot_loader_hyp_load_offset_${offset} boot.img "--at;${load_address};--mode;hyp;--r1;0x8e0"
    "${hyp_entry};r1=0x000008e0;r2=0x7fe00000;load=0x40008000")
endforeach()
tovir_boot_test(qemu_boot_loader_hyp_misaligned_relocated boot.img "--at;0x48001014;--mode;hyp;--align-check"
  "${hyp_entry};r2=0x7fe00000;load=0x48008000")
# Control bits that a previous stage may leave set: SCTLR.WXN and UWXN
# (every writable section execute-never once the MMU is on) are clear at
# the kernel's entry; in HYP mode HSCTLR keeps the bits that read as one
# (0x30c50818), loses M, A, C, I, WXN, EE and TE, and gains CP15BEN.
tovir_boot_test(qemu_boot_loader_previous_stage_wxn_svc boot.img "--at;0x40800000;--set-control;0x180000"
  "${svc_entry};${v7_table};sctlr.wxn=0;r2=0x7fe00000;load=0x40008000")
tovir_boot_test(qemu_boot_loader_previous_stage_hsctlr_hyp boot.img
  "--at;0x40800000;--mode;hyp;--set-control;0x72cd181e"
  "${hyp_entry};hsctlr=0x30c50838;r2=0x7fe00000;load=0x40008000")
# User mode: the image lifts itself to SVC through the semihosting call
# (served by the loader) and enters the kernel in SVC.
tovir_boot_test(qemu_boot_loader_user_mode boot.img "--at;0x40800000;--mode;usr"
  "${svc_entry};r2=0x7fe00000;load=0x40008000")
# Alignment checking on, as on hardware with the MMU off: no unaligned
# access anywhere on the way (the size word behind the payload is unaligned).
tovir_boot_test(qemu_boot_loader_alignment_check_svc boot.img "--at;0x40800000;--align-check"
  "${svc_entry};r2=0x7fe00000;load=0x40008000")
tovir_boot_test(qemu_boot_loader_alignment_check_hyp boot.img "--at;0x48001000;--mode;hyp;--align-check"
  "${hyp_entry};r2=0x7fe00000;load=0x48008000")

# A 5 MB image carrying a 21.6 MB kernel of A32 code: relocation far above
# the image, the Arm branch filter over real code.
if(EXISTS ${CMAKE_BINARY_DIR}/deps/llvm-armel.bin)
  # The copy lies 21 MiB above the image's first place: its own code is
  # what the page table maps executable.
  tovir_boot_test(qemu_boot_large_kernel_svc boot-large.img ""
    "${svc_entry};${v7_table};r2=0x48000000;load=0x40008000;image.size=21578468")
  tovir_boot_test(qemu_boot_large_kernel_hyp boot-large.img "--hyp"
    "${hyp_entry};r2=0x48000000;load=0x40008000;image.size=21578468")
endif()

# The processor table on real emulated processors: the whole image on
# QEMU's versatilepb (RAM at 0, PL011 at 0x101f1000), one run per family,
# entered by the tests' loader with the alignment check on, as on hardware
# with the MMU off.  Processors without Thumb-2 cannot run libfdt: for them
# the memory-start guess (0) stands without reading the devicetree.
set(TOVIR_VERSATILEPB_DTB ${CMAKE_BINARY_DIR}/tests/qemu/versatilepb.dtb)
tovir_compile_dts(${TOVIR_VERSATILEPB_DTB} ${CMAKE_CURRENT_SOURCE_DIR}/loader/versatilepb.dts)
foreach(cpu_row
    cortex-a15:v7 cortex-a9:v7 cortex-a8:v7 cortex-a7:v7 arm1176:v7 arm11mpcore:v7 cortex-r5:v7_no_mmu
    arm1136:v6 arm926:v5tej arm1026:v5tej arm946:protection_unit pxa270:v5te sa1110:v4_strongarm ti925t:v4t)
  string(REPLACE ":" ";" pair ${cpu_row})
  list(GET pair 0 cpu)
  list(GET pair 1 family)
  string(REPLACE "-" "_" cpu_name ${cpu})
  tovir_boot_test(qemu_boot_versatilepb_${family}_${cpu_name} boot.img
    "--machine;versatilepb;--cpu;${cpu};--memory;128;--dtb;${TOVIR_VERSATILEPB_DTB};--at;0x00010000;--align-check;--r1;0x183"
    "${svc_entry};load=0x00008000;r1=0x00000183;r2=0x07e00000;uart=0x101f1000")
endforeach()

# The memory-start check: devicetrees of the tests' own whose memory does
# not start at the image's address rounded down to 128 MiB.
set(memory_dts vexpress-a15 virt-memory-low virt-usable-memory virt-two-nodes virt-3g-usable-high
  virt-3g-usable-top virt-3g-usable-near-top virt-3g-usable-last-2m virt-ram-1g virt-ram-1g-initrd)
foreach(dts ${memory_dts})
  set(${dts}_dtb ${CMAKE_BINARY_DIR}/tests/qemu/${dts}.dtb)
  tovir_compile_dts(${${dts}_dtb} ${CMAKE_CURRENT_SOURCE_DIR}/dts/${dts}.dts)
endforeach()

# Guess 0x58000000 lies in no memory node: the lowest base (0x40000000).
tovir_boot_test(qemu_boot_memory_start_lowest_base boot.img
  "--dtb;${virt-memory-low_dtb};--at;0x5a000000" "${svc_entry};r2=0x7fe00000;load=0x40008000")
# "tovir,usable-memory" over "reg", its base rounded up to 2 MiB.
tovir_boot_test(qemu_boot_memory_start_usable_memory boot.img
  "--dtb;${virt-usable-memory_dtb};--at;0x40800000" "${svc_entry};r2=0x7fe00000;load=0x44208000")
# Two nodes, the lower one second, an entry above 4 GiB ignored.
tovir_boot_test(qemu_boot_memory_start_two_nodes boot.img
  "--dtb;${virt-two-nodes_dtb};--at;0x40800000" "${svc_entry};r2=0x7fe00000;load=0x48208000")

# SCTLR.EE (HSCTLR.EE) left set: big-endian exception entry and table walks,
# which would read the little-endian page table wrongly once the MMU is on;
# and CPSR.E left set: big-endian data accesses, which would read every
# word of the image's own wrongly.  Both paths, with the tree read; and
# CPSR.E from User mode, where the head cannot read MIDR.
set(svc_endianness "sctlr.ee=0")
set(hyp_endianness "hsctlr=0x00000020")
foreach(mode svc hyp)
  foreach(row ee:--set-control:0x2000000 cpsr_e:--big-endian-data)
    string(REPLACE ":" ";" row ${row})
    list(GET row 0 what)
    list(SUBLIST row 1 -1 state)
    tovir_boot_test(qemu_boot_loader_previous_stage_${what}_${mode} boot.img
      "--dtb;${virt-usable-memory_dtb};--at;0x40800000;--mode;${mode};${state}"
      "${${mode}_entry};${${mode}_endianness};r2=0x7fe00000;load=0x44208000")
  endforeach()
endforeach()
tovir_boot_test(qemu_boot_loader_previous_stage_cpsr_e_usr boot.img
  "--dtb;${virt-usable-memory_dtb};--at;0x40800000;--mode;usr;--big-endian-data"
  "${svc_entry};${svc_endianness};r2=0x7fe00000;load=0x44208000")

# Entry in the other privileged modes, which the image handles as SVC: the
# loader's r1 and r2 reach the kernel (FIQ mode banks r8-r12), the
# memory-start check reads the tree ("tovir,usable-memory": destination
# 0x44208000) and the tree arrives whole; with the image far below the
# destination (no relocation) and just below it (a relocation).
foreach(mode fiq irq abt und sys)
  foreach(row no_relocation:0x40800000 relocated:0x44201000)
    string(REPLACE ":" ";" pair ${row})
    list(GET pair 0 placement)
    list(GET pair 1 load_address)
    tovir_boot_test(qemu_boot_loader_mode_${mode}_${placement} boot.img
      "--dtb;${virt-usable-memory_dtb};--at;${load_address};--mode;${mode};--r1;0x8e0"
      "${svc_entry};r1=0x000008e0;r2=0x7fe00000;load=0x44208000")
  endforeach()
endforeach()

# The devicetree right behind the image's memory (image at 0x50010000, tree
# at 0x50040000), where the relocated copy would go (from 0x50028900 with
# its bss, stack and boot heap): the copy goes past the tree's end instead,
# and the kernel gets the tree whole.
foreach(mode svc hyp)
  tovir_boot_test(qemu_boot_relocation_clear_of_devicetree_${mode} boot.img
    "--dtb;${virt-ram-1g_dtb};--at;0x50010000;--dtb-at;0x50040000;--mode;${mode}"
    "${${mode}_entry};r2=0x50040000;load=0x50008000")
endforeach()

# A devicetree inside the range the copy would take is kept clear of on
# every processor: on those that cannot run libfdt (ARMv4 to ARMv6, where
# the memory-start check reads no tree), and whether or not the check reads
# it.  versatilepb with the image at 0x10000 (its memory up to 0x40618): the
# copy would take 0x28900 to 0x57e38 with its bss, stack and heap; the tree
# lies just behind the image's memory, inside that range and across its end.
foreach(cpu arm926 arm1176 cortex-a8)
  foreach(dtb_at 0x00040800 0x00049200 0x00057c00)
    tovir_boot_test(qemu_boot_relocation_clear_of_devicetree_${cpu}_${dtb_at} boot.img
      "--machine;versatilepb;--cpu;${cpu};--memory;128;--dtb;${TOVIR_VERSATILEPB_DTB};--dtb-at;${dtb_at};--at;0x00010000;--r1;0x183"
      "${svc_entry};load=0x00008000;r1=0x00000183;r2=${dtb_at}")
  endforeach()
endforeach()
# A sound devicetree of about 70 KiB, 4-byte aligned: the check does not read
# it (the aligned copy of what it uses would not fit the boot heap), yet the
# copy keeps clear of it; its 8-byte-aligned twin (read in place) alike.
set(grown_dtbs)
foreach(row virt-ram-1g:/pl011@9000000 versatilepb:/uart@101f1000)
  string(REPLACE ":" ";" row ${row})
  list(GET row 0 base)
  list(GET row 1 node)
  if(base STREQUAL "versatilepb")
    set(base_dtb ${TOVIR_VERSATILEPB_DTB})
  else()
    set(base_dtb ${${base}_dtb})
  endif()
  set(dtb ${CMAKE_BINARY_DIR}/tests/qemu/${base}-large.dtb)
  add_custom_command(OUTPUT ${dtb}
    COMMAND malform-dtb ${base_dtb} ${dtb} --grow ${node} padding 70000
    DEPENDS malform-dtb ${base_dtb})
  list(APPEND grown_dtbs ${dtb})
endforeach()
add_custom_target(grown_dtbs ALL DEPENDS ${grown_dtbs})
foreach(dtb_at 0x50044004 0x50044008)
  tovir_boot_test(qemu_boot_relocation_clear_of_unread_devicetree_${dtb_at} boot.img
    "--dtb;${CMAKE_BINARY_DIR}/tests/qemu/virt-ram-1g-large.dtb;--at;0x50010000;--dtb-at;${dtb_at}"
    "${svc_entry};r2=${dtb_at};load=0x50008000")
endforeach()
foreach(cpu arm926 arm1176 cortex-a8)
  tovir_boot_test(qemu_boot_relocation_clear_of_unread_devicetree_${cpu} boot.img
    "--machine;versatilepb;--cpu;${cpu};--memory;128;--dtb;${CMAKE_BINARY_DIR}/tests/qemu/versatilepb-large.dtb;--dtb-at;0x00049204;--at;0x00010000;--r1;0x183"
    "${svc_entry};load=0x00008000;r1=0x00000183;r2=0x00049204")
endforeach()

# The initrd that /chosen names, where the copy would go: kept clear of as
# the tree is.  QEMU's own loader (-m 48: initrd at 0x41800000, 3 MiB, with
# one-cell "linux,initrd-start"/"-end"; its tree behind it at 0x41b00000)
# with the 21.6 MB kernel, whose copy would take 0x414a4b00 to 0x41a2....;
# and the tests' loader with the stub's "tovir,initrd-start"/"-end" (two
# cells) naming 64 KiB at 0x50040000, where the copy of an image loaded at
# 0x50010000 would go.
set(initrd_line "initrd line: the relocated image must keep clear of these bytes\n")
string(REPEAT "${initrd_line}" 1024 initrd_text)
set(initrd_64k ${CMAKE_CURRENT_BINARY_DIR}/initrd-64k.bin)
file(WRITE ${initrd_64k} "${initrd_text}")
foreach(mode svc hyp)
  tovir_boot_test(qemu_boot_relocation_clear_of_named_initrd_${mode} boot.img
    "--dtb;${virt-ram-1g-initrd_dtb};--at;0x50010000;--mode;${mode};--device;loader,file=${initrd_64k},addr=0x50040000,force-raw=on"
    "${${mode}_entry};r2=0x7fe00000;load=0x50008000;initrd.size=65536" --expect-crc initrd.crc=${initrd_64k})
endforeach()
if(EXISTS ${CMAKE_BINARY_DIR}/deps/llvm-armel.bin)
  string(REPEAT "${initrd_text}" 48 initrd_text_3m)
  set(initrd_3m ${CMAKE_CURRENT_BINARY_DIR}/initrd-3m.bin)
  file(WRITE ${initrd_3m} "${initrd_text_3m}")
  tovir_boot_test(qemu_boot_qemu_loader_relocation_clear_of_initrd boot-large.img "--memory;48;--initrd;${initrd_3m}"
    "${svc_entry};r2=0x41b00000;load=0x40008000;image.size=21578468;chosen.linux,initrd-start=0x41800000;initrd.size=3145728"
    --expect-crc initrd.crc=${initrd_3m})
endif()

# A devicetree 4-byte but not 8-byte aligned (libfdt itself refuses it): read
# from an aligned copy, with the alignment check on too.
tovir_boot_test(qemu_boot_memory_start_tree_4_byte_aligned boot.img
  "--dtb;${virt-usable-memory_dtb};--at;0x40800000;--dtb-at;0x7fe00004;--align-check"
  "${svc_entry};r2=0x7fe00004;load=0x44208000")

# Devicetrees that pass the header check but are malformed inside, made by
# malform-dtb from virt-usable-memory: the check keeps the guess
# (0x40000000) and the boot goes on.  A property length of 0xfffffff4 steps
# a walk back onto its own tag; a structure block 2 bytes off its alignment
# would make libfdt load words off alignment (faulting with the MMU off).
add_executable(malform-dtb ${CMAKE_CURRENT_SOURCE_DIR}/malform-dtb/malform_dtb.cpp)
target_include_directories(malform-dtb PRIVATE ${LIBFDT_HOST_INCLUDE})
target_link_libraries(malform-dtb PRIVATE host_flags ${LIBFDT_HOST})
set(malformed_dtbs)
foreach(row "walk-back:--property-length|/pl011@9000000|compatible|0xfffffff4" "struct-shifted:--shift-struct|2"
    "strings-stretched:--stretch-strings|0x10000")
  string(REGEX MATCH "^[^:]*" fault "${row}")
  string(REGEX REPLACE "^[^:]*:" "" fault_args "${row}")
  string(REPLACE "|" ";" fault_args "${fault_args}")
  set(dtb ${CMAKE_BINARY_DIR}/tests/qemu/virt-usable-memory-${fault}.dtb)
  add_custom_command(OUTPUT ${dtb}
    COMMAND malform-dtb ${virt-usable-memory_dtb} ${dtb} ${fault_args}
    DEPENDS malform-dtb ${virt-usable-memory_dtb})
  list(APPEND malformed_dtbs ${dtb})
endforeach()
add_custom_target(malformed_dtbs ALL DEPENDS ${malformed_dtbs})
tovir_boot_test(qemu_boot_memory_start_property_walking_back boot.img
  "--dtb;${CMAKE_BINARY_DIR}/tests/qemu/virt-usable-memory-walk-back.dtb;--at;0x40800000"
  "${svc_entry};r2=0x7fe00000;dtb=0x7fe00000;dtb.structure=malformed;load=0x40008000")
# The same tree the walk refuses, where the copy would go (as above): kept
# clear of all the same, and the kernel gets it as it was.
tovir_boot_test(qemu_boot_relocation_clear_of_devicetree_walk_refuses boot.img
  "--dtb;${CMAKE_BINARY_DIR}/tests/qemu/virt-usable-memory-walk-back.dtb;--at;0x50010000;--dtb-at;0x50040000"
  "${svc_entry};r2=0x50040000;dtb=0x50040000;dtb.structure=malformed;load=0x50008000")
tovir_boot_test(qemu_boot_memory_start_struct_block_misaligned boot.img
  "--dtb;${CMAKE_BINARY_DIR}/tests/qemu/virt-usable-memory-struct-shifted.dtb;--at;0x40800000;--align-check"
  "${svc_entry};r2=0x7fe00000;dtb=invalid;load=0x40008000")

# A header whose strings block, declared to make the tree 64 KiB long, runs
# past the end of RAM while the names it holds fit: the tree in the last
# bytes of RAM, 8-byte aligned (read in place) and 4-byte aligned (read from
# a copy of the parts in use), gives one result.
set(stretched_dtb ${CMAKE_BINARY_DIR}/tests/qemu/virt-usable-memory-strings-stretched.dtb)
set(stretched_tree_seen "dtb.size=65536;memory@40000000.tovir,usable-memory=0x00000000 0x44100000 0x00000000 0x10000000")
foreach(dtb_at 0x7ffffe00 0x7ffffe04)
  tovir_boot_test(qemu_boot_memory_start_strings_past_ram_end_${dtb_at} boot.img
    "--dtb;${stretched_dtb};--at;0x40800000;--dtb-at;${dtb_at};--align-check"
    "${svc_entry};r2=${dtb_at};load=0x44208000;${stretched_tree_seen}")
endforeach()

# The top of the 32-bit address space, on a 3 GiB virt board (RAM up to
# 4 GiB; the loader low, the board's devicetree at 0xffe00000): the image at
# 0xfff00000, where its end plus the cache-deferral reach passes 4 GiB; the
# image with its boot heap ending exactly at 4 GiB (its load address from
# boot_heap_end in the ELF); and the kernel placed by the devicetree at
# 0xfe008000 below an image at 0xff000000 that it would overwrite, so that
# the image moves to 0xff4........ just below the top.
set(top_of_memory "--memory;3G;--loader-at;0x40100000")
tovir_boot_test(qemu_boot_top_of_memory_svc boot.img "${top_of_memory};--at;0xfff00000"
  "${svc_entry};r2=0xffe00000;load=0xf8008000")
tovir_boot_test(qemu_boot_top_of_memory_hyp boot.img "${top_of_memory};--at;0xfff00000;--mode;hyp"
  "${hyp_entry};r2=0xffe00000;load=0xf8008000")
# A devicetree in the last bytes below 4 GiB, 8-byte aligned and (read from
# a copy) only 4-byte aligned: its blocks end just below the top.
tovir_boot_test(qemu_boot_top_of_memory_tree_last_bytes boot.img
  "${top_of_memory};--dtb;${virt-usable-memory_dtb};--dtb-at;0xfffffe80;--at;0x40800000"
  "${svc_entry};r2=0xfffffe80;load=0x44208000")
tovir_boot_test(qemu_boot_top_of_memory_tree_last_bytes_4_byte_aligned boot.img
  "${top_of_memory};--dtb;${virt-usable-memory_dtb};--dtb-at;0xfffffe7c;--at;0x40800000;--align-check"
  "${svc_entry};r2=0xfffffe7c;load=0x44208000")
tovir_qemu_test(qemu_boot_top_of_memory_heap_ends_at_4g TIMEOUT 200
  COMMAND sh -c "end=$(${TOVIR_ROOT}/tools/elf-symbol ${CMAKE_BINARY_DIR}/boot.elf boot_heap_end) && exec \"$0\" \"$@\" --at $(printf 0x%x $((0x100000000 - end))) ${CMAKE_BINARY_DIR}/boot.img"
    ${TOVIR_CHECK_PROBE} --timeout 180 --expect r0=0x00000000 --expect image=intact --expect status=pass
    --expect load=0xf8008000 --expect r2=0xffe00000 --expect dtb=0xffe00000 --absent dtb.structure
    -- env TOVIR_BUILD=${CMAKE_BINARY_DIR} ${TOVIR_BOOT_QEMU} --timeout 170 --memory 3G
    --loader-at 0x40100000)
# The kernel's bss counts too: a kernel of 0x1f6000 bytes with 8 KiB of bss
# at 0xffe08000 ends exactly at 4 GiB and is entered (its bss, the probe's
# stack, the last 8 KiB); the same kernel advertising one byte more would
# clear past 4 GiB, to address 0, and the head stops in kernel_no_room.
if(EXISTS ${CMAKE_BINARY_DIR}/deps/llvm-armel.bin)
  tovir_boot_test(qemu_boot_top_of_memory_kernel_bss_ends_at_4g boot-4g-edge.img
    "${top_of_memory};--dtb;${virt-3g-usable-last-2m_dtb};--dtb-at;0x50000000;--at;0x40800000"
    "${svc_entry};r2=0x50000000;load=0xffe08000;image.size=2056192;image.bss-start=0xffffe000")
  tovir_qemu_test(qemu_boot_top_of_memory_kernel_bss_past_4g_stops_in_kernel_no_room TIMEOUT 60
    COMMAND env TOVIR_BUILD=${CMAKE_BINARY_DIR} ${TOVIR_ROOT}/tests/qemu/stop-trace
      --elf ${CMAKE_BINARY_DIR}/boot-4g-edge-bss-past.elf --load 0x40800000 --symbol kernel_no_room --
      ${top_of_memory} --dtb ${virt-3g-usable-last-2m_dtb} --dtb-at 0x50000000 --at 0x40800000 --timeout 10
      ${CMAKE_BINARY_DIR}/boot-4g-edge-bss-past.img)
endif()
if(EXISTS ${CMAKE_BINARY_DIR}/deps/llvm-armel.bin)
  tovir_boot_test(qemu_boot_top_of_memory_relocated_large boot-large.img
    "${top_of_memory};--dtb;${virt-3g-usable-high_dtb};--at;0xff000000"
    "${svc_entry};r2=0xffe00000;load=0xfe008000;image.size=21578468")
  # No room below 4 GiB, so the head stops in an endless loop rather than
  # write past the top of the address space (which wraps to address 0):
  # the kernel at 0xfe808000 fits but would overwrite the image at
  # 0xffa00000, and a copy above the kernel would pass 4 GiB; the kernel at
  # 0xff008000 would itself run past 4 GiB, with the image below it.
  foreach(row relocation_no_room:virt-3g-usable-near-top:0xffa00000 kernel_no_room:virt-3g-usable-top:0xfe100000)
    string(REPLACE ":" ";" row ${row})
    list(GET row 0 dead_end)
    list(GET row 1 dts)
    list(GET row 2 load_address)
    tovir_qemu_test(qemu_boot_top_of_memory_stops_in_${dead_end} TIMEOUT 60
      COMMAND env TOVIR_BUILD=${CMAKE_BINARY_DIR} ${TOVIR_ROOT}/tests/qemu/stop-trace --elf ${CMAKE_BINARY_DIR}/boot-large.elf --load ${load_address}
        --symbol ${dead_end} -- ${top_of_memory} --dtb ${${dts}_dtb} --dtb-at 0x50000000
        --at ${load_address} --timeout 10 ${CMAKE_BINARY_DIR}/boot-large.img)
  endforeach()
endif()

# The stack pointer is 8-byte aligned at every entry of compiled code, the
# image loaded 4 bytes off an 8-byte boundary: without a relocation, and
# with one (the copy sets its own stack).
set(TOVIR_STACK_TRACE ${CMAKE_CURRENT_SOURCE_DIR}/stack-trace)
foreach(row "no_relocation:0x40800004:" "relocated:0x48001004:--dest;0x48008000;--kernel-size;131072")
  string(REPLACE ":" ";" row "${row}")
  list(GET row 0 placement)
  list(GET row 1 load_address)
  list(SUBLIST row 2 -1 copy_args)
  tovir_qemu_test(qemu_boot_stack_aligned_in_compiled_code_${placement} TIMEOUT 120
    COMMAND env TOVIR_BUILD=${CMAKE_BINARY_DIR} ${TOVIR_STACK_TRACE}
      --elf ${CMAKE_BINARY_DIR}/boot.elf --load ${load_address} ${copy_args}
      --symbol select_memory_start --symbol run_decompression -- --at ${load_address} ${CMAKE_BINARY_DIR}/boot.img)
endforeach()

# vexpress-a15 (RAM from 0x80000000): the image loaded at 0x80008000 carrying
# a kernel of 21,578,468 bytes.  The destination lies below the running code,
# so the caches go on at once; the kernel's end passes the running code, so
# the image moves to 0x8149cb00.  The translation log shows both.
set(TOVIR_RELOCATION_TRACE ${CMAKE_CURRENT_SOURCE_DIR}/relocation-trace)
if(EXISTS ${CMAKE_BINARY_DIR}/deps/llvm-armel.bin)
  tovir_qemu_test(qemu_boot_vexpress_relocation_caches_now TIMEOUT 200
    PASS_REGULAR_EXPRESSION "copied to 0x8149cb00, caches now: ok"
    COMMAND env TOVIR_BUILD=${CMAKE_BINARY_DIR} ${TOVIR_RELOCATION_TRACE}
      --elf ${CMAKE_BINARY_DIR}/boot-large.elf --load 0x80008000 --dest 0x80008000
      --kernel-size 21578468 --caches now --
      --machine vexpress-a15 --dtb ${vexpress-a15_dtb} --at 0x80008000 --timeout 170
      ${CMAKE_BINARY_DIR}/boot-large.img)
endif()
# The deferral window: the copy turns the caches on, the original never does.
tovir_qemu_test(qemu_boot_virt_relocation_caches_deferred TIMEOUT 120
  COMMAND env TOVIR_BUILD=${CMAKE_BINARY_DIR} ${TOVIR_RELOCATION_TRACE}
    --elf ${CMAKE_BINARY_DIR}/boot.elf --load 0x48001000 --dest 0x48008000
    --kernel-size 131072 --caches deferred -- --at 0x48001000 ${CMAKE_BINARY_DIR}/boot.img)

# An image for a kernel of one's own, configured and built as the README
# says in a build directory of its own: a small raw kernel of ours (the probe
# without padding) with a bss size of 0, built without the probe's padding,
# booted by QEMU's loader.
tovir_qemu_test(qemu_boot_own_kernel_bss_zero TIMEOUT 300
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/own-kernel/check-own-kernel ${CMAKE_BINARY_DIR}
    ${CMAKE_BINARY_DIR}/tests/qemu/own-kernel)
