// Token records, slot-engine registration and probing, token entry and
// release, and the transaction calls built on entry.
//
// One PkcsToken per slot that a registered slot engine offers, plus the
// virtual token last. A calling thread owns at most one token at a time; the
// first entry locks the slot and the token engine, the leave to depth 0
// either releases at once or leaves the device locked for the job worker
// thread, which releases it 200 ms after the last leave.
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstring>

#include "PKCS11/keycache.h"
#include "PKCS11/pkcs.h"
#include "PKCS11/pkcs_seams.h"
#include "SOFTTOKEN/softslot.h"
#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "slots/pcsc.h"
#include "varnex/vxcrypto.h"

// Layers that may not be present yet; each is called only when linked in.
extern const TokenEngine softToken __attribute__((weak));
void freeTokenObjects(PkcsToken* token) noexcept __attribute__((weak));
void dropForeignObjects(PkcsToken* token) noexcept __attribute__((weak));
PkcsObject* findTokenObject(PkcsToken* token, CK_OBJECT_HANDLE handle) noexcept __attribute__((weak));
CK_RV readPrivateCachingMode(PkcsToken* token, uint32_t* mode) noexcept __attribute__((weak));
void logoutToken(PkcsToken* token) noexcept __attribute__((weak));
// The token data cache layer (cardfs/cache.h).
unsigned long vxCacheInit(Cache* cache, int pub, const char* serial16) noexcept __attribute__((weak));
unsigned long vxCacheFree(Cache* cache) noexcept __attribute__((weak));
unsigned long vxCacheBeginTransaction(Cache* cache, const unsigned char* marker) noexcept __attribute__((weak));
unsigned long vxCacheEndTransaction(Cache* cache, const unsigned char* marker) noexcept __attribute__((weak));
unsigned long vxCacheUpdate(Cache* cache) noexcept __attribute__((weak));

