// Small helpers shared by the software token engine's units (not used
// outside SOFTTOKEN/st*.cpp).
#pragma once

#include <cstdint>
#include <cstring>

#include "SOFTTOKEN/softtoken.h"
#include "TOOL/trace.h"

namespace st {

constexpr const char* kComponent = "SoftToken";

// A consistency check that failed: logged as the failed expression.
inline void check(const char* expression) noexcept {
  vx::Trace t(kComponent, "softCheck");
  t.text("expression", expression).out("<<ST_ERR_CHECK>>");
}

inline uint32_t rdBE(const unsigned char* p, uint32_t n) noexcept {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
inline void wrBE(unsigned char* p, uint32_t v, uint32_t n) noexcept {
  for (uint32_t i = 0; i < n; ++i) p[n - 1 - i] = uint8_t(v >> (8 * i));
}

// The buffer of a context (null when none).
inline TlvBuffer* buf(TokenContext* ctx) noexcept { return ctx == nullptr ? nullptr : ctx->softToken.pBuf; }

// The root, a section of the root and a child by tag (invalid node when missing).
TlvNode root(TlvBuffer* pBuf) noexcept;
TlvNode section(TlvBuffer* pBuf, uint32_t type) noexcept;
TlvNode child(const TlvNode& parent, uint32_t type) noexcept;
inline bool valid(const TlvNode& n) noexcept { return TLVIsValid(n) != 0; }
// Reads a numeric child; 1 or 0.
int readNum(const TlvNode& parent, uint32_t type, uint32_t* value) noexcept;
// Writes a number of `width` (2 or 4) bytes big-endian into the node.
int writeNum(TlvNode* node, uint32_t value, uint32_t width) noexcept;
// Wipes memory the compiler may not drop.
void wipe(void* p, size_t n) noexcept;
// Frees a heap block after wiping n bytes (null accepted).
void freeWiped(void* p, size_t n) noexcept;

// Copies of the authenticated role's keys (16 bytes each): 1 or 0.
int getKey(VX_PROTECT_HANDLE h, unsigned char out[ST_PBE_KEY_LEN]) noexcept;

// HMAC-SHA1 of data under key: 1 or 0.
int hmacSha1(const unsigned char* key, uint32_t keyLen, const unsigned char* data, uint32_t len,
             unsigned char out[SIGN_LEN_SHA1]) noexcept;
// Whether two byte strings of equal length are equal (time independent of the data).
bool sameBytes(const unsigned char* a, const unsigned char* b, uint32_t n) noexcept;

// A copy of the used image taken at the start of a change of several steps;
// unless keep() is called, the destructor puts the image back as it was
// (dirty flags included), so a change that fails part-way leaves nothing
// behind for a later write-back. taken() is false when no copy could be made
// (the change must then not begin).
class ImageGuard {
 public:
  explicit ImageGuard(TlvBuffer* pBuf) noexcept;
  ~ImageGuard();
  ImageGuard(const ImageGuard&) = delete;
  ImageGuard& operator=(const ImageGuard&) = delete;
  bool taken() const noexcept { return copy_ != nullptr; }
  void keep() noexcept { kept_ = true; }

 private:
  TlvBuffer* pBuf_;
  uint32_t used_ = 0;
  unsigned char* copy_ = nullptr;
  uint32_t dirty_ = 0;
  uint32_t privDirty_ = 0;
  bool kept_ = false;
};

}  // namespace st
