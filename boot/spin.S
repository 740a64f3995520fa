/* halt_processor: [[noreturn]] void halt_processor(void)
 * Stops on a branch to itself; interrupt masks and processor state stay as
 * they are.  Any mode, MMU on or off. */
	.syntax unified
	.arm
	.section .text.halt_processor, "ax", %progbits
	.global halt_processor
	.type halt_processor, %function
halt_processor:
	b	.
	.size halt_processor, . - halt_processor
