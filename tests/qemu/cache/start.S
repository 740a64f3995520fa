/*
 * Entry, exception vectors and the call harness of the cache test program.
 *
 * The program is linked at 0 and runs wherever QEMU loads it (RAM base +
 * 0x10000): everything here is reached relative to the program counter.
 * It is assembled for ARMv4, so that the oldest processor of the table can
 * run it: no bx, no blx, returns through mov pc, lr or ldm into pc.
 */
#include "lib/arm/semihosting.h"
#include "lib/arm/sysreg.h"
#include "boot/head.inc"

#define STACK_SIZE       0x2000

	.syntax unified
	.arm
	.arch	armv4

	.section .text.start, "ax", %progbits
/*
 * test_entry: from QEMU's boot stub, SVC mode, MMU and caches off.
 * Sets up the stack and calls cache_test_main(load address); never returns.
 */
	.global	test_entry
test_entry:
	msr	cpsr_c, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	adr	r0, test_entry			@ running address of the program
	ldr	r1, .Lstack_top_ref
	add	sp, r0, r1
	bl	cache_test_main
	b	.

.Lstack_top_ref:
	.word	test_stack_top

/*
 * test_vectors: eight relative branches, 32-byte aligned for VBAR; a copy
 * of the same branches, re-aimed, is written at address 0 on processors
 * without VBAR.  Every exception is a failure of the test: it reports the
 * vector and the mode's lr, then exits.
 */
	.balignl 32, 0xe1a00000
	.global	test_vectors
test_vectors:
	b	exception_0
	b	exception_1
	b	.				@ a real SVC: semihosting is off
	b	exception_3
	b	exception_4
	b	exception_5
	b	exception_6
	b	exception_7

	.macro	exception n
exception_\n:
	mov	r1, lr
	mov	r0, #\n
	b	exception_common
	.endm
	exception 0
	exception 1
	exception 3
	exception 4
	exception 5
	exception 6
	exception 7

exception_common:
	mrs	r2, spsr
	msr	cpsr_c, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	adr	r3, test_entry
	ldr	r12, .Lexception_stack_ref
	add	sp, r3, r12
	bl	report_exception		@ (vector, lr, spsr): exits
	b	.

.Lexception_stack_ref:
	.word	test_exception_stack_top

/*
 * uint32_t semihost(uint32_t operation, uint32_t argument)
 * A semihosting call; QEMU serves it in any privileged mode.
 */
	.global	semihost
semihost:
	svc	SEMIHOSTING_SVC
	mov	pc, lr

/*
 * void call_cache_op(struct cache_call *call)
 * Calls one cache operation the way the head does, in the head's registers
 * (boot/head.inc): kdest = the destination with its flag, dtb, archid and
 * roff holding values that must survive, the SPSR set to a pattern;
 * records those four, sp, SPSR and CPSR after the return.
 * Record layout: see struct cache_call in cache_test.cpp.
 */
#define CALL_OP        0
#define CALL_ARG0      4
#define CALL_ARG1      8
#define CALL_KDEST     12
#define CALL_SPSR_IN   16
#define CALL_SP_IN     20
#define CALL_CPSR_IN   24
#define CALL_KDEST_OUT 28
#define CALL_DTB_OUT   32
#define CALL_ARCHID_OUT 36
#define CALL_ROFF_OUT  40
#define CALL_SP_OUT    44
#define CALL_SPSR_OUT  48
#define CALL_CPSR_OUT  52
	.global	call_cache_op
call_cache_op:
	stmfd	sp!, {r4-r11, lr}
	str	r0, [sp, #-4]!			@ the record, found again through sp
	ldr	r1, [r0, #CALL_SPSR_IN]
	msr	spsr_cxsf, r1
	str	sp, [r0, #CALL_SP_IN]
	mrs	r1, cpsr
	str	r1, [r0, #CALL_CPSR_IN]
	ldr	kdest, [r0, #CALL_KDEST]
	ldr	dtb, .Lpattern_dtb
	ldr	archid, .Lpattern_archid
	ldr	roff, .Lpattern_roff
	ldr	r2, [r0, #CALL_OP]
	ldr	r1, [r0, #CALL_ARG1]
	ldr	r0, [r0, #CALL_ARG0]
	adr	lr, 1f
	cmp	r2, #0
	beq	caches_enable
	cmp	r2, #1
	beq	caches_disable
	b	caches_clean_range
1:	ldr	r12, [sp]
	str	kdest, [r12, #CALL_KDEST_OUT]
	str	dtb, [r12, #CALL_DTB_OUT]
	str	archid, [r12, #CALL_ARCHID_OUT]
	str	roff, [r12, #CALL_ROFF_OUT]
	str	sp, [r12, #CALL_SP_OUT]
	mrs	r1, spsr
	str	r1, [r12, #CALL_SPSR_OUT]
	mrs	r1, cpsr
	str	r1, [r12, #CALL_CPSR_OUT]
	add	sp, sp, #4
	ldmfd	sp!, {r4-r11, pc}

.Lpattern_dtb:	.word	0x66666666
.Lpattern_archid: .word	0x77777777
.Lpattern_roff:	.word	0x88888888

/* uint32_t read_cp15_*(void): the registers that the test reads back. */
	.macro	reader name, reg:vararg
	.global	read_\name
read_\name:
	ldcopr	r0, \reg
	mov	pc, lr
	.endm
	reader	midr, MIDR
	reader	ctr, CTR
	reader	sctlr, SCTLR
	reader	ttbr0, TTBR0
	reader	ttbcr, TTBCR
	reader	dacr, DACR
	reader	id_mmfr0, ID_MMFR0
	reader	id_mmfr1, ID_MMFR1
	reader	id_pfr1, ID_PFR1
	reader	mpu_dregion7, MPU_DREGION7
	reader	mpu_iregion7, MPU_IREGION7
	reader	mpu_dcacheable, MPU_DCACHEABLE
	reader	mpu_icacheable, MPU_ICACHEABLE
	reader	mpu_wbuffer, MPU_WBUFFER
	reader	mpu_daccess, MPU_DACCESS
	reader	mpu_iaccess, MPU_IACCESS

/* void write_sctlr(uint32_t) */
	.global	write_sctlr
write_sctlr:
	stcopr	r0, SCTLR
	mov	pc, lr

/* void set_vbar(uint32_t): only on processors with the Security Extensions. */
	.global	set_vbar
set_vbar:
	stcopr	r0, VBAR
	mov	pc, lr
