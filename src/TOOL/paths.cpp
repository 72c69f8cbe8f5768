#include "TOOL/paths.h"

#include <cstdlib>
#include <cstring>

namespace vx {

const std::string& pathRoot() {
  // Read once per process; secure_getenv returns null in set-id programs so
  // that a caller's environment cannot move the module's files.
  static const std::string root = [] {
    const char* v = ::secure_getenv("VARNEX_ROOT");
    std::string r = v ? v : "";
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (r == "/") r.clear();
    return r;
  }();
  return root;
}

bool fixedPath(char* out, size_t cap, const char* fixed) {
  if (out == nullptr || cap == 0) return false;
  out[0] = '\0';
  if (fixed == nullptr) return false;
  const std::string& root = pathRoot();
  size_t n = std::strlen(fixed);
  if (root.size() + n + 1 > cap) return false;
  std::memcpy(out, root.data(), root.size());
  std::memcpy(out + root.size(), fixed, n + 1);
  return true;
}

std::string fixedPath(const char* fixed) { return pathRoot() + (fixed ? fixed : ""); }

}  // namespace vx
