// RAII form of the trace calls: one object per traced function.
//
//   vx::Trace t("PKCS11.session", "C_OpenSession");
//   t.num("slotID", slotID).hex("flags", flags).enter();
//   ...
//   t.out("no token");            // optional message records
//   return t.leave(rv);           // leave record with the result
//
// When tracing is off the handle is 0 and every member is one test.
// A scope that is left without leave() writes its leave record with 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "varnex/vxlog.h"

namespace vx {

// Nonzero while tracing is on (set by log_Init, cleared when tracing ends).
// Read here so that a scope costs one test, without a call, while it is off.
extern std::atomic<int> traceEnabled;

class Trace {
 public:
  Trace(const char* component, const char* function, unsigned char flags = 0) noexcept
      : h_(traceEnabled.load(std::memory_order_relaxed) != 0
               ? vxLogEnterFunction_PrepareEx(0, component, function, flags)
               : 0) {}
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  ~Trace() {
    if (h_ != 0 && state_ != kLeft) {
      if (state_ == kPreparing) vxLogEnterFunction_Execute(h_);
      vxLogLeaveFunction_Execute(h_, 0);
    }
  }

  VXLOG_HANDLE handle() const noexcept { return h_; }
  bool on() const noexcept { return h_ != 0; }

  Trace& num(const char* name, uint64_t v, uint32_t type = VXLOG_DEC) noexcept {
    if (h_) {
      if (v >> 32)
        vxLogNumber64(h_, name, type, uint32_t(v), uint32_t(v >> 32));
      else
        vxLogNumber(h_, name, type, uint32_t(v));
    }
    return *this;
  }
  Trace& hex(const char* name, uint64_t v) noexcept { return num(name, v, VXLOG_HEX); }
  Trace& rv(const char* name, uint64_t v) noexcept { return num(name, v, VXLOG_HEX | VXLOG_TABLE_CKR); }
  Trace& flag(const char* name, bool v) noexcept { return num(name, v ? 1 : 0, VXLOG_BOOL); }
  Trace& ptr(const char* name, const void* p) noexcept {
    if (h_) vxLogNumber(h_, name, VXLOG_PTR, p != nullptr ? 1u : 0u);
    return *this;
  }
  Trace& buf(const char* name, const void* p, uint64_t len, uint32_t type = VXLOG_BYTES) noexcept {
    if (h_) vxLogBuffer(h_, name, type, p, len > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(len));
    return *this;
  }
  Trace& secret(const char* name, const void* p, uint64_t len) noexcept {
    return buf(name, p, len, VXLOG_BYTES | VXLOG_SECRET);
  }
  Trace& text(const char* name, const char* s) noexcept {
    if (h_) vxLogBuffer(h_, name, VXLOG_TEXT, s, s ? uint32_t(std::strlen(s)) : 0u);
    return *this;
  }

  // Writes the enter record with the inputs given so far.
  void enter() noexcept {
    if (h_ && state_ == kPreparing) {
      vxLogEnterFunction_Execute(h_);
      state_ = kEntered;
    }
  }
  // Writes a message record with the values given since the last record.
  void out(const char* message) noexcept {
    if (h_) {
      enter();
      vxLogOutput_Prepare();
      vxLogOutput_Execute(h_, message);
    }
  }
  // Writes the leave record with the outputs given since enter() and the result.
  template <class R>
  R leave(R result) noexcept {
    if (h_ && state_ != kLeft) {
      enter();
      vxLogLeaveFunction_Execute(h_, static_cast<unsigned long>(result));
      state_ = kLeft;
    }
    return result;
  }
  // Marks the start of the leave record's outputs (for symmetry with the C calls).
  Trace& leaving() noexcept {
    if (h_) {
      enter();
      vxLogLeaveFunction_Prepare();
    }
    return *this;
  }

 private:
  enum State { kPreparing, kEntered, kLeft };
  VXLOG_HANDLE h_;
  State state_ = kPreparing;
};

}  // namespace vx
