// Rounding a size or an address to a power-of-two granule: the one
// spelling, for every unsigned width (the granule may be of a narrower
// type than the value).  round_up leaves an aligned value (0 included) as
// it is; like the sum it stands for, it wraps to 0 past the top of its
// type, so a caller that must not wrap tests before.
#ifndef TOVIR_LIB_ROUND_H
#define TOVIR_LIB_ROUND_H

template <typename T, typename G>
constexpr T round_up(T value, G granule) {
  static_assert(T(0) < T(-1) && G(0) < G(-1), "unsigned values only");
  return (value + T(granule - 1)) & ~T(granule - 1);
}

template <typename T, typename G>
constexpr T round_down(T value, G granule) {
  static_assert(T(0) < T(-1) && G(0) < G(-1), "unsigned values only");
  return value & ~T(granule - 1);
}

#endif
