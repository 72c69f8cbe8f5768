/*
 * Replaces the module's slot and token engines with in-memory ones that tests script and inspect.
 * A call into a fake engine goes into a log, runs an optional hook and then answers from the state
 * the test prepared: slot entries, queued lock results or a result set per operation name. The
 * state sits in process-wide objects that outlive a test, so reset() has to come before each new
 * scenario. installEngines then hands the tables to the module, and restoreEngines withdraws them.
 * Hooks run with none of the mutexes used here held, so they may block or call back into the
 * fakes.
 */
#include "support/doubles/fake_engines.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <openssl/crypto.h>

#include "PKCS11/pkcs_seams.h"

// Test executables name libcrypto on their link line ahead of the module's
// archives; a reference from here keeps it in the link (--as-needed).
__attribute__((used)) static void (*const keepLibcrypto)(void*, size_t) = OPENSSL_cleanse;

namespace vxtest {

// ---- CallLog ---------------------------------------------------------------------------

void CallLog::add(const char* op, uint32_t index) {
  std::lock_guard<std::mutex> g(m_);
  // The time is read under the lock, so entries stand in the order in which their times were
  // taken, even with several threads logging.
  calls_.push_back({op, index, static_cast<unsigned long>(pthread_self()), pkcsNowMs()});
}

std::vector<Call> CallLog::calls() const {
  std::lock_guard<std::mutex> g(m_);
  // The caller gets a copy and can walk it while other threads go on logging.
  return calls_;
}

int CallLog::count(const std::string& op) const {
  std::lock_guard<std::mutex> g(m_);
  return int(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; }));
}

int CallLog::count(const std::string& op, uint32_t index) const {
  std::lock_guard<std::mutex> g(m_);
  return int(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op && c.index == index; }));
}

std::vector<std::string> CallLog::ops(const std::vector<std::string>& only) const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::string> out;
  for (const Call& c : calls_) {
    // An empty filter lets everything through. Order and repeats are kept: a log of Lock, APDU,
    // Unlock filtered by Lock and Unlock gives Lock, Unlock.
    if (only.empty() || std::find(only.begin(), only.end(), c.op) != only.end()) out.push_back(c.op);
  }
  return out;
}

int64_t CallLog::lastMs(const std::string& op) const {
  std::lock_guard<std::mutex> g(m_);
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    if (it->op == op) return it->ms;
  }
  // No such call since the last clear(); callers must test for -1 before doing arithmetic with the
  // time.
  return -1;
}

void CallLog::clear() {
  std::lock_guard<std::mutex> g(m_);
  calls_.clear();
}

// ---- Latch ----------------------------------------------------------------------------------

void Latch::open() {
  std::lock_guard<std::mutex> g(m_);
  // The latch stays open, so a later wait() returns at once until close() is called.
  open_ = true;
  cv_.notify_all();
}

void Latch::close() {
  std::lock_guard<std::mutex> g(m_);
  open_ = false;
  // Zeroing the count makes reached() report only threads that arrive from now on. Close only
  // after earlier waiters have left wait(): a woken thread tests open_ again and would go back to
  // sleep.
  waiters_ = 0;
}

void Latch::wait() {
  std::unique_lock<std::mutex> g(m_);
  ++waiters_;
  // This wakes a thread sitting in reached(), which shares the condition variable with the
  // waiters; that is why notify_all is used throughout. The count is not lowered on leaving, so
  // reached() stays true after the latch opens.
  cv_.notify_all();
  cv_.wait(g, [this] { return open_; });
}

bool Latch::reached(int64_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_);
  // True as soon as one thread has entered wait(), even if that was before this call; false when
  // the timeout passes first. A test uses it to know that another thread is held before it goes
  // on.
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return waiters_ > 0; });
}

// ---- Fake slot engines ---------------------------------------------------------------------

namespace {

template <int I>
struct SlotOps {
  static FakeSlots& f() { return fakeSlots(I); }
  static void call(const char* op, uint32_t index) {
    // Logging comes before the hook, so another thread can already see the call in the log while
    // the hook holds it up.
    f().log.add(op, index);
    if (f().hook) f().hook(op, index);
  }
  // Null for an index beyond the list; each caller turns that into its own answer. The pointer is
  // good only until the slot list is resized.
  static FakeSlot* slot(uint32_t index) { return index < f().slots.size() ? &f().slots[index] : nullptr; }

