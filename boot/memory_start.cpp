// Memory-start check (interim: the guess stands).
#include "boot/boot.h"

extern "C" uint32_t select_memory_start(uint32_t guess, const void * /*devicetree*/) { return guess; }
extern "C" uint32_t read_root_cell_count(const void * /*devicetree*/, const char * /*name*/) { return 1; }
