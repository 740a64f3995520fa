/*
 * The LZMA symbol loop in A32, for single-call decoding (the image's only
 * mode): decode_lzma_symbols (lzma.cpp) runs it in place of its portable
 * loop when XZ_A32_FORMS is 1 and the dictionary is the output.  It mirrors
 * that loop step for step, with the same reads, writes and result, so that
 * both give the same output and status on any input; what it gains is that
 * the range decoder, the positions, the state and rep0 stay in registers
 * for the whole run.
 *
 * ARMv4 code: the boot-loader path runs on ARMv4 to ARMv7 (no movw, uxtb,
 * clz, unaligned access, bx; mul with distinct destination and first
 * operand; return with mov pc / pop {pc}).
 *
 * Single call: the output is the dictionary, positions never wrap and
 * filled equals write_pos (xz_internal.h), so the history is exactly the
 * bytes before the write pointer; capacity is never read.
 */
#include "xz/lzma_a32.h"

#if XZ_A32_FORMS

	.arch	armv4
	.syntax	unified
	.arm

/*
 * Register map.  For the whole run:
 *   r0  range    the range decoder's range
 *   r1  code     and its code
 *   r2  in       the next input byte (source + source_pos)
 *   r3  probs    s->probabilities; while a literal, a length or a
 *                distance is decoded, the group it reads (then reloaded
 *                from the frame)
 *   r4  out      the next output byte (buffer + write_pos)
 *   r5  state    lzma_state
 *   r6  rep0     the latest distance, minus one
 * For a symbol:
 *   r7  sym      write_pos at the symbol's start, then the bit-tree symbol,
 *                the length or the copy's count
 *   r8  prob     decode_bit: the probability
 *   r9  bound    decode_bit: the bound
 *   r10 pa       decode_bit: the probability's address
 *   r11 tmp      scratch (the normalisation's input byte)
 *   r12 pos      the pos state (write_pos & pb_mask); match in a matched
 *                literal (the byte at rep0); the reverse tree's bit mask in
 *                the distances of slots 4 to 13
 *   lr  len      the match length; offset in a matched literal (0x100 while
 *                its bits agree with match); the link of lzma_a32_length
 */
range	.req	r0
code	.req	r1
in	.req	r2
probs	.req	r3
out	.req	r4
state	.req	r5
rep0	.req	r6
sym	.req	r7
prob	.req	r8
bound	.req	r9
pa	.req	r10
tmp	.req	r11
pos	.req	r12
match	.req	r12
len	.req	lr
offset	.req	lr

/* The frame below the saved registers: what the run reads per symbol, per
 * literal or per match, each group in one ldm, and the distances it rarely
 * touches. */
#define F_STOP		0	/* buffer + stop_pos; symbol loop: stop to pb_mask */
#define F_LIMIT		4	/* source + source_limit */
#define F_BUFFER	8
#define F_PB_MASK	12
#define F_LP_MASK8	16	/* lp_mask << 8; literal: the three words */
#define F_LIT_SHIFT	20	/* 8 - lc */
#define F_LITERALS	24	/* &probabilities.literal_probs[0] */
#define F_DECLARED	28	/* declared_size */
#define F_REP1		32	/* rep1 to rep3, in order */
#define F_REP2		36
#define F_REP3		40
#define F_PROBS		44	/* s->probabilities */
#define F_PENDING	48	/* pending_len */
#define F_RECORD	52	/* s */
#define F_SIZE		60	/* 96 bytes with the saved registers */

/* Immediates that A32 cannot encode in one instruction, in two parts. */
#define HI(x)	((x)&~0xff)
#define LO(x)	((x)&0xff)

/* normalize_range: one more input byte when range < 2^24. */
.macro normalize_range
	cmp	range, #0x1000000
	bhs	.Lnormalized\@
	ldrb	tmp, [in], #1
	mov	range, range, lsl #8
	orr	code, tmp, code, lsl #8
.Lnormalized\@:
.endm

/* The two outcomes of an adaptive bit take paths of their own: 0 in line,
 * 1 out of line in subsection 1.  After the comparison a 0 then takes five
 * instructions and a 1 six (a tree step one more each), where the six
 * conditional instructions of a branch-free form all count whichever bit
 * it is: 1.5 fewer per adaptive bit, 3.2 guest instructions per output byte
 * in all.  Each block of the loop opens with `block NAME`, which also
 * labels its share of subsection 1, so that a profile by label
 * (bench/insn-profile-report) finds both parts. */
