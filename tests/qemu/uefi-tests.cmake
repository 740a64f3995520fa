# UEFI boot tests of the image: build/boot.img started as a UEFI application
# by Debian's firmware under qemu-system-arm (edk2 in SVC, U-Boot in HYP),
# checked through the stub's console lines and the probe kernel's report.
# Each row: test name, boot-qemu options (';'-list), expected probe facts
# (';'-list of NAME=VALUE), expected console lines (';'-list), timeout.

# What every UEFI boot must show: the kernel entered with r0 = 0 and
# architecture number 0xffffffff, its bytes intact, in a loader-data region
# of a sound memory map, with the processor-state and memory-reservation
# tables installed.
set(uefi_entry
  "r0=0x00000000;r1=0xffffffff;image=intact;status=pass;uefi.signature=ok;uefi.mmap=ok"
  "uefi.mmap.kernel=loader-data"
  "uefi.table=ef79e4aa-3c3d-4989-b902-07a943e550d2;uefi.table=888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2")
set(uefi_svc "mode=svc;sctlr.m=0;sctlr.c=0")
set(uefi_hyp "mode=hyp;hsctlr.m=0;hsctlr.c=0")
set(firmware_tree "chosen.stdout-path=/pl011@9000000;uefi.table=b1b621d5-f19c-41a5-830b-d9152c69aae0")

set(stub_svc "EFI stub: Entering in SVC mode with MMU enabled")
set(stub_hyp "EFI stub: Entering in HYP mode with MMU enabled")
set(stub_boot "EFI stub: Booting Tovir Kernel...")
set(stub_exit "EFI stub: Exiting boot services...")
set(stub_table_tree "EFI stub: Using DTB from configuration table")

# The FAT drive's extra file: a devicetree of our own.
set(uefi_fat_dir ${CMAKE_CURRENT_BINARY_DIR}/uefi-fat)
file(MAKE_DIRECTORY ${uefi_fat_dir})
tovir_compile_dts(${uefi_fat_dir}/board.dtb ${CMAKE_CURRENT_SOURCE_DIR}/uefi/fat-board.dts)

# Further arguments go to check-probe-run as they are (--absent NAME,
# --expect-crc NAME=FILE).
function(tovir_uefi_test name options facts lines timeout)
  set(expect ${ARGN})
  foreach(fact IN LISTS uefi_entry facts)
    list(APPEND expect --expect ${fact})
  endforeach()
  foreach(line IN LISTS lines)
    list(APPEND expect --line ${line})
  endforeach()
  math(EXPR inner "${timeout} - 10")
  tovir_qemu_test(${name} TIMEOUT ${timeout}
    COMMAND ${TOVIR_CHECK_PROBE} --timeout ${timeout} ${expect} --
      ${TOVIR_BOOT_QEMU} --timeout ${inner} ${options} ${CMAKE_BINARY_DIR}/boot.img)
endfunction()

# edk2, -kernel and -append: the command line becomes "bootargs", the
# firmware's tree is used, the runtime services are mapped.
tovir_uefi_test(qemu_uefi_edk2_kernel_append "--uefi;edk2;--append;console=ttyAMA0 root=/dev/vda"
  "${uefi_svc};${firmware_tree};chosen.bootargs=console=ttyAMA0 root=/dev/vda;uefi.runtime=mapped"
  "${stub_svc};${stub_boot};${stub_table_tree};${stub_exit}" 60)
# "efi=novamap": SetVirtualAddressMap is not called; the runtime regions
# keep their physical addresses in the map.
tovir_uefi_test(qemu_uefi_edk2_novamap "--uefi;edk2;--append;efi=novamap quiet"
  "${uefi_svc};${firmware_tree};chosen.bootargs=efi=novamap quiet;uefi.runtime=identity"
  "${stub_svc}" 60)
# edk2 from a FAT drive as EFI/BOOT/BOOTARM.EFI: no load options, no
# "bootargs".
tovir_uefi_test(qemu_uefi_edk2_fat_bootarm "--uefi;edk2;--esp"
  "${uefi_svc};${firmware_tree};uefi.runtime=mapped"
  "${stub_svc};${stub_boot};${stub_table_tree};${stub_exit}" 90)
