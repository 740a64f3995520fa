/*
 * Cache and MMU control of the boot core, chosen by processor type.
 *
 * caches_enable, caches_disable and caches_clean_range each read the Main ID
 * Register and run the routine that the first matching row of
 * processor_cache_table names for the operation.  Processors with a virtual
 * memory system get a flat identity map of 4 GiB (1 MiB sections) with a
 * 256 MiB cacheable window from the page table upward; processors with a
 * protection unit get region 7 over all memory.
 *
 * This code belongs to the head: it runs before the global-offset table is
 * rebased and before the image has moved itself, possibly with the stack
 * pointer aimed at memory that is not ours yet.  So: no stack, nothing
 * through the global-offset table, no absolute address (table slots are
 * relative branches, the page table's place comes from kdest), and no memory
 * access but the table rows, the page table written and the reads that
 * evict a cache.
 *
 * Common contract of the three operations (called with bl from A32 code),
 * in the head's registers (boot/head.inc):
 *   r4 (kdest)  kernel destination; bit 0 = caches_deferred
 *               (CACHES_DEFERRED_BIT, boot/layout.h).  Read, never changed.
 *   Preserved: r4 (kdest), r6 (dtb), r7 (archid), r8 (roff), sp, the SPSR,
 *   the CPSR's mode and masks.
 *   Clobbered: r0-r3, r5, r9-r12, the condition flags.
 *   Return with mov pc, lr: the code runs on processors back to ARMv4, which
 *   have no bx.  The shared parts (dispatch, table, page-table builder,
 *   enable_mmu_common) and the routines of pre-v7 processors use ARMv4
 *   instructions only; CP15 operations stand in for the barrier
 *   instructions there.
 *
 * The whole file is one section, .text.head.cache, which the linker script
 * places right after the head and before the hand-over vectors; the EFI path
 * cleans that range before it changes the MMU.
 */
#include "boot/layout.h"
#include "lib/arm/sysreg.h"
#include "boot/asm.inc"
#include "boot/head.inc"

/* First-level section descriptors (short-descriptor format) */
#define SECTION_TYPE            0x2             /* bits 1:0 = 0b10 */
#define SECTION_B               (1 << 2)
#define SECTION_C               (1 << 3)
#define SECTION_BIT4            (1 << 4)        /* v4/v5: must be 1; v6/v7: XN */
#define SECTION_AP_FULL         (0x3 << 10)     /* AP = 0b11, full access */
#define SECTION_SHIFT           20
#define SECTION_SIZE            (1 << SECTION_SHIFT)
/* Memory-type bits of a section, by family and place (bits 4:1) */
#define SECTION_FLAGS_V4        (SECTION_BIT4 | SECTION_C | SECTION_B | SECTION_TYPE)   /* 0x1e */
#define SECTION_FLAGS_V7        (SECTION_C | SECTION_B | SECTION_TYPE)                  /* 0x0e */
#define SECTION_FLAGS_WINDOW    SECTION_FLAGS_V4   /* v4: cacheable; v7: normal write-back, XN */
#define SECTION_FLAGS_UNCACHED  (SECTION_BIT4 | SECTION_TYPE)  /* v4: uncached; v7: strongly ordered, XN */

#define WINDOW_ALIGN_SHIFT      18              /* window starts on 256 KiB */
#define WINDOW_SIZE             0x10000000      /* 256 MiB */

/* Domain access: all sixteen domains manager (v4 family), or domain 0
 * client and the others manager (v7: permissions and XN apply) */
#define DACR_ALL_MANAGER_INV    0               /* mvn of this: 0xffffffff */
#define DACR_D0_CLIENT_INV      0x2             /* mvn of this: 0xfffffffd */

/* Protection unit: region 7 = all 4 GiB, enabled; its bit in the cacheable
 * and write-buffer registers; full access for it alone */
#define MPU_REGION_ALL          ((MPU_REGION_SIZE_4G << MPU_REGION_SIZE_SHIFT) | MPU_REGION_ENABLE_BIT)
#define MPU_REGION7_BIT         (1 << 7)
#define MPU_AP_REGION7_FULL     (MPU_AP_FULL << MPU_AP_SHIFT(7))
/* Clean by segment and index (c7, c14, 2): the operand of each processor
 * (ARM940T and ARM946E-S technical reference manuals, CP15 register 7) */
#define MPU940_PART             0x940
#define MPU940_SEGMENTS         4
#define MPU940_SEGMENT_SHIFT    4               /* segment in bits 5:4 */
#define MPU940_INDICES          64
#define MPU940_INDEX_SHIFT      26              /* index in bits 31:26 */
#define MPU946_SEGMENTS         4
#define MPU946_SEGMENT_BITS     2
#define MPU946_SEGMENT_SHIFT    30              /* segment in bits 31:30 */
#define MPU946_INDEX_SHIFT      5               /* index from bit 5: 32-byte lines */
#define MPU946_SIZE_FIRST       3               /* CTR Dsize: 4 KiB */
#define MPU946_SIZE_LAST        11              /*            1 MiB */

/* Read-to-evict defaults for processors without a cache type register */
#define EVICT_DEFAULT_SIZE      0x10000
#define EVICT_DEFAULT_LINE      32
#define EVICT_START_ALIGN       64

/* Row layout of processor_cache_table: five words */
#define CACHE_ROW_ID            0
#define CACHE_ROW_MASK          4
#define CACHE_SLOT_ON           8
#define CACHE_SLOT_OFF          12
#define CACHE_SLOT_CLEAN        16
#define CACHE_ROW_SIZE          20

/* mov r0, r0: the no-op of every ARM processor (the assembler's own
 * alignment padding would be the ARMv6K nop hint). */