.macro block name
	.subsection 1
\name\()_out_of_line:
	.subsection 0
\name:
.endm

/* The bound and the comparison that decides the bit: carry set for a 1. */
.macro bit_bound off
	normalize_range
	ldrh	prob, [pa, #\off]
	mov	bound, range, lsr #11
	mul	bound, prob, bound
	cmp	code, bound
.endm

/* The range and the probability after a 0 and after a 1. */
.macro bit_zero off
	mov	range, bound
	rsb	tmp, prob, #2048
	add	prob, prob, tmp, lsr #5
	strh	prob, [pa, #\off]
.endm
.macro bit_one off
	sub	range, range, bound
	sub	code, code, bound
	sub	prob, prob, prob, lsr #5
	strh	prob, [pa, #\off]
.endm

/* decode_bit: one adaptive bit with the probability at [pa, #off], which
 * it adapts; a 1 goes on at `one`, a 0 falls through.  The carry flag
 * holds the bit on either path. */
.macro decode_bit one, off=0
	bit_bound \off
	bhs	.Lbit_one\@
	bit_zero \off
	.subsection 1
.Lbit_one\@:
	bit_one \off
	b	\one
	.subsection 0
.endm

/* shift_in_bit: sym = sym * 2 + decode_bit(group[sym]), the group at
 * base + off; the carry flag holds the bit. */
.macro shift_in_bit base, off=0
	add	pa, \base, sym, lsl #1
	bit_bound \off
	bhs	.Lshift_one\@
	bit_zero \off
	add	sym, sym, sym
	.subsection 1
.Lshift_one\@:
	bit_one \off
	adc	sym, sym, sym
	b	.Lshifted\@
	.subsection 0
.Lshifted\@:
.endm

/* The first step of a bit tree, where sym is 1: sym becomes 2 or 3. */
.macro first_tree_bit base, off=0
	add	pa, \base, #2
	bit_bound \off
	bhs	.Lfirst_one\@
	bit_zero \off
	mov	sym, #2
	.subsection 1
.Lfirst_one\@:
	bit_one \off
	mov	sym, #3
	b	.Lfirst_done\@
	.subsection 0
.Lfirst_done\@:
.endm

/* decode_bit_tree: bits bits, highest first; sym ends as 2^bits + value. */
.macro decode_bit_tree base, bits, off=0
	first_tree_bit \base, \off
	.rept	\bits - 1
	shift_in_bit \base, \off
	.endr
.endm

/* decode_reverse_bit_tree: bits bits, lowest first, ORed into rep0 (whose
 * low bits are zero); the group at base + off. */
.macro decode_reverse_bit_tree base, bits, off=0
	first_tree_bit \base, \off
	orrcs	rep0, rep0, #1
	.set	.Lvalue_bit, 2
	.rept	\bits - 1
	shift_in_bit \base, \off
	orrcs	rep0, rep0, #.Lvalue_bit
	.set	.Lvalue_bit, .Lvalue_bit << 1
	.endr
.endm

/* decode_direct_bits: count (a register, at least 1, cleared) bits of
 * probability one half shifted into rep0, highest first, two per step.
 * The bit is 0 where code - range has its top bit set, as in the portable
 * form, which holds even where a corrupt stream has left code at or above
 * range. */
.macro direct_bit
	normalize_range
	mov	range, range, lsr #1
	subs	code, code, range
	addmi	code, code, range
	mov	rep0, rep0, lsl #1
	orrpl	rep0, rep0, #1
.endm
.macro decode_direct_bits count
	tst	\count, #1				/* an odd count starts with the second */
	addne	\count, \count, #1
	bne	.Ldirect_second\@
.Ldirect_pair\@:
	direct_bit
.Ldirect_second\@:
	direct_bit
	subs	\count, \count, #2
	bne	.Ldirect_pair\@
.endm

/* One bit of a matched literal (decode_literal) while its bits agree with
 * match, the byte at rep0: offset is 0x100, probs the coder + 0x200, and
 * step k (1 to 8) tests bit 8 - k of match.  The first bit that differs
 * goes on at .Lmatch_differs_k, which continues the plain tree with the
 * probabilities below 0x100. */
.macro matched_literal_bit k
	and	pa, offset, match, lsl #\k
	add	pa, pa, sym
	add	pa, probs, pa, lsl #1
	bit_bound 0
	bhs	.Lmatched_one\@
	bit_zero 0
	add	sym, sym, sym
	.if \k < 8
	tst	match, #0x100 >> \k
	bne	.Lmatch_differs_\k
	.endif
	.subsection 1
.Lmatched_one\@:
	bit_one 0
	adc	sym, sym, sym
	.if \k < 8
	tst	match, #0x100 >> \k
	beq	.Lmatch_differs_\k
	.endif
	b	.Lmatched\@
	.subsection 0
.Lmatched\@:
.endm

/*
 * bool decode_lzma_symbols_a32(lzma2_decoder_state *s)
 *   The single-call form of decode_lzma_symbols: finishes the pending
 *   match, then decodes symbols while write_pos < stop_pos and
 *   source_pos <= source_limit; normalises the range and stores the
 *   registers back.  Returns 0 when a match distance reaches beyond
 *   write_pos or declared_size, 1 otherwise.
 *   AAPCS: r0 in and out, r1-r3, r12 and the flags clobbered; 96 bytes of
 *   stack.  Any mode, MMU and caches on or off (aligned accesses only).
 */
	.section .text.decode_lzma_symbols_a32, "ax", %progbits
	.globl	decode_lzma_symbols_a32
	.type	decode_lzma_symbols_a32, %function
	.balignl 4, 0xe1a00000
decode_lzma_symbols_a32:
	push	{r4-r11, lr}
	sub	sp, sp, #F_SIZE
	mov	tmp, r0
	str	tmp, [sp, #F_RECORD]
	add	r0, tmp, #LZMA2_REP0 + 4
	ldmia	r0, {r1, r2, r3}
	add	r0, sp, #F_REP1
	stmia	r0, {r1, r2, r3}			/* rep1 to rep3 */
	add	probs, tmp, #LZMA2_PROBABILITIES
	str	probs, [sp, #F_PROBS]
	add	r0, probs, #HI(PROBS_LITERALS)
	add	r0, r0, #LO(PROBS_LITERALS)
	str	r0, [sp, #F_LITERALS]
	ldr	r0, [tmp, #LZMA2_BUFFER]
	str	r0, [sp, #F_BUFFER]
	ldr	r1, [tmp, #LZMA2_WRITE_POS]
	add	out, r0, r1
	ldr	r1, [tmp, #LZMA2_STOP_POS]
	add	r1, r0, r1
	str	r1, [sp, #F_STOP]
	ldr	r0, [tmp, #LZMA2_DECLARED_SIZE]
	str	r0, [sp, #F_DECLARED]
	ldr	r0, [tmp, #LZMA2_PB_MASK]
	str	r0, [sp, #F_PB_MASK]
	ldr	r0, [tmp, #LZMA2_LP_MASK]
	mov	r0, r0, lsl #8
	str	r0, [sp, #F_LP_MASK8]
	ldr	r0, [tmp, #LZMA2_LC]
	rsb	r0, r0, #8
	str	r0, [sp, #F_LIT_SHIFT]
	ldr	r0, [tmp, #LZMA2_SOURCE]
	ldr	r1, [tmp, #LZMA2_SOURCE_LIMIT]
	add	r1, r0, r1
	str	r1, [sp, #F_LIMIT]
	ldr	r1, [tmp, #LZMA2_SOURCE_POS]
	add	in, r0, r1
	ldr	state, [tmp, #LZMA2_LZMA_STATE]
	ldr	rep0, [tmp, #LZMA2_REP0]
	ldr	range, [tmp, #LZMA2_RANGE]
	ldr	code, [tmp, #LZMA2_CODE]
	ldr	len, [tmp, #LZMA2_PENDING_LEN]
	str	len, [sp, #F_PENDING]
	/* A match that reached the previous run's stop: its distance passed
	 * the test when it was decoded. */
	cmp	len, #0
	beq	lzma_a32_symbol_loop
	ldr	prob, [sp, #F_STOP]
	cmp	out, prob
	blo	lzma_a32_copy

/* The symbol loop: its two stop tests, then match_flag[state][pos]. */
	block	lzma_a32_symbol_loop
	ldmia	sp, {prob, bound, pa, tmp}		/* stop, limit, buffer, pb_mask */
	cmp	out, prob
	bhs	lzma_a32_run_end
	cmp	in, bound
	bhi	lzma_a32_run_end
	sub	sym, out, pa				/* write_pos */
	and	pos, sym, tmp
	add	pa, pos, state, lsl #4
	add	pa, probs, pa, lsl #1
	decode_bit lzma_a32_match

/* decode_literal: the coder of the previous byte and the position. */
	block	lzma_a32_literal
	cmp	sym, #0
	ldrbne	tmp, [out, #-1]			/* byte_at_distance(0) */
	moveq	tmp, #0
	add	pa, sp, #F_LP_MASK8
	ldmia	pa, {prob, bound, pos}			/* lp_mask << 8, 8 - lc, literal_probs */
	and	prob, prob, sym, lsl #8
	orr	tmp, tmp, prob
	mov	tmp, tmp, lsr bound			/* prev >> (8 - lc) + ((write_pos & lp_mask) << lc) */
	add	tmp, tmp, tmp, lsl #1
	add	probs, pos, tmp, lsl #9			/* + coder * 0x600 */
	cmp	state, #7
	bhs	lzma_a32_matched_literal
	subs	state, state, #3			/* state_after_literal */
	movlo	state, #0
	first_tree_bit probs
	.irp	k, 1, 2, 3, 4, 5, 6, 7
.Lliteral_after_\k:
	shift_in_bit probs
	.endr
	block	lzma_a32_literal_done					/* put_byte */
	strb	sym, [out], #1
	ldr	probs, [sp, #F_PROBS]
	b	lzma_a32_symbol_loop

/* decode_literal in a match state, matched against the byte at rep0. */
	block	lzma_a32_matched_literal
	cmp	state, #10				/* state_after_literal */
	subhs	state, state, #3
	sub	state, state, #3
	cmp	rep0, sym				/* byte_at_distance(rep0) */
	sublo	match, out, rep0
	ldrblo	match, [match, #-1]
	movhs	match, #0
	mov	offset, #0x100
	add	probs, probs, #0x200
	mov	sym, #1
	.irp	k, 1, 2, 3, 4, 5, 6, 7, 8
	matched_literal_bit \k
	.endr
	b	lzma_a32_literal_done
	.irp	k, 1, 2, 3, 4, 5, 6, 7
.Lmatch_differs_\k:
	sub	probs, probs, #0x200
	b	.Lliteral_after_\k
	.endr

/* rep_flag[state]: 0 a match with a new distance, 1 a repeat. */
	block	lzma_a32_match
	add	pa, probs, state, lsl #1
	add	pa, pa, #PROBS_REP_FLAG
	decode_bit lzma_a32_rep
	add	tmp, sp, #F_REP1			/* rep3 = rep2, rep2 = rep1, rep1 = rep0 */
	ldmia	tmp, {sym, prob}
	stmia	tmp, {rep0, sym, prob}
	cmp	state, #7				/* state_after_match */
	movlo	state, #7
	movhs	state, #10
	add	probs, probs, #HI(PROBS_MATCH_LEN)
	add	probs, probs, #LO(PROBS_MATCH_LEN)
	bl	lzma_a32_length
	ldr	probs, [sp, #F_PROBS]
	mov	len, sym

/* decode_match_distance: the slot, then its low bits. */
	block	lzma_a32_distance
	sub	tmp, len, #2				/* length class */
	cmp	tmp, #3
	movhi	tmp, #3
	add	probs, probs, tmp, lsl #7
	add	probs, probs, #PROBS_SLOT_TREES
	decode_bit_tree probs, 6
	ldr	probs, [sp, #F_PROBS]
	sub	sym, sym, #64				/* slot */
	cmp	sym, #4
	movlo	rep0, sym
	blo	lzma_a32_copy_checked
	and	rep0, sym, #1
	orr	rep0, rep0, #2
	mov	tmp, sym, lsr #1
	sub	tmp, tmp, #1				/* n: rep0 = (2 | slot & 1) << n + ... */
	cmp	sym, #14
	bhs	lzma_a32_distance_direct
	/* Slots 4 to 13: a reverse tree of n bits whose node k is
	 * slot_low_probs[rep0 - slot - 1 + k]; the mask reaches 1 << n when
	 * it passes rep0 >> 2. */
	mov	rep0, rep0, lsl tmp
	sub	pa, rep0, sym
	add	probs, probs, pa, lsl #1
	add	probs, probs, #HI(PROBS_SLOT_LOW - 2)
	add	probs, probs, #LO(PROBS_SLOT_LOW - 2)
	mov	pos, #1
	mov	sym, #1
	block	lzma_a32_distance_low_bit
	shift_in_bit probs
	orrcs	rep0, rep0, pos
	mov	pos, pos, lsl #1
	cmp	pos, rep0, lsr #2
	bls	lzma_a32_distance_low_bit
	ldr	probs, [sp, #F_PROBS]
	b	lzma_a32_copy_checked
	/* Slots 14 to 63: n - 4 direct bits, then the align tree. */
	block	lzma_a32_distance_direct
	sub	sym, tmp, #4
	decode_direct_bits sym
	mov	rep0, rep0, lsl #4
	add	probs, probs, #HI(PROBS_ALIGN_TREE)
	decode_reverse_bit_tree probs, 4, LO(PROBS_ALIGN_TREE)
	ldr	probs, [sp, #F_PROBS]
	b	lzma_a32_copy_checked

/* A repeated distance: rep_select0 to rep_select2 (pa: &rep_flag[state]). */
	block	lzma_a32_rep
	decode_bit lzma_a32_rep_other, (PROBS_REP_SELECT0-PROBS_REP_FLAG)
	add	tmp, pos, state, lsl #4			/* rep0_length_flag[state][pos] */
	add	pa, probs, tmp, lsl #1
	add	pa, pa, #PROBS_REP0_LENGTH_FLAG
	decode_bit lzma_a32_rep_long
	cmp	state, #7				/* short rep: state_after_short_rep */
	movlo	state, #9
	movhs	state, #11
	mov	len, #1
	b	lzma_a32_copy_checked
	block	lzma_a32_rep_other
	decode_bit lzma_a32_rep_2_or_3, (PROBS_REP_SELECT1-PROBS_REP_FLAG)
	ldr	tmp, [sp, #F_REP1]			/* rep1 to the front */
	str	rep0, [sp, #F_REP1]
	mov	rep0, tmp
	b	lzma_a32_rep_long
	block	lzma_a32_rep_2_or_3
	decode_bit lzma_a32_rep_3, (PROBS_REP_SELECT2-PROBS_REP_FLAG)
	add	tmp, sp, #F_REP1			/* rep2 to the front */
	ldmia	tmp, {sym, prob}
	stmia	tmp, {rep0, sym}
	mov	rep0, prob
	b	lzma_a32_rep_long
	block	lzma_a32_rep_3
	add	tmp, sp, #F_REP1			/* rep3 to the front */
	ldmia	tmp, {sym, prob, bound}
	stmia	tmp, {rep0, sym, prob}
	mov	rep0, bound
	block	lzma_a32_rep_long
	cmp	state, #7				/* state_after_long_rep */
	movlo	state, #8
	movhs	state, #11
	add	probs, probs, #HI(PROBS_REP_LEN)
	add	probs, probs, #LO(PROBS_REP_LEN)
	bl	lzma_a32_length
	ldr	probs, [sp, #F_PROBS]
	mov	len, sym

/* repeat_from_dictionary: the distance test, then len bytes or up to the
 * stop, the rest left in pending_len. */
	block	lzma_a32_copy_checked
	ldmia	sp, {prob, bound, pa}			/* stop, limit, buffer */
	sub	tmp, out, pa				/* write_pos, which is filled */
	cmp	rep0, tmp
	ldrlo	tmp, [sp, #F_DECLARED]
	cmplo	rep0, tmp
	bhs	lzma_a32_corrupt
	block	lzma_a32_copy				/* prob: the stop */
	sub	sym, prob, out
	cmp	sym, len
	movhi	sym, len				/* bytes to copy now */
	sub	len, len, sym
	str	len, [sp, #F_PENDING]
	sub	pa, out, rep0
	sub	pa, pa, #1				/* from */
	and	tmp, rep0, #3				/* words when the distance is a multiple */
	cmp	tmp, #3					/* of four and there are eight bytes */
	cmpeq	sym, #8
	bhs	lzma_a32_copy_words
	block	lzma_a32_copy_bytes
	tst	sym, #1
	ldrbne	tmp, [pa], #1
	strbne	tmp, [out], #1
	bics	sym, sym, #1
	beq	lzma_a32_symbol_loop
	block	lzma_a32_copy_pair
	ldrb	tmp, [pa], #1
	strb	tmp, [out], #1
	ldrb	tmp, [pa], #1
	strb	tmp, [out], #1
	subs	sym, sym, #2
	bne	lzma_a32_copy_pair
	b	lzma_a32_symbol_loop
	block	lzma_a32_copy_words					/* from and out equally aligned */
	tst	out, #3
	ldrbne	tmp, [pa], #1
	strbne	tmp, [out], #1
	subne	sym, sym, #1
	bne	lzma_a32_copy_words
	sub	sym, sym, #4
	block	lzma_a32_copy_word
	ldr	tmp, [pa], #4
	str	tmp, [out], #4
	subs	sym, sym, #4
	bhs	lzma_a32_copy_word
	adds	sym, sym, #4
	bne	lzma_a32_copy_bytes
	b	lzma_a32_symbol_loop

/* The end of the run: normalize_range and the registers back to s. */
	block	lzma_a32_corrupt
	str	len, [sp, #F_PENDING]			/* as decoded, nothing copied */
	mov	sym, #0
	b	lzma_a32_store
	block	lzma_a32_run_end
	mov	sym, #1
	block	lzma_a32_store
	normalize_range
	ldr	tmp, [sp, #F_RECORD]
	str	range, [tmp, #LZMA2_RANGE]
	str	code, [tmp, #LZMA2_CODE]
	ldr	pa, [tmp, #LZMA2_SOURCE]
	sub	pa, in, pa
	str	pa, [tmp, #LZMA2_SOURCE_POS]
	ldr	pa, [sp, #F_BUFFER]
	sub	pa, out, pa
	str	pa, [tmp, #LZMA2_WRITE_POS]
	str	pa, [tmp, #LZMA2_FILLED]
	ldr	pa, [sp, #F_PENDING]
	str	pa, [tmp, #LZMA2_PENDING_LEN]
	str	state, [tmp, #LZMA2_LZMA_STATE]
	str	rep0, [tmp, #LZMA2_REP0]
	add	r3, sp, #F_REP1
	ldmia	r3, {r0, r1, r2}
	add	pa, tmp, #LZMA2_REP0 + 4
	stmia	pa, {r0, r1, r2}
	mov	r0, sym
	add	sp, sp, #F_SIZE
	pop	{r4-r11, pc}

/*
 * lzma_a32_length: decode_match_length, called with bl.
 *   probs  the length coder (length_coder_probs); pos the pos state.
 *   Returns sym = the length, 2 to 273.  Clobbers probs, prob, bound, pa,
 *   tmp and the flags; range, code and in as for any bit.
 */
	block	lzma_a32_length
	mov	pa, probs
	decode_bit lzma_a32_length_above_9, LENGTH_ABOVE_9
	add	probs, probs, pos, lsl #4
	decode_bit_tree probs, 3, LENGTH_LOW_TREES
	sub	sym, sym, #8 - 2
	mov	pc, lr
	block	lzma_a32_length_above_9
	decode_bit lzma_a32_length_above_17, LENGTH_ABOVE_17
	add	probs, probs, pos, lsl #4
	add	probs, probs, #HI(LENGTH_MID_TREES)
	decode_bit_tree probs, 3, LO(LENGTH_MID_TREES)
	add	sym, sym, #10 - 8
	mov	pc, lr
	block	lzma_a32_length_above_17
	add	probs, probs, #HI(LENGTH_HIGH_TREE)
	decode_bit_tree probs, 8, LO(LENGTH_HIGH_TREE)
	sub	sym, sym, #256 - 18
	mov	pc, lr
	.subsection 1					/* the out-of-line paths end the routine */
	.size	decode_lzma_symbols_a32, . - decode_lzma_symbols_a32

#endif
