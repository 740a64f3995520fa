/* Arm semihosting as QEMU serves it: the A32 call SVC 0x123456 with the
 * operation in r0 and its argument in r1; the result comes back in r0.
 * The one home of the call's numbers, for assembly and C++ alike: the
 * image's head (entry in User mode) and the test programs under QEMU (the
 * probe kernel, the first-stage loader, the cache and HYP stub tests). */
#ifndef TOVIR_LIB_ARM_SEMIHOSTING_H
#define TOVIR_LIB_ARM_SEMIHOSTING_H

#define SEMIHOSTING_SVC            0x123456  /* the SVC immediate of the A32 call */

/* Operations (r0) */
#define SEMIHOSTING_SYS_WRITE0     0x04   /* r1: NUL-terminated text */
#define SEMIHOSTING_SYS_GET_CMDLINE 0x15  /* r1: block of buffer address and size */
#define SEMIHOSTING_ENTER_SVC      0x17   /* return in SVC mode; QEMU lacks it */
#define SEMIHOSTING_SYS_EXIT       0x18   /* r1: reason code (AArch32) */

/* SYS_EXIT reason codes: QEMU ends with status 0 for ApplicationExit and
 * with status 1 for every other reason. */
#define ADP_STOPPED_APPLICATION_EXIT   0x20026
#define ADP_STOPPED_RUNTIME_ERROR      0x20023
#define ADP_STOPPED_INTERNAL_ERROR     0x20024

#endif
