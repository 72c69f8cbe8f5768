// The PKCS#11 front end's shared records and plumbing: engine tables, token
// records with their engine context, sessions, calling threads, the handle
// table, token entry and release, and the entry frame of every exported call.
//
// Lock discipline (see docs/frontend.md): the PKCS lock (the global recursive
// mutex plus an owner word that forbids taking it twice) guards the token list,
// every token record, the sessions, the handle table and the thread records.
// An exported call holds it from its prolog to its epilog except while it owns
// a token (after a successful pkcsTokenEnter until pkcsTokenLeave), while it
// waits on its semaphore, during a slot engine's Lock and while joining the
// job worker thread.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

#include "CRYPTO/crypto.h"
#include "TOOL/cardPath.h"
#include "TOOL/memory.h"
#include "cardfs/cache.h"
#include "platform/semaphore.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"

// Defined by the layers that own them.
struct PkcsObject;         // object records (PKCS11/PkcsObject.h)
struct Template;           // attribute templates (PKCS11/PkcsTemplate.h)
struct TokenFormatParams;  // the format request of C_InitToken and formatting sessions
struct FileSystemEngine;   // card file-system table of a card token engine
struct TlvBuffer;          // a software token's decoded file image

// ---- Engine tables -------------------------------------------------------

struct CardContext;
using TokenContext = CardContext;
struct PkcsSlot;

// The handle of an object inside its token engine (a software token's object
// id, a card engine's own reference). Pointer-wide so an engine may keep an
// address in it.
using EngineHandle = CK_ULONG;

// What a token can do itself. GetHardwareCaps writes the words it knows and
// leaves the others as the caller preset them.
struct HardwareCaps {
  uint32_t rndGenerate;       // the token generates random numbers
  uint32_t rsaPrivate;        // the token performs RSA private-key operations
  uint32_t rsaGenerate;       // the token generates RSA key pairs
  uint32_t fips;              // the token runs in FIPS mode
  uint32_t rsaMinKeyBitSize;  // smallest RSA modulus in bits, 0 not reported
  uint32_t rsaMaxKeyBitSize;  // largest RSA modulus in bits, 0 not reported
  uint32_t engineSpecific;    // the engine's own word; not read by the front end
  uint32_t hotp;              // the token computes HOTP values
  uint32_t hotpMinKeySize;    // smallest HOTP key in bytes
  uint32_t hotpMaxKeySize;    // largest HOTP key in bytes
  int32_t startKeyType;       // key type of the formatting start keys, -1 none
  uint32_t strictFips;        // CKM_RSA_X_509 hidden and refused for token keys
};
static_assert(sizeof(HardwareCaps) == 12 * 4, "HardwareCaps is twelve 32-bit words");

// The table of one token kind. Every operation gets the token's context first
// (Probe excepted). Results: 0, a status code or a CKR_* value; the front end
// passes failures on unchanged. Only Flush may be null everywhere; see
// docs/frontend.md for the other operations an engine may leave empty.
struct TokenEngine {
  uint32_t cardToken;                // non-zero for card engines (caches and card marker in use)
  const FileSystemEngine* fsEngine;  // card file system, null for software tokens

