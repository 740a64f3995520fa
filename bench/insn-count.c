/* insn-count: a QEMU TCG plugin that counts guest instructions.
 *
 *   qemu-system-arm ... -plugin insn-count.so,out=FILE[,start=ADDR][,stop=ADDR][,profile=1]
 *
 * Every translated block adds its instruction count to one counter when it
 * runs (an inline add, so counting costs little).  With stop=ADDR the plugin
 * writes the count of the instructions executed before the first execution
 * of the block that starts at ADDR (the kernel's entry, say) to FILE and
 * ends QEMU at once; without it, the count at exit.  With profile=1 it also
 * writes, per block start address, the instructions that the block's runs
 * executed ("profile ADDR COUNT" lines, in no particular order), to be
 * matched with a link map.  With start=ADDR, counts (and the profile) cover
 * only what runs from the first execution of the block at ADDR on.  Under TCG with one processor the counts are
 * deterministic: the same guest run gives the same numbers.
 *
 * Debian's QEMU ships no qemu-plugin.h: the few declarations of the plugin
 * API (version 1, QEMU 7.2) that this plugin needs are written out below.
 * Build: gcc -shared -fPIC -O2 -o insn-count.so insn-count.c
 */
#include <inttypes.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* --- The plugin API, as QEMU 7.2 defines it ------------------------------- */
typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct {
  const char *target_name;
  int min, cur; /* version */
  bool system_emulation;
  union {
    struct {
      int smp_vcpus;
      int max_vcpus;
    } system;
  };
} qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS = 0 };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 = 0 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op, void *ptr,
                                              uint64_t imm);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void *userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

/* --- Counting ------------------------------------------------------------- */
static uint64_t executed;
static uint64_t stop_address;
static bool stop_given;
static uint64_t start_address;
static bool start_given;
static bool start_seen;
static uint64_t executed_before_start;
static bool profiling;
static bool written;
static const char *out_path;

/* One counter per block start address, in an open-addressed table sized
 * once (inline adds point into it, so it never moves): a block translated
 * again (after a flush, or at a new place after the image moved itself)
 * keeps adding to the counter of its address.  Blocks beyond the table's
 * room count under address "other" (all ones). */
struct block_count {
  uint64_t address;
  uint64_t count;
  bool used;
};
enum { block_slots = 1u << 20 };
static struct block_count *blocks;
static size_t block_used;
static struct block_count overflow = {UINT64_MAX, 0, true};
static uint64_t *counts_before_start; /* per slot of blocks, at start */
static uint64_t overflow_before_start;

static struct block_count *block_at(uint64_t address) {
  size_t i = (size_t)((address >> 1) * 0x9E3779B97F4A7C15ull >> 40) & (block_slots - 1);
  while (blocks[i].used && blocks[i].address != address) i = (i + 1) & (block_slots - 1);
  if (!blocks[i].used) {
    if (2 * (block_used + 1) > block_slots) return &overflow;
    blocks[i].used = true;
    blocks[i].address = address;
    ++block_used;
  }
  return &blocks[i];
}

static void write_counts(void) {
  if (written) return;
  written = true;
  FILE *f = fopen(out_path, "w");
  if (f == NULL) return;
  fprintf(f, "instructions %" PRIu64 "\n", executed - executed_before_start);
  if (profiling) {
    for (size_t i = 0; i < block_slots; ++i) {
      const uint64_t n = blocks[i].count - (counts_before_start != NULL ? counts_before_start[i] : 0);
      if (n != 0) fprintf(f, "profile 0x%" PRIx64 " %" PRIu64 "\n", blocks[i].address, n);
    }
    if (overflow.count != overflow_before_start)
      fprintf(f, "profile other %" PRIu64 "\n", overflow.count - overflow_before_start);
  }
  fclose(f);
}

static void reached_stop(unsigned int vcpu_index, void *userdata) {
  (void)vcpu_index;
  (void)userdata;
  /* The stop block's own instructions are not counted: it has no inline add. */
  write_counts();
  _exit(0);
}

static void reached_start(unsigned int vcpu_index, void *userdata) {
  (void)vcpu_index;
  (void)userdata;
  if (start_seen) return;
  start_seen = true;
  executed_before_start = executed;
  if (profiling) {
    counts_before_start = malloc(block_slots * sizeof *counts_before_start);
    for (size_t i = 0; i < block_slots; ++i) counts_before_start[i] = blocks[i].count;
    overflow_before_start = overflow.count;
  }
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  const uint64_t address = qemu_plugin_tb_vaddr(tb);
  const size_t n = qemu_plugin_tb_n_insns(tb);
  if (stop_given && address == stop_address) {
    qemu_plugin_register_vcpu_tb_exec_cb(tb, reached_stop, QEMU_PLUGIN_CB_NO_REGS, NULL);
    return;
  }
  /* Registered first, so that it runs before the block's own adds. */
  if (start_given && address == start_address)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, reached_start, QEMU_PLUGIN_CB_NO_REGS, NULL);
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed, n);
  if (profiling) qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &block_at(address)->count, n);
}

static void at_exit(qemu_plugin_id_t id, void *userdata) {
  (void)id;
  (void)userdata;
  write_counts();
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
                                                               int argc, char **argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) {
      out_path = argv[i] + 4;
    } else if (strncmp(argv[i], "stop=", 5) == 0) {
      stop_address = strtoull(argv[i] + 5, NULL, 0);
      stop_given = true;
    } else if (strncmp(argv[i], "start=", 6) == 0) {
      start_address = strtoull(argv[i] + 6, NULL, 0);
      start_given = true;
    } else if (strcmp(argv[i], "profile=1") == 0) {
      profiling = true;
    } else {
      fprintf(stderr, "insn-count: unknown option %s\n", argv[i]);
      return -1;
    }
  }
  if (out_path == NULL) {
    fprintf(stderr, "insn-count: out=FILE is required\n");
    return -1;
  }
  if (profiling) {
    blocks = calloc(block_slots, sizeof *blocks);
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
  qemu_plugin_register_atexit_cb(id, at_exit, NULL);
  return 0;
}
