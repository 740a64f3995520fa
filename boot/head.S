/*
 * The head: the boot core's entry code, in boot order.
 *
 * A boot loader jumps to offset 0 of the image; the header's branch brings
 * it to boot_entry, the first instruction of .text.  The EFI stub enters in
 * the middle, through stub_enters_boot_core (in the hand-over section,
 * boot/handover.S), and joins at rebase_got.  Nothing here needs a stack
 * until the first call into compiled code; no address is absolute except the
 * link addresses in rebase_table, which are compared with running ones.
 *
 * The registers that live across the steps are named in head.inc.
 */
#include "boot/layout.h"
#include "lib/arm/semihosting.h"
#include "lib/arm/sysreg.h"
#include "boot/asm.inc"
#include "boot/head.inc"
#include "boot/hyp_vectors.inc"

	.syntax unified
	.arm
	.arch_extension virt
	.arch_extension sec

	.section .text.head, "ax", %progbits

/*
 * boot_entry: reached from the header's branch, A32, MMU off.
 * In:  r1 = architecture number, r2 = devicetree address, r0 unused.
 *      SVC, HYP or User mode (any other privileged mode is handled as SVC).
 * Out: never returns; continues at plan_placement.
 */
	.global boot_entry
routine boot_entry
	mrs	r5, cpsr		@ 1. the boot mode
	@ The image's data are little-endian: a loader may have left CPSR.E
	@ set (big-endian data accesses).  The bit exists from ARMv6 on, as
	@ does SETEND, which is undefined before: MIDR's architecture field
	@ tells (7: ARMv6; 0xf: the CPUID scheme, ARMv6 and later).  User
	@ mode cannot read MIDR (undefined there), and needs not: a set E bit
	@ there already means ARMv6 or later.
	tst	r5, #PSR_E_BIT
	beq	1f
	tst	r5, #3			@ User mode: mode bits 1:0 both zero
	beq	2f
	ldcopr	r0, MIDR
	and	r0, r0, #MIDR_ARCHITECTURE_MASK
	cmp	r0, #MIDR_ARCHITECTURE_V6
	blo	1f