  static CK_RV GetSlotCount(uint32_t* count) {
    call("GetSlotCount", 0);
    *count = f().count();
    // The count is written even when the scripted result is an error.
    return f().slotCountResult;
  }
  static CK_RV Init() {
    call("Init", 0);
    return f().initResult;
  }
  static CK_RV Final() {
    call("Final", 0);
    return CKR_OK;
  }
  static CK_RV InitSlot(PkcsSlot* s) {
    f().initSlotIndexes.push_back(s->index);
    call("InitSlot", s->index);
    return CKR_OK;
  }
  static CK_RV FinalSlot(PkcsSlot* s) {
    call("FinalSlot", s->index);
    return CKR_OK;
  }
  static CK_RV Lock(PkcsSlot* s) {
    call("Lock", s->index);
    // The result is fetched after the hook has run, so a hook can still queue a lock result or
    // remove the token for this same call.
    return f().nextLockResult(s->index);
  }
  static CK_RV Unlock(PkcsSlot* s) {
    call("Unlock", s->index);
    return CKR_OK;
  }
  static CK_RV Description(uint32_t index, char* text, CK_ULONG capacity) {
    call("Description", index);
    FakeSlot* sl = slot(index);
    if (sl == nullptr || capacity == 0) return VX_E_BAD_ARGUMENT;
    // Longer text is cut to capacity - 1 characters plus the terminating zero; a capacity of 0 was
    // refused above because not even the zero would fit.
    std::snprintf(text, capacity, "%s", sl->description.c_str());
    return CKR_OK;
  }
  static CK_RV ATR(uint32_t index, unsigned char atr[36], CK_ULONG* len) {
    call("ATR", index);
    FakeSlot* sl = slot(index);
    if (sl == nullptr || !sl->present) return CKR_TOKEN_NOT_PRESENT;
    // The caller's array holds 36 bytes, so a longer scripted ATR is cut to that.
    size_t n = std::min<size_t>(sl->atr.size(), 36);
    std::memcpy(atr, sl->atr.data(), n);
    *len = n;
    return CKR_OK;
  }
  static CK_RV APDU(PkcsSlot* s, const unsigned char*, CK_ULONG, unsigned char*, CK_ULONG* rlen) {
    call("APDU", s->index);
    // No card answers here. The length is zeroed so that a caller looking at the response despite
    // the error finds none.
    if (rlen) *rlen = 0;
    return CKR_DEVICE_ERROR;
  }
  static CK_RV Reset(PkcsSlot* s) {
    call("Reset", s->index);
    return CKR_OK;
  }
  static CK_RV Ioctl(PkcsSlot* s, CK_ULONG, const unsigned char*, CK_ULONG, unsigned char*, CK_ULONG* olen) {
    call("Ioctl", s->index);
    if (olen) *olen = 0;
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  static CK_RV GetMarker(PkcsSlot* s, unsigned char*) {
    // The log name differs from the function name; tests have to look for SlotGetMarker and
    // SlotSetMarker.
    call("SlotGetMarker", s->index);
    return VX_E_NOT_FOUND;
  }
  static CK_RV SetMarker(PkcsSlot* s, const unsigned char*) {
    call("SlotSetMarker", s->index);
    return CKR_OK;
  }
  static CK_RV GetFileSize(PkcsSlot* s, CK_ULONG* size) {
    call("GetFileSize", s->index);
    *size = 0;
    return CKR_OK;
  }
  static CK_RV SetFileSize(PkcsSlot* s, CK_ULONG) {
    call("SetFileSize", s->index);
    return CKR_OK;
  }
  static CK_RV ReadFile(PkcsSlot* s, CK_ULONG, void*, CK_ULONG) {
    call("ReadFile", s->index);
    return CKR_OK;
  }
  static CK_RV WriteFile(PkcsSlot* s, CK_ULONG, const void*, CK_ULONG) {
    call("WriteFile", s->index);
    return CKR_OK;
  }
  static CK_RV ReaderType(uint32_t index, uint32_t* type) {
    call("ReaderType", index);
    FakeSlot* sl = slot(index);
    *type = sl ? sl->readerType : 0;
    return CKR_OK;
  }
  static CK_RV GetSlotStates(int32_t* states, int32_t index, int) {
    call("GetSlotStates", index < 0 ? 0xFFFFFFFFu : uint32_t(index));
    // A non-negative index fills states[0] only, whatever the index is. A negative one asks for
    // all slots, is logged as 0xFFFFFFFF and needs room for count() entries. Slots that do not
    // exist read as -1: with two slots, index 2 gives states[0] = -1.
    if (index >= 0) {
      FakeSlot* sl = slot(uint32_t(index));
      states[0] = sl ? sl->state : -1;
      return CKR_OK;
    }
    for (uint32_t i = 0; i < f().count(); ++i) states[i] = slot(i) ? slot(i)->state : -1;
    return CKR_OK;
  }
  static CK_RV CheckName(uint32_t index, const char* name) {
    call("CheckName", index);
    FakeSlot* sl = slot(index);
    return sl && name && sl->description == name ? CKR_OK : VX_E_NOT_FOUND;
  }
  static CK_RV GetEmulate(uint32_t index, uint32_t* value) {
    call("GetEmulate", index);
    *value = slot(index) ? slot(index)->emulate : 0;
    return CKR_OK;
  }
  static CK_RV SetEmulate(uint32_t index, uint32_t value) {
    call("SetEmulate", index);
    if (slot(index)) slot(index)->emulate = value;
    return CKR_OK;
  }

  static SlotEngine table(const char* name) {
    // The initialisers are positional and must follow the field order of SlotEngine. InitSlot,
    // FinalSlot, Lock, Unlock and Reset have the same signature, so swapping two of them would
    // still compile.
    return SlotEngine{nullptr,     0,         0,          nullptr,    name,       GetSlotCount, Init,
                      Final,       InitSlot,  FinalSlot,  Lock,       Unlock,     Description,  ATR,
                      APDU,        Reset,     Ioctl,      GetMarker,  SetMarker,  GetFileSize,  SetFileSize,
                      ReadFile,    WriteFile, ReaderType, GetSlotStates, CheckName, GetEmulate, SetEmulate};
  }
};

SlotEngine table0 = SlotOps<0>::table("fake0");
SlotEngine table1 = SlotOps<1>::table("fake1");
SlotEngine table2 = SlotOps<2>::table("fake2");

}  // namespace

FakeSlots& fakeSlots(int i) {
  static FakeSlots f0(&table0), f1(&table1), f2(&table2);
  // Any index other than 0 or 1 gives the third object.
  return i == 0 ? f0 : i == 1 ? f1 : f2;
}

void FakeSlots::reset(uint32_t count) {
  slotCountResult = CKR_OK;
  initResult = CKR_OK;
  hook = nullptr;
  log.clear();
  initSlotIndexes.clear();
  {
    std::lock_guard<std::mutex> g(m_);
    lockResults_.clear();
  }
  // Emptying the list first makes setCount build fresh default slots; a resize alone would keep
  // the settings of the previous test.
  slots.clear();
  setCount(count);
}

void FakeSlots::setCount(uint32_t count) {
  count_ = count;
  // Growing keeps the existing slots and appends default ones; shrinking drops slots from the end.
  // Pointers into the list may be invalid afterwards.
  slots.resize(count);
}

void FakeSlots::pushLockResult(CK_RV rv) {
  std::lock_guard<std::mutex> g(m_);
  lockResults_.push_back(rv);
}

CK_RV FakeSlots::nextLockResult(uint32_t index) {
  std::lock_guard<std::mutex> g(m_);
  // Queued results go before the presence check and are used up one by one. The queue belongs to
  // the engine, not to a slot: after one pushed CKR_DEVICE_ERROR, the next Lock on whichever slot
  // returns it, and the one after that depends on present again.
  if (!lockResults_.empty()) {
    CK_RV rv = lockResults_.front();
    lockResults_.pop_front();
    return rv;
  }
  return index < slots.size() && slots[index].present ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

// ---- Fake token engine ------------------------------------------------------------------------

namespace {

FakeTokens& ft() { return fakeTokens(); }

// One operation: logged, hooked, checked for a second thread inside the token.
class Op {
 public:
  Op(const char* name, TokenContext* ctx) : ctx_(ctx) {
    ft().log.add(name, ctx ? ctx->slot.index : 0);
    // The context is entered before the hook runs, so a hook that blocks keeps the operation
    // inside the token and a second thread's call on the same context counts as an overlap. The
    // result is looked up after the hook, which can therefore still change it. Probe has no
    // context: it is logged as slot 0 and not tracked.
    if (ctx) ft().enter(ctx);
    if (ft().hook) ft().hook(name, ctx);
    rv_ = ft().failure(name);
  }
  ~Op() {
    // Leaving from the destructor covers every return path of an operation, early error returns
    // included.
    if (ctx_) ft().exit(ctx_);
  }
  CK_RV rv() const { return rv_; }

 private:
  TokenContext* ctx_;
  CK_RV rv_;
};

// Defines an operation that only logs, runs the hook and returns the scripted result. The function
// name doubles as the key for the log and for setFailure: after setFailure("LoginUser",
// CKR_PIN_INCORRECT), LoginUser returns that code. __VA_OPT__ drops the comma for operations that
// take only the context.
#define FAKE_OP(name, ...)                   \
  CK_RV name(TokenContext* ctx __VA_OPT__(, ) __VA_ARGS__) { \
    Op op(#name, ctx);                       \
    return op.rv();                          \
  }

CK_RV Probe(const unsigned char*, CK_ULONG) {
  Op op("Probe", nullptr);
  if (op.rv() != CKR_OK) return op.rv();
  return ft().acceptAtr ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}
CK_RV Init(TokenContext* ctx, char serial[16]) {
  Op op("Init", ctx);
  if (op.rv() != CKR_OK) return op.rv();
  std::string s;
  {
    std::lock_guard<std::mutex> g(ft().m);
    s = ft().serial;
  }
  // At most 16 bytes are copied, with no terminator or padding: "FAKE0001" fills the first 8 and
  // leaves the other 8 as the caller set them.
  std::memcpy(serial, s.data(), std::min<size_t>(s.size(), 16));
  return CKR_OK;
}
FAKE_OP(Final)
FAKE_OP(Lock)
FAKE_OP(Unlock)
FAKE_OP(Flush)
FAKE_OP(CheckValidFormat)
FAKE_OP(CheckLoginState)
CK_RV GetMarker(TokenContext* ctx, unsigned char marker[16]) {
  Op op("GetMarker", ctx);
  if (op.rv() != CKR_OK) return op.rv();
  // The marker is constant and ignores SetMarker, so a caller comparing markers sees an unchanged
  // token.
  std::memset(marker, 0x5A, 16);
  return CKR_OK;
}
FAKE_OP(SetMarker, const unsigned char*)
CK_RV GetTokenFlag(TokenContext* ctx, CK_FLAGS flag, CK_ULONG* value) {
  Op op("GetTokenFlag", ctx);
  if (op.rv() != CKR_OK) return op.rv();
  std::lock_guard<std::mutex> g(ft().m);
  auto it = ft().tokenFlags.find(flag);
  // A flag the test did not set leaves *value alone and still succeeds, so the caller's preset
  // value stands.
  if (it != ft().tokenFlags.end()) *value = it->second;
  return CKR_OK;
}
CK_RV GetTokenTotalMem(TokenContext* ctx, CK_ULONG* bytes) {
  Op op("GetTokenTotalMem", ctx);
  *bytes = 32768;
  return op.rv();
}
CK_RV GetTokenFreeMem(TokenContext* ctx, CK_ULONG* bytes) {
  Op op("GetTokenFreeMem", ctx);
  *bytes = 16384;
  return op.rv();
}
CK_RV GetTokenHW(TokenContext* ctx, CK_VERSION* v) {
  Op op("GetTokenHW", ctx);
  *v = {1, 0};
  return op.rv();
}
CK_RV GetTokenFW(TokenContext* ctx, CK_VERSION* v) {
  Op op("GetTokenFW", ctx);
  *v = {2, 0};
  return op.rv();
}
CK_RV GetHardwareCaps(TokenContext* ctx, HardwareCaps* caps) {
  Op op("GetHardwareCaps", ctx);
  if (op.rv() != CKR_OK) return op.rv();
  std::lock_guard<std::mutex> g(ft().m);
  // capsWords sets how many 32-bit words are filled in; the clamp limits the copy to 48 bytes.
  // With 3, the first 12 bytes are written and the rest of the caller's structure keeps its
  // contents.
  int words = std::clamp(ft().capsWords, 0, 12);
  std::memcpy(caps, &ft().caps, size_t(words) * 4);
  return CKR_OK;
}
FAKE_OP(GetKeyTypeSupported, CK_KEY_TYPE)
CK_RV InitToken(TokenContext* ctx, TokenFormatParams* params) {
  Op op("InitToken", ctx);
  // The request is recorded even when the operation is scripted to fail. lastFormat keeps the
  // caller's pointer, not a copy, so it may be followed only while the caller's parameters exist.
  ft().formatRequests++;
  {
    std::lock_guard<std::mutex> g(ft().m);
    ft().lastFormat = params;
  }
  return op.rv();
}
FAKE_OP(InitPin, const unsigned char*, CK_ULONG, CK_ULONG, CK_ULONG)
FAKE_OP(SetSoPin, const unsigned char*, CK_ULONG, const unsigned char*, CK_ULONG)
FAKE_OP(SetSoKey, const unsigned char*, CK_ULONG)
FAKE_OP(SetUserPin, const unsigned char*, CK_ULONG, const unsigned char*, CK_ULONG, CK_ULONG)
FAKE_OP(LoginSo, const unsigned char*, CK_ULONG)
FAKE_OP(LoginSoKey, const unsigned char*, CK_ULONG)
FAKE_OP(LoginUser, const unsigned char*, CK_ULONG)
FAKE_OP(Logout)
FAKE_OP(CheckPinHistory, const unsigned char*, CK_ULONG, CK_ULONG)
CK_RV DestroyObject(TokenContext* ctx, EngineHandle object) {
  Op op("DestroyObject", ctx);
  if (op.rv() != CKR_OK) return op.rv();
  std::lock_guard<std::mutex> g(ft().m);
  return ft().objects.erase(object) != 0 ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}
FAKE_OP(ReadObject, EngineHandle, Template*)
CK_RV GetObjectSize(TokenContext* ctx, EngineHandle object, CK_ULONG* size) {
  Op op("GetObjectSize", ctx);
  if (op.rv() != CKR_OK) return op.rv();
  std::lock_guard<std::mutex> g(ft().m);
  auto it = ft().objects.find(object);
  if (it == ft().objects.end()) return CKR_OBJECT_HANDLE_INVALID;
  *size = it->second.size();
  return CKR_OK;
}
CK_RV FindObjects(TokenContext* ctx, Template*, ListNode* found) {
  Op op("FindObjects", ctx);
  if (op.rv() != CKR_OK) return op.rv();
  std::lock_guard<std::mutex> g(ft().m);
  // The template is ignored and every stored object is reported. If an insertion fails, the
  // handles added before it stay in the list.
  for (auto& [h, data] : ft().objects) {
    (void)data;
    if (ptrListInsertBefore(uintptr_t(h), found) != 0) return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}
CK_RV CreateObject(TokenContext* ctx, Template*, EngineHandle* object) {
  Op op("CreateObject", ctx);
  if (op.rv() != CKR_OK) return op.rv();
  std::lock_guard<std::mutex> g(ft().m);
  // Handles start at 1 after reset() and are not reused after a deletion. The template is ignored:
  // each new object is 16 zero bytes, which GetObjectSize reports as 16.
  EngineHandle h = ft().nextObject++;
  ft().objects[h] = std::vector<unsigned char>(16, 0);
  *object = h;
  return CKR_OK;
}
FAKE_OP(WriteObject, EngineHandle, Template*)
FAKE_OP(GenKeyPair, CK_ULONG, Template*, CK_ULONG, EngineHandle*)
FAKE_OP(RsaExecPrv, EngineHandle, const unsigned char*, CK_ULONG, unsigned char*)
FAKE_OP(Rsa2ndAuthLogin, EngineHandle, const unsigned char*, CK_ULONG)
FAKE_OP(Rsa2ndAuthLogout)
CK_RV CalculateOTP(TokenContext* ctx, CK_ULONG, unsigned char out[6]) {
  Op op("CalculateOTP", ctx);
  std::memcpy(out, "123456", 6);
  return op.rv();
}
CK_RV GenerateRandom(TokenContext* ctx, unsigned char* out, CK_ULONG len) {
  Op op("GenerateRandom", ctx);
  // A counting pattern lets tests predict the output; it wraps, so byte 256 is 0 again.
  for (CK_ULONG i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(i);
  return op.rv();
}
FAKE_OP(CheckBrokenPrvKey, EngineHandle)
CK_RV UnlockGetChallenge(TokenContext* ctx, unsigned char* challenge, CK_ULONG* len) {
  Op op("UnlockGetChallenge", ctx);
  if (op.rv() != CKR_OK) return op.rv();
  // *len is the room on entry and the length on success. A buffer that is too short leaves it
  // unchanged.
  if (*len < 8) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(challenge, "CHALLNGE", 8);
  *len = 8;
  return CKR_OK;
}
FAKE_OP(UnlockComplete, const unsigned char*, CK_ULONG, const unsigned char*, CK_ULONG, CK_ULONG, CK_ULONG)

#undef FAKE_OP

TokenEngine makeTable() {
  // Positional as well: the entries must match the field order of TokenEngine, and many share a
  // signature, so the compiler would not notice a swap.
  return TokenEngine{0,
                     nullptr,
                     Probe,
                     Init,
                     Final,
                     Lock,
                     Unlock,
                     Flush,
                     CheckValidFormat,
                     CheckLoginState,
                     GetMarker,
                     SetMarker,
                     GetTokenFlag,
                     GetTokenTotalMem,
                     GetTokenFreeMem,
                     GetTokenHW,
                     GetTokenFW,
                     GetHardwareCaps,
                     GetKeyTypeSupported,
                     InitToken,
                     InitPin,
                     SetSoPin,
                     SetSoKey,
                     SetUserPin,
                     LoginSo,
                     LoginSoKey,
                     LoginUser,
                     Logout,
                     CheckPinHistory,
                     DestroyObject,
                     ReadObject,
                     GetObjectSize,
                     FindObjects,
                     CreateObject,
                     WriteObject,
                     GenKeyPair,
                     RsaExecPrv,
                     Rsa2ndAuthLogin,
                     Rsa2ndAuthLogout,
                     CalculateOTP,
                     GenerateRandom,
                     CheckBrokenPrvKey,
                     UnlockGetChallenge,
                     UnlockComplete};
}

TokenEngine tokenTable = makeTable();

}  // namespace

FakeTokens& fakeTokens() {
  static FakeTokens t;
  return t;
}

TokenEngine& FakeTokens::engine() { return tokenTable; }

void FakeTokens::reset() {
  // Assigning in place undoes entries a test replaced through engine(), while the table's address,
  // which installEngines passes on, stays the same.
  tokenTable = makeTable();
  // clearFailures() locks m itself, and the mutex is not recursive, so this call must stay above
  // the guard.
  clearFailures();
  std::lock_guard<std::mutex> g(m);
  caps = HardwareCaps{};
  capsWords = 12;
  serial = "FAKE0001";
  acceptAtr = true;
  tokenFlags.clear();
  hook = nullptr;
  log.clear();
  overlaps = 0;
  formatRequests = 0;
  lastFormat = nullptr;
  objects.clear();
  nextObject = 1;
  inside_.clear();
}

void FakeTokens::setFailure(const std::string& op, CK_RV rv) {
  std::lock_guard<std::mutex> g(m);
  // The result holds for every later call of that operation until it is overwritten or cleared,
  // unlike a queued lock result, which serves once. The name must match the logged one exactly.
  failures_[op] = rv;
}

void FakeTokens::clearFailures() {
  std::lock_guard<std::mutex> g(m);
  failures_.clear();
}

CK_RV FakeTokens::failure(const std::string& op) {
  std::lock_guard<std::mutex> g(m);
  auto it = failures_.find(op);
  return it == failures_.end() ? CKR_OK : it->second;
}

void FakeTokens::enter(TokenContext* ctx) {
  std::lock_guard<std::mutex> g(m);
  // The old count is tested, so each arrival on an occupied context adds one: three threads inside
  // the same context give 2 overlaps. Different contexts do not affect each other.
  if (inside_[ctx]++ > 0) overlaps++;
}

void FakeTokens::exit(TokenContext* ctx) {
  std::lock_guard<std::mutex> g(m);
  inside_[ctx]--;
}

// ---- Installation -----------------------------------------------------------------------------

void installEngines(const std::vector<FakeSlots*>& slotEngines, FakeSlots* softLike) {
  vx::seam::EngineSet set{};
  size_t i = 0;
  for (FakeSlots* f : slotEngines) {
    // The set has room for three slot engines; further ones are ignored and unused places stay
    // null.
    if (i < 3) set.slotEngines[i++] = f->engine();
  }
  set.softSlotEngine = softLike ? softLike->engine() : nullptr;
  set.softEngine = &tokenTable;
  // The same token table serves as the software engine and as the one probed for cards, where
  // acceptAtr decides whether Probe recognises the token.
  set.probeEngines[0] = &tokenTable;
  vx::seam::setEngineSet(&set);
}

void restoreEngines() { vx::seam::setEngineSet(nullptr); }

}  // namespace vxtest
