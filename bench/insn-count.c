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
 * The plugin API's declarations: tools/qemu-plugin.h.
 * Build: gcc -shared -fPIC -O2 -I ROOT -o insn-count.so insn-count.c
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
static uint64_t executed;
static bool written;
static struct plugin_options options;

static void write_counts(void) {
  if (written) return;
  written = true;
  FILE *f = fopen(options.out_path, "w");
  if (f == NULL || fprintf(f, "instructions %" PRIu64 "\n", executed) < 0 || fclose(f) != 0) {
    perror(options.out_path);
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
  if (options.stop_given && address == options.stop_address) {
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
  if (read_plugin_options("insn-count", argc, argv, true, &options) != 0) return -1;
  qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
  qemu_plugin_register_atexit_cb(id, at_exit, NULL);
  return 0;
}