  CK_RV (*Probe)(const unsigned char* atr, CK_ULONG atrLen);
  CK_RV (*Init)(TokenContext* ctx, char serial[16]);  // serial pre-filled with blanks
  CK_RV (*Final)(TokenContext* ctx);
  CK_RV (*Lock)(TokenContext* ctx);
  CK_RV (*Unlock)(TokenContext* ctx);
  CK_RV (*Flush)(TokenContext* ctx);
  CK_RV (*CheckValidFormat)(TokenContext* ctx);
  CK_RV (*CheckLoginState)(TokenContext* ctx);
  CK_RV (*GetMarker)(TokenContext* ctx, unsigned char marker[16]);
  CK_RV (*SetMarker)(TokenContext* ctx, const unsigned char marker[16]);
  // *value non-zero when the token has the CKF_ token-flag bit; the caller may preset it.
  CK_RV (*GetTokenFlag)(TokenContext* ctx, CK_FLAGS flag, CK_ULONG* value);
  CK_RV (*GetTokenTotalMem)(TokenContext* ctx, CK_ULONG* bytes);
  CK_RV (*GetTokenFreeMem)(TokenContext* ctx, CK_ULONG* bytes);
  CK_RV (*GetTokenHW)(TokenContext* ctx, CK_VERSION* version);
  CK_RV (*GetTokenFW)(TokenContext* ctx, CK_VERSION* version);
  CK_RV (*GetHardwareCaps)(TokenContext* ctx, HardwareCaps* caps);
  CK_RV (*GetKeyTypeSupported)(TokenContext* ctx, CK_KEY_TYPE keyType);
  CK_RV (*InitToken)(TokenContext* ctx, TokenFormatParams* params);
  CK_RV (*InitPin)(TokenContext* ctx, const unsigned char* pin, CK_ULONG pinLen, CK_ULONG retryMax,
                   CK_ULONG toBeChanged);
  CK_RV (*SetSoPin)(TokenContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen, const unsigned char* newPin,
                    CK_ULONG newLen);
  CK_RV (*SetSoKey)(TokenContext* ctx, const unsigned char* key, CK_ULONG keyLen);
  CK_RV (*SetUserPin)(TokenContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen, const unsigned char* newPin,
                      CK_ULONG newLen, CK_ULONG historySize);
  CK_RV (*LoginSo)(TokenContext* ctx, const unsigned char* pin, CK_ULONG pinLen);
  CK_RV (*LoginSoKey)(TokenContext* ctx, const unsigned char* key, CK_ULONG keyLen);
  CK_RV (*LoginUser)(TokenContext* ctx, const unsigned char* pin, CK_ULONG pinLen);
  CK_RV (*Logout)(TokenContext* ctx);  // must tolerate a device that is not locked
  // Non-zero when the PIN is in the token's history of historySize entries.
  CK_RV (*CheckPinHistory)(TokenContext* ctx, const unsigned char* pin, CK_ULONG pinLen, CK_ULONG historySize);
  CK_RV (*DestroyObject)(TokenContext* ctx, EngineHandle object);
  CK_RV (*ReadObject)(TokenContext* ctx, EngineHandle object, Template* tmpl);
  CK_RV (*GetObjectSize)(TokenContext* ctx, EngineHandle object, CK_ULONG* size);
  // Appends candidate engine handles to `found` (a pointer list, PtrListNode);
  // the engine may list every object it holds, the front end filters.
  CK_RV (*FindObjects)(TokenContext* ctx, Template* search, ListNode* found);
  CK_RV (*CreateObject)(TokenContext* ctx, Template* tmpl, EngineHandle* object);
  CK_RV (*WriteObject)(TokenContext* ctx, EngineHandle object, Template* tmpl);
  CK_RV (*GenKeyPair)(TokenContext* ctx, CK_ULONG modulusBits, Template* prvTemplate, CK_ULONG publicExponent,
                      EngineHandle* prvKey);
  // Raw RSA private operation on an already padded block of len (modulus) bytes.
  CK_RV (*RsaExecPrv)(TokenContext* ctx, EngineHandle key, const unsigned char* in, CK_ULONG len,
                      unsigned char* out);
  CK_RV (*Rsa2ndAuthLogin)(TokenContext* ctx, EngineHandle key, const unsigned char* pin, CK_ULONG pinLen);
  CK_RV (*Rsa2ndAuthLogout)(TokenContext* ctx);
  CK_RV (*CalculateOTP)(TokenContext* ctx, CK_ULONG excludeCounter, unsigned char out[6]);
  CK_RV (*GenerateRandom)(TokenContext* ctx, unsigned char* out, CK_ULONG len);
  CK_RV (*CheckBrokenPrvKey)(TokenContext* ctx, EngineHandle key);
  // *len: in the capacity, out the challenge length.
  CK_RV (*UnlockGetChallenge)(TokenContext* ctx, unsigned char* challenge, CK_ULONG* len);
  CK_RV (*UnlockComplete)(TokenContext* ctx, const unsigned char* response, CK_ULONG responseLen,
                          const unsigned char* newPin, CK_ULONG pinLen, CK_ULONG retryMax, CK_ULONG toBeChanged);
};
constexpr int TOKEN_ENGINE_OPS = 42;
static_assert(sizeof(TokenEngine) == 2 * sizeof(void*) + TOKEN_ENGINE_OPS * sizeof(void*), "42 token operations");