2:	setend	le
1:	bl	prepare_hyp_mode	@ 2. HYP stub (clobbers r0, r12 only)
	mov	archid, r1		@ 3. what the kernel gets in r1 and r2
	mov	dtb, r2
	tst	r5, #3			@ 4. User mode: mode bits 1:0 both zero
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	SEMIHOSTING_SVC		@ the semihosting host returns in SVC
1:	enter_svc_masked		@ 5. SVC, IRQ and FIQ masked
	msr	spsr_cxsf, r5		@ 6. keep the boot mode in SPSR_svc

	@ 7. Start of RAM: the running address rounded down to 128 MiB as a
	@ guess, checked against the devicetree's memory nodes.  libfdt reads
	@ its globals through the global-offset table: rebase it first.
	bl	set_stack_top
	bl	boot_got_rebase
	@ What a relocated copy must keep clear of, in loader_placed: the
	@ devicetree as its header states it, on every processor and whether
	@ or not the check below reads it; then the initrd that the check
	@ finds in the tree it reads.
	mov	r0, dtb
	bl	devicetree_extent_end
	running_address r1, r2, .Lloader_placed_ref
	str	dtb, [r1, #LOADER_TREE_START]
	str	r0, [r1, #LOADER_TREE_END]
	@ libfdt is Thumb-2 code, and it calls back into our A32 routines, whose
	@ `mov pc, lr` returns switch back to Thumb only from ARMv7 on.  A
	@ processor before ARMv7 (no CPUID scheme, Thumb-1 only in ID_PFR0, or
	@ neither a VMSAv7 nor a PMSAv7 in ID_MMFR0) cannot run it, and the
	@ guess stands as without a devicetree.
	mov	r1, dtb
	ldcopr	r0, MIDR
	and	r0, r0, #MIDR_ARCHITECTURE_MASK
	teq	r0, #MIDR_ARCHITECTURE_CPUID
	bne	.Lno_thumb2
	ldcopr	r0, ID_PFR0
	and	r0, r0, #ID_PFR0_STATE1_MASK
	teq	r0, #ID_PFR0_STATE1_THUMB2
	bne	.Lno_thumb2
	ldcopr	r0, ID_MMFR0
	and	r2, r0, #ID_MMFR0_VMSA_MASK
	cmp	r2, #ID_MMFR0_VMSA_V7
	bhs	.Lguess
	and	r2, r0, #ID_MMFR0_PMSA_MASK
	cmp	r2, #ID_MMFR0_PMSA_V7
	bhs	.Lguess
.Lno_thumb2:
	mov	r1, #0
.Lguess:
	mov	r0, pc
	and	r0, r0, #MEMORY_GUESS_MASK
	mov	r2, sp			@ scratch: the boot heap, not yet in use
	mov	r3, #BOOT_HEAP_SIZE
	running_address r12, r5, .Lloader_placed_ref
	add	r12, r12, #LOADER_INITRD_START
	str	r12, [sp, #-8]!		@ fifth argument: where the initrd goes
	bl	select_memory_start
	add	sp, sp, #8
	add	kdest, r0, #KERNEL_TEXT_OFFSET

	@ 8. Cache decision.  The page table goes 16 KiB below the destination;
	@ when the destination lies above this code and within reach of the
	@ zero-initialised data (plus the table and 1 MiB), turning the caches
	@ on now could leave stale lines over memory that bss clearing and the
	@ relocation still write: defer until bss is clear.
cache_decision:
	mov	r0, pc			@ this instruction's address + 8
	cmp	kdest, r0
	bls	.Lcaches_now
	adr	r1, .Ldefer_bound_ref
	ldr	r2, [r1]
	adds	r2, r1, r2		@ running end of bss + CACHE_DEFER_REACH,
	mvncs	r2, #0			@ held at the top of the address space
	cmp	kdest, r2
	bhs	.Lcaches_now
	orr	kdest, kdest, #CACHES_DEFERRED_BIT
	b	plan_placement
.Lcaches_now:
	bl	caches_enable
	routine_end boot_entry

/*
 * plan_placement: decide whether the decompressed kernel would overwrite
 * code that still has to run.  Reached by falling through, or in the copy
 * after a relocation (then the answer is always "no").  Everything from here
 * on is copied by relocate_image.
 */
routine plan_placement
	bl	set_stack_top		@ in the copy: the copy's stack top
	adr	r0, .Lplacement_refs
	ldr	r1, [r0]
	add	r9, r0, r1		@ end of the file's data
	ldr	r3, [r0, #8]
	ldr	r3, [r0, r3]		@ kernel_bss_size (extension table)
	ldr	r1, [r0, #4]
	add	r1, r0, r1		@ decompressed_size_word, unaligned
	read_le32 r10, r1, r2		@ decompressed size
	bic	r11, kdest, #CACHES_DEFERRED_BIT	@ destination without the flag
	@ A kernel that would run past 4 GiB cannot be written anywhere: the
	@ decoder would wrap around to address 0, and so would the kernel
	@ clearing its bss behind it: the test counts both.  From here on a
	@ bound that would pass 4 GiB is held at 0xffffffff: nothing lies
	@ beyond the address space, so a held bound is never reached by the
	@ destination, and a kernel whose end is held reaches past every piece
	@ of the image.
	adds	r3, r10, r3		@ the kernel's memory: its size and bss
	bcs	kernel_no_room
	add_end	r2, r11, r3, kernel_no_room	@ its end, bss included: a test only
	add_end	r0, r11, r10, kernel_no_room	@ end of the decompressed kernel
	adds	r1, sp, #(BOOT_HEAP_SIZE + PAGE_TABLE_SIZE)
	mvncs	r1, #0
	cmp	r11, r1			@ beyond the heap and a page table: safe
	bhs	rebase_got
	adr	r1, rebase_got
	cmp	r0, r1			@ ends below all code still to run: safe
	bls	rebase_got
	routine_end plan_placement

/*
 * relocate_image: copy the image from plan_placement (rounded down to 32
 * bytes) to the end of its data, to the first 256-byte boundary more than
 * 2 KiB above the decompressed kernel, and continue there.  The copy lies
 * above the source and may overlap it, so it runs from the top down.
 * The copy with its bss, stack and boot heap must not meet what the loader
 * placed for the kernel (loader_placed: the devicetree, the initrd): where
 * it would meet one, the copy goes to the same kind of boundary above that
 * one's end, and the ranges are tried again until the copy meets none.
 * Each move passes the end of the range it met, so that range is never met
 * again: with two ranges the third pass finds the copy clear.
 * In: r0 = end of the decompressed kernel, r9 = end of the file's data,
 *     sp = stack top.
 * When the copy would not end at or below 4 GiB, there is no room for the
 * kernel and the image together: no boot can succeed, and rather than write
 * past the top of the address space (which wraps to address 0) the head
 * stops in relocation_no_room.
 */
routine relocate_image
	relocation_target r0, relocation_no_room
	adr	r1, plan_placement
	bic	r1, r1, #(RELOCATION_BLOCK - 1)	@ source
	sub	r3, sp, r1
	add	r3, r3, #BOOT_HEAP_SIZE	@ span: source to the end of the boot heap
	running_address r5, r2, .Lloader_placed_ref
.Lkeep_clear_pass:
	mov	lr, #0			@ no move in this pass yet
	mov	r10, #0			@ offset of the range in loader_placed
1:	add	r12, r5, r10
	ldmia	r12, {r8, r11}		@ its start and end (0: none)
	add_end	r2, r0, r3, relocation_no_room	@ the copy's end
	cmp	r2, r8			@ ends at or below the range,
	cmphi	r11, r0			@ or starts at or above its end: clear
	bls	2f
	mov	r0, r11
	relocation_target r0, relocation_no_room
	mov	lr, #1
2:	add	r10, r10, #LOADER_RANGE_SIZE
	cmp	r10, #LOADER_PLACED_SIZE
	blo	1b
	teq	lr, #0
	bne	.Lkeep_clear_pass		@ (that pass tested the copy's end)
	mrs	r2, spsr
	and	r2, r2, #PSR_MODE_MASK
	teq	r2, #PSR_MODE_HYP
	bne	1f
	@ Started in HYP: point HVBAR at the stub's vectors in the copy.  No HVC
	@ is issued before the copy is complete.
	mov	r10, r0
	mov	r11, r1
	running_address r2, r3, .Lhyp_stub_ref	@ hyp_stub_exception_table
	sub	r2, r2, r11
	add	r0, r10, r2		@ its place in the copy
	hyp_vectors_aligned r0, r2
	bl	hyp_stub_set_vbar
	mov	r0, r10
	mov	r1, r11
1:	sub	r2, r9, r1
	round_up r2, r2, RELOCATION_BLOCK	@ length
	add	r3, r0, r2		@ write pointer, from the top
	add	r2, r1, r2		@ read pointer, from the top
2:	ldmdb	r2!, {r0, r5, r8, r9, r10, r11, r12, lr}
	stmdb	r3!, {r0, r5, r8, r9, r10, r11, r12, lr}
	cmp	r2, r1
	bhi	2b
	sub	roff, r3, r1		@ r3 = target, r1 = source
	mov	r0, r3
	add	r1, sp, roff		@ the copy with its bss and stack
	bl	caches_clean_range
	@ Caches on: off again, and deferred, so that the copy turns them on
	@ with a page table that maps its own code executable.
	tst	kdest, #CACHES_DEFERRED_BIT
	bleq	caches_disable
	orr	kdest, kdest, #CACHES_DEFERRED_BIT
	adr	r0, plan_placement
	add	pc, r0, roff		@ plan_placement in the copy
	routine_end relocate_image
routine relocation_no_room
	b	relocation_no_room
	routine_end relocation_no_room

/* kernel_no_room: the decompressed kernel itself would pass 4 GiB. */
routine kernel_no_room
	b	kernel_no_room
	routine_end kernel_no_room

/*
 * rebase_got: the global-offset table gets running addresses (a no-op when
 * it already has them), then bss is cleared.  The EFI path joins here.
 */
	.global rebase_got
routine rebase_got
	bl	boot_got_rebase
	routine_end rebase_got

/* zero_bss: four words per step, then the words left, nothing beyond. */
routine zero_bss
	load_offset r0, r1
	ldr	r2, [r0, #REBASE_BSS_START]
	add	r2, r2, r1
	ldr	r3, [r0, #REBASE_BSS_END]
	add	r3, r3, r1
	mov	r9, #0
	mov	r10, #0
	mov	r11, #0
	mov	r12, #0
1:	sub	r0, r3, r2
	cmp	r0, #16
	stmiahs	r2!, {r9, r10, r11, r12}
	bhs	1b
2:	cmp	r2, r3
	strlo	r9, [r2], #4
	blo	2b
	routine_end zero_bss

/*
 * decompress_and_enter: caches on if deferred, decompress into the
 * destination with the boot heap in the 64 KiB after the stack top, clean
 * the kernel to memory, caches and MMU off, and hand over.
 */
routine decompress_and_enter
	tst	kdest, #CACHES_DEFERRED_BIT
	beq	1f
	bic	kdest, kdest, #CACHES_DEFERRED_BIT
	bl	caches_enable
1:	mov	r0, kdest
	mov	r1, sp
	adds	r2, sp, #BOOT_HEAP_SIZE	@ a heap that ends at 4 GiB ends at
	mvncs	r2, #0			@ 0xffffffff rather than at 0
	mov	r3, archid
	bl	run_decompression
	running_address r1, r0, .Lsize_word_ref
	read_le32 r2, r1, r3
	mov	r0, kdest
	add	r1, kdest, r2
	bl	caches_clean_range
	@ And all that the image wrote with the caches on: its data, bss,
	@ stack and heap, which would else be written back later, over what
	@ the kernel keeps there meanwhile.
	running_address r0, r1, .Ldata_start_ref
	adds	r1, sp, #BOOT_HEAP_SIZE
	mvncs	r1, #0
	bl	caches_clean_range
	@ ARMv7 (and the ARMv6 cores of its routines) then clean the whole data
	@ cache once it is off: on the EFI path the firmware and the stub left
	@ lines dirty too (memory map, configuration tables, initrd).
	bl	caches_disable
	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	hand_over
	@ Started in HYP: install the hand-over vectors through the stub, then
	@ trap to HYP mode, which lands in their slot 5 and so in hand_over.  In
	@ HYP mode already (EFI path with the HYP MMU on) the HVC inside the
	@ call lands in slot 2 instead and does not return.
	running_address r0, r1, .Lhandover_vectors_ref
	hyp_vectors_aligned r0, r1
	bl	hyp_stub_set_vbar
	hvc	#0
	b	.
	routine_end decompress_and_enter

/*
 * set_stack_top: sp = the running address of the image's stack top,
 * rounded down to 8 bytes: a loader may place the image at any 4-byte
 * boundary, and compiled code expects the 8-byte stack alignment of the
 * procedure-call standard.
 * Used before the first call into compiled code, on both paths.
 * Clobbers r0, r1.  Any mode, MMU on or off.
 */
	.global set_stack_top
routine set_stack_top
	running_address r0, r1, .Lstack_top_ref
	bic	sp, r0, #STACK_ALIGN_MASK
	mov	pc, lr
	routine_end set_stack_top

/*
 * boot_got_rebase: void boot_got_rebase(void)
 * Adds to every word of the global-offset table the difference between the
 * current load offset and the one applied last time (kept in .data, 0 as
 * linked), so that it may run any number of times: before libfdt's first use
 * on each path, in the copy after a relocation, and at the EFI path's join.
 * No stack.  Clobbers r0-r3, r12, flags.  Any mode, MMU on or off.
 */
	.global boot_got_rebase
routine boot_got_rebase
	load_offset r0, r1
	ldr	r12, [r0, #REBASE_GOT_APPLIED]
	add	r12, r12, r1
	ldr	r3, [r12]
	subs	r3, r1, r3		@ distance still to add
	moveq	pc, lr
	str	r1, [r12]
	ldr	r2, [r0, #REBASE_GOT_START]
	add	r2, r2, r1
	ldr	r0, [r0, #REBASE_GOT_END]
	add	r0, r0, r1
1:	cmp	r2, r0
	ldrlo	r1, [r2]
	addlo	r1, r1, r3
	strlo	r1, [r2], #4
	blo	1b
	mov	pc, lr
	routine_end boot_got_rebase

/* Link addresses, compared with running ones for the load offset. */
	.balign 4
	.global rebase_table
rebase_table:
	.word	rebase_table
	.word	bss_start
	.word	bss_end
	.word	boot_got
	.word	boot_got_end
	.word	boot_got_applied

/* Distances from the words themselves, resolved at link time. */
.Lstack_top_ref:
	.word	boot_stack_top - .
.Ldefer_bound_ref:
	.word	bss_end + CACHE_DEFER_REACH - .
.Lplacement_refs:
	.word	image_end - .Lplacement_refs
	.word	decompressed_size_word - .Lplacement_refs
	.word	kernel_bss_size_word - .Lplacement_refs
.Lhyp_stub_ref:
	.word	hyp_stub_exception_table - .
.Lsize_word_ref:
	.word	decompressed_size_word - .
.Ldata_start_ref:
	.word	data_start - .
.Lhandover_vectors_ref:
	.word	hyp_handover_vectors - .
.Lloader_placed_ref:
	.word	loader_placed - .

/* The load offset that the global-offset table holds (0: link addresses). */
	.section .data.boot_got_applied, "aw", %progbits
	.balign 4
boot_got_applied:
	.word	0

/*
 * What the boot loader placed for the kernel, as [start, end) pairs (end 0:
 * nothing), for relocate_image to keep clear of: the devicetree and the
 * initrd.  Written before the first call into compiled code that uses it.
 */
	.section .data.loader_placed, "aw", %progbits
	.balign 4
loader_placed:
	.word	0, 0			@ LOADER_TREE_START, LOADER_TREE_END
	.word	0, 0			@ LOADER_INITRD_START, LOADER_INITRD_END
