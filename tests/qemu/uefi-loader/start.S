/*
 * loader_start: the PE entry point of the test UEFI loader.
 *
 *   EFI_STATUS loader_start(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
 *
 * In:       r0 = image handle, r1 = system table (UEFI calling convention),
 *           SVC or HYP mode, MMU and caches as the firmware set them.
 * Out:      r0 = status, from loader_main (a tail call).
 * Clobbers: r2, r3, r12 and the flags before the call; then as any AAPCS
 *           function.
 *
 * The firmware loads the file without applying relocations (it carries
 * none), so the global-offset table still holds link-time addresses, which
 * are offsets from the file's start: the running address of loader_start
 * minus its link-time address is added to each entry once, then the C++
 * code runs.
 */
	.syntax unified
	.arm
	.section .text.loader_start, "ax", %progbits
	.global loader_start
	.type loader_start, %function
loader_start:
	adr	r12, loader_start		@ running address
	ldr	r3, link_address		@ link-time address
	sub	r12, r12, r3			@ load offset
	adr	r2, got_offsets
	ldm	r2, {r2, r3}			@ pc-relative offsets of the table's ends
	adr	lr, got_offsets
	add	r2, r2, lr
	add	r3, r3, lr
1:	cmp	r2, r3
	bhs	2f
	ldr	lr, [r2]
	add	lr, lr, r12
	str	lr, [r2], #4
	b	1b
2:	b	loader_main

	.balign 4
link_address:
	.word	loader_start
got_offsets:
	.word	loader_got_start - got_offsets
	.word	loader_got_end - got_offsets
	.size loader_start, . - loader_start
