// The trace log: settings from section "Log" of the machine configuration
// file, the per-boot folder, and the per-thread trace state behind the
// exported vxLog* calls (varnex/vxlog.h).
#pragma once

#include <cstdint>

// Module start: reads the settings and, when tracing is on, prepares the
// folders. Tracing stays off until this has run.
void log_Init();
// Thread end: closes the thread's trace file and frees its state (ThreadData
// word 0); null is ignored.
void log_TlsFinalize(void* logState);

namespace vx {
// Test seams. logResetForTest ends the calling thread's trace state and
// switches tracing off, so that log_Init can run again with new settings.
void logResetForTest() noexcept;
// This boot's trace folder ("" while tracing is off).
const char* logFolderForTest() noexcept;
}  // namespace vx
