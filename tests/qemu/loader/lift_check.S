/* lift-check: a test image for the loader's service of the semihosting call
 * "enter SVC mode" (SVC 0x123456, r0 = 0x17).
 *
 * The loader enters it in User mode (entry mode 0x10, exception vectors
 * installed).  It loads known values into r0-r12, sp, lr and the condition
 * flags, makes the call, and checks that it continues at the next
 * instruction in SVC mode with every one of those values intact and IRQ and
 * FIQ still masked.  It ends QEMU through semihosting: status 0 and the line
 * "lift-check: pass", or status 1 and a line naming what differed. */
#include "lib/arm/semihosting.h"
#include "lib/arm/sysreg.h"

	.syntax	unified
	.arm
	.section .text.head, "ax"

#define STACK_OFFSET	0x400		/* inside the image: .space below */
#define FLAGS_ZC	0x60000000

/* Entered at offset 0 in User mode; r0-r2 as the loader set them. */
	.global	lift_check_start
lift_check_start:
	mrs	r0, cpsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_USR
	adrlne	r1, msg_not_user
	bne	fail_user
	sub	r12, pc, #(. + 8 - lift_check_start)	/* r12 = load address */
	add	sp, r12, #STACK_OFFSET
	adr	lr, lr_marker
	ldr	r1, =0x01010101
	add	r2, r1, r1
	add	r3, r2, r1
	add	r4, r3, r1
	add	r5, r4, r1
	add	r6, r5, r1
	add	r7, r6, r1
	add	r8, r7, r1
	add	r9, r8, r1
	add	r10, r9, r1
	add	r11, r10, r1
	msr	cpsr_f, #FLAGS_ZC
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	SEMIHOSTING_SVC
	stmfd	sp!, {r0-r12, lr}		/* before anything changes them */
	mrs	r0, cpsr
	and	r1, r0, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_SVC
	adrlne	r1, msg_mode
	bne	fail
	and	r1, r0, #0xf0000000
	cmp	r1, #FLAGS_ZC
	adrlne	r1, msg_flags
	bne	fail
	and	r1, r0, #(PSR_I_BIT | PSR_F_BIT)
	cmp	r1, #(PSR_I_BIT | PSR_F_BIT)
	adrlne	r1, msg_masks
	bne	fail
	mov	r4, sp
	ldr	r1, [r4], #4			/* r0 */
	cmp	r1, #SEMIHOSTING_ENTER_SVC
	adrlne	r1, msg_registers
	bne	fail
	ldr	r6, =0x01010101
	mov	r7, r6
	mov	r5, #1
1:	ldr	r1, [r4], #4			/* r1-r11 */
	cmp	r1, r7
	adrlne	r1, msg_registers
	bne	fail
	add	r7, r7, r6
	add	r5, r5, #1
	cmp	r5, #12
	blo	1b
	sub	r8, pc, #(. + 8 - lift_check_start)
	ldr	r1, [r4], #4			/* r12 */
	cmp	r1, r8
	adrlne	r1, msg_registers
	bne	fail
	ldr	r1, [r4], #4			/* lr */
	adr	r9, lr_marker
	cmp	r1, r9
	adrlne	r1, msg_lr
	bne	fail
	add	r1, sp, #56			/* sp before the push */
	add	r9, r8, #STACK_OFFSET
	cmp	r1, r9
	adrlne	r1, msg_sp
	bne	fail
	adrl	r1, msg_pass
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	svc	SEMIHOSTING_SVC
	mov	r0, #SEMIHOSTING_SYS_EXIT
	ldr	r1, =ADP_STOPPED_APPLICATION_EXIT
	svc	SEMIHOSTING_SVC
lr_marker:
	b	lr_marker

/* fail: r1 = message; SVC mode.  fail_user: the same from User mode, where
 * the loader forwards the calls. */
fail:
fail_user:
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	svc	SEMIHOSTING_SVC
	mov	r0, #SEMIHOSTING_SYS_EXIT
	ldr	r1, =ADP_STOPPED_RUNTIME_ERROR
	svc	SEMIHOSTING_SVC
1:	b	1b

	.ltorg
msg_not_user:	.asciz	"lift-check: not entered in User mode\n"
msg_mode:	.asciz	"lift-check: not in SVC mode after the call\n"
msg_flags:	.asciz	"lift-check: condition flags changed\n"
msg_masks:	.asciz	"lift-check: IRQ/FIQ masks changed\n"
msg_registers:	.asciz	"lift-check: r0-r12 changed\n"
msg_lr:		.asciz	"lift-check: lr changed\n"
msg_sp:		.asciz	"lift-check: sp changed\n"
msg_pass:	.asciz	"lift-check: pass\n"
	.balign	4
	.space	STACK_OFFSET - (. - lift_check_start)
