/* insn-profile: a QEMU TCG plugin that counts how often each translated
 * block runs, for a profile by address.
 *
 *   qemu-system-arm ... -plugin insn-profile.so,out=FILE[,stop=ADDR]
 *
 * Each translation of a block gets a counter that an inline add raises
 * each time the block runs.  At the first execution of the block at ADDR
 * (the kernel's entry, say), or at exit without stop=, FILE receives one
 * line per translated block that ran: "COUNT ADDR ADDR ...", the count of
 * its executions followed by the address of each of its instructions (hex).
 * bench/insn-profile-report matches them to an ELF file's symbols and lines.
 * Deterministic under TCG with one processor, like insn-count.c, whose
 * hand-written declarations of the plugin API this file shares in form.
 * Build: gcc -shared -fPIC -O2 -o insn-profile.so insn-profile.c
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
struct qemu_plugin_insn;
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
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op, void *ptr,
                                              uint64_t imm);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void *userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

/* --- Counting ------------------------------------------------------------- */
struct block {
  uint64_t count;
  struct block *next;
  size_t n;
  uint64_t insn[];
};

static struct block *blocks;
static uint64_t stop_address;
static bool stop_given;
static bool written;
static const char *out_path;

static void write_profile(void) {
  if (written) return;
  written = true;
  FILE *f = fopen(out_path, "w");
  if (f == NULL) {
    perror(out_path);
    _exit(1);
  }
  for (const struct block *b = blocks; b != NULL; b = b->next) {
    if (b->count == 0) continue;
    fprintf(f, "%" PRIu64, b->count);
    for (size_t i = 0; i < b->n; ++i) fprintf(f, " %" PRIx64, b->insn[i]);
    fputc('\n', f);
  }
  if (fclose(f) != 0) {
    perror(out_path);
    _exit(1);
  }
}

static void reached_stop(unsigned int vcpu_index, void *userdata) {
  (void)vcpu_index;
  (void)userdata;
  write_profile();
  _exit(0);
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  const uint64_t address = qemu_plugin_tb_vaddr(tb);
  const size_t n = qemu_plugin_tb_n_insns(tb);
  if (stop_given && address == stop_address) {
    qemu_plugin_register_vcpu_tb_exec_cb(tb, reached_stop, QEMU_PLUGIN_CB_NO_REGS, NULL);
    return;
  }
  struct block *b = calloc(1, sizeof *b + n * sizeof b->insn[0]);
  if (b == NULL) {
    perror("insn-profile");
    _exit(1);
  }
  b->n = n;
  for (size_t i = 0; i < n; ++i) b->insn[i] = qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, i));
  b->next = blocks;
  blocks = b;
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->count, 1);
}

static void at_exit(qemu_plugin_id_t id, void *userdata) {
  (void)id;
  (void)userdata;
  write_profile();
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
                                                               int argc, char **argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) {
      out_path = argv[i] + 4;
    } else if (strncmp(argv[i], "stop=", 5) == 0) {
      char *end;
      stop_address = strtoull(argv[i] + 5, &end, 0);
      if (end == argv[i] + 5 || *end != '\0') {
        fprintf(stderr, "insn-profile: stop=%s is not an address\n", argv[i] + 5);
        return -1;
      }
      stop_given = true;
    } else {
      fprintf(stderr, "insn-profile: unknown option %s\n", argv[i]);
      return -1;
    }
  }
  if (out_path == NULL) {
    fprintf(stderr, "insn-profile: out=FILE is required\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
  qemu_plugin_register_atexit_cb(id, at_exit, NULL);
  return 0;
}
