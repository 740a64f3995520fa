/* Entry of the probe kernel.
 *
 * The probe is entered exactly like the kernel that the boot image carries:
 * at its first byte, A32 state, r0 = 0, r1 = architecture number, r2 =
 * devicetree address, MMU and data cache off, in any mode (SVC, HYP, and User
 * when a test loader enters it so).  It runs wherever it is loaded: all code
 * is pc-relative and it has no initialised data.  It is built for ARMv4 (no
 * BX, no Thumb) so that the same image runs on every processor that QEMU's
 * versatilepb offers. */
#include "lib/arm/semihosting.h"
#include "tests/qemu/probe/probe_layout.h"

	.syntax	unified
	.arm

/* The header: the first instruction branches over the words that the build
 * and the probe itself read (probe_layout.h). */
	.section .text.head, "ax"
	.global	probe_start
probe_start:
	b	probe_entry
	.word	PROBE_MAGIC
	.word	0				/* image size, written by probe-seal */
	.word	0				/* CRC-32, written by probe-seal */
	.word	probe_code_end - probe_start
	.word	probe_bss_size
	.word	PROBE_LAYOUT_VERSION
	.word	0

/* probe_entry: no stack, no inputs besides the kernel entry registers.
 *   r0, r1, r2  as handed over (kept for the report)
 * Mode: any; MMU: whatever it was handed (the probe only reports it).
 * Finds its load address and the zero-initialised area behind the image (its
 * stack lives there), stores the entry state on that stack and calls
 * probe_main(const probe_entry_state *), which never returns.
 * The stack top is bss start + bss size; bss starts at the image's end
 * (the sealed image size, padding included) rounded up to 8 bytes. */
probe_entry:
	mrs	r3, cpsr			/* before anything can change it */
	sub	r4, pc, #(. + 8 - probe_start)	/* r4 = load address */
	ldr	r5, [r4, #PROBE_OFFSET_IMAGE_SIZE]
	ldr	r6, [r4, #PROBE_OFFSET_CODE_SIZE]
	ldr	r7, [r4, #PROBE_OFFSET_BSS_SIZE]
	cmp	r5, r6				/* unsealed (0) or damaged header: */
	movlo	r5, r6				/* keep the stack behind the code */
	cmp	r5, #PROBE_IMAGE_SIZE_LIMIT
	movhi	r5, r6
	add	r5, r5, #7
	bic	r5, r5, #7
	add	r5, r4, r5			/* r5 = bss start */
	add	r6, r5, r7			/* r6 = bss end */
	bic	sp, r6, #7			/* stack top */
	stmfd	sp!, {r0-r7}			/* struct probe_entry_state */
	mov	r0, sp
	bl	probe_main
1:	b	1b

	.text
/* uint32_t semihosting_call(uint32_t operation, uint32_t argument)
 *   r0 = operation, r1 = argument; returns r0 = the host's result.
 *   Clobbers nothing else.  Any privileged mode: QEMU serves the call in SVC
 *   and (measured with QEMU 7.2) in HYP mode as well, since it intercepts the
 *   instruction before the exception is taken.  In User mode QEMU leaves it to
 *   the guest's SVC vector unless -semihosting-config userspace=on is given;
 *   the test loader's vector then forwards it.  MMU state: any. */
	.global	semihosting_call
	.type	semihosting_call, %function
semihosting_call:
	svc	SEMIHOSTING_SVC
	mov	pc, lr
	.size	semihosting_call, . - semihosting_call