// The table of one slot kind. Card operations take the slot record, the
// others the slot's index inside its engine. next, offset, count and slots
// are written by the registration (tokensInitialize) and belong to it.
struct SlotEngine {
  SlotEngine* next;   // the following registered engine
  uint32_t offset;    // slot ID of the engine's first slot
  uint32_t count;     // number of slots the engine offers
  PkcsSlot** slots;   // count pointers to the slot records (context.slot of each token)
  const char* name;   // "pcsc", "soft" or "simulate"

  CK_RV (*GetSlotCount)(uint32_t* count);
  CK_RV (*Init)();
  CK_RV (*Final)();
  CK_RV (*InitSlot)(PkcsSlot* slot);
  CK_RV (*FinalSlot)(PkcsSlot* slot);
  CK_RV (*Lock)(PkcsSlot* slot);
  CK_RV (*Unlock)(PkcsSlot* slot);
  CK_RV (*Description)(uint32_t index, char* text, CK_ULONG capacity);
  CK_RV (*ATR)(uint32_t index, unsigned char atr[36], CK_ULONG* len);
  CK_RV (*APDU)(PkcsSlot* slot, const unsigned char* command, CK_ULONG len, unsigned char* response,
                CK_ULONG* responseLen);
  CK_RV (*Reset)(PkcsSlot* slot);
  CK_RV (*Ioctl)(PkcsSlot* slot, CK_ULONG code, const unsigned char* in, CK_ULONG inLen, unsigned char* out,
                 CK_ULONG* outLen);
  CK_RV (*GetMarker)(PkcsSlot* slot, unsigned char marker[16]);
  CK_RV (*SetMarker)(PkcsSlot* slot, const unsigned char* marker);  // null forgets the kept marker
  CK_RV (*GetFileSize)(PkcsSlot* slot, CK_ULONG* size);
  CK_RV (*SetFileSize)(PkcsSlot* slot, CK_ULONG size);
  CK_RV (*ReadFile)(PkcsSlot* slot, CK_ULONG offset, void* buffer, CK_ULONG len);
  CK_RV (*WriteFile)(PkcsSlot* slot, CK_ULONG offset, const void* buffer, CK_ULONG len);
  CK_RV (*ReaderType)(uint32_t index, uint32_t* type);
  // Fills one state per slot from states[0] (index -1: every slot of the
  // engine; else the one slot at states[0]): <0 unknown or no reader, 0 no
  // token, >0 token present (changes at every insertion).
  CK_RV (*GetSlotStates)(int32_t* states, int32_t index, int persist);
  CK_RV (*CheckName)(uint32_t index, const char* name);
  CK_RV (*GetEmulate)(uint32_t index, uint32_t* value);
  CK_RV (*SetEmulate)(uint32_t index, uint32_t value);
};
constexpr int SLOT_ENGINE_OPS = 23;
static_assert(sizeof(SlotEngine) == offsetof(SlotEngine, GetSlotCount) + SLOT_ENGINE_OPS * sizeof(void*), "23 slot operations");

// The registered engines of the module (src/slots, src/SOFTTOKEN, src/engines).
extern SlotEngine pcscSlots;
extern SlotEngine softSlots;
extern SlotEngine simSlots;
extern const TokenEngine softToken;
extern const TokenEngine cardosToken;
extern const TokenEngine vxjToken;

// ---- Token records -------------------------------------------------------

// The slot record: the slot's index inside its engine, then the engine's own
// per-slot state (pointer-wide words: PC/SC contexts and handles are long).
struct PkcsSlot {
  uint32_t index;
  uintptr_t data[8];
  // Set by the slot engine when the card was reset by someone else since it
  // was last locked (or during the lock): the card's security state is gone.
  // The front end clears it and drops the token's login.
  uint32_t cardReset;
};

