# Real-firmware tests of the platform steps (edk2 under qemu-system-arm),
# started through the test UEFI loader.  Needs build/uefi-loader.efi and a
# boot.img whose run order calls the initrd, graphics, random-seed and TPM
# steps.  Include from tests/qemu/CMakeLists.txt (host part).  Each row:
# test name, the loader's options ("WHAT -- IMAGE OPTIONS"), QEMU devices
# (';'-list), expected output (';'-list of check-probe-run options).
set(TOVIR_UEFI_LOADER_RUN ${CMAKE_CURRENT_LIST_DIR}/run-uefi-loader)

function(tovir_uefi_loader_test name options devices expect)
  tovir_qemu_test(${name} TIMEOUT 90
    COMMAND ${TOVIR_CHECK_PROBE} --timeout 60 --expect status=pass ${expect} --
      ${TOVIR_UEFI_LOADER_RUN} ${CMAKE_BINARY_DIR}/boot.img "${options}" ${devices})
endfunction()

set(initrd_loaded "--line;EFI stub: Loaded initrd from TOVIR_EFI_INITRD_MEDIA_GUID device path")

# The loader's LoadFile2 provider on the initrd media device path: the stub
# loads the 12345-byte initrd (byte i = i * 7 + 3; CRC-32 0x7f1f5b5c) below
# the 512 MiB limit and names it in /chosen.
tovir_uefi_loader_test(qemu_uefi_edk2_initrd_from_load_file2_provider "initrd -- efi=debug" ""
  "${initrd_loaded};--line;uefi-loader: initrd provider status=0x00000000;--expect;initrd.size=12345;--expect;initrd.crc=0x7f1f5b5c;--expect;initrd.limit=ok")
# "noinitrd": the provider is there, but not asked.
tovir_uefi_loader_test(qemu_uefi_edk2_noinitrd_ignores_the_provider "initrd -- noinitrd" ""
  "--absent;chosen.tovir,initrd-start;--absent;chosen.tovir,initrd-end;--absent;initrd.size")
# Without a provider there is no initrd and no error.
tovir_uefi_loader_test(qemu_uefi_edk2_no_initrd_provider "-- efi=debug" ""
  "--absent;chosen.tovir,initrd-start")
# The loader's log: the "Spec ID Event03" event (65 bytes) and two SHA-256 events of
# 50 + 10 and 50 + 7 bytes; its final-events table holds one event of
# 50 + 5 bytes.  The seed: 32 fresh bytes, then the earlier loader's 16.
set(tpm_log_facts "--expect;uefi.table=b7799cb0-eca2-4943-9667-1fae07b747fa;--expect;uefi.tpm.log-size=182;--expect;uefi.tpm.final-bytes=55;--expect;uefi.tpm.format=2")
# The loader's TCG2 protocol (crypto-agile log, final-events table) and an
# earlier loader's seed table, with virtio-rng for fresh bytes.
tovir_uefi_loader_test(qemu_uefi_edk2_tpm_log_and_carried_seed "tcg2 seed -- efi=debug" "-device;virtio-rng-device"
  "--line;uefi-loader: tcg2 protocol status=0x00000000;--line;uefi-loader: seed table status=0x00000000;${tpm_log_facts};--expect;uefi.seed.size=48")
# Malformed logs get no table, and the boot goes on: a last event near the
# end of RAM that claims 0x04000000 bytes of data, and a "Spec ID Event03"
# event with EventSize 0xfffffff0 and 0x3ffffff0 algorithms, none of the
# first of them the last event's.  Either, read as it claims, runs past the
# end of RAM.
tovir_uefi_loader_test(qemu_uefi_edk2_tpm_log_past_the_end_of_ram_refused "tcg2-end-of-ram -- efi=debug" ""
  "--line;uefi-loader: tcg2 protocol status=0x00000000;--absent;uefi.tpm.log-size")
tovir_uefi_loader_test(qemu_uefi_edk2_tpm_log_with_oversized_spec_id_refused "tcg2-bad-spec-id -- efi=debug" ""
  "--line;uefi-loader: tcg2 protocol status=0x00000000;--absent;uefi.tpm.log-size")
# ramfb's three modes listed (10 s wait for a key that never comes).
tovir_uefi_loader_test(qemu_uefi_edk2_graphics_list_ramfb "-- video=efifb:list" "-device;ramfb"
  "--line;Available graphics modes are 0-2;--line;Mode   0   : Resolution 640x480-bgr;--line;Mode   1 * : Resolution 800x600-bgr;--line;Mode   2   : Resolution 1024x768-bgr;--expect;uefi.display=800x600")
# Without a random-number device the earlier loader's seed stays as it was.
tovir_uefi_loader_test(qemu_uefi_edk2_carried_seed_kept_without_rng "seed -- efi=debug" ""
  "--expect;uefi.seed.size=16")
# The firmware's devicetree table replaced by one whose header is sound but
# whose reservation map has no terminating entry: ignored as invalid, and
# the stub builds an empty tree.
tovir_uefi_loader_test(qemu_uefi_edk2_firmware_tree_failing_the_full_check "badtree -- console=ttyAMA0" ""
  "--line;uefi-loader: unterminated tree status=0x00000000;--line;EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...;--line;EFI stub: Generating empty DTB;--absent;chosen.stdout-path")
# The firmware's devicetree table at an address that is 4-byte but not
# 8-byte aligned: read from an aligned copy, so the kernel still gets the
# firmware's nodes (its console among them).
tovir_uefi_loader_test(qemu_uefi_edk2_firmware_tree_4_byte_aligned "tree4 -- console=ttyAMA0" ""
  "--line;uefi-loader: misaligned tree status=0x00000000;--line;EFI stub: Using DTB from configuration table;--expect;chosen.stdout-path=/pl011@9000000;--absent;dtb.structure")
# The same tree, its header stating 2 MiB + 64 KiB over its few KiB, at
# either alignment: both twins boot with the firmware's nodes, opened from
# the parts in use (libfdt opens a tree only into a buffer of its stated
# size, more than the new tree's 2 MiB).
foreach(twin "stretched-tree" "stretched-tree4")
  string(REPLACE "-" "_" twin_name ${twin})
  tovir_uefi_loader_test(qemu_uefi_edk2_firmware_${twin_name}_stating_more_than_the_new_tree "${twin} -- console=ttyAMA0" ""
    "--line;uefi-loader: stretched tree status=0x00000000;--line;EFI stub: Using DTB from configuration table;--expect;chosen.stdout-path=/pl011@9000000;--absent;dtb.structure")
endforeach()

# The EFI path into the boot core: sp 8-byte aligned when compiled code is
# entered (the decompression driver), with the image where edk2 placed it.
tovir_qemu_test(qemu_uefi_edk2_stack_aligned_in_compiled_code TIMEOUT 120
  COMMAND ${TOVIR_ROOT}/tests/qemu/stack-trace --elf ${CMAKE_BINARY_DIR}/boot.elf --uefi-loader
    --symbol run_decompression -- ${CMAKE_BINARY_DIR}/boot.img "-- console=ttyAMA0")