#define ARMV4_NOP               0xe1a00000

	.syntax unified
	.arm
	.arch	armv4

	/* One slot of a row: a branch to the routine, or a return. */
	.macro	cache_slot name
	.ifc	\name, none
	mov	pc, lr
	.else
	b	\name
	.endif
	.endm

	.macro	cache_row id, mask, on, off, clean
	.word	\id
	.word	\mask
	cache_slot \on
	cache_slot \off
	cache_slot \clean
	.endm

/*
 * The pieces that the routines are made of.  A CP15 register name stands
 * for its five operands (lib/arm/sysreg.h), so that a list of names is a
 * list of five-operand groups here.
 *
 * cp15_writes reg, REGISTER...: write reg to each register in turn.
 * cp15_write_all value, REGISTER...: r0 = value, then write it to each.
 * sctlr_update clear, set[, set2]: SCTLR read, the bits of clear cleared,
 *   those of set and set2 set (two immediates where one cannot hold them;
 *   0 for none), written back; in r0.
 */
	.macro	cp15_writes reg, coproc, opc1, crn, crm, opc2, more:vararg
	stcopr	\reg, \coproc, \opc1, \crn, \crm, \opc2
	.ifnb	\more
	cp15_writes \reg, \more
	.endif
	.endm

	.macro	cp15_write_all value, registers:vararg
	mov	r0, #(\value)
	cp15_writes r0, \registers
	.endm

	.macro	sctlr_update clear, set, set2=0
	ldcopr	r0, SCTLR
	.if	\clear
	bic	r0, r0, #(\clear)
	.endif
	.if	\set
	orr	r0, r0, #(\set)
	.endif
	.if	\set2
	orr	r0, r0, #(\set2)
	.endif
	stcopr	r0, SCTLR
	.endm

	.section .text.head.cache, "ax", %progbits
	.balignl 32, ARMV4_NOP
	.global	cache_code_start
cache_code_start:

/*
 * caches_enable: void caches_enable(void)
 * Called with the MMU and data cache off and caches_deferred clear.  MMU
 * processors: flat page table in the 16 KiB below the destination, MMU,
 * caches and write buffer on.  Protection-unit processors: region 7 over all
 * memory, cacheable and bufferable, unit and caches on.
 *
 * caches_disable: void caches_disable(void)
 * MMU (or protection unit) and data cache off, TLBs and caches invalidated
 * as the family needs; SCTLR.I keeps its value.  Only the CPUID-scheme
 * routine (ARMv7 and the ARMv6 cores that use it) also cleans: the whole
 * data cache, once it is off; every other family's data reaches memory
 * only through caches_clean_range before the call.
 *
 * caches_clean_range: void caches_clean_range(uint32_t start, uint32_t end)
 * r0 = start, r1 = end (exclusive, not below start).  Writes the data cache
 * back and invalidates it (over the range on ARMv7 by-line processors, else
 * the whole cache), invalidates the instruction cache, drains the write
 * buffer.  With caches_deferred set (the data cache off, the range written
 * with it off) the data cache is not written back: the ARMv7 by-line
 * routine invalidates the range's lines to the point of coherency, the
 * others keep only their instruction-cache, drain and barrier steps (the
 * ARMv3 one, whose one cache is unified, returns at once).
 *
 * All three: see the contract at the top of the file.
 */
	.global	caches_enable
routine caches_enable
	mov	r3, #CACHE_SLOT_ON
	b	dispatch_cache_op
	routine_end caches_enable

	.global	caches_disable
routine caches_disable
	mov	r3, #CACHE_SLOT_OFF
	b	dispatch_cache_op
	routine_end caches_disable

	.global	caches_clean_range
routine caches_clean_range
	mov	r3, #CACHE_SLOT_CLEAN
	/* fall through */
	routine_end caches_clean_range

/*
 * dispatch_cache_op: find the row and enter its slot.
 * In:  r3 = slot offset in a row; r0, r1 = the operation's arguments,
 *      passed through; lr = the operation's caller.
 * Out: jumps into the slot, so the routine returns straight to the caller.
 *      r9 = MIDR for the routine.  Clobbers r10-r12, flags.
 */
	.global	dispatch_cache_op
routine dispatch_cache_op
	ldcopr	r9, MIDR
	adr	r12, processor_cache_table
1:	ldmia	r12, {r10, r11}		@ identification, mask
	eor	r10, r10, r9
	tst	r10, r11
	addne	r12, r12, #CACHE_ROW_SIZE
	bne	1b			@ the last row matches every MIDR
	add	pc, r12, r3
	routine_end dispatch_cache_op

/*
 * processor_cache_table: identification, mask, then the on, off and clean
 * slots.  A row matches when (MIDR ^ identification) & mask == 0; the first
 * match wins.  Rows whose bits 15:12 are 0 or 7 select processors of the
 * older identification layouts.
 */
	.balign	4
	.global	processor_cache_table