// The part of a token record handed to every engine operation: the card
// context of the card engines, through which every card routine reaches the
// slot engine, the card marker, the token data caches, the saved login keys,
// the current card path and the format progress counters. All fields start
// at zero when the token record is made; the front end sets slotEngine,
// slot.index, serial (blanks before Init), fsEngine, marker and
// markerRenewed, and initialises the caches; the engines own the rest.
struct CardContext {
  SlotEngine* slotEngine;    // null for the virtual token
  PkcsSlot slot;             // index, then the slot engine's own state
  char serial[16];           // blank padded, set by the token engine's Init
  unsigned char marker[16];  // card marker of the current card transaction
  uint32_t markerRenewed;    // the interim marker was written in this card transaction
  uint32_t appletSelected;   // the token applet is selected on the card
  uint32_t smChallengeUses;  // uses left of smChallenge
  unsigned char smChallenge[8];  // card challenge covered by the applet's command MAC
  uint32_t nonceUses;            // uses left of nonce
  unsigned char nonce[8];        // host random value of response-protected applet commands
  uint32_t appletRetryInfo[2];   // retry information read since Init: [0] user, [1] SO
  uint16_t osVersion;            // CardOS version from the ATR, 0 not read yet
  uint32_t layoutKind;           // CardOS card: 5 format5, 4 legacy with marker file, 0 legacy without
  uint32_t legacyFirstLogin;     // the legacy first-login life-cycle check was done
  uint32_t readerType;           // 1 the maker's reader (answers firmware requests), 0 another
  uint32_t tokenSerial;          // numeric token serial
  uint16_t productId;            // from the token firmware, 0 not read or a plain card
  uint16_t firmwareVersion;      // from the token firmware
  Cache pubCache;                // public token data cache
  Cache prvCache;                // private token data cache (items in protected memory)
  struct {
    TlvBuffer* pBuf;  // the software token's image, kept between calls
  } softToken;
  uint32_t userLoggedIn;  // the user is authenticated on the card in the current card lock
  uint32_t soLoggedIn;    // the SO is authenticated on the card in the current card lock
  VX_PROTECT_HANDLE userKey;        // saved user login keys
  VX_PROTECT_HANDLE soKey;          // saved SO login keys
  VX_PROTECT_HANDLE secondAuthKey;  // saved second-authentication key of one private key
  // A legacy FIPS PIN change cut between its two PIN keys: the keys that let
  // the next login of that role finish it (new DF key, old and new MF key);
  // null when none is pending.
  VX_PROTECT_HANDLE legacyFipsChange;
  uint32_t legacyFipsChangeSo;      // the role of that change: 1 SO, 0 user
  CardPath currentPath;             // file selected on the card as far as known; length -1 unknown
  uint32_t dryRun;                  // a format pass that only counts command bytes
  uint32_t bytesSent;               // command bytes counted in the current format pass
  uint32_t bytesTotal;              // byte count of the dry run
  void* progressContext;            // first argument of progressCallback
  CK_RV (*progressCallback)(void* context, uint32_t percent);  // nonzero aborts the format
  const FileSystemEngine* fsEngine;  // word 1 of the chosen token engine
};

struct PkcsToken {
  ListNode links;  // place in the token list (first member)
  TokenContext context;
  const TokenEngine* tokenEngine;  // chosen by probing; null until the first entry
  uint32_t slotID;                 // creation index
  int32_t lock;                    // entry depth of the owning thread
  uint32_t lockState;              // 0 free, 1 slot locked, 2 slot and token engine locked
  uint64_t pending;                // ms time of the last leave | 1 while a delayed release waits
  uint32_t logState;               // trace enable state of the thread that left last
  ListNode objects;                // PkcsObject records
  ListNode sessions;               // PkcsSession records, newest first
  int32_t login;                   // -1 nobody, 0 SO, 1 user
  uint32_t secondAuth;
  VX_PROTECT_HANDLE userPin;    // cached user PIN, null none
  VX_PROTECT_HANDLE secondPin;  // cached second-authentication PIN, null none
  uint32_t generation;          // incremented at every successful token-engine Lock
  uint32_t releaseNow;          // release at the next leave to depth 0
};

// The PkcsToken around a context (engines get only the context).
inline PkcsToken* tokenOfContext(TokenContext* ctx) noexcept {
  return reinterpret_cast<PkcsToken*>(reinterpret_cast<char*>(ctx) - offsetof(PkcsToken, context));
}

// All with the PKCS lock held.
CK_RV tokensInitialize() noexcept;
CK_RV tokensFinalize() noexcept;
bool isVirtualToken(const PkcsToken* token) noexcept;
uint32_t getPkcsTokensCount() noexcept;
PkcsToken* findTokenBySlotID(CK_SLOT_ID slotID) noexcept;
// The token list head (PkcsToken::links), for walks under the PKCS lock.
ListNode* pkcsTokens() noexcept;
CK_RV probeToken(PkcsToken* token, const TokenEngine** out) noexcept;
void cleanToken(PkcsToken* token, bool dropObjects) noexcept;
CK_RV unlockTokenContext(PkcsToken* token) noexcept;
// Job worker: releases tokens whose delay has passed (all while finalising).
void pkcsUnlockPendentTokens() noexcept;
// How many delayed device releases run outside the global lock (read under
// it): the fork handler waits for them.
int pkcsDeviceReleasesRunning() noexcept;
// Registers, once per load of the module, the process-exit handler that
// finalises the front end before OpenSSL's own exit handler runs.
void pkcsRegisterExitHandler() noexcept;
// Called by the cached card file system before the first change of a card
// transaction: 1 and a new interim marker, or 0 when already written.
int needUpdateTokenMarker(TokenContext* ctx, unsigned char out[16]) noexcept;
// Private-cache mode 0, 1 or 2.
int getPrvCacheMode(PkcsToken* token) noexcept;
// No PC/SC context is shared with another component.
inline uintptr_t getCapiScardContext() noexcept { return 0; }

// ---- Operation states and sessions ----------------------------------------

// One operation slot of a session (A: encrypt/decrypt; B: digest, sign,
// verify and the recover operations). Owned by the session.
struct OperationState {
  CK_OBJECT_HANDLE hKey;         // key object, 0 for digests
  CK_MECHANISM_TYPE mechanism;
  CryptoContext ctx;             // host-side cipher, hash, MAC or HMAC state
  CK_ULONG macLen;
  unsigned char* rsaResult;      // heap block (vxAllocateMemory) kept between a size query and the call
  CK_ULONG rsaResultLen;
  uint32_t otpOnToken;
  uint32_t otpExcludeCounter;
  uint32_t otpNextOtp;
  uint32_t otpCounterGiven;
  unsigned char otpCounter[8];
  CK_FLAGS active;  // CKF_* bit of the running operation, 0 idle
};

// Releases rsaResult (wiped), wipes ctx and zeroes the slot.
void freeOperationState(OperationState* op) noexcept;

struct PkcsSession {
  ListNode links;  // place in the token's sessions (first member)
  CK_SESSION_HANDLE handle;
  PkcsToken* token;
  uint32_t readOnly;
  uint32_t deviceError;  // PIN-quality flags of the last PIN check (ulDeviceError)
  uint32_t invalid;      // the token went away; fails at the next use
  uint32_t formatting;   // non-zero for a formatting session
  TokenFormatParams* formatParams;  // format request of a formatting session, null none
  char formatLabel[33];             // label of a formatting session (zero terminated)
  ListNode found;                   // current object search results (PtrListNode)
  ListNode* findActive;             // search cursor, null when no search is active
  OperationState operationA;
  OperationState operationB;
  CK_OBJECT_HANDLE unwrapKey;
  uint32_t generation;  // the token's lock generation at open
};

// With the PKCS lock held (the caller owns the token).
PkcsSession* allocateSession(PkcsToken* token) noexcept;
// Frees the session's objects, format request, search results, operation
// states, handle and record. The caller unlinks it from the token first.
void freeSession(PkcsSession* session) noexcept;
void freeSessionFound(PkcsSession* session) noexcept;
PkcsSession* findSession(PkcsToken* token, CK_SESSION_HANDLE handle) noexcept;
uint32_t countSessions(PkcsToken* token, bool readOnlyOnly) noexcept;
uint32_t countValidSessions(PkcsToken* token) noexcept;
// Unlinks and frees every session of the token.
void freeTokenSessions(PkcsToken* token) noexcept;
// The session that runs formatting on the token, or null.
PkcsSession* findFormattingSession(PkcsToken* token) noexcept;

// Hooks of later layers, called when present (weak references).
// Frees the session objects owned by the session (object layer).
void freeSessionObjects(PkcsSession* session) noexcept;
// Frees a session's format request (formatting layer).
void freeFormatParams(PkcsSession* session) noexcept;
// Frees every object record of the token (object layer).
void freeTokenObjects(PkcsToken* token) noexcept;
// Drops the token objects whose stored serial differs from the token's (object layer).
void dropForeignObjects(PkcsToken* token) noexcept;
// Finds an object of the token by handle (object layer); null when none.
PkcsObject* findTokenObject(PkcsToken* token, CK_OBJECT_HANDLE handle) noexcept;
// Logs the token out: login -1, engine Logout (login layer).
void logoutToken(PkcsToken* token) noexcept;
// The VXCKA_CACHE_PRIVATE value of the token's private-caching feature object
// (object layer; called with the PKCS lock held, tracing off). Not CKR_OK when
// the token has no such object (mode 2 then).
CK_RV readPrivateCachingMode(PkcsToken* token, uint32_t* mode) noexcept;

