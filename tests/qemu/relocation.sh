# Where the head's relocation puts the copy of an image, for the scripts
# that watch it (relocation-trace, stack-trace).  Sourced; needs $here, the
# source tree's root, and a function sym NAME giving a symbol's offset in
# the image.  The constants are boot/layout.h's, read from it.
#
# relocation_source LOAD: the first byte copied, the running plan_placement
# rounded down to RELOCATION_BLOCK bytes.
# relocation_target DEST SIZE: the copy's address, the first
# RELOCATION_ALIGN boundary more than RELOCATION_GAP bytes above the end of
# the decompressed kernel (DEST + SIZE), when no devicetree or initrd that
# the loader placed lies between that end and the copy's end (the copy then
# goes above its end; the tests that use this place none there).
layout_value() {
  v=$(sed -n "s/^#define $1[[:space:]]*\(0x[0-9a-fA-F]*\|[0-9][0-9]*\).*/\1/p" "$here/boot/layout.h")
  [ -n "$v" ] || { echo "relocation.sh: $1 not in boot/layout.h" >&2; exit 2; }
  echo "$v"
}
relocation_source() {
  echo $((($1 + $(sym plan_placement)) & ~($(layout_value RELOCATION_BLOCK) - 1)))
}
relocation_target() {
  align=$(layout_value RELOCATION_ALIGN)
  echo $((($1 + $2 + $(layout_value RELOCATION_GAP) + align) & ~(align - 1)))
}
