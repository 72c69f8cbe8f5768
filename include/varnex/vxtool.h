/* Heap helpers of the Varnex module.
 *
 * Every heap block that the module hands from one layer to another carries its
 * size in front of it so that it can be wiped when it is freed. Blocks from
 * vxAllocateMemory are not initialised; vxFreeMemory fills them with zeros
 * before giving them back to the system heap. */
#ifndef VARNEX_VXTOOL_H
#define VARNEX_VXTOOL_H

#include "varnex/vxdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A block of size bytes, or null when size is below 1 or the heap is
 * exhausted. The block is aligned for any object type. */
VX_EXPORT void* vxAllocateMemory(long size) VX_NOEXCEPT;

/* Wipes the block's bytes and frees it; null is ignored. Only blocks from
 * vxAllocateMemory (or the module's routines that say so) may be passed. */
VX_EXPORT void vxFreeMemory(void* p) VX_NOEXCEPT;

/* Sets n bytes at p to zero (in a way the compiler cannot drop). Returns 0,
 * or VX_E_BAD_ARGUMENT for a negative n or a null p with n not 0. */
VX_EXPORT unsigned long vxZeroMemory(void* p, long n) VX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
