/*
 * System registers of the Arm architecture (ARMv7-A/R and the older CP15
 * layouts), named once.  Each encoding is "coproc, opc1, CRn, CRm, opc2",
 * usable by the assembly macros ldcopr/stcopr below and by the C++ accessors
 * of lib/arm/sysreg_access.h.  Section numbers refer to the ARMv7-A/R
 * Architecture Reference Manual (DDI 0406C).
 */
#ifndef TOVIR_LIB_ARM_SYSREG_H
#define TOVIR_LIB_ARM_SYSREG_H

/* Identification (B4.1.105 MIDR, B4.1.42 CTR, B4.1.89..B4.1.94 ID_PFRn/ID_MMFRn) */
#define MIDR        p15, 0, c0, c0, 0
#define CTR         p15, 0, c0, c0, 1
#define MPIDR       p15, 0, c0, c0, 5
#define ID_PFR0     p15, 0, c0, c1, 0
#define ID_PFR1     p15, 0, c0, c1, 1
#define ID_MMFR0    p15, 0, c0, c1, 4
#define ID_MMFR1    p15, 0, c0, c1, 5
#define ID_MMFR3    p15, 0, c0, c1, 7
#define ID_ISAR4    p15, 0, c0, c2, 4
#define CCSIDR      p15, 1, c0, c0, 0
#define CLIDR       p15, 1, c0, c0, 1
#define CSSELR      p15, 2, c0, c0, 0

/* Cache hierarchy (B4.1.20 CLIDR, B4.1.19 CCSIDR): the level of coherency,
 * the cache type of each level (3 bits a level: 2 and above hold data),
 * and a level's line size, associativity and number of sets */
#define CLIDR_LOC_SHIFT          24
#define CLIDR_LOC_MASK           (0x7 << 24)
#define CLIDR_CTYPE_BITS         3
#define CLIDR_CTYPE_MASK         0x7
#define CLIDR_CTYPE_DATA         2
#define CCSIDR_LINE_MASK         0x7           /* log2(words a line) - 2 */
#define CCSIDR_LINE_BIAS         4             /* ... + 4: log2(bytes a line) */
#define CCSIDR_WAYS_SHIFT        3
#define CCSIDR_WAYS_WIDTH        10            /* ways - 1 */
#define CCSIDR_SETS_SHIFT        13
#define CCSIDR_SETS_WIDTH        15            /* sets - 1 */

/* Identification fields (B4.1.105 MIDR: architecture 0xf = CPUID scheme;
 * B4.1.93 ID_PFR0: State1 = Thumb encoding, 3 = Thumb-2) */
#define MIDR_ARCHITECTURE_MASK   0x000f0000
#define MIDR_ARCHITECTURE_CPUID  0x000f0000
#define MIDR_ARCHITECTURE_V6     0x00070000    /* ARMv6; above it only the CPUID scheme */
/* MIDR's primary part number, bits 15:4 (ARM940T 0x940, ARM946E-S 0x946) */
#define MIDR_PART_SHIFT          4
#define MIDR_PART_WIDTH          12
#define ID_PFR0_STATE1_MASK      0x000000f0
#define ID_PFR0_STATE1_THUMB2    0x00000030
/* B4.1.94 ID_PFR1: GIC CPU interface system registers (bits 31:28, 0 = none) */
#define ID_PFR1_GIC_MASK         0xf0000000

/* System control (B4.1.130 SCTLR) and translation (B4.1.153 TTBR0, B4.1.154 TTBCR, B4.1.43 DACR) */
#define SCTLR       p15, 0, c1, c0, 0
#define TTBR0       p15, 0, c2, c0, 0
#define TTBCR       p15, 0, c2, c0, 2
#define DACR        p15, 0, c3, c0, 0
/* Vector base (B4.1.156), Security Extensions only */
#define VBAR        p15, 0, c12, c0, 0

/* SCTLR bits (B4.1.130; bits 3..7, 14 hold the older meanings on v4-v6) */
#define SCTLR_M_BIT        (1 << 0)
#define SCTLR_A_BIT        (1 << 1)
#define SCTLR_C_BIT        (1 << 2)
#define SCTLR_W_BIT        (1 << 3)
#define SCTLR_P_BIT        (1 << 4)    /* v4/v5: 32-bit exception handlers (RAO on v6/v7) */
#define SCTLR_D_BIT        (1 << 5)    /* v4/v5: 32-bit data addresses; CP15BEN on v7 */
#define SCTLR_CP15BEN_BIT  (1 << 5)
#define SCTLR_ITD_BIT      (1 << 7)
#define SCTLR_SED_BIT      (1 << 8)
#define SCTLR_I_BIT        (1 << 12)
#define SCTLR_V_BIT        (1 << 13)
#define SCTLR_RR_BIT       (1 << 14)
#define SCTLR_WXN_BIT      (1 << 19)
#define SCTLR_UWXN_BIT     (1 << 20)
#define SCTLR_U_BIT        (1 << 22)
#define SCTLR_XP_BIT       (1 << 23)   /* v6: ARMv6 descriptors, bit 4 = XN (RAO on v7) */
#define SCTLR_EE_BIT       (1 << 25)   /* exception entry and table walks big-endian */
#define SCTLR_TRE_BIT      (1 << 28)