processor_cache_table:
	/* Arm, bits 15:12 = 0: pre-ARM7 layout */
	cache_row 0x41000000, 0xff00f000, none, none, none
	/* Arm, bits 23:19 = 0, bits 15:9 = 0x38: ARM7 without a cache */
	cache_row 0x41007000, 0xfff8fe00, none, none, none
	/* Arm, bits 23:8 = 0x8072: ARM720T-like, no clean */
	cache_row 0x41807200, 0xffffff00, v4_caches_on, v4_caches_off, none
	/* Arm, bits 15:8 = 0x74: ARMv3 protection unit (ARM740T) */
	cache_row 0x41007400, 0xff00ff00, mpu_v3_caches_on, mpu_v3_caches_off, v3_caches_clean
	/* Arm, bits 15:8 = 0x94: protection unit with regions (ARM946E-S) */
	cache_row 0x41009400, 0xff00ff00, mpu_region_caches_on, mpu_region_caches_off, mpu_region_caches_clean
	/* Arm, ARMv5TEJ, part 0x926 (ARM926EJ-S) */
	cache_row 0x41069260, 0xff0ffff0, v4_caches_on, v4_caches_off, v5tej_caches_clean
	/* any implementer, bits 15:12 = 7: ARM7 layout */
	cache_row 0x00007000, 0x0000f000, none, none, none
	/* 0x44, ARMv4, part 0xa10/0xa11 (StrongARM SA-110, SA-1100) */
	cache_row 0x4401a100, 0xffffffe0, v4_caches_on, v4_caches_off, v4_caches_clean
	/* 0x69, ARMv4, part 0xb11 (StrongARM SA-1110) */
	cache_row 0x6901b110, 0xfffffff0, v4_caches_on, v4_caches_off, v4_caches_clean
	/* 0x56, variant 0, ARMv5TE, parts 0x690-0x69f */
	cache_row 0x56056900, 0xffffff00, v4_caches_on, v4_caches_off, v4_caches_clean
	/* 0x56, variant 1, ARMv5TE, parts 0x800-0x8ff */
	cache_row 0x56158000, 0xfffff000, v4_caches_on, v4_caches_off, v5tej_caches_clean
	/* 0x56, ARMv5TE, any variant and part */
	cache_row 0x56050000, 0xff0f0000, v4_caches_on, v4_caches_off, v5tej_caches_clean
	/* 0x66, bit 16, part 0x526, revision bit 0 (FA526) */
	cache_row 0x66015261, 0xff01fff1, impl66_caches_on, v4_caches_off, impl66_caches_clean
	/* ARMv4T, any implementer */
	cache_row 0x00020000, 0x000f0000, v4_caches_on, v4_caches_off, v4_caches_clean
	/* ARMv5TE */
	cache_row 0x00050000, 0x000f0000, v4_caches_on, v4_caches_off, v4_caches_clean
	/* ARMv5TEJ */
	cache_row 0x00060000, 0x000f0000, v4_caches_on, v4_caches_off, v5tej_caches_clean
	/* ARMv6 (old scheme), bits 15:12 = 0xb: ARM11 */
	cache_row 0x0007b000, 0x000ff000, v6_caches_on, v4_caches_off, v6_caches_clean
	/* CPUID scheme: ARMv7 and later (and the ARMv6 cores that use it) */
	cache_row 0x000f0000, 0x000f0000, v7_caches_on, v7_caches_off, v7_caches_clean
	/* everything else: nothing to do */
	cache_row 0x00000000, 0x00000000, none, none, none
	.global	processor_cache_table_end
processor_cache_table_end:

/*
 * build_flat_page_table: write the identity map below the destination.
 * In:  r0 = memory-type flags of the sections that hold the running code
 *      (SECTION_FLAGS_V4, or SECTION_FLAGS_V7: cacheable and executable),
 *      kdest = kernel destination.  MMU off.
 * Out: r3 = T, the table's base: (destination - 16 KiB) rounded down to
 *      16 KiB.  Entry i maps i MiB to itself, cacheable (on v6/v7 also
 *      execute-never) when its base lies in [W, W + 256 MiB) (W = T rounded
 *      down to 256 KiB; an end past 4 GiB is held at the top, so that a
 *      window near the top still holds the destination, the kernel and an
 *      image moved above it), uncached (and on v6/v7 execute-never)
 *      otherwise.  Then every section that holds a byte of the running
 *      code (executable_start to executable_end, linker symbols) gets r0's
 *      flags whatever the window: on ARMv7 they are the only executable
 *      ones, so that no speculative fetch reaches memory that is not ours
 *      (holes, devices, secure carve-outs) and the kernel's range, written
 *      with the MMU on, is never executed so.
 * Clobbers r1, r2, r5, r12, flags.  Keeps r0, r9-r11.
 */
	.global	build_flat_page_table
routine build_flat_page_table
	sub	r3, kdest, #PAGE_TABLE_SIZE
	mov	r3, r3, lsr #PAGE_TABLE_SHIFT
	mov	r3, r3, lsl #PAGE_TABLE_SHIFT	@ T
	mov	r1, r3, lsr #WINDOW_ALIGN_SHIFT
	mov	r1, r1, lsl #WINDOW_ALIGN_SHIFT	@ W
	adds	r2, r1, #WINDOW_SIZE		@ end of the window
	mvncs	r2, #0				@ past 4 GiB: up to the top
	mov	r12, #0				@ section base
