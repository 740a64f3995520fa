/* The image has no C library.  libfdt's environment header includes this
 * file; nothing it declares is used by the objects that the image links. */
#ifndef TOVIR_LIB_STDLIB_H
#define TOVIR_LIB_STDLIB_H
#include <stddef.h>
#endif