/* TTBCR fields (B4.1.154) */
#define TTBCR_EAE_BIT      (1 << 31)
#define TTBCR_PD0_BIT      (1 << 4)
#define TTBCR_N_MASK       0x7

/* ID_MMFR0 (B4.1.89): VMSA and PMSA support (3 and above: the ARMv7
 * memory systems); ID_MMFR1 (B4.1.90): L1 Harvard cache whole-cache
 * maintenance */
#define ID_MMFR0_VMSA_MASK        0xf
#define ID_MMFR0_VMSA_V7          0x3
/* VMSA 5: VMSAv7 with PXN and the Long-descriptor translation format
 * (LPAE); 6 and 7 keep both and add to them; 8 and above are not defined
 * for this architecture */
#define ID_MMFR0_VMSA_V7_LPAE     0x5
#define ID_MMFR0_VMSA_LPAE_LAST   0x7
#define ID_MMFR0_PMSA_MASK        0xf0
#define ID_MMFR0_PMSA_V7          0x30
#define ID_MMFR1_L1_HARVARD_MASK  (0xf << 16)
/* ID_ISAR4 (B4.1.100): DMB, DSB and ISB instructions (0: CP15 forms only) */
#define ID_ISAR4_BARRIER_MASK     (0xf << 16)

/* CTR (B4.1.42): the ARMv7 layout, told by its format field, and the Dsize
 * fields of the older layout (ARMv4-v6) */
#define CTR_FORMAT_MASK           (0x7 << 29)
#define CTR_FORMAT_V7             (0x4 << 29)
#define CTR_DMINLINE_SHIFT        16
#define CTR_DMINLINE_MASK         (0xf << 16)
#define CTR_DSIZE_SIZE_SHIFT      18
#define CTR_DSIZE_SIZE_MASK       (0x7 << 18)
/* ... whose size field the ARM946E-S (up to 1 MiB) and ARMv6 take as bits
 * 21:18: 2^(size + 9) bytes of four 32-byte-line ways on the ARM946E-S */
#define CTR_DSIZE_SIZE4_MASK      (0xf << 18)
#define CTR_DSIZE_M_BIT           (1 << 14)
#define CTR_DSIZE_LEN_SHIFT       12
#define CTR_DSIZE_LEN_MASK        (0x3 << 12)

/* Cache and TLB maintenance (B4.2.1, B4.2.2, and the pre-v7 forms) */
#define CP15DSB     p15, 0, c7, c10, 4
#define CP15ISB     p15, 0, c7, c5, 4
#define ICIALLU     p15, 0, c7, c5, 0
#define BPIALL      p15, 0, c7, c5, 6
#define DCIALL      p15, 0, c7, c6, 0      /* invalidate whole data cache (pre-v7) */
#define IDCIALL     p15, 0, c7, c7, 0      /* invalidate both caches (pre-v7) */
#define DCCIALL     p15, 0, c7, c14, 0     /* clean+invalidate whole data cache (v6) */
#define UCCIALL     p15, 0, c7, c15, 0     /* clean+invalidate whole unified cache */
#define DCCIMVAC    p15, 0, c7, c14, 1
#define DCIMVAC     p15, 0, c7, c6, 1
#define DCCISW      p15, 0, c7, c14, 2
#define DCISW       p15, 0, c7, c6, 2      /* invalidate data-cache line by set/way */
#define DCTCI       p15, 0, c7, c14, 3     /* test, clean and invalidate (v5TEJ) */
#define V3_FLUSH    p15, 0, c7, c0, 0
#define TLBIALL     p15, 0, c8, c7, 0

