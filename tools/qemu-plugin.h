/* The part of QEMU's TCG plugin API (version 1, as QEMU 7.2 defines it)
 * that our plugins use, and the options they share: bench/insn-count.c,
 * bench/insn-profile.c and tests/qemu/xz-arm/misaligned-access.c.
 *
 * Debian's QEMU ships no qemu-plugin.h, so the declarations are written out
 * here.  A plugin is one translation unit that includes this file once (it
 * defines qemu_plugin_version); build it with -I at the source tree's root:
 *   gcc -shared -fPIC -O2 -I ROOT -o NAME.so NAME.c
 */
#ifndef TOVIR_TOOLS_QEMU_PLUGIN_H
#define TOVIR_TOOLS_QEMU_PLUGIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* --- The plugin API, as QEMU 7.2 defines it ------------------------------- */
typedef uint64_t qemu_plugin_id_t;
typedef uint32_t qemu_plugin_meminfo_t;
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
enum qemu_plugin_mem_rw { QEMU_PLUGIN_MEM_R = 1, QEMU_PLUGIN_MEM_W = 2, QEMU_PLUGIN_MEM_RW = 3 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
typedef void (*qemu_plugin_vcpu_mem_cb_t)(unsigned int vcpu_index, qemu_plugin_meminfo_t info, uint64_t vaddr,
                                          void *userdata);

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
void qemu_plugin_register_vcpu_mem_cb(struct qemu_plugin_insn *insn, qemu_plugin_vcpu_mem_cb_t cb,
                                      enum qemu_plugin_cb_flags flags, enum qemu_plugin_mem_rw rw, void *userdata);
unsigned int qemu_plugin_mem_size_shift(qemu_plugin_meminfo_t info);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

/* --- Options -------------------------------------------------------------- */
/* out=FILE, where the plugin writes what it found; stop=ADDR, where it
 * takes one: the address of the block whose first execution ends the run. */
struct plugin_options {
  const char *out_path;
  uint64_t stop_address;
  bool stop_given;
};

/* Reads the ",key=value" options that QEMU hands qemu_plugin_install: out=
 * is required, stop= only where stop_allowed.  Anything else, a stop= that
 * is not a number or a missing out= is refused with a line on stderr that
 * names the plugin.  Returns what qemu_plugin_install returns: 0, or -1. */
static inline int read_plugin_options(const char *plugin, int argc, char **argv, bool stop_allowed,
                                      struct plugin_options *options) {
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) {
      options->out_path = argv[i] + 4;
    } else if (stop_allowed && strncmp(argv[i], "stop=", 5) == 0) {
      char *end;
      options->stop_address = strtoull(argv[i] + 5, &end, 0);
      if (end == argv[i] + 5 || *end != '\0') {
        fprintf(stderr, "%s: stop=%s is not an address\n", plugin, argv[i] + 5);
        return -1;
      }
      options->stop_given = true;
    } else {
      fprintf(stderr, "%s: unknown option %s\n", plugin, argv[i]);
      return -1;
    }
  }
  if (options->out_path == NULL) {
    fprintf(stderr, "%s: out=FILE is required\n", plugin);
    return -1;
  }
  return 0;
}

#endif