# A "dtb=" file from the FAT drive (started from the UEFI shell, whose
# command line includes the program's name) replaces the firmware's tree.
tovir_uefi_test(qemu_uefi_edk2_fat_dtb_file "--uefi;edk2;--fat;${uefi_fat_dir};--append;dtb=board.dtb console=ttyAMA0"
  "${uefi_svc};chosen.tovir,test-marker=fat-dtb;chosen.bootargs=tovir.efi dtb=board.dtb console=ttyAMA0"
  "${stub_svc};${stub_boot};EFI stub: Using DTB from command line;${stub_exit}" 90)
# A "dtb=" file whose header is sound but whose reservation map has no
# terminating entry: refused as not valid, the boot given up, the image
# back in the shell (which powers off).
set(uefi_bad_fat_dir ${CMAKE_CURRENT_BINARY_DIR}/uefi-fat-bad)
file(MAKE_DIRECTORY ${uefi_bad_fat_dir})
add_custom_command(OUTPUT ${uefi_bad_fat_dir}/bad.dtb
  COMMAND malform-dtb ${uefi_fat_dir}/board.dtb ${uefi_bad_fat_dir}/bad.dtb --unterminated-reservations
  DEPENDS malform-dtb ${uefi_fat_dir}/board.dtb)
add_custom_target(uefi_bad_fat_dtb ALL DEPENDS ${uefi_bad_fat_dir}/bad.dtb)
tovir_qemu_test(qemu_uefi_edk2_fat_dtb_file_failing_the_full_check TIMEOUT 90
  COMMAND ${TOVIR_CHECK_PROBE} --timeout 90 --no-end --absent status
    --line "EFI stub: Using DTB from command line" --line "${stub_exit}"
    --line "EFI stub: ERROR: Device Tree header not valid!"
    --line "EFI stub: ERROR: Unable to construct new device tree."
    --line "EFI stub: ERROR: Failed to update FDT and exit boot services" --
    ${TOVIR_BOOT_QEMU} --timeout 80 --uefi edk2 --fat ${uefi_bad_fat_dir} --append "dtb=bad.dtb console=ttyAMA0"
    ${CMAKE_BINARY_DIR}/boot.img)
# U-Boot as UEFI firmware in HYP mode with the HYP MMU on: the boot core's
# EFI path stays in HYP and enters the kernel with the HYP MMU and data
# cache off.
tovir_uefi_test(qemu_uefi_uboot_hyp "--uefi;uboot;--append;console=ttyAMA0 hyp"
  "${uefi_hyp};${firmware_tree};chosen.bootargs=console=ttyAMA0 hyp"
  "${stub_hyp};${stub_boot};${stub_table_tree};${stub_exit}" 60)

# ---- Platform data from real firmware (edk2 started with -kernel).
set(display_table "uefi.table=e03fc20a-85dc-406e-b90e-4ab502371d95")
# ramfb's modes are PixelBlueGreenRedReserved8BitPerColor, one line of
# pixels per scan line: red at bit 16, green 8, blue 0, reserved 24.
set(display_ramfb "${display_table};uefi.display.type=0x00000070;uefi.display.depth=32;uefi.display.masks=8@16 8@8 8@0 8@24;uefi.display.flags=0x00000001")
set(seed_table "uefi.table=1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b")
set(stub_initrd "EFI stub: Loaded initrd from TOVIR_EFI_INITRD_MEDIA_GUID device path")
set(pci_devices "--device;pci-bridge,id=b1,chassis_nr=1;--device;virtio-rng-pci,bus=b1,addr=1")

# An initrd file for edk2's -initrd: an odd size, not a multiple of 4.
set(uefi_initrd ${CMAKE_CURRENT_BINARY_DIR}/uefi-initrd.bin)
string(REPEAT "initrd line: the stub carries these bytes unchanged to the kernel.\n" 1500 initrd_text)
file(WRITE ${uefi_initrd} "${initrd_text}tail")

