/* Arm semihosting as QEMU serves it: the A32 call SVC 0x123456 with the
 * operation in r0 and its argument in r1; the result comes back in r0.
 * Shared by the probe kernel and the first-stage test loader (assembly and
 * C++). */
#ifndef TOVIR_TESTS_QEMU_SEMIHOSTING_H
#define TOVIR_TESTS_QEMU_SEMIHOSTING_H

#define SEMIHOSTING_SVC_A32        0x123456

/* Operations (r0) */
#define SEMIHOSTING_SYS_WRITE0     0x04   /* r1: NUL-terminated text */
#define SEMIHOSTING_ENTER_SVC      0x17   /* return in SVC mode; QEMU lacks it */
#define SEMIHOSTING_SYS_EXIT       0x18   /* r1: reason code (AArch32) */

/* SYS_EXIT reason codes: QEMU ends with status 0 for ApplicationExit and
 * with status 1 for every other reason. */
#define ADP_STOPPED_APPLICATION_EXIT   0x20026
#define ADP_STOPPED_RUNTIME_ERROR      0x20023

#endif
