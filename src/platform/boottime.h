// The system's boot time ("btime" of /proc/stat): whole seconds since
// 1970-01-01 UTC, the same value in every process of one boot.
#pragma once

#include <cstdint>

namespace vx {

// true and *seconds set, or false when the value cannot be read.
bool readBootTime(int64_t* seconds);

// Test seam: the file the value is read from (null restores /proc/stat).
void setBootTimeSource(const char* path);

}  // namespace vx
