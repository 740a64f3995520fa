/* insn-count: a QEMU TCG plugin that counts guest instructions.
 *
 *   qemu-system-arm ... -plugin insn-count.so,out=FILE[,stop=ADDR]
 *
 * Every translated block adds its instruction count to one counter when it
 * runs (an inline add, so counting costs little).  With stop=ADDR the plugin
 * writes the count of the instructions executed before the first execution
 * of the block that starts at ADDR (the kernel's entry, say) to FILE and
 * ends QEMU at once; without it, the count at exit.  Under TCG with one
 * processor the counts are deterministic: the same guest run gives the same
 * numbers.  A FILE that cannot be written ends QEMU with status 1.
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
static bool written;
static const char *out_path;

static void write_counts(void) {
  if (written) return;
  written = true;
  FILE *f = fopen(out_path, "w");
  if (f == NULL || fprintf(f, "instructions %" PRIu64 "\n", executed) < 0 || fclose(f) != 0) {
    perror(out_path);
    _exit(1);
  }
}

static void reached_stop(unsigned int vcpu_index, void *userdata) {
  (void)vcpu_index;
  (void)userdata;
  /* The stop block's own instructions are not counted: it has no inline add. */
  write_counts();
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
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed, n);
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
      char *end;
      stop_address = strtoull(argv[i] + 5, &end, 0);
      if (end == argv[i] + 5 || *end != '\0') {
        fprintf(stderr, "insn-count: stop=%s is not an address\n", argv[i] + 5);
        return -1;
      }
      stop_given = true;
    } else {
      fprintf(stderr, "insn-count: unknown option %s\n", argv[i]);
      return -1;
    }
  }
  if (out_path == NULL) {
    fprintf(stderr, "insn-count: out=FILE is required\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
  qemu_plugin_register_atexit_cb(id, at_exit, NULL);
  return 0;
}
