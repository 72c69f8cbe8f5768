// Switched-off trace calls: the final interface, writing nothing yet.
#include "varnex/vxlog.h"

extern "C" {

// The zero handle is what silences tracing: every record call in vx::Trace tests its handle first,
// so with this result none of the calls below is reached through that class.
VXLOG_HANDLE vxLogEnterFunction_PrepareEx(int, const char*, const char*, unsigned char) noexcept { return 0; }
VXLOG_HANDLE vxLogEnterFunction_Prepare(const char*, const char*, unsigned char) noexcept { return 0; }
void vxLogNumber(VXLOG_HANDLE, const char*, uint32_t, uint32_t) noexcept {}
void vxLogNumber64(VXLOG_HANDLE, const char*, uint32_t, uint32_t, uint32_t) noexcept {}
void vxLogBuffer(VXLOG_HANDLE, const char*, uint32_t, const void*, uint32_t) noexcept {}
// The callback is not called, so its side effects must not be relied on.
void vxLogStruct(VXLOG_HANDLE, const char*, vxLogStructCallback, const void*, void*) noexcept {}
void vxLogEnterFunction_Execute(VXLOG_HANDLE) noexcept {}
void vxLogOutput_Prepare(void) noexcept {}
void vxLogOutput_Execute(VXLOG_HANDLE, const char*) noexcept {}
int vxLogLeaveFunction_Prepare(void) noexcept { return 0; }
// Hands the result back unchanged, so a caller may return this call's value directly.
unsigned long vxLogLeaveFunction_Execute(VXLOG_HANDLE, unsigned long result) noexcept { return result; }
int vxLogLevel(void) noexcept { return 0x7FFFFFFF; }
int vxLogEnable(const char*, int) noexcept { return 0; }

}
