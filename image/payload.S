/* The carried kernel: its XZ stream, then its decompressed size as a
 * little-endian word.  Both files are made by tools/make-payload. */
	.section .payload.stream, "a", %progbits
	.incbin	"payload.xz"
	.section .payload.size, "a", %progbits
	.incbin	"payload.size"