// ---- Calling threads -----------------------------------------------------

struct PkcsThread {
  ListNode links;  // place in the thread list (first member)
  uint64_t threadId;  // pthread_t of the owner
  vx_sem_t semaphore;
  PkcsToken* ownedToken;
  PkcsToken* awaitedToken;
  uintptr_t scardContext;         // the thread's own PC/SC context (slot engine)
  uint32_t scardContextSession;   // PC/SC connection generation of scardContext
  int64_t scardContextTime;       // ms time of the last check of scardContext
  uint32_t inScardWait;
  uint32_t waitingForTracker;
  uint32_t scardWaitCount;
  uint32_t alive;  // written by the thread-end hook under the global lock
  CK_ULONG hTracker;
  int32_t* lastSlotStates;  // one per token record, null until needed
};

// The PKCS lock. Taking it twice or releasing it without holding it stops the
// process.
void pkcsLock() noexcept;
void pkcsUnlock() noexcept;
// Whether the calling thread holds the PKCS lock.
bool pkcsLockHeld() noexcept;

PkcsThread* getCurrentPkcsThread() noexcept;
// Releases the PKCS lock (held by the caller) for the wait; 1 signalled, 0 time-out.
int threadWait(long ms) noexcept;
void signalPkcsToken(PkcsToken* token) noexcept;
void signalPkcsFinalizator() noexcept;
void signalTrackers(int cancel) noexcept;
// Wakes every live thread record (start of finalisation).
void signalAllPkcsThreads() noexcept;
PkcsThread* getPkcsTokenThread(PkcsToken* token) noexcept;
PkcsThread* findPkcsTrackerThread(CK_ULONG hTracker) noexcept;
PkcsThread* getPkcsThreadForScardWait() noexcept;
// Starts the job worker thread; false when it cannot start.
bool createPkcsJob() noexcept;
void joinPkcsJob() noexcept;
void ensureNoPkcsFunctions() noexcept;
void freePkcsThreads() noexcept;
// Whether the calling thread is the job worker thread.
bool isJobWorkerThread() noexcept;

// Called by the thread-data destructor when a thread ends (global namespace).
void markPkcsThreadToFree(void* threadData);

// In the child of a fork (one thread, the global mutex held): the module's
// records are the parent's. These leave them behind without any engine call
// (no unlock, no release of a PC/SC context, no write-back), close the
// descriptors of software-token files, and make the state that of a module
// that was never initialised.
void tokensForgetAfterFork() noexcept;
void threadsForgetAfterFork() noexcept;

// ---- Handle table ----------------------------------------------------------

enum : uint32_t { HANDLE_SESSION = 1, HANDLE_OBJECT = 2, HANDLE_TRACKER = 3 };

struct HandleEntry {
  ListNode links;
  uint32_t kind;
  CK_ULONG handle;
  void* pointer;  // the PkcsToken of a session, the PkcsObject of an object; null otherwise
};

void pkcsHandlesInitialize() noexcept;
void pkcsHandlesFinalize() noexcept;
// A new handle (28 bits, from 255 up), or 0 when the entry cannot be allocated.
CK_ULONG createPkcsHandle(uint32_t kind, void* pointer) noexcept;
void freePkcsHandle(CK_ULONG handle) noexcept;
HandleEntry* findPkcsHandle(uint32_t kind, CK_ULONG handle) noexcept;
PkcsToken* findTokenBySessionHandle(CK_ULONG handle) noexcept;
// Number of live entries (tests and finalisation checks).
size_t pkcsHandleCount() noexcept;

// ---- Entry frame -------------------------------------------------------------

// Module state, guarded by the PKCS lock.
extern int32_t pkcsRefCount;   // 0 not initialised, n nested, -1 finalising
extern uint32_t pkcsFuncCount;  // calls in flight

// Takes the PKCS lock, checks initialisation, counts the call and clears the
// thread's error information: 0 (lock held) or CKR_CRYPTOKI_NOT_INITIALIZED
// (lock released).
CK_RV pkcsFuncProlog() noexcept;
// Counts the call down, wakes the finalizator at 0, releases the PKCS lock.
void pkcsFuncEpilog() noexcept;
// Whether the module is being finalised or is not initialised.
inline bool pkcsFinalizing() noexcept { return pkcsRefCount <= 0; }

