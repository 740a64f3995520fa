/*
 * Bare-metal test of the HYP stub under QEMU (-M virt,virtualization=on
 * -kernel, which enters in HYP mode with the MMU off).  Links
 * boot/hyp_stub.S and checks:
 *   - prepare_hyp_mode keeps r1 and r2, leaves HDCR with HPMN alone,
 *     clears only HCPTR's traps that the kernel needs clear;
 *   - from SVC: call 0 returns 0 and keeps r1; a bad call returns
 *     0x0badca11 and keeps r1; call 1, through hyp_stub_jump, continues
 *     in HYP mode;
 *   - call 0 really moves HVBAR (a second table's slot 5 answers);
 *   - prepare_hyp_mode called in SVC mode changes nothing.
 * Reports "hyp-stub: <check> ok|FAILED" lines over semihosting and exits
 * with status 0 only when every check passed.
 */
#include "lib/arm/semihosting.h"
#include "lib/arm/sysreg.h"

	.syntax unified
	.arm
	.arch_extension virt
	.section .text.start, "ax", %progbits
	.global _start
_start:
	adr	r0, stack_ref
	ldr	sp, [r0]
	add	sp, r0, sp
	mov	r11, #0			@ failures

	@ HDCR with HPMN = 6 and trap bits above it set.
	ldr	r0, =0x00000f06
	stcopr	r0, HDCR
	@ HCPTR with every bit set that it keeps (bits 13:12 and, on ARMv8,
	@ 9:0 read as one; the traps of coprocessors 0-9 are not the kernel's).
	mvn	r0, #0
	stcopr	r0, HCPTR
	ldcopr	r10, HCPTR		@ what it kept
	ldr	r1, =0x11111111
	ldr	r2, =0x22222222
	bl	prepare_hyp_mode
	ldr	r3, =0x11111111
	cmp	r1, r3
	ldreq	r3, =0x22222222
	cmpeq	r2, r3
	adrl	r0, msg_regs_kept
	bl	check
	ldcopr	r3, HDCR
	cmp	r3, #6
	adrl	r0, msg_hdcr
	bl	check
	bic	r10, r10, #(HCPTR_TCP10_BIT | HCPTR_TCP11_BIT | HCPTR_TASE_BIT)
	bic	r10, r10, #HCPTR_TTA_BIT
	bic	r10, r10, #HCPTR_TCPAC_BIT
	ldcopr	r3, HCPTR
	cmp	r3, r10
	adrl	r0, msg_hcptr
	bl	check

	@ Drop to SVC, masked, as the head does.
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, #PSR_A_BIT
	adrl	r1, in_svc
	msr	ELR_hyp, r1
	msr	spsr_cxsf, r0
	eret
in_svc:
	adrl	r0, stack_ref
	ldr	sp, [r0]
	add	sp, r0, sp		@ SVC's own stack pointer
	@ prepare_hyp_mode in SVC: returns at once with r1, r2 as they were.
	ldr	r1, =0x33333333
	mov	r2, r1
	bl	prepare_hyp_mode
	ldr	r3, =0x33333333
	cmp	r1, r3
	cmpeq	r2, r3
	adrl	r0, msg_svc_noop
	bl	check

	@ Bad call: r0 = 2, r1 = 5 -> r0 = 0x0badca11, r1 = 5.
	mov	r0, #2
	mov	r1, #5
	hvc	#0
	ldr	r3, =0x0badca11
	cmp	r0, r3
	cmpeq	r1, #5
	adrl	r0, msg_bad_call
	bl	check

	@ Call 0 with the stub's own table: result 0, r1 keeps the base.
	adrl	r5, table_ref
	ldr	r4, [r5]
	add	r4, r5, r4		@ running address of the stub's table
	mov	r0, #0
	mov	r1, r4
	hvc	#0
	cmp	r0, #0
	cmpeq	r1, r4
	adrl	r0, msg_call0
	bl	check

	@ Call 1 through hyp_stub_jump: continue at an address in HYP mode.
	adrl	r0, in_hyp
	bl	hyp_stub_jump
	b	.			@ not reached
in_hyp:
	mrs	r3, cpsr
	and	r3, r3, #PSR_MODE_MASK
	cmp	r3, #PSR_MODE_HYP
	adrl	r0, msg_call1
	bl	check

	@ hyp_stub_set_vbar from SVC moves HVBAR: the second table's slot 5
	@ answers the next HVC with 0x5a5a.
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_MODE_SVC
	adrl	r1, back_in_svc
	msr	ELR_hyp, r1
	msr	spsr_cxsf, r0
	eret
back_in_svc:
	adrl	r0, stack_ref
	ldr	sp, [r0]
	add	sp, r0, sp		@ SVC's own stack pointer
	adrl	r0, marker_vectors
	bl	hyp_stub_set_vbar
	cmp	r0, #0
	adrl	r0, msg_set_vbar_result
	bl	check
	mov	r0, #7
	hvc	#0
	ldr	r3, =0x5a5a
	cmp	r0, r3
	adrl	r0, msg_set_vbar
	bl	check

	cmp	r11, #0
	ldreq	r1, =ADP_STOPPED_APPLICATION_EXIT
	ldrne	r1, =ADP_STOPPED_INTERNAL_ERROR
	mov	r0, #SEMIHOSTING_SYS_EXIT
	svc	SEMIHOSTING_SVC
	b	.

/* check: flags Z = pass; r0 = message; prints it with ok/FAILED. */
check:
	push	{r0-r3, lr}
	mov	r3, r0
	adrl	r1, txt_prefix
	moveq	r2, #0
	movne	r2, #1
	addne	r11, r11, #1
	push	{r2}
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	svc	SEMIHOSTING_SVC
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	mov	r1, r3
	svc	SEMIHOSTING_SVC
	pop	{r2}
	adrl	r1, txt_ok
	cmp	r2, #0
	adrlne	r1, txt_failed
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	svc	SEMIHOSTING_SVC
	pop	{r0-r3, pc}

	.balign 32
marker_vectors:
	.rept	5
	b	.
	.endr
	b	marker_answer
	b	.
	b	.
marker_answer:
	ldr	r0, =0x5a5a
	eret
	.ltorg
table_ref:
	.word	hyp_stub_exception_table - .
stack_ref:
	.word	stack_top - .

txt_prefix:	.asciz	"hyp-stub: "
txt_ok:		.asciz	" ok\n"
txt_failed:	.asciz	" FAILED\n"
msg_regs_kept:	.asciz	"prepare_hyp_mode keeps r1 and r2"
msg_hdcr:	.asciz	"HDCR keeps HPMN alone"
msg_hcptr:	.asciz	"HCPTR loses only the kernel's traps"
msg_svc_noop:	.asciz	"prepare_hyp_mode in SVC returns at once"
msg_bad_call:	.asciz	"bad call returns 0x0badca11, r1 kept"
msg_call0:	.asciz	"call 0 returns 0, r1 kept"
msg_call1:	.asciz	"call 1 continues in HYP mode"
msg_set_vbar_result: .asciz "hyp_stub_set_vbar returns 0"
msg_set_vbar:	.asciz	"hyp_stub_set_vbar moves HVBAR"

	.bss
	.balign 8
	.space	1024
stack_top:
