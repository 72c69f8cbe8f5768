// Sessions: the session record, opening and closing (with the release
// decision when the last session closes), session information, saved
// operation states and virtual sessions on the virtual token.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "PKCS11/pkcs.h"
#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "varnex/vxc.h"
#include "varnex/vxcrypto.h"

// Layers that may not be present yet; each is called only when linked in.
void freeSessionObjects(PkcsSession* session) noexcept __attribute__((weak));
void freeFormatParams(PkcsSession* session) noexcept __attribute__((weak));
void logoutToken(PkcsToken* token) noexcept __attribute__((weak));

namespace {

constexpr const char* kComponent = "PKCS11.session";

// The cast from list node to session holds only while links stays the first member of PkcsSession;
// moving it would make each list walk in here yield wrong addresses.
inline PkcsSession* sessionOf(ListNode* n) noexcept { return reinterpret_cast<PkcsSession*>(n); }

// Ends the login through the linked-in layer when there is one. Otherwise it asks the engine
// directly, and only if someone is logged in (login is not -1) and an engine exists. The engine's
// result is dropped, so on this path the host's record becomes -1 even when the token reports a
// failure.
void logout(PkcsToken* token) noexcept {
  if (logoutToken != nullptr) {
    logoutToken(token);
    return;
  }
  if (token->login != -1 && token->tokenEngine != nullptr) (void)token->tokenEngine->Logout(&token->context);
  token->login = -1;
}

// ---- Saved operation states ------------------------------------------------------
//
// Only digests are saved, by value: the mechanism and the plain hash state.
// A saved state names no key, holds no code or heap address and is bound to
// this process by an HMAC-SHA-256 under a key drawn once per process.

constexpr uint32_t kStateMagic = 0x56585331;  // "VXS1"
// Both slots have this fixed size whatever VX_CRYPTO_STATE_SIZE is: 8 bytes go to active and
// mechanism, then comes the state, and reserved fills the rest.
constexpr size_t kSlotBytes = 1220;
constexpr size_t kMacBytes = 32;

struct SavedSlot {
  uint32_t active;
  uint32_t mechanism;
  unsigned char state[VX_CRYPTO_STATE_SIZE];
  unsigned char reserved[kSlotBytes - 8 - VX_CRYPTO_STATE_SIZE];
};
static_assert(sizeof(SavedSlot) == kSlotBytes);

// The layout is what the application receives byte for byte. The mac must stay the last member,
// because stateMac covers exactly the bytes in front of it.
struct SavedState {
  uint32_t magic;
  char serial[16];
  uint32_t readOnly;
  int32_t login;
  uint32_t reserved;
  SavedSlot opB;
  SavedSlot opA;
  unsigned char mac[kMacBytes];
};
// The sum is 32 bytes of header (4 + 16 + 4 + 4 + 4), two slots of 1220 and the 32-byte MAC: 32 +
// 2440 + 32 = 2504. C_SetOperationState accepts no other length, so a layout change alters the
// interface.
static_assert(sizeof(SavedState) == 2504, "saved operation state size");
static_assert(offsetof(SavedState, mac) == sizeof(SavedState) - kMacBytes);

// Filled on first use by stateMac and not changed afterwards. A state saved by an earlier run of
// the program therefore fails the MAC check, since that run drew a different key.
unsigned char stateKey[32];
bool stateKeyReady = false;

bool stateMac(const SavedState& s, unsigned char out[kMacBytes]) noexcept {
  {
    GlobalLockGuard g;
    // The lock makes sure that two threads saving their first state at once agree on one key. When
    // the random generator fails, the flag stays false and the next call tries again.
    if (!stateKeyReady) {
      if (vxCryptoRandomGenerate(nullptr, stateKey, sizeof stateKey) != 0) return false;
      stateKeyReady = true;
    }
  }
  unsigned int len = kMacBytes;
  // The input ends at offsetof(SavedState, mac), which is 2472 bytes. That is why
  // C_GetOperationState may pass st.mac as the output of the same record, and why the old MAC
  // content has no effect on the result.
  return HMAC(EVP_sha256(), stateKey, sizeof stateKey, reinterpret_cast<const unsigned char*>(&s),
              offsetof(SavedState, mac), out, &len) != nullptr &&
         len == kMacBytes;
}

// The hash selector of a digest mechanism, or null.
vxCryptoSelector digestSelector(CK_MECHANISM_TYPE m) noexcept {
  // Saving, checking and restoring all ask this one switch, so a mechanism added here becomes
  // saveable and restorable together. Its state must then fit in VX_CRYPTO_STATE_SIZE bytes.
  switch (m) {
    case CKM_MD5: return vxCryptoAlgMD5;
    case CKM_SHA_1: return vxCryptoAlgSHA1;
    case CKM_SHA224: return vxCryptoAlgSHA224;
    case CKM_SHA256: return vxCryptoAlgSHA256;
    case CKM_SHA384: return vxCryptoAlgSHA384;
    case CKM_SHA512: return vxCryptoAlgSHA512;
    default: return nullptr;
  }
}

// Whether the slot can be saved: idle, or a plain host digest.
bool saveable(const OperationState& op) noexcept {
  // An idle slot counts as saveable because it is written as zeros. For an active one, the
  // selector in the context must also match the mechanism, since only the mechanism is saved and
  // restoreSlot derives the selector from it again.
  if (op.active == 0) return true;
  if (op.active != CKF_DIGEST || op.rsaResult != nullptr) return false;
  vxCryptoSelector sel = digestSelector(op.mechanism);
  return sel != nullptr && op.ctx.selector == sel;
}

void saveSlot(const OperationState& op, SavedSlot& out) noexcept {
  // Clearing first gives an idle slot the all-zero form that slotWellFormed expects, and keeps
  // leftover stack bytes out of the reserved area that goes to the caller.
  std::memset(&out, 0, sizeof out);
  if (op.active == 0) return;
  out.active = uint32_t(op.active);
  out.mechanism = uint32_t(op.mechanism);
  std::memcpy(out.state, op.ctx.state.bytes, sizeof out.state);
}

bool slotWellFormed(const SavedSlot& s, bool digestAllowed) noexcept {
  // An idle slot must carry no mechanism. An active one passes only as a digest with a known
  // selector, and only where the caller allows it: opB may hold a digest, opA may not.
  if (s.active == 0) return s.mechanism == 0;
  return digestAllowed && s.active == CKF_DIGEST && digestSelector(s.mechanism) != nullptr;
}

// Expects a slot that passed slotWellFormed, so the selector is not null, and an operation that
// was already freed. An idle slot leaves the operation as it is.
CK_RV restoreSlot(const SavedSlot& s, OperationState& op) noexcept {
  if (s.active == 0) return CKR_OK;
  op.mechanism = s.mechanism;
  if (vxCryptoHashInit(&op.ctx, digestSelector(s.mechanism)) != 0) {
    freeOperationState(&op);
    return CKR_SAVED_STATE_INVALID;
  }
  // The init sets the context up for the algorithm, then the saved bytes replace the fresh hash
  // state. Setting active comes last, so a failed init leaves the slot idle.
  std::memcpy(op.ctx.state.bytes, s.state, sizeof s.state);
  op.active = CKF_DIGEST;
  return CKR_OK;
}

// Writes exactly 16 characters without a terminator, so results must be compared by length, not as
// strings. The virtual token is given blanks in place of a serial.
void tokenSerial(PkcsToken* token, char out[16]) noexcept {
  if (isVirtualToken(token)) std::memset(out, ' ', 16);
  else std::memcpy(out, token->context.serial, 16);
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------

void freeOperationState(OperationState* op) noexcept {
  // The result block must go before the record is zeroed, or its pointer would be lost.
  if (op->rsaResult != nullptr) vxFreeMemory(op->rsaResult);  // wipes the block
  vxCryptoFree(&op->ctx);
  // Zeroing leaves active at 0 and rsaResult null, so the slot reads as idle and can take a new
  // operation.
  vxZeroMemory(op, long(sizeof *op));
}

// Call with the PKCS lock held, as it changes the handle table and the token's session list. The
// zeroed record starts as read/write with both operations idle; C_OpenSession sets readOnly and
// generation afterwards.
PkcsSession* allocateSession(PkcsToken* token) noexcept {
  auto* s = static_cast<PkcsSession*>(vxAllocateMemory(long(sizeof(PkcsSession))));
  if (s == nullptr) return nullptr;
  vxZeroMemory(s, long(sizeof(PkcsSession)));
  s->handle = createPkcsHandle(HANDLE_SESSION, token);
  // Handle 0 means that none could be made. The session is not linked yet, so giving back its
  // memory is all the cleanup needed.
  if (s->handle == 0) {
    vxFreeMemory(s);
    return nullptr;
  }
  s->token = token;
  listInit(&s->found);
  listInsertAfter(&token->sessions, &s->links);
  return s;
}

void freeSessionFound(PkcsSession* session) noexcept {
  session->findActive = nullptr;
  listFreeAllByOffset(&session->found, 0);
}

// Does not unlink the session: callers take it off the token's list first, or the list would keep
// a pointer to freed memory. The optional layers run first because they need the whole record; the
// handle and the memory go last.
void freeSession(PkcsSession* session) noexcept {
  if (freeSessionObjects != nullptr) freeSessionObjects(session);
  if (freeFormatParams != nullptr) freeFormatParams(session);
  freeSessionFound(session);
  freeOperationState(&session->operationB);
  freeOperationState(&session->operationA);
  freePkcsHandle(session->handle);
  vxFreeMemory(session);
}

PkcsSession* findSession(PkcsToken* token, CK_SESSION_HANDLE handle) noexcept {
  // The list is a ring whose head lives in the token, so a walk ends on reaching the head again,
  // and an empty list ends at once.
  for (ListNode* n = token->sessions.next; n != &token->sessions; n = n->next) {
    if (sessionOf(n)->handle == handle) return sessionOf(n);
  }
  return nullptr;
}

// Sessions marked invalid are counted here as well, unlike in countValidSessions.
uint32_t countSessions(PkcsToken* token, bool readOnlyOnly) noexcept {
  uint32_t n = 0;
  for (ListNode* p = token->sessions.next; p != &token->sessions; p = p->next) {
    if (!readOnlyOnly || sessionOf(p)->readOnly != 0) ++n;
  }
  return n;
}

// C_CloseSession uses this count to decide on the logout, so invalid sessions that are still
// listed do not keep a login alive.
uint32_t countValidSessions(PkcsToken* token) noexcept {
  uint32_t n = 0;
  for (ListNode* p = token->sessions.next; p != &token->sessions; p = p->next) {
    if (sessionOf(p)->invalid == 0) ++n;
  }
  return n;
}

void freeTokenSessions(PkcsToken* token) noexcept {
  // Takes the first entry until the head points to itself, because a node cannot be used to step
  // on once it is freed. The caller holds the lock.
  while (token->sessions.next != &token->sessions) {
    PkcsSession* s = sessionOf(token->sessions.next);
    listRemove(&s->links);
    freeSession(s);
  }
}

// A session being used to format blocks new ones: C_OpenSession and VXC_CreateVirtualSession both
// refuse while this finds one.
PkcsSession* findFormattingSession(PkcsToken* token) noexcept {
  for (ListNode* p = token->sessions.next; p != &token->sessions; p = p->next) {
    if (sessionOf(p)->formatting != 0) return sessionOf(p);
  }
  return nullptr;
}

// ---- Entry points ------------------------------------------------------------------

VX_API CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                           CK_SESSION_HANDLE_PTR phSession) {
  vx::Trace t(kComponent, "C_OpenSession");
  t.num("slotID", slotID)
      .hex("flags", flags)
      .ptr("pApplication", pApplication)
      .ptr("Notify", reinterpret_cast<const void*>(Notify))
      .enter();
  PkcsCall call;
  // A call that could not start returns its own result. After this check each return goes through
  // finish, and new exits must do the same.
  if (!call.ok()) return t.leave(call.result());
  if (phSession == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  if ((flags & CKF_SERIAL_SESSION) == 0) return t.leave(call.finish(CKR_SESSION_PARALLEL_NOT_SUPPORTED));
  CK_RV rv = call.enterSlot(slotID);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  if (isVirtualToken(token)) return t.leave(call.finish(CKR_SLOT_ID_INVALID));
  if (findFormattingSession(token) != nullptr) return t.leave(call.finish(CKR_FUNCTION_FAILED));
  const bool rw = (flags & CKF_RW_SESSION) != 0;
  // Login 0 is the security officer, 1 the user and -1 nobody. PKCS #11 allows no read-only
  // session beside a security officer login.
  if (!rw && token->login == 0) return t.leave(call.finish(CKR_SESSION_READ_WRITE_SO_EXISTS));
  if (token->tokenEngine == nullptr) return t.leave(call.finish(CKR_TOKEN_NOT_PRESENT));
  // The engine and format checks come before the allocation, so a failure here leaves no session
  // behind.
  rv = token->tokenEngine->CheckValidFormat(&token->context);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  pkcsLock();  // the session list and the handle table change under the lock
  PkcsSession* s = allocateSession(token);
  pkcsUnlock();
  if (s == nullptr) return t.leave(call.finish(CKR_HOST_MEMORY));
  s->readOnly = rw ? 0 : 1;
  // Remembers the token's generation at opening; C_CloseSession compares it to decide on a
  // release.
  s->generation = token->generation;
  *phSession = s->handle;
  t.leaving().hex("*phSession", s->handle);
  return t.leave(call.finish(CKR_OK));
}

VX_API CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  vx::Trace t(kComponent, "C_CloseSession");
  t.hex("hSession", hSession).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterForClose(0, hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  // Read now because the session is gone by the time of the comparison.
  const uint32_t generation = s->generation;
  pkcsLock();
  listRemove(&s->links);
  freeSession(s);
  pkcsUnlock();
  // Closing the last valid session ends the login. The release is asked for only if the generation
  // moved since this session was opened: opened at 3 with the token now at 4 sets releaseNow,
  // while still at 3 leaves the flag alone.
  if (countValidSessions(token) == 0) {
    logout(token);
    if (token->generation != generation) token->releaseNow = 1;
  }
  return t.leave(call.finish(CKR_OK));
}

VX_API CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  vx::Trace t(kComponent, "C_CloseAllSessions");
  t.num("slotID", slotID).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  CK_RV rv = call.enterForClose(slotID, 0, nullptr);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  if (isVirtualToken(token)) return t.leave(call.finish(CKR_SLOT_ID_INVALID));
  pkcsLock();
  freeTokenSessions(token);
  pkcsUnlock();
  // Logout and release follow without looking at the generation, and also when the token had no
  // open session.
  logout(token);
  token->releaseNow = 1;
  return t.leave(call.finish(CKR_OK));
}

VX_API CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  vx::Trace t(kComponent, "C_GetSessionInfo");
  t.hex("hSession", hSession).ptr("pInfo", pInfo).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pInfo == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  if (s->formatting != 0) return t.leave(call.finish(CKR_FUNCTION_FAILED));
  PkcsToken* token = call.token();
  pInfo->slotID = token->slotID;
  // The officer state does not look at readOnly, since C_OpenSession refuses read-only sessions
  // under that login. A login value other than 0 or 1 reports a public session.
  switch (token->login) {
    case 0: pInfo->state = CKS_RW_SO_FUNCTIONS; break;
    case 1: pInfo->state = s->readOnly ? CKS_RO_USER_FUNCTIONS : CKS_RW_USER_FUNCTIONS; break;
    default: pInfo->state = s->readOnly ? CKS_RO_PUBLIC_SESSION : CKS_RW_PUBLIC_SESSION; break;
  }
  pInfo->flags = CKF_SERIAL_SESSION | (s->readOnly ? 0 : CKF_RW_SESSION);
  pInfo->ulDeviceError = s->deviceError;
  t.leaving()
      .hex("s->flags", pInfo->flags)
      .num("s->slotID", pInfo->slotID)
      .num("s->state", pInfo->state)
      .hex("s->ulDeviceError", pInfo->ulDeviceError);
  return t.leave(call.finish(CKR_OK));
}