// A status code becomes its CKR_* value; other values pass unchanged.
CK_RV convertErrorToPkcs11(CK_RV value) noexcept;

// Error information shortcuts (index 0 and 3 of the thread's words).
void setExtError(unsigned long value) noexcept;
unsigned long getExtError() noexcept;
void setPqExtInfo(unsigned long flags) noexcept;
unsigned long getPqExtInfo() noexcept;

// The frame of an exported call that works on a token:
//
//   CK_RV C_Foo(CK_SESSION_HANDLE h) noexcept {
//     vx::Trace t("PKCS11.xxx", "C_Foo");
//     PkcsCall call;                       // prolog
//     if (!call.ok()) return t.leave(call.result());
//     PkcsToken* token; PkcsSession* s;
//     CK_RV rv = call.enterSession(h, &s); // token entry (lock released on success)
//     if (rv == CKR_OK) { ... work ... }
//     return t.leave(call.finish(rv));     // leave, convert, epilog
//   }
//
// The destructor finishes a call that was not finished (result ignored).
class PkcsCall {
 public:
  PkcsCall() noexcept : rv_(pkcsFuncProlog()), open_(rv_ == CKR_OK) {}
  ~PkcsCall() { (void)finish(CKR_OK); }
  PkcsCall(const PkcsCall&) = delete;
  PkcsCall& operator=(const PkcsCall&) = delete;

  bool ok() const noexcept { return rv_ == CKR_OK; }
  CK_RV result() const noexcept { return rv_; }
  PkcsToken* token() const noexcept { return token_; }

  // Token entry; the token is kept for the leave in finish().
  CK_RV enterSlot(CK_SLOT_ID slotID) noexcept;
  CK_RV enterSession(CK_SESSION_HANDLE hSession, PkcsSession** session) noexcept;
  CK_RV enterObject(CK_SESSION_HANDLE hSession, PkcsSession** session, CK_OBJECT_HANDLE hObject,
                    PkcsObject** object) noexcept;
  CK_RV enterForClose(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, PkcsSession** session) noexcept;

  // Leaves the entered token early (the PKCS lock is held afterwards).
  void leave() noexcept;
  // Keeps the token entered beyond this call (VXC_BeginTransaction): finish()
  // then only takes the PKCS lock again and runs the epilog.
  void keepEntered() noexcept;
  // Leaves the token (if any), converts the result, runs the epilog.
  CK_RV finish(CK_RV rv) noexcept;

 private:
  CK_RV rv_;
  bool open_;
  bool keep_ = false;
  PkcsToken* token_ = nullptr;
  CK_RV flush_ = CKR_OK;  // a failed write-back at the leave
};

// ---- Token entry and release -----------------------------------------------

// General entry, called with the PKCS lock held. See docs/frontend.md for the
// lock balance: on success the lock is released; on failure it is released
// when *outToken was set, else still held. pkcsTokenLeave followed by the
// epilog restores the balance in every case.
CK_RV pkcsTokenEnter(CK_SLOT_ID slotID, bool forClose, PkcsToken** outToken, CK_SESSION_HANDLE hSession,
                     PkcsSession** outSession, CK_OBJECT_HANDLE hObject, PkcsObject** outObject) noexcept;
CK_RV pkcsSlotEnter(PkcsToken** outToken, CK_SLOT_ID slotID) noexcept;
CK_RV pkcsSessionEnter(PkcsToken** outToken, CK_SESSION_HANDLE hSession, PkcsSession** outSession) noexcept;
CK_RV pkcsObjectEnter(PkcsToken** outToken, CK_SESSION_HANDLE hSession, PkcsSession** outSession,
                      CK_OBJECT_HANDLE hObject, PkcsObject** outObject) noexcept;
CK_RV pkcsTokenEnterForClose(PkcsToken** outToken, CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession,
                             PkcsSession** outSession) noexcept;
// Takes the PKCS lock and leaves the token; returns with the lock held. Null
// does nothing (and takes no lock).
// Leaves the token; returns the result of the token engine's Flush (the
// write-back of a software token), which the call must report when it
// otherwise succeeded.
CK_RV pkcsTokenLeave(PkcsToken* token) noexcept;

// The monotonic millisecond clock of pending releases.
int64_t pkcsNowMs() noexcept;
