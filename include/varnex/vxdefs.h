/* Common definitions of the Varnex module's public interface. */
#ifndef VARNEX_VXDEFS_H
#define VARNEX_VXDEFS_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VX_EXPORT __attribute__((visibility("default")))
#else
#define VX_EXPORT
#endif

#ifdef __cplusplus
#define VX_EXTERN_C extern "C"
#define VX_NOEXCEPT noexcept
#else
#define VX_EXTERN_C
#define VX_NOEXCEPT
#endif

/* Declares an exported C entry point of the module. */
#define VX_API VX_EXTERN_C VX_EXPORT

/* Status codes: internal results carried in the same integer as CKR_* values
 * (0 is success). */
#define VX_OK                   0x00000000UL
#define VX_E_GENERIC            0xFFFF0001UL
#define VX_E_GENERAL            0xFFFF0002UL
#define VX_E_NOT_SUPPORTED      0xFFFF0003UL
#define VX_E_BAD_ARGUMENT       0xFFFF0004UL
#define VX_E_BAD_DATA           0xFFFF0005UL
#define VX_E_BAD_LENGTH         0xFFFF0006UL
#define VX_E_NO_MEMORY          0xFFFF0007UL
#define VX_E_ACCESS_DENIED      0xFFFF000AUL
#define VX_E_NOT_FOUND          0xFFFF000BUL
#define VX_E_ALREADY_EXISTS     0xFFFF000CUL
#define VX_E_NO_MORE_ITEMS      0xFFFF000DUL
#define VX_E_TYPE_MISMATCH      0xFFFF000EUL
#define VX_E_NO_SUCH_PROPERTY   0xFFFF000FUL
#define VX_E_WRONG_STATE        0xFFFF0010UL
#define VX_E_CARD_MEMORY_FULL   0xFFFF0011UL
#define VX_E_PIN_INCORRECT      0xFFFF0012UL
#define VX_E_PIN_LOCKED         0xFFFF0013UL
#define VX_E_DEVICE_REMOVED     0xFFFF0014UL
#define VX_E_TOKEN_NOT_PRESENT  0xFFFF0015UL
#define VX_E_CANCELLED          0xFFFF0016UL
#define VX_E_DEVICE_BUSY        0xFFFF0017UL
#define VX_E_TOKEN_UNKNOWN      0xFFFF0018UL
#define VX_E_READER_UNAVAILABLE 0xFFFF0019UL
#define VX_E_CANNOT_LOCK        0xFFFF001EUL

#endif