# Each row: name, boot-qemu options, facts, console lines, timeout, further
# checks.  The display block matches the mode in use: ramfb's current mode
# (800x600), a requested one, or none for a display that has no
# framebuffer (virtio-gpu-pci: PixelBltOnly) or no display at all.
tovir_uefi_test(qemu_uefi_edk2_ramfb_display_info "--uefi;edk2;--device;ramfb;--append;console=ttyAMA0"
  "${display_ramfb};uefi.display=800x600;uefi.display.stride=3200;uefi.display.size=1920000;uefi.display.base-high=0x00000000"
  "${stub_exit}" 60)
tovir_uefi_test(qemu_uefi_edk2_ramfb_resolution_request "--uefi;edk2;--device;ramfb;--append;video=efifb:1024x768"
  "${display_ramfb};uefi.display=1024x768;uefi.display.stride=4096;uefi.display.size=3145728"
  "${stub_exit}" 60)
tovir_uefi_test(qemu_uefi_edk2_virtio_gpu_blt_only_no_display_info "--uefi;edk2;--device;virtio-gpu-pci;--append;console=ttyAMA0"
  "" "${stub_exit}" 60 --absent uefi.display)
tovir_uefi_test(qemu_uefi_edk2_no_display_device "--uefi;edk2;--append;console=ttyAMA0"
  "" "${stub_exit}" 60 --absent uefi.display)

# edk2's own initrd provider (-initrd): the bytes arrive intact below the
# 512 MiB limit, and edk2 appends " initrd=initrd" to the load options.
tovir_uefi_test(qemu_uefi_edk2_initrd_from_firmware "--uefi;edk2;--initrd;${uefi_initrd};--append;console=ttyAMA0"
  "chosen.bootargs=console=ttyAMA0 initrd=initrd;initrd.size=100504;initrd.limit=ok"
  "${stub_initrd};${stub_exit}" 60 --expect-crc initrd.crc=${uefi_initrd})
tovir_uefi_test(qemu_uefi_edk2_noinitrd_with_firmware_provider "--uefi;edk2;--initrd;${uefi_initrd};--append;noinitrd"
  "" "${stub_exit}" 60 --absent chosen.tovir,initrd-start --absent initrd.size)

# A random-number device gives a 32-byte seed table; without one there is
# none.
tovir_uefi_test(qemu_uefi_edk2_seed_from_virtio_rng "--uefi;edk2;--device;virtio-rng-device;--append;console=ttyAMA0"
  "${seed_table};uefi.seed.size=32" "${stub_exit}" 60)
tovir_uefi_test(qemu_uefi_edk2_seed_from_virtio_rng_pci "--uefi;edk2;--device;virtio-rng-pci;--append;console=ttyAMA0"
  "${seed_table};uefi.seed.size=32" "${stub_exit}" 60)
tovir_uefi_test(qemu_uefi_edk2_no_rng_no_seed "--uefi;edk2;--append;console=ttyAMA0"
  "" "${stub_exit}" 60 --absent uefi.seed.size)

# Bus mastering of the PCI bridge 00:01.0 (edk2 leaves it on: 0x0007),
# cleared only on request, and the opt-out wins over the request.
tovir_uefi_test(qemu_uefi_edk2_pci_bus_master_cleared "--uefi;edk2;${pci_devices};--append;efi=disable_early_pci_dma"
  "pci.00:01.0.command=0x00000003;pci.00:01.0.bus-master=0" "${stub_exit}" 60)
tovir_uefi_test(qemu_uefi_edk2_pci_bus_master_left_on "--uefi;edk2;${pci_devices};--append;console=ttyAMA0"
  "pci.00:01.0.command=0x00000007;pci.00:01.0.bus-master=1" "${stub_exit}" 60)
tovir_uefi_test(qemu_uefi_edk2_pci_no_disable_wins "--uefi;edk2;${pci_devices};--append;efi=disable_early_pci_dma,no_disable_early_pci_dma"
  "pci.00:01.0.command=0x00000007;pci.00:01.0.bus-master=1" "${stub_exit}" 60)
