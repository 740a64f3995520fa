/*
 * Division routines of the Arm run-time ABI that return two results in
 * registers, wrapped around the portable routines of lib/divide.cpp.
 *
 * __aeabi_uidivmod(n: r0, d: r1) -> quotient r0, remainder r1
 * __aeabi_idivmod(n: r0, d: r1)  -> quotient r0, remainder r1 (signed, C rules)
 * __aeabi_uldivmod(n: r1:r0, d: r3:r2) -> quotient r1:r0, remainder r3:r2
 * Clobbers what the procedure-call standard lets a callee clobber.  Any mode,
 * MMU on or off; needs a stack.  A zero divisor goes to __aeabi_idiv0 or
 * __aeabi_ldiv0 and does not return.
 */
	.syntax unified
	.arm
	.text

	.section .text.__aeabi_uidivmod, "ax", %progbits
	.global __aeabi_uidivmod
	.type __aeabi_uidivmod, %function
__aeabi_uidivmod:
	cmp	r1, #0
	beq	__aeabi_idiv0
	push	{r4, lr}
	sub	sp, sp, #8
	mov	r2, sp
	bl	divide_u32
	ldr	r1, [sp]
	add	sp, sp, #8
	pop	{r4, pc}
	.size __aeabi_uidivmod, . - __aeabi_uidivmod

	.section .text.__aeabi_idivmod, "ax", %progbits
	.global __aeabi_idivmod
	.type __aeabi_idivmod, %function
__aeabi_idivmod:
	cmp	r1, #0
	beq	__aeabi_idiv0
	push	{r4, r5, r6, lr}
	mov	r4, r0			@ numerator, for the remainder's sign
	eor	r5, r0, r1		@ sign of the quotient
	cmp	r0, #0
	rsblt	r0, r0, #0
	cmp	r1, #0
	rsblt	r1, r1, #0
	sub	sp, sp, #8
	mov	r2, sp
	bl	divide_u32
	ldr	r1, [sp]
	add	sp, sp, #8
	cmp	r5, #0
	rsblt	r0, r0, #0
	cmp	r4, #0
	rsblt	r1, r1, #0
	pop	{r4, r5, r6, pc}
	.size __aeabi_idivmod, . - __aeabi_idivmod

	.section .text.__aeabi_uldivmod, "ax", %progbits
	.global __aeabi_uldivmod
	.type __aeabi_uldivmod, %function
__aeabi_uldivmod:
	orrs	ip, r2, r3
	beq	__aeabi_ldiv0
	push	{r4, lr}
	sub	sp, sp, #16
	add	ip, sp, #8
	str	ip, [sp]		@ fifth argument: the remainder's address
	bl	divide_u64
	ldr	r2, [sp, #8]
	ldr	r3, [sp, #12]
	add	sp, sp, #16
	pop	{r4, pc}
	.size __aeabi_uldivmod, . - __aeabi_uldivmod