1:	cmp	r12, r1
	cmphs	r2, r12				@ hi: W <= base < end
	orrhi	r5, r12, #SECTION_FLAGS_WINDOW
	orrls	r5, r12, #SECTION_FLAGS_UNCACHED
	orr	r5, r5, #SECTION_AP_FULL
	orr	r5, r5, #SECTION_TYPE
	str	r5, [r3, r12, lsr #(SECTION_SHIFT - 2)]
	adds	r12, r12, #SECTION_SIZE
	bcc	1b				@ until the base wraps: 4096 entries

	/* The sections of the running code: cacheable and executable. */
	adr	r1, .Lexecutable_refs
	ldr	r2, [r1]
	add	r2, r1, r2			@ running start of the code
	ldr	r12, [r1, #4]
	add	r1, r1, r12
	sub	r1, r1, #1			@ its last byte
	mov	r2, r2, lsr #SECTION_SHIFT
	mov	r2, r2, lsl #SECTION_SHIFT
2:	orr	r5, r2, #SECTION_AP_FULL
	orr	r5, r5, r0
	str	r5, [r3, r2, lsr #(SECTION_SHIFT - 2)]
	adds	r2, r2, #SECTION_SIZE
	movcs	pc, lr				@ the last MiB done
	cmp	r2, r1
	bls	2b
	mov	pc, lr
	routine_end build_flat_page_table

	.balign	4
.Lexecutable_refs:
	.word	executable_start - .Lexecutable_refs
	.word	executable_end - .Lexecutable_refs

/*
 * enable_mmu_common: the shared tail of v4_caches_on and impl66_caches_on.
 * In:  r0 = SCTLR value built so far, r3 = page table T.  MMU off.
 * Out: TTBR0 = T, all domains manager, SCTLR = r0 | M | C | W; r0 = SCTLR
 *      as read back.  Clobbers r1.
 * The SCTLR write, its read-back and the return open a 32-byte-aligned
 * block, so that they are fetched together across the switch, and the
 * return's target depends on the read-back (shifted out: lsr #32 is 0).
 */
	.global	enable_mmu_common
routine enable_mmu_common
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	stcopr	r3, TTBR0
	mvn	r1, #DACR_ALL_MANAGER_INV
	stcopr	r1, DACR
	.balignl 32, ARMV4_NOP
	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	sub	pc, lr, r0, lsr #32
	routine_end enable_mmu_common

/*
 * v6_caches_on (ARM11, old identification scheme): instruction cache
 * invalidated the ARM1136 way, strict alignment off, unaligned access
 * support on, then all of v4_caches_on.
 * v4_caches_on (ARMv4 to ARMv6 MMU processors): flat table with the v4
 * flags; both caches invalidated (a loader may have turned its caches off
 * without invalidating them, and the head has written nothing through
 * them yet); drain, TLBs invalidated, drain again (the invalidation must
 * be complete before the MMU uses the table); I and RR (and the old P and
 * D bits) set, MMU and caches on, TLBs invalidated again.
 * In: kdest.  Clobbers r0-r3, r5, r11, r12, flags.  MMU and caches off.
 */
routine v6_caches_on
	mov	r12, pc				@ return to the next but one
	b	invalidate_icache_masked
	sctlr_update SCTLR_A_BIT, SCTLR_U_BIT
	/* fall through */
	routine_end v6_caches_on

/*
 * mmu_caches_on name, set[, set2]: an on routine of the ARMv4 to ARMv6 MMU
 * processors, which differ only in the SCTLR bits they set besides M, C
 * and W (set2 where one immediate cannot hold them).
 */
	.macro	mmu_caches_on name, set, set2=0
routine \name
	mov	r11, lr
	mov	r0, #SECTION_FLAGS_V4
	bl	build_flat_page_table
	cp15_write_all 0, IDCIALL, CP15DSB, TLBIALL, CP15DSB
	ldcopr	r0, SCTLR
	orr	r0, r0, #(\set)
	.if	\set2
	orr	r0, r0, #(\set2)
	.endif
	bl	enable_mmu_common
	cp15_write_all 0, TLBIALL
	mov	pc, r11
	routine_end \name
	.endm

	mmu_caches_on v4_caches_on, SCTLR_I_BIT | SCTLR_RR_BIT, SCTLR_P_BIT | SCTLR_D_BIT

/*
 * impl66_caches_on (FA526): as v4_caches_on, setting I alone.
 * In: kdest.  Clobbers r0-r3, r5, r11, r12, flags.  MMU and caches off.
 */
	mmu_caches_on impl66_caches_on, SCTLR_I_BIT

/*
 * mpu_region_caches_on (ARM946E-S): data and instruction region 7 over all
 * 4 GiB, cacheable and bufferable, full access for region 7 alone; caches
 * invalidated; protection unit, caches and write buffer on; caches
 * invalidated again.  Clobbers r0, flags.  Unit and caches off.
 */
routine mpu_region_caches_on
	cp15_write_all MPU_REGION_ALL, MPU_DREGION7, MPU_IREGION7
	cp15_write_all MPU_REGION7_BIT, MPU_DCACHEABLE, MPU_ICACHEABLE, MPU_WBUFFER
	cp15_write_all MPU_AP_REGION7_FULL, MPU_IACCESS, MPU_DACCESS
	cp15_write_all 0, CP15DSB, ICIALLU, DCIALL
	sctlr_update 0, SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_D_BIT, SCTLR_I_BIT
	cp15_write_all 0, ICIALLU, DCIALL
	mov	pc, lr
	routine_end mpu_region_caches_on

/*
 * mpu_v3_caches_on (ARM740T): the unified region 7 over all memory,
 * cacheable, bufferable, full access; cache flushed; protection unit, cache
 * and write buffer on; cache flushed again.  Clobbers r0, flags.
 */
routine mpu_v3_caches_on
	cp15_write_all MPU_REGION_ALL, MPU_V3_REGION7
	cp15_write_all MPU_REGION7_BIT, MPU_V3_CACHEABLE, MPU_V3_WBUFFER
	cp15_write_all MPU_AP_REGION7_FULL, MPU_V3_ACCESS
	cp15_write_all 0, V3_FLUSH
	sctlr_update 0, SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT
	cp15_write_all 0, V3_FLUSH
	mov	pc, lr
	routine_end mpu_v3_caches_on

/*
 * caches_off name, REGISTER...: an off routine of the processors before
 * the CPUID scheme: MMU or protection unit, data cache and write buffer
 * off, then the maintenance operations listed.  Clobbers r0.
 */
	.macro	caches_off name, operations:vararg
routine \name
	sctlr_update SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT, 0
	cp15_write_all 0, \operations
	mov	pc, lr
	routine_end \name
	.endm

	/* ARMv4 to ARMv6 MMU processors: both caches and the TLBs invalidated */
	caches_off v4_caches_off, IDCIALL, TLBIALL
	/* protection unit with regions: drain, data then instruction cache
	 * invalidated */
	caches_off mpu_region_caches_off, CP15DSB, DCIALL, ICIALLU
	/* ARMv3 protection unit: the cache flushed */
	caches_off mpu_v3_caches_off, V3_FLUSH

/*
 * The clean routines of ARMv3 to ARMv5 processors do nothing to the data
 * cache when caches_deferred is set (it is off, and any data written went
 * straight to memory), but still invalidate the instruction cache, which a
 * loader may have left on: after a relocation made with caches off it may
 * hold lines of whatever was there before the copy (on XScale the same
 * operation also invalidates the branch target buffer).
 *
 * invalidate_icache_and_drain: the shared tail: instruction cache
 * invalidated, write buffer drained.  Clobbers r0.
 */
routine invalidate_icache_and_drain
	cp15_write_all 0, ICIALLU, CP15DSB
	mov	pc, lr
	routine_end invalidate_icache_and_drain

/*
 * v4_caches_clean (read to evict, for caches without a clean operation):
 * loads one word per line from this code upward, which pushes every dirty
 * line out, then invalidates both caches and drains.  It reads twice the
 * data cache's size on purpose (1 KiB << Dsize is twice the 512 << Dsize
 * of the cache type register; half as much again with M): with random or
 * round-robin replacement, and lines of these reads already cached, one
 * cache's worth of reads can leave dirty lines behind, twice as many make
 * the eviction robust.  Without a cache type register (it reads as the
 * MIDR) or with one that reads 0, which no real cache reports: 64 KiB in
 * 32-byte steps, over the largest such cache (32 KiB).  Ignores the range.
 * In: kdest, r9 = MIDR (from the dispatch).  Clobbers r0, r2, r3, r5, r10,
 * r12, flags.  With caches_deferred set only the instruction cache.
 */
routine v4_caches_clean
	tst	kdest, #CACHES_DEFERRED_BIT
	bne	invalidate_icache_and_drain
	mov	r2, #EVICT_DEFAULT_SIZE
	mov	r3, #EVICT_DEFAULT_LINE
	ldcopr	r5, CTR
	teq	r5, r9
	teqne	r5, #0				@ (emulators may read 0 there too)
	beq	1f
	and	r10, r5, #CTR_DSIZE_SIZE_MASK
	mov	r10, r10, lsr #CTR_DSIZE_SIZE_SHIFT
	mov	r2, #0x400
	mov	r2, r2, lsl r10			@ 1 KiB << size
	tst	r5, #CTR_DSIZE_M_BIT
	addne	r2, r2, r2, lsr #1		@ M: half as much again
	and	r10, r5, #CTR_DSIZE_LEN_MASK
	mov	r10, r10, lsr #CTR_DSIZE_LEN_SHIFT
	mov	r3, #8
	mov	r3, r3, lsl r10			@ 8 bytes << len
1:	adr	r10, v4_caches_clean
	bic	r10, r10, #(EVICT_START_ALIGN - 1)
2:	ldr	r12, [r10], r3
	subs	r2, r2, r3
	bhi	2b
	cp15_write_all 0, ICIALLU, DCIALL, CP15DSB
	mov	pc, lr
	routine_end v4_caches_clean

/*
 * v5tej_caches_clean: test, clean and invalidate until the data cache
 * reports clean (Z set), then invalidate the instruction cache and drain.
 * Ignores the range.  Clobbers r0, flags.  With caches_deferred set only
 * the instruction cache.
 */
routine v5tej_caches_clean
	tst	kdest, #CACHES_DEFERRED_BIT
	bne	invalidate_icache_and_drain
1:	ldcopr	APSR_nzcv, DCTCI
	bne	1b
	b	invalidate_icache_and_drain
	routine_end v5tej_caches_clean

/*
 * v6_caches_clean (ARM11, old scheme): clean and invalidate the whole data
 * cache and the whole unified cache (both skipped when caches_deferred),
 * invalidate the instruction cache the ARM1136 way, drain.  Ignores the
 * range.  Clobbers r2, r3, r12, flags.
 */
routine v6_caches_clean
	mov	r2, #0
	tst	kdest, #CACHES_DEFERRED_BIT
	bne	1f
	stcopr	r2, DCCIALL
1:	mov	r12, pc				@ return to the next but one
	b	invalidate_icache_masked	@ r2 = 0, flags kept
	bne	2f				@ flags still from the tst
	stcopr	r2, UCCIALL
2:	stcopr	r2, CP15DSB
	mov	pc, lr
	routine_end v6_caches_clean

/*
 * invalidate_icache_masked: invalidate the whole instruction cache in a
 * way that also holds on ARM1136 before r1p4, ARM1156 and ARM1176, where a
 * single invalidation can miss lines that a linefill brings in meanwhile:
 * four invalidations back to back with no exception taken between them
 * (IRQ, FIQ and asynchronous aborts masked: cpsid, which every caller's
 * processor has, since an msr of the control byte cannot set the A bit;
 * the A mask only where it is writable, which in the Non-secure state of
 * a processor with the Security Extensions needs SCR.AW),
 * then eleven no-ops.  Harmless on every other processor of ARMv6 and
 * ARMv7.  The masks come back with an msr of the control and extension
 * bytes: that writes I, F, the mode, A and E (the same E), never the
 * execution-state bits.
 * In: r12 = return address (callers keep lr: mov r12, pc then b here).
 * Out: r2 = 0; the condition flags and the interrupt masks as they were.
 * Clobbers r3.  Any privileged mode, ARMv6 or later.
 */
	.arch	armv6
routine invalidate_icache_masked
	mrs	r3, cpsr
	cpsid	aif
	mov	r2, #0
	cp15_writes r2, ICIALLU, ICIALLU, ICIALLU, ICIALLU
	.rept	11
	.word	ARMV4_NOP
	.endr
	msr	cpsr_xc, r3
	mov	pc, r12
	routine_end invalidate_icache_masked
	.arch	armv4

/*
 * impl66_caches_clean (FA526): clean and invalidate the whole data cache,
 * invalidate the instruction cache, drain.  Clobbers r0, flags.  With
 * caches_deferred set only the instruction cache.
 */
routine impl66_caches_clean
	tst	kdest, #CACHES_DEFERRED_BIT
	bne	invalidate_icache_and_drain
	cp15_write_all 0, DCCIALL
	b	invalidate_icache_and_drain
	routine_end impl66_caches_clean

/* v3_caches_clean (ARM740T): flush the whole cache.  Clobbers r0, flags.
 * Nothing when caches_deferred. */
routine v3_caches_clean
	tst	kdest, #CACHES_DEFERRED_BIT
	movne	pc, lr
	cp15_write_all 0, V3_FLUSH
	mov	pc, lr
	routine_end v3_caches_clean

/*
 * mpu_region_caches_clean (ARM940T, ARM946E-S: row 5 holds both, told apart
 * by MIDR's part number): clean and invalidate every data-cache line by its
 * segment (way) and index, in the format and geometry of the processor at
 * hand, then invalidate the instruction cache and drain.
 *   ARM940T: 4 KiB, 4 segments of 64 lines of 16 bytes; segment in bits
 *     5:4, index in bits 31:26.
 *   ARM946E-S: 4 segments of 32-byte lines, 4 KiB to 1 MiB as its cache
 *     type register says (Dsize, bits 21:18: 2^(size + 9) bytes); segment
 *     in bits 31:30, index in bits N:5.  A size below 4 KiB (QEMU's arm946
 *     reads 0) is taken as 4 KiB, one above 1 MiB as 1 MiB.
 * Each line's operand is written once.  Ignores the range.
 * In: kdest, r9 = MIDR (from the dispatch).  Clobbers r0-r3, r5, r12, flags.
 * With caches_deferred set only the instruction cache.
 */
routine mpu_region_caches_clean
	tst	kdest, #CACHES_DEFERRED_BIT
	bne	invalidate_icache_and_drain
	@ Each in its place in the operand: r1 = the segment (from the last),
	@ r3 = one segment, r5 = the last index, r12 = one index.
	mov	r0, r9, lsl #(32 - MIDR_PART_SHIFT - MIDR_PART_WIDTH)
	mov	r0, r0, lsr #(32 - MIDR_PART_WIDTH)	@ part number
	teq	r0, #MPU940_PART
	bne	1f
	mov	r1, #((MPU940_SEGMENTS - 1) << MPU940_SEGMENT_SHIFT)
	mov	r3, #(1 << MPU940_SEGMENT_SHIFT)
	mov	r5, #((MPU940_INDICES - 1) << MPU940_INDEX_SHIFT)
	mov	r12, #(1 << MPU940_INDEX_SHIFT)
	b	2f
1:	ldcopr	r0, CTR
	and	r0, r0, #CTR_DSIZE_SIZE4_MASK
	mov	r0, r0, lsr #CTR_DSIZE_SIZE_SHIFT
	cmp	r0, #MPU946_SIZE_FIRST
	movlo	r0, #MPU946_SIZE_FIRST
	cmp	r0, #MPU946_SIZE_LAST
	movhi	r0, #MPU946_SIZE_LAST
	@ One segment spans 2^(size + 9) / 4 bytes, so its indices in place
	@ (index << 5) run up to 2^(size + 7) - 32.
	add	r0, r0, #(9 - MPU946_SEGMENT_BITS)
	mov	r5, #1
	mov	r5, r5, lsl r0
	sub	r5, r5, #(1 << MPU946_INDEX_SHIFT)
	mov	r1, #((MPU946_SEGMENTS - 1) << MPU946_SEGMENT_SHIFT)
	mov	r3, #(1 << MPU946_SEGMENT_SHIFT)
	mov	r12, #(1 << MPU946_INDEX_SHIFT)
2:	mov	r0, r5
3:	orr	r2, r1, r0
	stcopr	r2, DCCISW
	subs	r0, r0, r12
	bcs	3b				@ index 0 done: borrow
	subs	r1, r1, r3
	bcs	2b				@ segment 0 done: borrow
	b	invalidate_icache_and_drain
	routine_end mpu_region_caches_clean

/*
 * The CPUID-scheme routines: ARMv7, and the ARMv6 cores that identify
 * themselves that way (ARM1176, ARM11 MPCore).  Barriers are the DSB and
 * ISB instructions where ID_ISAR4 reports them (every ARMv7 processor),
 * else the CP15 operations (ARMv6, which has no instructions for them and
 * does not gate the operations).  ARMv7 gates the CP15 forms with
 * SCTLR.CP15BEN, and in HYP mode with HSCTLR.CP15BEN, which a firmware may
 * leave clear: no CP15 barrier runs on a processor that has the
 * instructions.
 */
	.arch	armv7-a

/*
 * v7_barrier tmp, first[, second]: the barriers named (dsb, isb) in this
 * order, as instructions or as CP15 operations (see above).  Clobbers tmp
 * and the condition flags.
 */
	.macro	cp15_dsb zero
	stcopr	\zero, CP15DSB
	.endm
	.macro	cp15_isb zero
	stcopr	\zero, CP15ISB
	.endm
	.macro	v7_barrier tmp, first, second
	ldcopr	\tmp, ID_ISAR4
	ands	\tmp, \tmp, #ID_ISAR4_BARRIER_MASK
	bne	.Lbarrier_insn\@
	cp15_\first \tmp			@ tmp = 0 here
	.ifnb	\second
	cp15_\second \tmp
	.endif
	b	.Lbarrier_done\@
.Lbarrier_insn\@:
	\first
	.ifnb	\second
	\second
	.endif
.Lbarrier_done\@:
	.endm

/*
 * v7_if_whole_dcache tmp, label: to label where the data cache is
 * maintained as a whole: ID_MMFR1 reports whole-cache operations, or the
 * cache type register has the older layout (the ARMv6 cores: no CLIDR
 * geometry and no DminLine to walk by).  Falls through otherwise.
 * Clobbers tmp, flags.
 */
	.macro	v7_if_whole_dcache tmp, label
	ldcopr	\tmp, ID_MMFR1
	tst	\tmp, #ID_MMFR1_L1_HARVARD_MASK
	bne	\label
	ldcopr	\tmp, CTR
	and	\tmp, \tmp, #CTR_FORMAT_MASK
	teq	\tmp, #CTR_FORMAT_V7
	bne	\label
	.endm

/*
 * v7_dcache_all WHOLE, BY_SET_WAY: the whole data cache maintained with
 * one of two CP15 operations (each name stands for its five operands):
 * WHOLE where v7_if_whole_dcache says so, else BY_SET_WAY on every
 * set and way of every data or unified cache level up to the level of
 * coherency (CLIDR), each level's geometry read from its CCSIDR.  A DSB
 * ends each level's operations before the next level's begin (Cortex-A7
 * erratum 814220: set/way operations on different levels can otherwise
 * run out of order); the ISB between the CSSELR write and the CCSIDR read
 * makes the read see the level selected.  Only CP15 registers are read:
 * no memory access.  Clobbers r0-r3, r5, r9, r10, r12, flags.
 */
	.macro	v7_dcache_all wcp, wopc1, wcrn, wcrm, wopc2, scp, sopc1, scrn, scrm, sopc2
	v7_if_whole_dcache r0, .Ldcache_whole\@
	@ r0 = CLIDR, r3 = 2 x the level of coherency, r10 = 2 x the level as
	@ CSSELR and the set/way operations take it; per level r2 = one set,
	@ r12 = the highest set and r9 = one way, each in its place, r5 = way
	@ and level.
	ldcopr	r0, CLIDR
	and	r3, r0, #CLIDR_LOC_MASK
	mov	r3, r3, lsr #(CLIDR_LOC_SHIFT - 1)
	mov	r10, #0
.Ldcache_level\@:
	cmp	r10, r3
	bhs	.Ldcache_done\@
	add	r1, r10, r10, lsr #1		@ 3 x level
	mov	r1, r0, lsr r1
	and	r1, r1, #CLIDR_CTYPE_MASK
	cmp	r1, #CLIDR_CTYPE_DATA
	blo	.Ldcache_next_level\@		@ no data cache at this level
	stcopr	r10, CSSELR
	isb					@ (ARMv7 only: CTR of that layout)
	ldcopr	r1, CCSIDR
	and	r2, r1, #CCSIDR_LINE_MASK
	add	r2, r2, #CCSIDR_LINE_BIAS	@ the set's place
	ubfx	r12, r1, #CCSIDR_SETS_SHIFT, #CCSIDR_SETS_WIDTH
	mov	r12, r12, lsl r2
	ubfx	r5, r1, #CCSIDR_WAYS_SHIFT, #CCSIDR_WAYS_WIDTH
	clz	r9, r5				@ the way's place: the top bits
	mov	r5, r5, lsl r9			@ (a shift by 32 gives 0: one way)
	mov	r1, #1
	mov	r9, r1, lsl r9
	mov	r2, r1, lsl r2
	orr	r5, r5, r10
.Ldcache_way\@:
	add	r1, r5, r12
.Ldcache_set\@:
	stcopr	r1, \scp, \sopc1, \scrn, \scrm, \sopc2
	cmp	r1, r5				@ set 0 done
	subne	r1, r1, r2
	bne	.Ldcache_set\@
	cmp	r5, r10				@ way 0 done
	subne	r5, r5, r9
	bne	.Ldcache_way\@
	dsb					@ (Cortex-A7 erratum 814220)
.Ldcache_next_level\@:
	add	r10, r10, #2
	b	.Ldcache_level\@
.Ldcache_whole\@:
	mov	r0, #0
	stcopr	r0, \wcp, \wopc1, \wcrn, \wcrm, \wopc2
.Ldcache_done\@:
	.endm

/*
 * v7_caches_on: the data cache invalidated (by set and way at every level
 * up to the level of coherency, or as a whole on the ARMv6 cores), and the
 * instruction cache the ARM1176 way: a loader may have turned its caches
 * off without invalidating them, and the head has written nothing through
 * them yet.  With a VMSA: a flat table with the v7 flags, TLBs and branch
 * predictor invalidated and the invalidation complete (DSB) before the
 * MMU goes on; TTBR0 = T, domain 0 client, short descriptors with TTBR0
 * only.  SCTLR: TRE, A, WXN, UWXN and EE cleared (a previous stage may have
 * left WXN set, which would make every writable section execute-never, or
 * EE, which makes the table walks read the little-endian table big-endian),
 * XP set (it reads as one on ARMv7; on ARM1176 and ARM11 MPCore it selects
 * the descriptor format in which bit 4 of a section is XN, else every
 * section would be executable; the table's entries are valid in both
 * formats), caches on, and with a VMSA the MMU.
 * In: kdest.  Clobbers r0-r3, r5, r9-r12, flags.  MMU and data cache off.
 */
routine v7_caches_on
	mov	r11, lr
	v7_dcache_all DCIALL, DCISW
	mov	r12, pc				@ return to the next but one
	b	invalidate_icache_masked
	ldcopr	r10, ID_MMFR0
	ands	r10, r10, #ID_MMFR0_VMSA_MASK	@ non-zero: VMSA
	beq	2f
	mov	r0, #SECTION_FLAGS_V7
	bl	build_flat_page_table		@ r3 = T
2:	v7_barrier r0, dsb			@ invalidation and table complete
	mov	r0, #0
	cmp	r10, #0
	beq	3f
	stcopr	r0, TLBIALL
3:	stcopr	r0, BPIALL
	v7_barrier r0, dsb			@ TLBs and predictor invalid
	ldcopr	r0, SCTLR
	bic	r0, r0, #(SCTLR_TRE_BIT | SCTLR_A_BIT)
	bic	r0, r0, #(SCTLR_WXN_BIT | SCTLR_UWXN_BIT | SCTLR_EE_BIT)
	orr	r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
	orr	r0, r0, #(SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_P_BIT | SCTLR_CP15BEN_BIT)
	orr	r0, r0, #(SCTLR_U_BIT | SCTLR_XP_BIT)
	cmp	r10, #0
	beq	4f
	orr	r0, r0, #SCTLR_M_BIT
	stcopr	r3, TTBR0
	mvn	r1, #DACR_D0_CLIENT_INV
	stcopr	r1, DACR
	ldcopr	r1, TTBCR
	bic	r1, r1, #TTBCR_EAE_BIT
	bic	r1, r1, #(TTBCR_PD0_BIT | TTBCR_N_MASK)
	stcopr	r1, TTBCR
4:	v7_barrier r1, isb
	stcopr	r0, SCTLR
	ldcopr	r0, SCTLR
	v7_barrier r1, isb
	mov	pc, r11
	routine_end v7_caches_on

/*
 * v7_caches_off: MMU and data cache off, ISB; then the whole data cache
 * cleaned and invalidated (by set and way up to the level of coherency, or
 * as a whole on the ARMv6 cores): whatever an earlier stage or this image
 * left dirty (a firmware's and the EFI stub's tables, memory map and
 * initrd) reaches memory, and no line is left to be written back later
 * over what the kernel writes with its data cache off.  The data cache is
 * off before the walk, so that nothing the walk has cleaned can be dirtied
 * again; the routine accesses no memory from there to its end.  TLBs and
 * branch predictor invalidated (TLBs only with a VMSA: a protection-unit
 * processor has none); DSB, then ISB.
 * In HYP mode (the EFI path under a firmware that left the HYP MMU on) it
 * is HSCTLR that rules this code's accesses: its M and C go off too before
 * the walk, so that no line is allocated (by speculation or prefetch)
 * during or after it; that map is an identity map, so execution simply
 * continues.  The hand-over's HYP slot sets up the rest of HSCTLR.
 * Clobbers r0-r3, r5, r9, r10, r12, flags.
 */
routine v7_caches_off
	sctlr_update SCTLR_M_BIT | SCTLR_C_BIT, 0
	mrs	r1, cpsr
	and	r1, r1, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	bne	1f
	ldcopr	r1, HSCTLR
	bic	r1, r1, #(HSCTLR_M_BIT | HSCTLR_C_BIT)
	stcopr	r1, HSCTLR
1:	v7_barrier r0, isb
	v7_dcache_all DCCIALL, DCCISW
	mov	r0, #0
	ldcopr	r1, ID_MMFR0
	tst	r1, #ID_MMFR0_VMSA_MASK
	beq	2f
	stcopr	r0, TLBIALL
2:	stcopr	r0, BPIALL
	v7_barrier r1, dsb, isb
	mov	pc, lr
	routine_end v7_caches_off

/*
 * v7_caches_clean: r0 = start, r1 = end (exclusive).  With whole-cache
 * operations (ID_MMFR1), or a cache type register of the older layout
 * (ARMv6 cores), clean and invalidate the whole data cache, unless
 * caches_deferred.  Else, by line, every line that holds a byte of
 * [start, end), to the point of coherency: cleaned and invalidated; with
 * caches_deferred, invalidated.  The range was then written with the data
 * cache off (a relocation's copy, the EFI stub's devicetree with the MMU
 * off), so memory holds its newest bytes; but a cache level that
 * instruction fetches fill from (the unified L2 of Cortex-A15 and A7) may
 * still hold lines of what lay there before, which the invalidation to
 * the point of coherency drops at every level (the instruction cache's
 * own invalidation reaches only the point of unification).  Always then:
 * DSB (the data cache's maintenance complete before the instruction
 * cache's, for code written as data), the instruction cache invalidated
 * the ARM1176 way and the branch predictor, DSB, ISB.
 * Clobbers r0-r3, r12, flags.
 */
routine v7_caches_clean
	v7_if_whole_dcache r2, 4f
	ldcopr	r3, CTR
	and	r3, r3, #CTR_DMINLINE_MASK
	mov	r3, r3, lsr #CTR_DMINLINE_SHIFT
	mov	r2, #4
	mov	r2, r2, lsl r3			@ line size L
	sub	r3, r2, #1
	bic	r0, r0, r3			@ first line
	sub	r1, r1, #1
	bic	r1, r1, r3			@ last line
	tst	kdest, #CACHES_DEFERRED_BIT
	bne	3f
2:	cmp	r0, r1
	bhi	5f
	stcopr	r0, DCCIMVAC
	adds	r0, r0, r2
	bcc	2b				@ stop at the top of the address space
	b	5f
3:	cmp	r0, r1				@ deferred: invalidate only
	bhi	5f
	stcopr	r0, DCIMVAC
	adds	r0, r0, r2
	bcc	3b
	b	5f
4:	tst	kdest, #CACHES_DEFERRED_BIT
	bne	5f
	mov	r2, #0
	stcopr	r2, DCCIALL
5:	v7_barrier r2, dsb
	mov	r12, pc				@ return to the next but one
	b	invalidate_icache_masked	@ r2 = 0
	stcopr	r2, BPIALL
	v7_barrier r2, dsb, isb
	mov	pc, lr
	routine_end v7_caches_clean
