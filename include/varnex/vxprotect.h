/* Protected memory: secrets kept in page-locked memory and encrypted with a
 * per-process key whenever nobody has them open.
 *
 * A block is addressed by an opaque handle. vxProtectMemLock opens it and
 * hands out its plaintext; vxProtectMemUnlock closes it again (and encrypts it
 * when it was made with VX_PROTECT_ENCRYPT). Keep blocks open for one
 * operation only. Every call takes the module's global lock.
 *
 * Results: 0, or a status code: VX_E_BAD_ARGUMENT (null or bad handle, bad
 * length or flags), VX_E_WRONG_STATE (opening an open block or closing a
 * closed one), VX_E_BAD_LENGTH (Get into a short buffer), VX_E_NO_MEMORY,
 * VX_E_BAD_DATA (a block that does not decrypt). */
#ifndef VARNEX_VXPROTECT_H
#define VARNEX_VXPROTECT_H

#include "varnex/vxdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Allocation flags; at least one of the first two must be given. */
#define VX_PROTECT_LOCKED 1u  /* page-locked pool memory (falls back to the heap) */
#define VX_PROTECT_ENCRYPT 2u /* encrypted while closed */

typedef void* VX_PROTECT_HANDLE;

/* A new closed block of length bytes (not initialised). */
VX_EXPORT unsigned long vxProtectMemAllocate(long length, unsigned long flags,
                                             VX_PROTECT_HANDLE* handle) VX_NOEXCEPT;
/* Wipes and frees the block; a null handle is accepted. */
VX_EXPORT unsigned long vxProtectMemFree(VX_PROTECT_HANDLE handle) VX_NOEXCEPT;
/* Opens the block: *data points to its plaintext until vxProtectMemUnlock. */
VX_EXPORT unsigned long vxProtectMemLock(VX_PROTECT_HANDLE handle, void** data) VX_NOEXCEPT;
/* Closes the block. */
VX_EXPORT unsigned long vxProtectMemUnlock(VX_PROTECT_HANDLE handle) VX_NOEXCEPT;
/* Copies the plaintext out: *length is set to the block's length; a null
 * buffer only asks for it; a buffer whose *length (as passed in) is too small
 * gives VX_E_BAD_LENGTH. */
VX_EXPORT unsigned long vxProtectMemGet(VX_PROTECT_HANDLE handle, void* buffer, long* length) VX_NOEXCEPT;
/* A new block holding a copy of value (length bytes), closed. */
VX_EXPORT unsigned long vxProtectMemSet(const void* value, long length, unsigned long flags,
                                        VX_PROTECT_HANDLE* handle) VX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