VX_API CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                 CK_ULONG_PTR pulOperationStateLen) {
  vx::Trace t(kComponent, "C_GetOperationState");
  t.hex("hSession", hSession).ptr("pOperationState", pOperationState).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (pulOperationStateLen == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  if (s->formatting != 0) return t.leave(call.finish(CKR_FUNCTION_FAILED));
  if (s->operationA.active == 0 && s->operationB.active == 0)
    return t.leave(call.finish(CKR_OPERATION_NOT_INITIALIZED));
  // Cipher, MAC, sign and verify states hold key material: they stay inside.
  if (s->operationA.active != 0 || !saveable(s->operationB)) return t.leave(call.finish(CKR_STATE_UNSAVEABLE));
  // The capacity must be read before the needed size overwrites it. A null buffer and a too small
  // one both learn the size this way; with 100 passed in, the caller gets CKR_BUFFER_TOO_SMALL and
  // 2504.
  const CK_ULONG capacity = *pulOperationStateLen;
  *pulOperationStateLen = sizeof(SavedState);
  if (pOperationState == nullptr) return t.leave(call.finish(CKR_OK));
  if (capacity < sizeof(SavedState)) return t.leave(call.finish(CKR_BUFFER_TOO_SMALL));
  SavedState st;
  std::memset(&st, 0, sizeof st);
  st.magic = kStateMagic;
  tokenSerial(call.token(), st.serial);
  st.readOnly = s->readOnly;
  st.login = call.token()->login;
  saveSlot(s->operationB, st.opB);
  saveSlot(s->operationA, st.opA);
  // The MAC comes last because it covers the fields and both slots; a field set after it would
  // make the state fail on restore.
  if (!stateMac(st, st.mac)) {
    vxZeroMemory(&st, long(sizeof st));
    return t.leave(call.finish(CKR_FUNCTION_FAILED));
  }
  std::memcpy(pOperationState, &st, sizeof st);
  // The local copy holds hash state, so it is wiped on the failure path and here.
  vxZeroMemory(&st, long(sizeof st));
  return t.leave(call.finish(CKR_OK));
}

VX_API CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                 CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                 CK_OBJECT_HANDLE hAuthenticationKey) {
  vx::Trace t(kComponent, "C_SetOperationState");
  t.hex("hSession", hSession)
      .num("ulOperationStateLen", ulOperationStateLen)
      .hex("hEncryptionKey", hEncryptionKey)
      .hex("hAuthenticationKey", hAuthenticationKey)
      .enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  // A null pointer with a length is a bad argument, while a null pointer with length 0 counts as
  // an invalid state, like a wrong size.
  if (pOperationState == nullptr && ulOperationStateLen != 0) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  if (pOperationState == nullptr || ulOperationStateLen != sizeof(SavedState))
    return t.leave(call.finish(CKR_SAVED_STATE_INVALID));
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  if (s->formatting != 0) return t.leave(call.finish(CKR_FUNCTION_FAILED));

  SavedState st;
  // Checks and restore work on this private copy, so the bytes that were verified are the ones
  // used even if the caller's buffer changes meanwhile.
  std::memcpy(&st, pOperationState, sizeof st);
  unsigned char mac[kMacBytes];
  char serial[16];
  tokenSerial(call.token(), serial);
  rv = CKR_OK;
  // The order matters: mac is compared only after stateMac has filled it, and the slot contents
  // are judged only once the MAC matches. CRYPTO_memcmp takes the same time wherever the bytes
  // differ.
  if (st.magic != kStateMagic || !stateMac(st, mac) || CRYPTO_memcmp(mac, st.mac, kMacBytes) != 0 ||
      !slotWellFormed(st.opA, false) || !slotWellFormed(st.opB, true)) {
    rv = CKR_SAVED_STATE_INVALID;
  } else if (st.login != call.token()->login || st.readOnly != s->readOnly ||
             std::memcmp(st.serial, serial, sizeof serial) != 0) {
    // A genuine state still has to meet the same conditions: saved under user login 1, it is
    // refused after a logout to -1, in a session of the other access mode, or on a token with
    // another serial.
    rv = CKR_SAVED_STATE_INVALID;
  } else if (st.opA.active != 0 && hEncryptionKey == 0) {
    rv = CKR_KEY_NEEDED;
  } else if (st.opB.active != 0 && st.opB.active != CKF_DIGEST && hAuthenticationKey == 0) {
    rv = CKR_KEY_NEEDED;
  } else if (st.opA.active == 0 && hEncryptionKey != 0) {
    rv = CKR_KEY_NOT_NEEDED;
  } else if ((st.opB.active == 0 || st.opB.active == CKF_DIGEST) && hAuthenticationKey != 0) {
    // A digest uses no key, so a handle passed along with it is refused instead of ignored.
    rv = CKR_KEY_NOT_NEEDED;
  } else {
    // The target slots give up what they held before taking the saved ones.
    freeOperationState(&s->operationA);
    // Freeing waits until the checks have passed, so a refused state leaves the running operations
    // untouched. If restoreSlot then fails, both slots end up idle.
    freeOperationState(&s->operationB);
    rv = restoreSlot(st.opB, s->operationB);
  }
  vxZeroMemory(&st, long(sizeof st));
  return t.leave(call.finish(rv));
}

