// The command line under UEFI and the options that the stub obeys itself.
//
// The load options (UTF-16) become a UTF-8 command line of at most 1023
// bytes, which goes to the kernel whole.  A copy of it is split into
// arguments to set the flags below; options the stub does not know are
// ignored by it.
#ifndef TOVIR_EFI_OPTIONS_H
#define TOVIR_EFI_OPTIONS_H

#include <stdint.h>

#include "efi/uefi.h"

namespace efi {

// Option flags; `parse_stub_options` is their writer (`stub_loglevel` lives
// with the console).
extern uint8_t opt_nokaslr;                // 1; "nokaslr" sets it, nothing clears it
extern uint8_t opt_noinitrd;               // "noinitrd"
extern uint8_t opt_novamap;                // each "efi=" value: whether it lists "novamap"
extern uint8_t opt_disable_early_pci_dma;  // "efi=disable_early_pci_dma", undone by "no_disable_early_pci_dma"
extern uint8_t efi_spare_flag;             // cleared by every "efi=" value

// Converts the loaded image's load options into a command line in pool
// memory (EfiLoaderData), cut at the first NUL or LF and, when longer than
// 1023 bytes, before the last blank outside quotes within the first 1024.
// Returns NULL when the allocation fails; else *size receives the stored
// length plus its NUL.
char *load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size);

// Sets the option flags from the command line (NULL: nothing to do).
// Returns AllocatePool's status when the working copy cannot be made; then
// no flag has changed.
EFI_STATUS parse_stub_options(const char *cmdline);

// First position at or after `text` whose byte is not a blank.
char *skip_blanks(char *text);

// Cuts the argument at `argument` (not a blank) out in place: *name and
// *value (NULL without '=') point into it, quotes that open it or its value
// removed with a matching final one.  Returns the next argument or the NUL.
char *split_argument(char *argument, char **name, char **value);

// 1 when an element of the comma-separated list equals word, else 0.
int list_has_option(const char *list, const char *word);

// 1 when efi_spare_flag is 0, else 0.
int efi_spare_flag_clear();

}  // namespace efi

#endif
