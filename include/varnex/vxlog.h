/* Trace calls of the Varnex module. Every call keeps the caller's errno and
 * never reports a failure; a handle of 0 means "not tracing". */
#ifndef VARNEX_VXLOG_H
#define VARNEX_VXLOG_H

#include "varnex/vxdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* vxLogNumber / vxLogNumber64 type codes (low byte). */
#define VXLOG_DEC      1u
#define VXLOG_BOOL     2u
#define VXLOG_HEX      3u
#define VXLOG_PTR    102u
/* Value tables a viewer uses for names (bits 16..23). */
#define VXLOG_TABLE_CKR    (1u << 16)
#define VXLOG_TABLE_MECH   (2u << 16)
#define VXLOG_TABLE_KEYTYPE (4u << 16)
#define VXLOG_TABLE_CLASS  (5u << 16)
#define VXLOG_TABLE_USER   (7u << 16)
/* vxLogBuffer type codes (low byte); VXLOG_SECRET marks an encrypted buffer. */
#define VXLOG_TEXT     8u
#define VXLOG_BYTES    9u
#define VXLOG_ARRAY16 10u
#define VXLOG_ARRAY32 11u
#define VXLOG_HANDLES 0x40000000u
#define VXLOG_SECRET  0x80000000u

typedef uint32_t VXLOG_HANDLE;
typedef void (*vxLogStructCallback)(VXLOG_HANDLE h, const void* structure, void* arg);

VX_EXPORT VXLOG_HANDLE vxLogEnterFunction_PrepareEx(int level, const char* component, const char* function,
                                                    unsigned char flags) VX_NOEXCEPT;
VX_EXPORT VXLOG_HANDLE vxLogEnterFunction_Prepare(const char* component, const char* function,
                                                  unsigned char flags) VX_NOEXCEPT;
VX_EXPORT void vxLogNumber(VXLOG_HANDLE h, const char* name, uint32_t type, uint32_t value) VX_NOEXCEPT;
VX_EXPORT void vxLogNumber64(VXLOG_HANDLE h, const char* name, uint32_t type, uint32_t low,
                             uint32_t high) VX_NOEXCEPT;
VX_EXPORT void vxLogBuffer(VXLOG_HANDLE h, const char* name, uint32_t type, const void* buffer,
                           uint32_t length) VX_NOEXCEPT;
VX_EXPORT void vxLogStruct(VXLOG_HANDLE h, const char* name, vxLogStructCallback callback, const void* structure,
                           void* arg) VX_NOEXCEPT;
VX_EXPORT void vxLogEnterFunction_Execute(VXLOG_HANDLE h) VX_NOEXCEPT;
VX_EXPORT void vxLogOutput_Prepare(void) VX_NOEXCEPT;
VX_EXPORT void vxLogOutput_Execute(VXLOG_HANDLE h, const char* message) VX_NOEXCEPT;
VX_EXPORT int vxLogLeaveFunction_Prepare(void) VX_NOEXCEPT;
VX_EXPORT unsigned long vxLogLeaveFunction_Execute(VXLOG_HANDLE h, unsigned long result) VX_NOEXCEPT;
VX_EXPORT int vxLogLevel(void) VX_NOEXCEPT;
VX_EXPORT int vxLogEnable(const char* component, int on) VX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