VX_API CK_RV VXC_CreateVirtualSession(CK_SESSION_HANDLE_PTR phSession) noexcept {
  vx::Trace t(kComponent, "VXC_CreateVirtualSession");
  t.ptr("phSession", phSession).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  if (phSession == nullptr) return t.leave(call.finish(CKR_ARGUMENTS_BAD));
  const uint32_t count = getPkcsTokensCount();
  // Without this test, count - 1 would wrap to 0xFFFFFFFF.
  if (count == 0) return t.leave(call.finish(CKR_SLOT_ID_INVALID));
  // Looks for the virtual token in the last slot, so a count of 3 enters slot 2. The check below
  // confirms that it really is the virtual one.
  CK_RV rv = call.enterSlot(count - 1);
  if (rv != CKR_OK) return t.leave(call.finish(rv));
  PkcsToken* token = call.token();
  if (!isVirtualToken(token)) return t.leave(call.finish(CKR_SLOT_ID_INVALID));
  if (findFormattingSession(token) != nullptr) return t.leave(call.finish(CKR_FUNCTION_FAILED));
  pkcsLock();
  // readOnly and generation keep the zeros from allocateSession, which makes a virtual session
  // read/write.
  PkcsSession* s = allocateSession(token);
  pkcsUnlock();
  if (s == nullptr) return t.leave(call.finish(CKR_HOST_MEMORY));
  *phSession = s->handle;
  t.leaving().hex("*phSession", s->handle);
  return t.leave(call.finish(CKR_OK));
}
