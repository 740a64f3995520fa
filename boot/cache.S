/*
 * Cache and MMU operations of the head (interim: every operation returns at
 * once; the processor table replaces this file).
 * Contract: r4 = kernel destination with bit 0 = caches_deferred, read only;
 * r4, r6, r7, r8, sp, SPSR preserved; r0-r3, r5, r9-r12 scratch; no stack.
 */
	.syntax unified
	.arm
	.section .text.head.cache, "ax", %progbits
	.balign 32
	.global cache_code_start
cache_code_start:
	.global caches_enable
caches_enable:
	mov	pc, lr
	.global caches_disable
caches_disable:
	mov	pc, lr
	.global caches_clean_range
caches_clean_range:
	mov	pc, lr