namespace {

constexpr const char* kComponent = "PKCS11.token";

ListNode tokens = {&tokens, &tokens};
uint32_t tokenCount = 0;
SlotEngine* firstSlotEngine = nullptr;

// The engine set of the current initialisation.
vx::seam::EngineSet overrideSet;
bool useOverride = false;

vx::seam::EngineSet engineSet() noexcept {
  if (useOverride) return overrideSet;
  vx::seam::EngineSet s{};
  s.slotEngines[0] = &pcscSlots;
  s.slotEngines[1] = &softSlots;
  s.slotEngines[2] = &simSlots;
  s.softSlotEngine = &softSlots;
  s.softEngine = &softToken;  // null while the software token is not linked in
  s.probeEngines[0] = &cardosToken;
  s.probeEngines[1] = &vxjToken;
  return s;
}
vx::seam::EngineSet currentSet;

inline PkcsToken* tokenOf(ListNode* n) noexcept { return reinterpret_cast<PkcsToken*>(n); }

bool isRemoval(CK_RV rv) noexcept {
  CK_RV r = convertErrorToPkcs11(rv);
  return r == CKR_DEVICE_REMOVED || r == CKR_TOKEN_NOT_PRESENT;
}

void randomMarker(unsigned char marker[16], bool final) noexcept {
  if (vxCryptoRandomGenerate(nullptr, marker, 16) != 0) {
    // The marker only tells card transactions apart; the clock will do.
    int64_t now = pkcsNowMs();
    std::memcpy(marker, &now, sizeof now);
  }
  if (final) marker[0] |= 1;
  else marker[0] &= 0xFE;
}

void cacheFree(Cache* c) noexcept {
  if (c != nullptr && vxCacheFree != nullptr) vxCacheFree(c);
}
void cacheEnd(Cache* c, const unsigned char* marker) noexcept {
  if (c != nullptr && vxCacheEndTransaction != nullptr) vxCacheEndTransaction(c, marker);
}
bool cacheDisabled(const Cache* c) noexcept { return c != nullptr && c->enabled == 0; }

PkcsToken* createPkcsToken(SlotEngine* engine, uint32_t index) noexcept {
  auto* t = static_cast<PkcsToken*>(vxAllocateMemory(long(sizeof(PkcsToken))));
  if (t == nullptr) return nullptr;
  vxZeroMemory(t, long(sizeof(PkcsToken)));
  listInit(&t->objects);
  listInit(&t->sessions);
  t->context.slotEngine = engine;
  t->slotID = tokenCount++;
  t->login = -1;
  listInsertBefore(&t->links, &tokens);
  if (engine != nullptr) {
    t->context.slot.index = index;
    (void)engine->InitSlot(&t->context.slot);
  }
  return t;
}

CK_RV addSlotEngine(SlotEngine* engine) noexcept {
  vx::Trace t(kComponent, "addSlotEngine");
  t.text("name", engine->name).enter();
  uint32_t count = 0;
  if (engine->GetSlotCount(&count) != 0) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  if (count == 0) {
    (void)engine->Final();
    return t.leave(CK_RV(CKR_OK));
  }
  engine->next = nullptr;
  engine->offset = tokenCount;
  engine->count = 0;
  engine->slots = nullptr;
  SlotEngine** tail = &firstSlotEngine;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = engine;
  engine->slots = static_cast<PkcsSlot**>(vxAllocateMemory(long(count * sizeof(PkcsSlot*))));
  if (engine->slots == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  vxZeroMemory(engine->slots, long(count * sizeof(PkcsSlot*)));
  engine->count = count;
  for (uint32_t i = 0; i < count; ++i) {
    PkcsToken* tok = createPkcsToken(engine, i);
    if (tok == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
    engine->slots[i] = &tok->context.slot;
  }
  return t.leave(engine->Init());
}

void freePkcsToken(PkcsToken* token) noexcept {
  const TokenEngine* e = token->tokenEngine;
  if (token->lock > 0 && token->lockState == 2 && !isVirtualToken(token)) {
    // A transaction was still open: its changes were flushed at each leave;
    // the device is released like any other.
    if (e != nullptr && e->Flush != nullptr) (void)e->Flush(&token->context);
    (void)unlockTokenContext(token);
    (void)token->context.slotEngine->Unlock(&token->context.slot);
  } else if (token->pending != 0) {
    // Normally the job worker released it already; when it did not run (the
    // finalisation began before its first pass) the release is made here,
    // slot included, so every lock is matched by its unlock.
    (void)unlockTokenContext(token);
    (void)token->context.slotEngine->Unlock(&token->context.slot);
  }
  freeTokenSessions(token);
  cleanToken(token, true);
  vxFreeMemory(token);
}

// Locks the token after its slot was locked ("lockTokenContext").
CK_RV lockTokenContext(PkcsToken* token) noexcept {
  vx::Trace t(kComponent, "lockTokenContext");
  t.num("slotID", token->slotID).enter();
  TokenContext* ctx = &token->context;
  if (token->tokenEngine == nullptr) {
    const TokenEngine* engine = nullptr;
    CK_RV rv = probeToken(token, &engine);
    if (rv != CKR_OK) return t.leave(rv);
    ctx->fsEngine = engine->fsEngine;
    std::memset(ctx->serial, ' ', sizeof ctx->serial);
    rv = engine->Init(ctx, ctx->serial);
    if (rv != CKR_OK) return t.leave(rv);
    token->tokenEngine = engine;
    if (dropForeignObjects != nullptr) dropForeignObjects(token);
    if (engine->cardToken != 0 && vxCacheInit != nullptr) {
      (void)vxCacheInit(&ctx->pubCache, 1, ctx->serial);
      (void)vxCacheInit(&ctx->prvCache, 0, ctx->serial);
    }
  }
  const TokenEngine* engine = token->tokenEngine;
  bool cacheTransactions = false;
  if (engine->cardToken != 0) {
    if (engine->GetMarker(ctx, ctx->marker) != 0) {
      cacheFree(&ctx->pubCache);
      cacheFree(&ctx->prvCache);
      if (ctx->slotEngine->GetMarker(&ctx->slot, ctx->marker) != 0) {
        randomMarker(ctx->marker, true);
        (void)ctx->slotEngine->SetMarker(&ctx->slot, ctx->marker);
      }
    }
    if (vxCacheBeginTransaction != nullptr) {
      (void)vxCacheBeginTransaction(&ctx->pubCache, ctx->marker);
      (void)vxCacheBeginTransaction(&ctx->prvCache, ctx->marker);
      cacheTransactions = true;
    }
  }
  ctx->markerRenewed = 0;
  CK_RV rv = engine->Lock(ctx);
  if (rv == CKR_OK) {
    ++token->generation;
    token->releaseNow = 0;
  } else if (cacheTransactions) {
    // The next lock begins them again; an open one would refuse that.
    cacheEnd(&ctx->prvCache, ctx->marker);
    cacheEnd(&ctx->pubCache, ctx->marker);
  }
  return t.leave(rv);
}

// A card reset by another program has lost its login: the token forgets it
// as after C_Logout, so private objects are hidden and no operation runs on a
// login that the card no longer has.
void takeUpCardReset(PkcsToken* token) noexcept {
  PkcsSlot& slot = token->context.slot;
  if (slot.cardReset == 0) return;
  slot.cardReset = 0;
  vx::Trace t(kComponent, "takeUpCardReset");
  t.num("slotID", token->slotID).num("login", uint32_t(token->login)).out("card reset: login dropped");
  if ((token->login != -1 || token->secondAuth != 0) && logoutToken != nullptr) logoutToken(token);
  token->login = -1;
}

void markSessionsInvalid(PkcsToken* token) noexcept {
  for (ListNode* n = token->sessions.next; n != &token->sessions; n = n->next)
    reinterpret_cast<PkcsSession*>(n)->invalid = 1;
}

}  // namespace

// ---- Test seam --------------------------------------------------------------------

void vx::seam::setEngineSet(const EngineSet* set) noexcept {
  GlobalLockGuard g;
  useOverride = set != nullptr;
  if (set != nullptr) overrideSet = *set;
}

// ---- Records ----------------------------------------------------------------------

int64_t pkcsNowMs() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

ListNode* pkcsTokens() noexcept { return &tokens; }

bool isVirtualToken(const PkcsToken* token) noexcept { return token->context.slotEngine == nullptr; }

uint32_t getPkcsTokensCount() noexcept { return tokenCount; }

PkcsToken* findTokenBySlotID(CK_SLOT_ID slotID) noexcept {
  for (ListNode* n = tokens.next; n != &tokens; n = n->next) {
    if (tokenOf(n)->slotID == slotID) return tokenOf(n);
  }
  return nullptr;
}

namespace {
// Unlinks every slot engine and frees its slot table; final: the engine is
// told to end (not after a fork, where its state belongs to the parent).
void dropSlotEngines(bool final) noexcept {
  for (SlotEngine* e = firstSlotEngine; e != nullptr;) {
    SlotEngine* next = e->next;
    if (final) (void)e->Final();
    vxFreeMemory(e->slots);
    e->slots = nullptr;
    e->count = 0;
    e->offset = 0;
    e->next = nullptr;
    e = next;
  }
  firstSlotEngine = nullptr;
  tokenCount = 0;
}
}  // namespace

CK_RV tokensInitialize() noexcept {
  vx::Trace t(kComponent, "tokensInitialize");
  t.enter();
  currentSet = engineSet();
  CK_RV rv = CKR_OK;
  for (SlotEngine* e : currentSet.slotEngines) {
    if (e == nullptr) break;
    rv = addSlotEngine(e);
    if (rv != CKR_OK) break;
  }
  if (rv == CKR_OK && createPkcsToken(nullptr, 0) == nullptr) rv = CKR_HOST_MEMORY;
  if (rv != CKR_OK) tokensFinalize();
  return t.leave(rv);
}

CK_RV tokensFinalize() noexcept {
  vx::Trace t(kComponent, "tokensFinalize");
  t.enter();
  while (tokens.next != &tokens) {
    PkcsToken* tok = tokenOf(tokens.next);
    listRemove(&tok->links);
    freePkcsToken(tok);
  }
  dropSlotEngines(true);
  // No kept private key outlives the token records.
  keyCacheClear();
  return t.leave(CK_RV(CKR_OK));
}

CK_RV probeToken(PkcsToken* token, const TokenEngine** out) noexcept {
  vx::Trace t(kComponent, "probvIvizu");
  t.num("slotID", token->slotID).enter();
  const TokenEngine* engine = token->tokenEngine;
  if (engine == nullptr) {
    SlotEngine* se = token->context.slotEngine;
    if (se == nullptr) return t.leave(CK_RV(CKR_SLOT_ID_INVALID));
    if (se == currentSet.softSlotEngine) {
      engine = currentSet.softEngine;
      if (engine == nullptr) return t.leave(CK_RV(CKR_TOKEN_NOT_PRESENT));
    } else {
      unsigned char atr[36];
      CK_ULONG len = sizeof atr;
      CK_RV rv = se->ATR(token->context.slot.index, atr, &len);
      if (rv != CKR_OK) return t.leave(rv);
      if (len > sizeof atr) len = sizeof atr;
      t.buf("ATR", atr, len);
      for (const TokenEngine* e : currentSet.probeEngines) {
        if (e == nullptr) break;
        if (e->Probe(atr, len) == 0) {
          engine = e;
          break;
        }
      }
      if (engine == nullptr) return t.leave(CK_RV(CKR_TOKEN_NOT_RECOGNIZED));
    }
  }
  if (out != nullptr) *out = engine;
  return t.leave(CK_RV(CKR_OK));
}

void cleanToken(PkcsToken* token, bool dropObjects) noexcept {
  vx::Trace t(kComponent, "cleanToken");
  t.num("slotID", token->slotID).flag("dropObjects", dropObjects).enter();
  if (dropObjects && freeTokenObjects != nullptr) freeTokenObjects(token);
  token->secondAuth = 0;
  token->login = -1;
  TokenContext* ctx = &token->context;
  if (const TokenEngine* e = token->tokenEngine) {
    (void)e->Final(ctx);
    for (VX_PROTECT_HANDLE* h : {&ctx->userKey, &ctx->soKey, &ctx->secondAuthKey, &ctx->legacyFipsChange}) {
      if (*h != nullptr) vxProtectMemFree(*h);
      *h = nullptr;
    }
    if (e->cardToken != 0) {
      cacheFree(&ctx->pubCache);
      cacheFree(&ctx->prvCache);
    }
  }
  token->tokenEngine = nullptr;
  if (token->userPin != nullptr) vxProtectMemFree(token->userPin);
  if (token->secondPin != nullptr) vxProtectMemFree(token->secondPin);
  token->userPin = nullptr;
  token->secondPin = nullptr;
  if (ctx->slotEngine != nullptr) (void)ctx->slotEngine->FinalSlot(&ctx->slot);
  t.leave(0);
}

CK_RV unlockTokenContext(PkcsToken* token) noexcept {
  vx::Trace t(kComponent, "unlockTokenContext");
  t.num("slotID", token->slotID).enter();
  token->pending = 0;
  TokenContext* ctx = &token->context;
  if (const TokenEngine* e = token->tokenEngine) {
    if (e->cardToken != 0 && getPrvCacheMode(token) == 1) cacheFree(&ctx->prvCache);
    (void)e->Unlock(ctx);
    if (e->cardToken != 0) {
      if (ctx->markerRenewed != 0) {
        randomMarker(ctx->marker, true);
        (void)e->SetMarker(ctx, ctx->marker);
        (void)ctx->slotEngine->SetMarker(&ctx->slot, ctx->marker);
        ctx->markerRenewed = 0;
      }
      cacheEnd(&ctx->prvCache, ctx->marker);
      cacheEnd(&ctx->pubCache, ctx->marker);
    }
  }
  return t.leave(CK_RV(CKR_OK));
}

int needUpdateTokenMarker(TokenContext* ctx, unsigned char out[16]) noexcept {
  if (ctx->markerRenewed != 0) return 0;
  ctx->markerRenewed = 1;
  if (true && vxCacheUpdate != nullptr) (void)vxCacheUpdate(&ctx->pubCache);
  if (ctx->slotEngine != nullptr) (void)ctx->slotEngine->SetMarker(&ctx->slot, nullptr);
  randomMarker(out, false);
  return 1;
}

int getPrvCacheMode(PkcsToken* token) noexcept {
  uint32_t mode = 2;
  if (readPrivateCachingMode != nullptr && readPrivateCachingMode(token, &mode) == CKR_OK && mode <= 2)
    return int(mode);
  return 2;
}

namespace {
// A host that exits without C_Finalize tears OpenSSL down in its own exit
// handler; the module's unload code runs only after that, so its C_Finalize
// (and a delayed release of the job worker meanwhile: the token caches end
// their transactions with OpenSSL's random numbers) would use a library
// already gone. This handler, registered after OpenSSL's, finalises the front
// end first, as the unload code would.
void finalizeAtExit() {
  dllFinalization = 1;
  (void)C_Finalize(nullptr);
}
}  // namespace

void pkcsRegisterExitHandler() noexcept {
  static bool registered = false;
  GlobalLockGuard g;
  if (registered) return;
  registered = true;
  // OpenSSL registers its own exit handler with the first initialisation
  // beyond its base (a call without options returns before that): starting it
  // here makes this handler, registered later, run before OpenSSL's.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  (void)atexit(finalizeAtExit);
}

namespace {
// Delayed device releases the job worker is running outside the global lock;
// changed and read under it.
int releasesRunning = 0;
}  // namespace

int pkcsDeviceReleasesRunning() noexcept { return releasesRunning; }

void pkcsUnlockPendentTokens() noexcept {
  PkcsThread* me = getCurrentPkcsThread();
  if (me == nullptr) return;
  for (;;) {
    PkcsToken* due = nullptr;
    const int64_t now = pkcsNowMs();
    for (ListNode* n = tokens.next; n != &tokens; n = n->next) {
      PkcsToken* tok = tokenOf(n);
      if (tok->pending == 0 || getPkcsTokenThread(tok) != nullptr) continue;
      if (pkcsRefCount <= 0 || now - int64_t(tok->pending & ~uint64_t(1)) >= 200) {
        due = tok;
        break;
      }
    }
    if (due == nullptr) return;
    vx::Trace t(kComponent, "pkcsUnlockPendentTokens");
    t.num("slotID", due->slotID).enter();
    me->ownedToken = due;
    ++releasesRunning;
    pkcsUnlock();
    (void)unlockTokenContext(due);
    (void)due->context.slotEngine->Unlock(&due->context.slot);
    if (countValidSessions(due) == 0) cleanToken(due, false);
    pkcsLock();
    --releasesRunning;
    me->ownedToken = nullptr;
    signalPkcsToken(due);
    t.leave(0);
  }
}

// ---- After a fork ------------------------------------------------------------------------

namespace {
// Token records of the parent, left behind in a child: kept reachable, never
// used again.
ListNode forsakenTokens = {&forsakenTokens, &forsakenTokens};
}  // namespace

void tokensForgetAfterFork() noexcept {
  releasesRunning = 0;  // the job worker is not in the child
  for (ListNode* n = tokens.next; n != &tokens; n = n->next) {
    PkcsToken* tok = tokenOf(n);
    // The software token's file lock belongs to the open file that parent and
    // child share: closing the child's descriptor never releases it while the
    // parent keeps its own; an unlock from here would.
    if (tok->context.slotEngine == &softSlots) {
      const int fd = softSlotDescriptor(&tok->context.slot);
      if (fd >= 0) (void)::close(fd);
      tok->context.slot.data[0] = 0;
    }
  }
  listMoveAll(&forsakenTokens, &tokens);
  dropSlotEngines(false);
  pcscForgetAfterFork();
  keyCacheClear();
}

// ---- Entry and release ----------------------------------------------------------------

CK_RV pkcsTokenEnter(CK_SLOT_ID slotID, bool forClose, PkcsToken** outToken, CK_SESSION_HANDLE hSession,
                     PkcsSession** outSession, CK_OBJECT_HANDLE hObject, PkcsObject** outObject) noexcept {
  vx::Trace t(kComponent, "pkcsTokenEnter");
  t.num("slotID", slotID).flag("forClose", forClose).hex("hSession", hSession).hex("hObject", hObject).enter();
  *outToken = nullptr;
  if (outSession != nullptr) *outSession = nullptr;
  if (outObject != nullptr) *outObject = nullptr;
  PkcsThread* me = getCurrentPkcsThread();
  if (me == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  PkcsToken* token;
  if (outSession != nullptr) {
    token = findTokenBySessionHandle(hSession);
    if (token == nullptr) return t.leave(CK_RV(CKR_SESSION_HANDLE_INVALID));
  } else {
    token = findTokenBySlotID(slotID);
    if (token == nullptr) return t.leave(CK_RV(CKR_SLOT_ID_INVALID));
  }
  if (me->ownedToken != nullptr && me->ownedToken != token) return t.leave(CK_RV(CKR_FUNCTION_FAILED));
  if (me->ownedToken != token) {
    for (;;) {
      PkcsThread* owner = getPkcsTokenThread(token);
      if (owner == nullptr || owner == me) break;
      me->awaitedToken = token;
      (void)threadWait(-1);
      me->awaitedToken = nullptr;
      if (pkcsFinalizing()) return t.leave(CK_RV(CKR_CRYPTOKI_NOT_INITIALIZED));
    }
    if (token->lock > 0) {
      // Entered by a thread that ended without leaving (a transaction left
      // open): its depth is void; the device it locked is reused as after a
      // delayed release.
      token->lock = 0;
      if (token->lockState == 2 && !isVirtualToken(token)) token->pending = uint64_t(pkcsNowMs()) | 1;
    }
    me->ownedToken = token;
  }
  *outToken = token;
  ++token->lock;

  CK_RV rv = CKR_OK;
  if (outSession != nullptr) {
    PkcsSession* s = findSession(token, hSession);
    if (s == nullptr) {
      rv = CKR_SESSION_HANDLE_INVALID;
      goto done;
    }
    if (s->invalid != 0) {
      listRemove(&s->links);
      freeSession(s);
      rv = CKR_DEVICE_REMOVED;
      goto done;
    }
    *outSession = s;
  }
  if (outObject != nullptr) {
    PkcsObject* o = findTokenObject != nullptr ? findTokenObject(token, hObject) : nullptr;
    if (o == nullptr) {
      rv = CKR_OBJECT_HANDLE_INVALID;
      goto done;
    }
    *outObject = o;
  }
  if (token->lock > 1) goto done;
  if (forClose && token->context.soLoggedIn == 0 && token->context.userLoggedIn == 0) goto done;
  if (token->pending == 0 && !isVirtualToken(token)) {
    if (token->tokenEngine == nullptr) {
      rv = probeToken(token, nullptr);
      if (rv != CKR_OK) goto failed;
    }
    pkcsUnlock();
    rv = token->context.slotEngine->Lock(&token->context.slot);
    pkcsLock();
    if (rv != CKR_OK) goto failed;
    token->lockState = 1;
    if (pkcsFinalizing()) {
      rv = CKR_CRYPTOKI_NOT_INITIALIZED;
      goto done;
    }
    rv = lockTokenContext(token);
    if (rv != CKR_OK) goto failed;
  }
  token->lockState = 2;
  takeUpCardReset(token);
  if (outObject != nullptr) {
    PkcsObject* o = findTokenObject != nullptr ? findTokenObject(token, hObject) : nullptr;
    if (o == nullptr) rv = CKR_OBJECT_HANDLE_INVALID;
    *outObject = o;
  }
  goto done;
failed:
  if (isRemoval(rv)) {
    markSessionsInvalid(token);
    cleanToken(token, true);
    if (forClose) rv = CKR_OK;
  }
done:
  pkcsUnlock();
  return t.leave(rv);
}

CK_RV pkcsSlotEnter(PkcsToken** outToken, CK_SLOT_ID slotID) noexcept {
  CK_RV rv = pkcsTokenEnter(slotID, false, outToken, 0, nullptr, 0, nullptr);
  if (isRemoval(rv)) {
    pkcsTokenLeave(*outToken);
    rv = pkcsTokenEnter(slotID, false, outToken, 0, nullptr, 0, nullptr);
  }
  return rv;
}

CK_RV pkcsSessionEnter(PkcsToken** outToken, CK_SESSION_HANDLE hSession, PkcsSession** outSession) noexcept {
  return pkcsTokenEnter(0, false, outToken, hSession, outSession, 0, nullptr);
}

CK_RV pkcsObjectEnter(PkcsToken** outToken, CK_SESSION_HANDLE hSession, PkcsSession** outSession,
                      CK_OBJECT_HANDLE hObject, PkcsObject** outObject) noexcept {
  return pkcsTokenEnter(0, false, outToken, hSession, outSession, hObject, outObject);
}

CK_RV pkcsTokenEnterForClose(PkcsToken** outToken, CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession,
                             PkcsSession** outSession) noexcept {
  return pkcsTokenEnter(slotID, true, outToken, hSession, outSession, 0, nullptr);
}

CK_RV pkcsTokenLeave(PkcsToken* token) noexcept {
  if (token == nullptr) return CKR_OK;
  pkcsLock();
  vx::Trace t(kComponent, "pkcsTokenLeave");
  t.num("slotID", token->slotID).enter();
  // While the module is being finalised the leave still runs in full: the
  // records are freed only after every call in flight has left, and the
  // token's changes must reach its device first.
  const bool finalizing = pkcsFinalizing();
  TokenContext* ctx = &token->context;
  const TokenEngine* e = token->tokenEngine;
  if (e != nullptr && e->cardToken != 0) {
    const int mode = getPrvCacheMode(token);
    if (cacheDisabled(&ctx->prvCache) ||
        (token->lockState == 2 && (mode == 0 || (mode == 1 && token->login == -1))))
      cacheFree(&ctx->prvCache);
    if (cacheDisabled(&ctx->pubCache)) cacheFree(&ctx->pubCache);
  }
  CK_RV flushed = CKR_OK;
  if (e != nullptr && e->Flush != nullptr) flushed = e->Flush(ctx);
  if (token->lockState == 2 && !isVirtualToken(token)) takeUpCardReset(token);
  if (--token->lock > 0) return t.leave(flushed);
  token->lock = 0;
  const bool now = token->releaseNow != 0 || finalizing;
  if (now && token->pending != 0) {
    token->pending = 0;
    token->lockState = 2;
  }
  if (isVirtualToken(token)) token->lockState = 0;
  if (token->lockState == 2) {
    if (now) {
      (void)unlockTokenContext(token);
      token->lockState = 1;
    } else {
      token->pending = uint64_t(pkcsNowMs()) | 1;
      token->lockState = 0;
    }
  }
  if (token->lockState == 1) {
    (void)ctx->slotEngine->Unlock(&ctx->slot);
    token->lockState = 0;
  }
  if (token->pending == 0 && countValidSessions(token) == 0) cleanToken(token, false);
  if (PkcsThread* me = getCurrentPkcsThread()) {
    if (me->ownedToken == token) me->ownedToken = nullptr;
  }
  signalPkcsToken(token);
  return t.leave(flushed);
}

// ---- Transactions ----------------------------------------------------------------------

VX_API CK_RV VXC_BeginTransaction(CK_SESSION_HANDLE hSession) noexcept {
  vx::Trace t(kComponent, "VXC_BeginTransaction");
  t.hex("hSession", hSession).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  PkcsSession* s = nullptr;
  CK_RV rv = call.enterSession(hSession, &s);
  if (rv == CKR_OK) call.keepEntered();
  return t.leave(call.finish(rv));
}

VX_API CK_RV VXC_EndTransaction(CK_SESSION_HANDLE hSession) noexcept {
  vx::Trace t(kComponent, "VXC_EndTransaction");
  t.hex("hSession", hSession).enter();
  PkcsCall call;
  if (!call.ok()) return t.leave(call.result());
  PkcsToken* token = findTokenBySessionHandle(hSession);
  if (token == nullptr) return t.leave(call.finish(CKR_SESSION_HANDLE_INVALID));
  PkcsThread* me = getCurrentPkcsThread();
  if (token->lock == 0 || me == nullptr || me->ownedToken != token) return t.leave(call.finish(CKR_FUNCTION_FAILED));
  pkcsUnlock();
  pkcsTokenLeave(token);
  return t.leave(call.finish(CKR_OK));
}
