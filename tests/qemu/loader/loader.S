/* First-stage test loader.
 *
 * QEMU places loader.bin at A (-device loader,file=loader.bin,addr=A) and
 * starts the processor there (-device loader,addr=A,cpu-num=0): r0-r2 = 0,
 * MMU and caches off, SVC mode, or HYP mode on a processor that QEMU resets
 * into HYP (-M virt,virtualization=on).  The loader reads the parameter block
 * that the test wrote at A + 0x800 (loader_layout.h) and enters the image
 * like a boot loader does: at its address, A32 state, r0 = 0, r1 and r2 from
 * the block, in the requested mode (SVC, User, HYP, or any other privileged
 * mode: FIQ, IRQ, abort, undefined, System).  It runs on every processor of QEMU's
 * versatilepb (ARMv4 code; the HYP-only instructions run only in HYP mode).
 *
 * Failures (bad block, HYP requested outside HYP) end QEMU through
 * semihosting with status 1 after a message on the semihosting console. */
#include "lib/arm/semihosting.h"
#include "lib/arm/sysreg.h"
#include "tests/qemu/loader/loader_layout.h"

/* Fields that only the loader reads. */
#define A32_LDR_PC_PC_24         0xe59ff018 /* ldr pc, [pc, #24] */

	.syntax	unified
	.arm
	.section .text.head, "ax"

	base	.req	r10	/* A: the loader's running address */
	params	.req	r11	/* A + LOADER_PARAMS_OFFSET */

/* loader_start: QEMU's reset state (above).  Never returns.
 * Holds r4 = mode at entry, r5 = requested mode, r6 = flags. */
	.global	loader_start
