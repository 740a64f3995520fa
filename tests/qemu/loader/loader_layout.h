/* Memory of the first-stage test loader, relative to the address A where
 * the test places loader.bin (A must be 32-byte aligned; 4 KiB is usual):
 *
 *   A + 0x000  loader.bin (code and read-only data, at most 0x800 bytes)
 *   A + 0x800  parameter block, written by the test (words below)
 *   A + 0x900  exception vector table built at run time (VBAR points here)
 *   A + 0x940  scratch line for fault reports
 *   A + 0x1000 top of the stack of the loader's SVC handler
 *
 * Nothing else in [A, A + 0x1000) may be used by the test. */
#ifndef TOVIR_TESTS_QEMU_LOADER_LAYOUT_H
#define TOVIR_TESTS_QEMU_LOADER_LAYOUT_H

#define LOADER_SPAN               0x1000
#define LOADER_CODE_LIMIT         0x800
#define LOADER_PARAMS_OFFSET      0x800
#define LOADER_VECTORS_OFFSET     0x900
#define LOADER_SCRATCH_OFFSET     0x940
#define LOADER_STACK_TOP_OFFSET   0x1000

/* Parameter block: little-endian words at A + LOADER_PARAMS_OFFSET. */
#define LOADER_PARAM_MAGIC        0x00   /* LOADER_MAGIC */
#define LOADER_PARAM_IMAGE        0x04   /* address of the image's first byte */
#define LOADER_PARAM_DTB          0x08   /* r2: devicetree address (0: none) */
#define LOADER_PARAM_R1           0x0c   /* r1: architecture number */
#define LOADER_PARAM_MODE         0x10   /* entry mode: 0x13 svc, 0x10 usr, 0x1a hyp, or
                                            0x11 fiq, 0x12 irq, 0x17 abt, 0x1b und, 0x1f sys */
#define LOADER_PARAM_FLAGS        0x14   /* LOADER_FLAG_* */
#define LOADER_PARAM_CONTROL_SET  0x18   /* bits set in SCTLR (HSCTLR for HYP entry) */

#define LOADER_MAGIC              0x50444c54   /* "TLDP" in file order */

/* Set the alignment-check bit (SCTLR.A, or HSCTLR.A for HYP entry). */
#define LOADER_FLAG_ALIGNMENT_CHECK   0x1
/* Install exception vectors: the SVC vector serves semihosting call 0x17
 * (enter SVC mode) and forwards every other semihosting call to QEMU; any
 * other exception ends QEMU with status 1 and a message. */
#define LOADER_FLAG_VECTORS           0x2
/* Enter with CPSR.E set (big-endian data accesses; SETEND BE, ARMv6 and
 * later), as a previous stage may leave it: SVC, HYP and the other
 * privileged modes (User mode is entered with a CPSR of its own). */
#define LOADER_FLAG_BIG_ENDIAN_DATA   0x4

#endif
