// Entry of xz-arm-harness, a Linux user-mode program (qemu-arm).
//
// _start: the ELF entry point.
//   Inputs:   sp = the initial stack that Linux lays out: argc, then the
//             argv pointers (8-byte aligned).
//   Outputs:  none; harness_main (harness.cpp) ends the process itself.
//   Clobbers: r0, lr.
//   Mode:     User mode, A32 state, ARMv4 instructions; the MMU is Linux's.
        .arch   armv4
        .syntax unified
        .arm
        .section .text._start, "ax", %progbits
        .global _start
        .type   _start, %function
_start:
        mov     r0, sp              // harness_main(initial_stack)
        bl      harness_main
        .size   _start, . - _start
