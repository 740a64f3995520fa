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
 * Deterministic under TCG with one processor, like insn-count.c.  The
 * plugin API's declarations: tools/qemu-plugin.h.
 * Build: gcc -shared -fPIC -O2 -I ROOT -o insn-profile.so insn-profile.c
 */
#include <inttypes.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tools/qemu-plugin.h"

/* --- Counting ------------------------------------------------------------- */
struct block {
  uint64_t count;
  struct block *next;
  size_t n;
  uint64_t insn[];
};

static struct block *blocks;
static bool written;
static struct plugin_options options;

static void write_profile(void) {
  if (written) return;
  written = true;
  FILE *f = fopen(options.out_path, "w");
  if (f == NULL) {
    perror(options.out_path);
    _exit(1);
  }
  for (const struct block *b = blocks; b != NULL; b = b->next) {
    if (b->count == 0) continue;
    fprintf(f, "%" PRIu64, b->count);
    for (size_t i = 0; i < b->n; ++i) fprintf(f, " %" PRIx64, b->insn[i]);
    fputc('\n', f);
  }
  if (fclose(f) != 0) {
    perror(options.out_path);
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
  if (options.stop_given && address == options.stop_address) {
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
  if (read_plugin_options("insn-profile", argc, argv, true, &options) != 0) return -1;
  qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
  qemu_plugin_register_atexit_cb(id, at_exit, NULL);
  return 0;
}
