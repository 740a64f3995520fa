/* halt_processor: [[noreturn]] void halt_processor(void)
 * Stops on a branch to itself; interrupt masks and processor state stay as
 * they are.  Any mode, MMU on or off. */
#include "boot/asm.inc"

	.syntax unified
	.arm
	.section .text.halt_processor, "ax", %progbits
	.global halt_processor
routine halt_processor
	b	.
	routine_end halt_processor
