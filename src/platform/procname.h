// The process's short name as the kernel keeps it (/proc/self/comm).
#pragma once

#include <cstddef>

namespace vx {

// Writes the short name (at most cap - 1 characters, terminated, without the
// trailing newline). false, with an empty buffer, when it cannot be read.
bool readProcessShortName(char* buffer, size_t cap);

// Test seam: the file the name is read from (null restores /proc/self/comm).
void setProcessShortNameSource(const char* path);

}  // namespace vx
