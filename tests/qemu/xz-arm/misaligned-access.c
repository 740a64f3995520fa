/* misaligned-access: a QEMU TCG plugin that counts guest memory accesses
 * whose address is not a multiple of their size.
 *
 *   qemu-arm ... -plugin misaligned-access.so,out=FILE PROGRAM ...
 *
 * At exit FILE holds "accesses N" (all of them), "misaligned N" and, for
 * the first few misaligned ones, "at PC address ADDR size S" lines.  QEMU
 * raises no alignment fault unless SCTLR.A is set, so an unaligned word
 * access that faults on hardware with the MMU off runs silently under QEMU:
 * this count is how the differential test sees one.  Every memory access
 * of every instruction gets a callback, which slows TCG down several times;
 * the harness's runs are short.
 *
 * The plugin API's declarations: tools/qemu-plugin.h.  Build: gcc -shared
 * -fPIC -O2 -I ROOT -o misaligned-access.so misaligned-access.c
 */
#include <inttypes.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tools/qemu-plugin.h"

/* --- Counting ------------------------------------------------------------- */
enum { examples_kept = 8 };
static uint64_t accesses, misaligned;
static struct {
  uint64_t pc, address;
  unsigned size;
} examples[examples_kept];
static struct plugin_options options;

/* userdata: the instruction's address. */
static void accessed(unsigned int vcpu_index, qemu_plugin_meminfo_t info, uint64_t vaddr, void *userdata) {
  (void)vcpu_index;
  const unsigned size = 1u << qemu_plugin_mem_size_shift(info);
  ++accesses;
  if ((vaddr & (size - 1)) == 0) return;
  if (misaligned < examples_kept) {
    examples[misaligned].pc = (uint64_t)(uintptr_t)userdata;
    examples[misaligned].address = vaddr;
    examples[misaligned].size = size;
  }
  ++misaligned;
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  for (size_t i = 0; i < n; ++i) {
    struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
    qemu_plugin_register_vcpu_mem_cb(insn, accessed, QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_MEM_RW,
                                     (void *)(uintptr_t)qemu_plugin_insn_vaddr(insn));
  }
}

static void at_exit(qemu_plugin_id_t id, void *userdata) {
  (void)id;
  (void)userdata;
  FILE *f = fopen(options.out_path, "w");
  if (f == NULL) {
    perror(options.out_path);
    _exit(1);
  }
  fprintf(f, "accesses %" PRIu64 "\nmisaligned %" PRIu64 "\n", accesses, misaligned);
  for (uint64_t i = 0; i < misaligned && i < examples_kept; ++i) {
    fprintf(f, "at 0x%08" PRIx64 " address 0x%08" PRIx64 " size %u\n", examples[i].pc, examples[i].address,
            examples[i].size);
  }
  if (fclose(f) != 0) {
    perror(options.out_path);
    _exit(1);
  }
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
                                                               int argc, char **argv) {
  (void)info;
  if (read_plugin_options("misaligned-access", argc, argv, false, &options) != 0) return -1;
  qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
  qemu_plugin_register_atexit_cb(id, at_exit, NULL);
  return 0;
}
