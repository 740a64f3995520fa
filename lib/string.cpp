// Freestanding string and memory routines with the standard C semantics.
//
// Built with -fno-builtin and -fno-tree-loop-distribute-patterns so that the
// compiler does not turn these loops back into calls of themselves.  The
// routines run with the MMU off too, where unaligned word access is not
// allowed: memset and memcpy move whole words only between aligned
// addresses, and bytes otherwise.
#include <string.h>

#include <stdint.h>

namespace {
// The word that memset and memcpy move: may_alias lets it stand for bytes of
// any type, so that the compiler cannot drop or reorder these stores and
// loads against accesses to the same memory through the caller's own types.
using aliased_word = uint32_t __attribute__((may_alias));

// Eight aligned words, moved as one by memcpy's word loop; may alias
// whatever the bytes hold.
struct __attribute__((may_alias)) word_block {
  uint32_t words[8];
};

}  // namespace

extern "C" {

size_t strlen(const char *s) {
  const char *p = s;
  while (*p != '\0') ++p;
  return static_cast<size_t>(p - s);
}

size_t strnlen(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  return n;
}

void *memset(void *dst, int c, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  const auto v = static_cast<unsigned char>(c);
  // Word stores once the destination is aligned: memset clears the EFI
  // stub's large buffers (a 2 MiB devicetree).
  while (n != 0 && (reinterpret_cast<uintptr_t>(d) & 3) != 0) {
    *d++ = v;
    --n;
  }
  const uint32_t w = v * 0x01010101u;
  while (n >= 4) {
    *reinterpret_cast<aliased_word *>(d) = w;
    d += 4;
    n -= 4;
  }
  while (n != 0) {
    *d++ = v;
    --n;
  }
  return dst;
}

void *memcpy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  const auto *s = static_cast<const unsigned char *>(src);
  if (((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 3) == 0) {
    while (n != 0 && (reinterpret_cast<uintptr_t>(d) & 3) != 0) {
      *d++ = *s++;
      --n;
    }
    while (n >= 32) {
      // Eight words per step as one block: the compiler copies it with one
      // load-multiple and one store-multiple.
      *reinterpret_cast<word_block *>(d) = *reinterpret_cast<const word_block *>(s);
      d += 32;
      s += 32;
      n -= 32;
    }
    while (n >= 4) {
      *reinterpret_cast<aliased_word *>(d) = *reinterpret_cast<const aliased_word *>(s);
      d += 4;
      s += 4;
      n -= 4;
    }
  }
  while (n != 0) {
    *d++ = *s++;
    --n;
  }
  return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  const auto *s = static_cast<const unsigned char *>(src);
  if (d == s || n == 0) return dst;
  if (reinterpret_cast<uintptr_t>(d) < reinterpret_cast<uintptr_t>(s) ||
      reinterpret_cast<uintptr_t>(d) >= reinterpret_cast<uintptr_t>(s) + n)
    return memcpy(dst, src, n);
  // Overlapping with the destination above the source: copy downwards.
  d += n;
  s += n;
  while (n != 0) {
    *--d = *--s;
    --n;
  }
  return dst;
}

int memcmp(const void *a, const void *b, size_t n) {
  const auto *x = static_cast<const unsigned char *>(a);
  const auto *y = static_cast<const unsigned char *>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

void *memchr(const void *s, int c, size_t n) {
  const auto *p = static_cast<const unsigned char *>(s);
  const auto v = static_cast<unsigned char>(c);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == v) return const_cast<unsigned char *>(p + i);
  }
  return nullptr;
}

int strcmp(const char *a, const char *b) {
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return (*x > *y) - (*x < *y);
}

int strncmp(const char *a, const char *b, size_t n) {
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    if (x[i] == 0) break;
  }
  return 0;
}

char *strchr(const char *s, int c) {
  const char v = static_cast<char>(c);
  for (;; ++s) {
    if (*s == v) return const_cast<char *>(s);
    if (*s == '\0') return nullptr;
  }
}

char *strrchr(const char *s, int c) {
  const char v = static_cast<char>(c);
  const char *last = nullptr;
  for (;; ++s) {
    if (*s == v) last = s;
    if (*s == '\0') return const_cast<char *>(last);
  }
}

char *strstr(const char *haystack, const char *needle) {
  const size_t n = strlen(needle);
  if (n == 0) return const_cast<char *>(haystack);
  for (; *haystack != '\0'; ++haystack) {
    if (*haystack == *needle && strncmp(haystack, needle, n) == 0)
      return const_cast<char *>(haystack);
  }
  return nullptr;
}

}  // extern "C"