/* Protection unit (ARMv4/v5 MPU: region 7, cacheable, bufferable, permissions) */
#define MPU_DREGION7   p15, 0, c6, c7, 0
#define MPU_IREGION7   p15, 0, c6, c7, 1
#define MPU_DCACHEABLE p15, 0, c2, c0, 0
#define MPU_ICACHEABLE p15, 0, c2, c0, 1
#define MPU_WBUFFER    p15, 0, c3, c0, 0
#define MPU_DACCESS    p15, 0, c5, c0, 0
#define MPU_IACCESS    p15, 0, c5, c0, 1
/* The ARMv3 protection unit has one unified set of these registers */
#define MPU_V3_REGION7    p15, 0, c6, c7, 0
#define MPU_V3_CACHEABLE  p15, 0, c2, c0, 0
#define MPU_V3_WBUFFER    p15, 0, c3, c0, 0
#define MPU_V3_ACCESS     p15, 0, c5, c0, 0
/* Region register: enable bit, size field N (a region of 2^(N+1) bytes);
 * access permissions: two bits per region, 0b11 = full access */
#define MPU_REGION_ENABLE_BIT   (1 << 0)
#define MPU_REGION_SIZE_SHIFT   1
#define MPU_REGION_SIZE_4G      0x1f
#define MPU_AP_FULL             0x3
#define MPU_AP_SHIFT(region)    (2 * (region))

/* Virtualization extensions (B4.1.62 HCR, B4.1.65 HCPTR, B4.1.73 HSTR,
 * B4.1.66 HSCTLR, B4.1.67 HVBAR, B4.1.64 HDCR, B4.1.159 VPIDR, B4.1.160 VMPIDR) */
#define HCR         p15, 4, c1, c1, 0
#define HDCR        p15, 4, c1, c1, 1
#define HCPTR       p15, 4, c1, c1, 2
#define HSTR        p15, 4, c1, c1, 3
#define HSCTLR      p15, 4, c1, c0, 0
#define HVBAR       p15, 4, c12, c0, 0
#define VPIDR       p15, 4, c0, c0, 0
#define VMPIDR      p15, 4, c0, c0, 5
/* HCPTR: the traps that a kernel entered in HYP mode needs clear (CP10 and
 * CP11: floating point and Advanced SIMD; Advanced SIMD alone; trace
 * registers; CPACR accesses); bits 13:12 (and on ARMv8 9:0) read as one */
#define HCPTR_TCP10_BIT (1 << 10)
#define HCPTR_TCP11_BIT (1 << 11)
#define HCPTR_TASE_BIT  (1 << 15)
#define HCPTR_TTA_BIT   (1 << 20)
#define HCPTR_TCPAC_BIT (1 << 31)
#define HSCTLR_M_BIT   (1 << 0)
#define HSCTLR_A_BIT   (1 << 1)
#define HSCTLR_C_BIT   (1 << 2)
#define HSCTLR_CP15BEN_BIT (1 << 5)
#define HSCTLR_I_BIT   (1 << 12)
#define HSCTLR_WXN_BIT (1 << 19)
#define HSCTLR_EE_BIT  (1 << 25)
#define HSCTLR_TE_BIT  (1 << 30)
/* HDCR.HPMN (bits 4:0): the event counters left to the lower modes */
#define HDCR_HPMN_MASK 0x1f
/* HVBAR ignores bits 4:0: a HYP vector table lies on a 32-byte boundary */
#define HVBAR_ALIGN    32

/* GIC system-register interface (GICv3 architecture specification) */
#define ICC_HSRE    p15, 4, c12, c9, 5
#define ICH_HCR     p15, 4, c12, c11, 0
#define ICC_SRE_SRE_BIT     (1 << 0)
#define ICC_SRE_ENABLE_BIT  (1 << 3)

/* Program status register (B1.3.3) */
#define PSR_MODE_MASK   0x1f
#define PSR_MODE_USR    0x10
#define PSR_MODE_FIQ    0x11
#define PSR_MODE_IRQ    0x12
#define PSR_MODE_SVC    0x13
#define PSR_MODE_ABT    0x17
#define PSR_MODE_HYP    0x1a
#define PSR_MODE_UND    0x1b
#define PSR_MODE_SYS    0x1f
#define PSR_T_BIT       (1 << 5)
#define PSR_F_BIT       (1 << 6)
#define PSR_I_BIT       (1 << 7)
#define PSR_A_BIT       (1 << 8)
#define PSR_E_BIT       (1 << 9)    /* big-endian data accesses (ARMv6 on) */
/* The control byte: mode, Thumb bit, FIQ and IRQ masks */
#define PSR_CONTROL_MASK 0xff

#ifdef __ASSEMBLER__
/* ldcopr rD, REG: read a 32-bit system register; stcopr rS, REG: write one. */
	.macro ldcopr reg, coproc, opc1, CRn, CRm, opc2
	mrc	\coproc, \opc1, \reg, \CRn, \CRm, \opc2
	.endm
	.macro stcopr reg, coproc, opc1, CRn, CRm, opc2
	mcr	\coproc, \opc1, \reg, \CRn, \CRm, \opc2
	.endm
#endif

#endif
