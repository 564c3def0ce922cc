// Marker sections fixed when the stub is built and read by no code of the stub.
#include "efi/efi.h"

#ifndef KV_VERSION
#define KV_VERSION "0"
#endif

#if defined(KV_EFI)
#define KV_SECTION(name) __attribute__((section(name), used))
#else
#define KV_SECTION(name) __attribute__((used))
#endif

// Boot managers and tools find the stub's identity here.
extern "C" KV_SECTION(".kvmagic") const char kv_magic[] = "#### LoaderInfo: kelvane-stub " KV_VERSION " ####";

// SBAT revocation data: the header line and the stub's own generation line. Image builders append
// the kernel's line when they assemble an image.
extern "C" KV_SECTION(".sbat") const char kv_sbat[] =
        "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"
        "kelvane-stub,1,kelvane,kelvane-stub," KV_VERSION ",https://kelvane.invalid/stub\n";
