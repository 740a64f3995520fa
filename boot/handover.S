/*
 * The hand-over to the kernel and the EFI stub's entry into the boot core.
 *
 * This section follows the cache code in the image, so that the range from
 * critical_code_start to critical_code_end (linker script) holds all code
 * that runs while the MMU and the caches change state; the EFI path cleans
 * that range to memory before it touches either.
 */
#include "boot/layout.h"
#include "lib/arm/sysreg.h"
#include "boot/asm.inc"
#include "boot/head.inc"
#include "boot/hyp_vectors.inc"

	.syntax unified
	.arm
	.arch_extension virt

	.section .text.head.handover, "ax", %progbits

/*
 * hyp_handover_vectors: HYP vectors that enter the kernel in HYP mode, in
 * eight copies of which the one on a 32-byte boundary is installed
 * (hyp_vectors.inc).  Slot 2 (HVC taken in HYP mode: the EFI path under a
 * firmware that left the HYP MMU on) first turns the HYP MMU and data cache
 * off and enables the CP15 barriers; slot 5 (HVC from SVC) goes straight
 * to hand_over.  Every other slot hangs.
 */
	.global hyp_handover_vectors
	.balign	HVBAR_ALIGN
hyp_handover_vectors:
	hyp_vector_copies "b hyp_handover_mmu_off", "b hand_over"

routine hyp_handover_mmu_off
	@ HSCTLR as the HYP stub leaves it for a boot loader's HYP entry (the
	@ firmware may have left the CP15 barriers disabled); the instruction
	@ cache keeps its state.
	hsctlr_for_kernel r0, keep_icache=1
	isb
	/* fall through */
	routine_end hyp_handover_mmu_off

/*
 * hand_over: enter the kernel.
 * In:  kdest = kernel destination (flag clear), archid = architecture
 *      number, dtb = devicetree.  MMU and data cache off, the kernel cleaned.
 * Out: jumps to the kernel with r0 = 0, r1 = archid, r2 = dtb.  A32 state.
 */
	.global hand_over
routine hand_over
	mov	r0, #0
	mov	r1, archid
	mov	r2, dtb
	mov	pc, kdest
	routine_end hand_over

/*
 * stub_enters_boot_core(destination r0, devicetree r1, devicetree size r2)
 * The EFI stub's way into the head, after ExitBootServices (its one other
 * call into the head is boot_got_rebase, at its own entry).
 * Mode HYP or SVC (any PL1 mode), MMU on or off, as the firmware ran the
 * stub.  Never returns: joins the boot-loader path at rebase_got with the
 * architecture number 0xffffffff.
 */
	.global stub_enters_boot_core
routine stub_enters_boot_core
	mov	kdest, r0		@ 1. keep the destination and the tree
	mov	dtb, r1
	add	tree_end, r1, r2	@ its register is archid's from step 6
	@ 2. Clean the code that runs while caches and MMU change state.
	adr	r2, .Lcritical_refs
	ldr	r0, [r2]
	add	r0, r2, r0
	ldr	r1, [r2, #4]
	add	r1, r2, r1
	bl	caches_clean_range
	@ 3. The boot mode: the CPSR now.
	mrs	r0, cpsr
	msr	spsr_cxsf, r0
	@ 4. By processor mode.
	and	r1, r0, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	bne	.Lstub_pl1
	ldcopr	r1, HSCTLR
	tst	r1, #HSCTLR_M_BIT
	beq	.Lstub_hyp_mmu_off
	@ HYP with the HYP MMU on: stay under the firmware's translation, take
	@ HYP exceptions in A32 state, with the hand-over vectors installed.
	bic	r1, r1, #HSCTLR_TE_BIT
	stcopr	r1, HSCTLR
	adr	r1, hyp_handover_vectors
	hyp_vectors_aligned r1, r0
	stcopr	r1, HVBAR
	isb
	b	.Lstub_clean_devicetree
.Lstub_hyp_mmu_off:
	@ HYP with the MMU off: as from a boot loader, run in SVC with the
	@ stub installed and the head's own caches, enter the kernel in HYP.
	bl	prepare_hyp_mode
	enter_svc_masked
	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0
	orr	kdest, kdest, #CACHES_DEFERRED_BIT
	b	.Lstub_clean_devicetree
.Lstub_pl1:
	ldcopr	r1, SCTLR
	tst	r1, #SCTLR_M_BIT
	orreq	kdest, kdest, #CACHES_DEFERRED_BIT	@ MMU off: the head turns caches on
.Lstub_clean_devicetree:
	mov	r0, dtb			@ 5. the devicetree to memory (with
	mov	r1, tree_end		@ caches_deferred set: its lines invalidated
					@ on ARMv7, else left alone)
	bl	caches_clean_range
	bl	set_stack_top		@ 6. the stack, and no machine number
	mvn	archid, #0		@ under UEFI: 0xffffffff
	b	rebase_got
	routine_end stub_enters_boot_core

	.balign 4
.Lcritical_refs:
	.word	critical_code_start - .Lcritical_refs
	.word	critical_code_end - .Lcritical_refs
