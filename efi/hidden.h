// Included first by every EFI stub source in the image build: the stub's
// declarations, extern ones included, name symbols of this image, so that
// position-independent code reaches them relative to the program counter
// rather than through the global-offset table.  (-fvisibility=hidden alone
// leaves extern declarations and, with -fgnu-unique, inline variables such
// as the GUID constants at default visibility.)  The one visibility
// mechanism of the stub: its headers state none of their own.
#pragma GCC visibility push(hidden)
