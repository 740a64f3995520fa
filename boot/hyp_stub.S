/*
 * The HYP stub: the way back to HYP mode for a boot core that runs in SVC.
 *
 * prepare_hyp_mode, run at entry in HYP mode, installs the stub's vectors,
 * clears the hypervisor's traps and prepares the PL1 state that SVC will use.
 * SVC-mode code then calls the stub with HVC #0: r0 = call number,
 * r1 = argument, result in r0, no other register changed.
 *   call 0: HVBAR = r1, return (r0 = 0)
 *   call 1: continue at r1 in HYP mode (does not return)
 *   other:  r0 = 0x0badca11, return
 */
#include "lib/arm/sysreg.h"
#include "boot/asm.inc"
#include "boot/hyp_vectors.inc"

#define HYP_STUB_BAD_CALL 0x0badca11

	.syntax unified
	.arm
	.arch_extension virt

	.section .text.head.hyp, "ax", %progbits

/*
 * hyp_stub_exception_table: the stub's vectors, in eight copies of which
 * prepare_hyp_mode installs the one on a 32-byte boundary (hyp_vectors.inc).
 * Only slot 5 works; an HVC in HYP mode (slot 2) hangs: stub calls come
 * from SVC only.
 */
	.global hyp_stub_exception_table
	.balign	HVBAR_ALIGN
hyp_stub_exception_table:
	hyp_vector_copies "b .", "b hyp_stub_call_handler"

/* hyp_stub_call_handler: HYP mode, entered through slot 5.  Uses r0 only. */
	.global hyp_stub_call_handler
routine hyp_stub_call_handler
	cmp	r0, #0
	bne	1f
	stcopr	r1, HVBAR
	eret
1:	cmp	r0, #1
	moveq	pc, r1			@ call 1: in HYP mode, ELR/SPSR_hyp kept
	ldr	r0, .Lbad_call
	eret
.Lbad_call:
	.word	HYP_STUB_BAD_CALL
	routine_end hyp_stub_call_handler

/*
 * prepare_hyp_mode: void prepare_hyp_mode(void)
 * In HYP mode: HVBAR = the stub's table (its copy on a 32-byte boundary,
 * whatever the load address); HCR, HSTR = 0; HCPTR loses the traps of
 * CP10 and CP11, Advanced SIMD, the trace registers and CPACR, its other
 * bits kept (bits 13:12, and on ARMv8 9:0, read as one); HSCTLR loses M,
 * A, C, I, WXN, EE and TE and gets CP15BEN, its other bits kept (several must
 * read as one, and the kernel may rely on the CP15 barriers in HYP mode);
 * HDCR keeps only HPMN; SCTLR gets CP15BEN and loses ITD, SED, WXN and UWXN;
 * VPIDR/VMPIDR = MIDR/MPIDR; with a GIC system-register interface, its HYP
 * enable is set and the virtual CPU interface turned off.  Returns in HYP.
 * In any other mode: returns at once.
 * No stack.  Clobbers r0, r12 and flags only (the boot loader's r1 and r2
 * and the saved entry state survive).  MMU off.
 */
	.global prepare_hyp_mode
routine prepare_hyp_mode
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	movne	pc, lr
	adr	r0, hyp_stub_exception_table
	hyp_vectors_aligned r0, r12
	stcopr	r0, HVBAR
	mov	r0, #0
	stcopr	r0, HCR
	stcopr	r0, HSTR
	ldcopr	r0, HCPTR
	bic	r0, r0, #(HCPTR_TCP10_BIT | HCPTR_TCP11_BIT | HCPTR_TASE_BIT)
	bic	r0, r0, #HCPTR_TTA_BIT
	bic	r0, r0, #HCPTR_TCPAC_BIT
	stcopr	r0, HCPTR
	hsctlr_for_kernel r0
	ldcopr	r0, HDCR
	and	r0, r0, #HDCR_HPMN_MASK	@ HPMN only
	stcopr	r0, HDCR
	ldcopr	r0, SCTLR
	orr	r0, r0, #SCTLR_CP15BEN_BIT
	bic	r0, r0, #(SCTLR_ITD_BIT | SCTLR_SED_BIT)
	bic	r0, r0, #(SCTLR_WXN_BIT | SCTLR_UWXN_BIT)
	stcopr	r0, SCTLR
	ldcopr	r0, MIDR
	stcopr	r0, VPIDR
	ldcopr	r0, MPIDR
	stcopr	r0, VMPIDR
	ldcopr	r0, ID_PFR1
	tst	r0, #ID_PFR1_GIC_MASK	@ GIC system-register interface
	moveq	pc, lr
	ldcopr	r0, ICC_HSRE
	orr	r0, r0, #(ICC_SRE_SRE_BIT | ICC_SRE_ENABLE_BIT)
	stcopr	r0, ICC_HSRE
	isb
	ldcopr	r0, ICC_HSRE
	tst	r0, #ICC_SRE_SRE_BIT
	moveq	pc, lr			@ SRE reads 0: leave the GIC alone
	mov	r12, #0
	stcopr	r12, ICH_HCR
	mov	pc, lr
	routine_end prepare_hyp_mode

/*
 * hyp_stub_set_vbar: uint32_t hyp_stub_set_vbar(uint32_t base)
 * HVBAR = base (32-byte aligned) through stub call 0; returns 0.  Changes r0 and r1 only.
 * SVC mode with the stub (or a table that serves call 0 alike) installed.
 */
	.global hyp_stub_set_vbar
routine hyp_stub_set_vbar
	mov	r1, r0
	mov	r0, #0
	hvc	#0
	mov	pc, lr
	routine_end hyp_stub_set_vbar

/*
 * hyp_stub_jump: void hyp_stub_jump(uint32_t address) -- never returns
 * Continues at address in HYP mode through stub call 1.  Changes r0 and r1.
 * SVC mode with the stub installed.  Nothing in the image calls it (the
 * head reaches HYP mode through the hand-over vectors instead); the HYP
 * stub test (tests/qemu/hyp/hyp_stub_test.S) checks call 1 through it.
 */
	.global hyp_stub_jump
routine hyp_stub_jump
	mov	r1, r0
	mov	r0, #1
	hvc	#0
	b	.
	routine_end hyp_stub_jump
