// Variable argument lists for the stub's formatter and message routine.
//
// The image has no C library, so the compiler's own built-ins are named
// here; on the host they are the same type that the C library uses.
#ifndef TOVIR_EFI_ARGS_H
#define TOVIR_EFI_ARGS_H

typedef __builtin_va_list arg_list;

#define arg_start(list, last) __builtin_va_start(list, last)
#define arg_next(list, type) __builtin_va_arg(list, type)
#define arg_copy(to, from) __builtin_va_copy(to, from)
#define arg_end(list) __builtin_va_end(list)

#endif