loader_start:
	mrs	r4, cpsr
	sub	base, pc, #(. + 8 - loader_start)
	add	params, base, #LOADER_PARAMS_OFFSET
	ldr	r0, [params, #LOADER_PARAM_MAGIC]
	ldr	r1, =LOADER_MAGIC
	cmp	r0, r1
	adrlne	r1, msg_bad_params
	bne	fail
	and	r4, r4, #PSR_MODE_MASK
	ldr	r5, [params, #LOADER_PARAM_MODE]
	ldr	r6, [params, #LOADER_PARAM_FLAGS]
	cmp	r4, #PSR_MODE_HYP
	beq	started_in_hyp
	cmp	r5, #PSR_MODE_HYP
	adrleq	r1, msg_no_hyp
	beq	fail
	msr	cpsr_c, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)

/* SVC mode, IRQ and FIQ masked: set up and enter in SVC or User mode. */
in_svc:
	add	sp, base, #LOADER_STACK_TOP_OFFSET
	tst	r6, #LOADER_FLAG_VECTORS
	blne	install_vectors
	tst	r6, #LOADER_FLAG_ALIGNMENT_CHECK
	ldcopr	r0, SCTLR
	orrne	r0, r0, #SCTLR_A_BIT
	ldr	r1, [params, #LOADER_PARAM_CONTROL_SET]
	orr	r0, r0, r1			/* as a previous stage may leave them */
	stcopr	r0, SCTLR
	ldr	lr, [params, #LOADER_PARAM_IMAGE]
	ldr	r1, [params, #LOADER_PARAM_R1]
	ldr	r2, [params, #LOADER_PARAM_DTB]
	mov	r0, #0
	tst	r6, #LOADER_FLAG_BIG_ENDIAN_DATA
	beq	1f
	.arch	armv6				/* asked for: ARMv6 or later */
	setend	be				/* no data access from here on */
	.arch	armv4
1:	cmp	r5, #PSR_MODE_SVC
	moveq	pc, lr				/* enter in SVC mode */
	cmp	r5, #PSR_MODE_USR
	beq	enter_usr
	/* Another privileged mode: switch with IRQ and FIQ masked and jump
	 * through r4, which no mode banks (FIQ mode has its own r8-r14). */
	cmp	r5, #PSR_MODE_FIQ
	cmpne	r5, #PSR_MODE_IRQ
	cmpne	r5, #PSR_MODE_ABT
	cmpne	r5, #PSR_MODE_UND
	cmpne	r5, #PSR_MODE_SYS
	adrlne	r1, msg_bad_mode
	bne	fail
	mov	r4, lr
	orr	r3, r5, #(PSR_I_BIT | PSR_F_BIT)
	msr	cpsr_c, r3
	mov	r3, #0
	mov	pc, r4				/* enter in that mode */
enter_usr:
	mov	r3, #(PSR_MODE_USR | PSR_I_BIT | PSR_F_BIT)
	tst	r6, #LOADER_FLAG_BIG_ENDIAN_DATA
	orrne	r3, r3, #PSR_E_BIT		/* the exception return sets E */
	msr	spsr_cxsf, r3
	mov	r3, #0
	movs	pc, lr				/* enter in User mode */

/* Started in HYP mode (virtualization extensions present). */
	.arch	armv7-a
	.arch_extension virt
started_in_hyp:
	cmp	r5, #PSR_MODE_HYP
	beq	enter_hyp
	/* Drop to SVC with IRQ, FIQ and asynchronous aborts masked. */
	mov	r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0
	adr	r0, in_svc
	msr	ELR_hyp, r0
	eret

enter_hyp:
	add	r0, base, #LOADER_STACK_TOP_OFFSET
	msr	SP_svc, r0			/* for the SVC vector */
	tst	r6, #LOADER_FLAG_VECTORS
	blne	install_vectors
	tst	r6, #LOADER_FLAG_ALIGNMENT_CHECK
	ldcopr	r0, HSCTLR
	orrne	r0, r0, #HSCTLR_A_BIT
	ldr	r1, [params, #LOADER_PARAM_CONTROL_SET]
	orr	r0, r0, r1
	stcopr	r0, HSCTLR
	isb
	ldr	lr, [params, #LOADER_PARAM_IMAGE]
	ldr	r1, [params, #LOADER_PARAM_R1]
	ldr	r2, [params, #LOADER_PARAM_DTB]
	mov	r0, #0
	tst	r6, #LOADER_FLAG_BIG_ENDIAN_DATA
	beq	1f
	setend	be
1:	mov	pc, lr				/* enter in HYP mode */
	.arch	armv4

/* install_vectors: base = the loader's address.  SVC or HYP mode, MMU off.
 * Builds the table of eight "ldr pc, [pc, #24]" with the handlers' running
 * addresses behind them: at A + LOADER_VECTORS_OFFSET with VBAR pointing
 * there on ARMv7 (CPUID scheme and Thumb-2: QEMU implements VBAR on every
 * ARMv7 processor, with or without the Security Extensions, and on no
 * earlier one), else at address 0 (the low vectors).  Clears SCTLR.V.
 * Clobbers r0-r3, r7, r8. */
install_vectors:
	ldcopr	r0, MIDR
	and	r0, r0, #MIDR_ARCHITECTURE_MASK
	cmp	r0, #MIDR_ARCHITECTURE_MASK
	mov	r7, #0
	bne	1f
	ldcopr	r0, ID_PFR0
	and	r0, r0, #ID_PFR0_STATE1_MASK
	cmp	r0, #ID_PFR0_STATE1_THUMB2
	bne	1f
	add	r7, base, #LOADER_VECTORS_OFFSET
	stcopr	r7, VBAR
1:	ldcopr	r0, SCTLR
	bic	r0, r0, #SCTLR_V_BIT
	stcopr	r0, SCTLR
	ldr	r0, =A32_LDR_PC_PC_24
	adr	r1, vector_branches
	add	r8, r7, #32
	mov	r2, #0
2:	str	r0, [r7, r2, lsl #2]
	add	r3, r1, r2, lsl #2
	str	r3, [r8, r2, lsl #2]
	add	r2, r2, #1
	cmp	r2, #8
	blo	2b
	mov	pc, lr

vector_branches:
	b	fault_reset
	b	fault_undefined
	b	svc_vector
	b	fault_prefetch_abort
	b	fault_data_abort
	b	fault_reserved
	b	fault_irq
	b	fault_fiq

/* svc_vector: SVC mode, lr = the caller's next instruction, SPSR = the
 * caller's CPSR.  Serves the semihosting call SVC 0x123456 made from A32:
 * - r0 = 0x17 (enter SVC mode): returns to the caller's next instruction in
 *   SVC mode, with the caller's r0-r12, sp, lr, flags and interrupt masks;
 * - any other operation: made again here, from SVC mode, where QEMU serves
 *   it; returns its result in r0 to the caller in the caller's mode.
 * Any other SVC is a fault.  Uses 28 bytes of the SVC stack. */
svc_vector:
	sub	sp, sp, #28
	stmia	sp, {r0-r3}			/* words 0-3: caller's r0-r3 */
	str	lr, [sp, #24]			/* word 6: return address */
	add	r0, sp, #16
	stmia	r0, {sp, lr}^			/* words 4, 5: User sp and lr */
	nop
	mrs	r0, spsr
	tst	r0, #PSR_T_BIT
	bne	svc_unexpected
	ldr	r0, [lr, #-4]
	bic	r0, r0, #0xff000000
	ldr	r1, =SEMIHOSTING_SVC
	cmp	r0, r1
	bne	svc_unexpected
	ldr	r0, [sp]
	cmp	r0, #SEMIHOSTING_ENTER_SVC
	beq	svc_enter_svc
	ldr	r1, [sp, #4]
	svc	SEMIHOSTING_SVC		/* QEMU serves it in SVC mode */
	str	r0, [sp]
	ldmia	sp, {r0-r3}
	ldr	lr, [sp, #24]
	add	sp, sp, #28
	movs	pc, lr

svc_enter_svc:
	mrs	r0, spsr
	and	r1, r0, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_USR
	bne	1f
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_MODE_SVC
	msr	spsr_cxsf, r0
	/* From User mode: SVC mode takes over the caller's sp and lr. */
	ldmia	sp, {r0-r3, sp, lr, pc}^
1:	/* Already privileged: nothing to change. */
	ldmia	sp, {r0-r3}
	ldr	lr, [sp, #24]
	add	sp, sp, #28
	movs	pc, lr

svc_unexpected:
	ldr	r9, [sp, #24]
	adrl	r1, msg_svc
	b	report_fault

fault_reset:
	mov	r9, lr
	adrl	r1, msg_reset
	b	report_fault
fault_undefined:
	mov	r9, lr
	adrl	r1, msg_undefined
	b	report_fault
fault_prefetch_abort:
	mov	r9, lr
	adrl	r1, msg_prefetch_abort
	b	report_fault
fault_data_abort:
	mov	r9, lr
	adrl	r1, msg_data_abort
	b	report_fault
fault_reserved:
	mov	r9, lr
	adrl	r1, msg_reserved
	b	report_fault
fault_irq:
	mov	r9, lr
	adrl	r1, msg_irq
	b	report_fault
fault_fiq:
	mov	r9, lr
	adrl	r1, msg_fiq
	b	report_fault

/* report_fault: r1 = message, r9 = the exception's return address.  Any
 * privileged mode.  Writes "MESSAGE0xXXXXXXXX\n" to the semihosting console
 * and ends QEMU with status 1.  Does not return. */
report_fault:
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	svc	SEMIHOSTING_SVC
	sub	r7, pc, #(. + 8 - loader_start)
	add	r1, r7, #LOADER_SCRATCH_OFFSET
	mov	r8, r1
	mov	r2, #'0'
	strb	r2, [r8], #1
	mov	r2, #'x'
	strb	r2, [r8], #1
	mov	r3, #28
1:	mov	r2, r9, lsr r3
	and	r2, r2, #0xf
	cmp	r2, #10
	addlo	r2, r2, #'0'
	addhs	r2, r2, #('a' - 10)
	strb	r2, [r8], #1
	subs	r3, r3, #4
	bpl	1b
	mov	r2, #'\n'
	strb	r2, [r8], #1
	mov	r2, #0
	strb	r2, [r8]
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	svc	SEMIHOSTING_SVC
	b	exit_failure

/* fail: r1 = message.  Writes it and ends QEMU with status 1. */
fail:
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	svc	SEMIHOSTING_SVC
exit_failure:
	mov	r0, #SEMIHOSTING_SYS_EXIT
	ldr	r1, =ADP_STOPPED_RUNTIME_ERROR
	svc	SEMIHOSTING_SVC
1:	b	1b

	.ltorg
msg_bad_params:		.asciz	"loader: no parameter block at loader + 0x800 (magic TLDP)\n"
msg_no_hyp:		.asciz	"loader: HYP entry requested, but QEMU did not start the loader in HYP mode\n"
msg_bad_mode:		.asciz	"loader: entry mode must be 0x13 svc, 0x10 usr, 0x1a hyp, 0x11 fiq, 0x12 irq, 0x17 abt, 0x1b und or 0x1f sys\n"
msg_svc:		.asciz	"loader: unexpected SVC, return address "
msg_reset:		.asciz	"loader: reset vector taken, return address "
msg_undefined:		.asciz	"loader: undefined instruction, return address "
msg_prefetch_abort:	.asciz	"loader: prefetch abort, return address "
msg_data_abort:		.asciz	"loader: data abort, return address "
msg_reserved:		.asciz	"loader: exception at vector 0x14, return address "
msg_irq:		.asciz	"loader: IRQ, return address "
msg_fiq:		.asciz	"loader: FIQ, return address "
	.balign	4
