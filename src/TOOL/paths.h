// Every fixed absolute path of the module goes through vxFixedPath, which
// prefixes the value of VARNEX_ROOT (read once, ignored in set-id programs).
#pragma once

#include <cstddef>
#include <string>

namespace vx {

// The root prefix ("" when VARNEX_ROOT is unset or the program is set-id).
const std::string& pathRoot();

// Writes root + fixed into out (capacity cap, always terminated).
// Returns false (and writes an empty string) when the result does not fit.
bool fixedPath(char* out, size_t cap, const char* fixed);

// The same as a std::string.
std::string fixedPath(const char* fixed);

}  // namespace vx
