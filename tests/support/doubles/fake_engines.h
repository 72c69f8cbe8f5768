// Test doubles behind the front end's engine tables: up to three scriptable
// slot engines and one in-memory token engine. Every operation is logged with
// its thread and time; results can be injected per operation; a hook runs at
// the start of every operation (to latch or delay it); the token engine
// counts any moment at which two threads are inside the same token.
//
// installEngines() registers the fakes through the front end's internal seam
// for the next first C_Initialize; restoreEngines() brings back the module's
// own engines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"

namespace vxtest {

struct Call {
  std::string op;
  uint32_t index;  // slot index (slot engines) or the token's slot index (token engine)
  unsigned long thread;
  int64_t ms;  // pkcsNowMs() at the call
};

class CallLog {
 public:
  void add(const char* op, uint32_t index);
  std::vector<Call> calls() const;
  int count(const std::string& op) const;
  int count(const std::string& op, uint32_t index) const;
  // Names of the calls in order, optionally only those in `only`.
  std::vector<std::string> ops(const std::vector<std::string>& only = {}) const;
  // Time of the last call of op, -1 none.
  int64_t lastMs(const std::string& op) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<Call> calls_;
};

// A latch for hooks: wait() blocks until open().
class Latch {
 public:
  void open();
  void close();
  void wait();
  // Whether somebody has been waiting since the last close().
  bool reached(int64_t timeoutMs = 2000);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiters_ = 0;
};

struct FakeSlot {
  bool present = true;
  std::vector<unsigned char> atr = {0x3B, 0x02, 0x14, 0x50};
  int32_t state = 1;  // GetSlotStates answer
  std::string description = "Fake Reader";
  uint32_t readerType = 0;
  uint32_t emulate = 0;
};

class FakeSlots {
 public:
  explicit FakeSlots(SlotEngine* table) : table_(table) {}
  SlotEngine* engine() { return table_; }
  void reset(uint32_t count = 1);
  void setCount(uint32_t count);

  // Scripting (set before the calls that use it, or under results()).
  CK_RV slotCountResult = CKR_OK;
  CK_RV initResult = CKR_OK;
  std::vector<FakeSlot> slots;
  void pushLockResult(CK_RV rv);  // consumed by the next Lock calls, in order
  std::function<void(const char* op, uint32_t index)> hook;

  CallLog log;
  std::vector<uint32_t> initSlotIndexes;  // slot.index as InitSlot saw it

  // Internal, used by the table's functions.
  CK_RV nextLockResult(uint32_t index);
  uint32_t count() const { return count_; }

 private:
  SlotEngine* table_;
  uint32_t count_ = 1;
  std::mutex m_;
  std::deque<CK_RV> lockResults_;
};

// i = 0, 1 or 2: three independent slot engines named "fake0".."fake2".
FakeSlots& fakeSlots(int i);

class FakeTokens {
 public:
  TokenEngine& engine();  // mutable: tests may clear Flush or set cardToken
  void reset();

  // Injected results, sticky until cleared (op names as in TokenEngine).
  void setFailure(const std::string& op, CK_RV rv);
  void clearFailures();
  CK_RV failure(const std::string& op);

  HardwareCaps caps{};
  int capsWords = 12;  // GetHardwareCaps writes only the first capsWords words
  std::string serial = "FAKE0001";
  bool acceptAtr = true;  // Probe result
  std::map<CK_FLAGS, CK_ULONG> tokenFlags;  // GetTokenFlag answers (absent: value untouched)
  std::function<void(const char* op, TokenContext* ctx)> hook;

  CallLog log;
  std::atomic<int> overlaps{0};  // two threads inside one token at once
  std::atomic<int> formatRequests{0};
  TokenFormatParams* lastFormat = nullptr;
  std::map<EngineHandle, std::vector<unsigned char>> objects;  // in-memory store
  EngineHandle nextObject = 1;

  // Internal, used by the table's functions.
  void enter(TokenContext* ctx);
  void exit(TokenContext* ctx);
  std::mutex m;

 private:
  std::map<std::string, CK_RV> failures_;
  std::map<TokenContext*, int> inside_;
};

FakeTokens& fakeTokens();

// Registers the given slot engines (in order) for the next first
// C_Initialize; every slot gets the fake token engine (softLike: slots of that
// engine get it without probing, as soft slots do).
void installEngines(const std::vector<FakeSlots*>& slotEngines, FakeSlots* softLike = nullptr);
void restoreEngines();

// Milliseconds elapsed since t0 (pkcsNowMs clock).
inline int64_t since(int64_t t0) { return pkcsNowMs() - t0; }

}  // namespace vxtest
