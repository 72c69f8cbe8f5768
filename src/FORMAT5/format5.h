// The format5 on-card layout, shared by CardOS cards (layout kind 5) and by
// every token that runs the token applet.
//
// The layout is a small tree of DFs and transparent EFs, always reached
// through the cached card file system (cardfs/cardfs.h):
//
//   6666                 administration DF: SO key file 000F and the SO keys
//   6666/000F            SO key file (its presence means the token has an SO)
//   6666/5000            user DF: user key file, policy files, objects
//   6666/5000/000F       user key file (its presence means a user PIN exists)
//   6666/5000/0001..000D marker, label, policy, history, version, ... files
//   6666/5000/0220       object DF: one EF or DF per object
//
// Object handles are either the 16-bit file id of an entry of the object DF
// (bits 12 to 15 the object class: 0 data, 1 certificate, 2 public key,
// 3 private key, 4 secret key; classes 1 and 3 are DFs) or one of the fixed
// handles of the hardware-feature objects and the HOTP object, which lie
// above 0xFFFF and are never file ids.
//
// Every routine takes the token context first; results mix CKR_* values and
// status codes (VX_E_*) as everywhere in the card side.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"
#include "TOOL/cardPath.h"

struct Template;
struct TemplateAttr;
struct ListNode;
struct SmDef;

// ---- Path constants (filled once by format5_Init) ---------------------------

extern CardPath format5AdminDir;            // 6666
extern CardPath format5AdminFile;           // 6666/000F
extern CardPath format5UserDir;             // 6666/5000
extern CardPath format5UserFile;            // 6666/5000/000F
extern CardPath format5Marker;              // 6666/5000/0001
extern CardPath format5LabelFile;           // 6666/5000/0002
extern CardPath format5PinPolicyFile;       // 6666/5000/0003
extern CardPath format5PinHistoryFile;      // 6666/5000/0004
extern CardPath format5PinAgeFile;          // 6666/5000/0005
extern CardPath format5PinChangeFile;       // 6666/5000/0006
extern CardPath format5PrvCachePolicyFile;  // 6666/5000/0007
extern CardPath format5CapiFile;            // 6666/5000/0008
extern CardPath format52ndAuthPolicyFile;   // 6666/5000/0009
extern CardPath format5VersionFile;         // 6666/5000/000A
extern CardPath cmPkiFile;                  // 6666/5000/000B (never created, only deleted)
extern CardPath format5UserPinIter;         // 6666/5000/000D
extern CardPath format5Pkcs11Dir;           // 6666/5000/0220
extern CardPath cmFilesDir;                 // 6666/5000/B000

// File ids of the layout (the last element of the paths above).
enum : uint16_t {
  FORMAT5_FID_ADMIN_DIR = 0x6666,
  FORMAT5_FID_USER_DIR = 0x5000,
  FORMAT5_FID_KEY_FILE = 0x000F,
  FORMAT5_FID_OBJECT_DIR = 0x0220,
  FORMAT5_FID_RECORD = 0x0001,      // record file inside a certificate or private-key DF
  FORMAT5_FID_CERT_VALUE = 0x0002,  // value file inside a certificate DF
};

// ---- Object handles -----------------------------------------------------------

// Fixed handles of the feature objects and the HOTP object.
enum : CK_ULONG {
  FORMAT5_H_TOKEN_OBJECT = 0x200000,  // vxckh_TokenObject, always listed
  FORMAT5_H_PIN_POLICY = 0x210000,    // vxckh_PinPolicy, when the PIN-quality file exists
  FORMAT5_H_SO_UNLOCK = 0x220000,     // vxckh_SoUnlock, when the SO key file exists
  FORMAT5_H_PRV_CACHING = 0x230000,   // vxckh_PrivateCaching, when login is required
  FORMAT5_H_2ND_AUTH = 0x240000,      // vxckh_2ndAuth, always listed
  FORMAT5_H_HOTP = 0x250000,          // the HOTP key (CKO_OTP_KEY), when the card engine lists it
  FORMAT5_H_CAPI = 0x270000,          // vxckh_Capi, always listed
};

// Object classes of file-id handles (the CKO_* value of the object).
enum : int {
  FORMAT5_CLASS_DATA = 0,
  FORMAT5_CLASS_CERT = 1,
  FORMAT5_CLASS_PUBLIC = 2,
  FORMAT5_CLASS_PRIVATE = 3,
  FORMAT5_CLASS_SECRET = 4,
  FORMAT5_CLASS_COUNT = 5,  // ids of class 5 to 15 are not objects
};

// The class of a file-id handle (bits 12 to 15); -1 for a handle above 0xFFFF.
inline int format5HandleClass(CK_ULONG handle) noexcept { return handle > 0xFFFF ? -1 : int(handle >> 12); }
// True for one of the seven fixed handles.
inline bool format5IsFixedHandle(CK_ULONG handle) noexcept {
  return handle == FORMAT5_H_TOKEN_OBJECT || handle == FORMAT5_H_PIN_POLICY ||
         handle == FORMAT5_H_SO_UNLOCK || handle == FORMAT5_H_PRV_CACHING || handle == FORMAT5_H_2ND_AUTH ||
         handle == FORMAT5_H_HOTP || handle == FORMAT5_H_CAPI;
}

// Version file bytes: layout version, FIPS, colour, HMAC-SHA1, initialiser
// version major and minor.
constexpr int FORMAT5_VERSION_FILE_SIZE = 6;
constexpr uint8_t FORMAT5_LAYOUT_VERSION = 5;
// Initialiser version reported when the version file cannot be read: 4.55.
constexpr uint16_t FORMAT5_DEFAULT_PKI_VERSION = 0x3704;
// Longest token label.
constexpr int FORMAT5_LABEL_SIZE = 32;

// ---- Token level ---------------------------------------------------------------

// 0, or CKR_TOKEN_NOT_RECOGNIZED when the card holds no whole format5 format
// (format5FormatState), CKR_DEVICE_ERROR when the card did not tell; a
// logged-in user skips the check.
CK_RV format5CheckValidFormat(CardContext* ctx) noexcept;
// 1 when the card holds a whole format5 format: the version file, the
// format's last write, with its layout version (and on CardOS its update
// condition closed); 0 when it does not (the file missing or another
// version); -1 when the card or reader failed to answer.
int format5FormatState(CardContext* ctx) noexcept;
// format5FormatState as 1 or 0 (no answer is 0).
int format5IsFormatted(CardContext* ctx) noexcept;
// *value answered for the flags the layout knows, else unchanged; 0, or
// CKR_DEVICE_ERROR when the card did not answer the flag's question.
CK_RV format5GetTokenFlag(CardContext* ctx, CK_FLAGS flag, CK_ULONG* value) noexcept;
// 0, or CKR_MECHANISM_INVALID.
CK_RV format5GetKeyTypeSupported(CardContext* ctx, CK_KEY_TYPE keyType) noexcept;
// Handles (uintptr_t values of a pointer list) appended to found; 0, or the
// failure of a listing the card did not answer.
CK_RV format5FindObjects(CardContext* ctx, Template* search, ListNode* found) noexcept;
CK_RV format5CreateObject(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept;
CK_RV format5DestroyObject(CardContext* ctx, EngineHandle object) noexcept;
// 0 or the first hard error; per-attribute results in the template.
CK_RV format5ReadObject(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept;
CK_RV format5WriteObject(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept;
CK_RV format5GetObjectSize(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept;

// 1 when the card's file-system engine is the CardOS one, else 0.
int format5IsCardos(CardContext* ctx) noexcept;
// 1 when byte 1 of the version file is nonzero; 0 when zero or unreadable.
int format5IsFips(CardContext* ctx) noexcept;
// The same question with a third answer: 1 or 0 (0 also without the version
// file or the byte), -1 when the card or reader failed.
int format5FipsState(CardContext* ctx) noexcept;
// Asked at the start of a PIN or key operation, whose key scheme follows the
// answer: 0, or CKR_DEVICE_ERROR when the card did not answer (the operation
// then sends nothing, rather than a key of the other scheme that the card
// would count as a wrong PIN). Answered, the version file is in the cache
// for the rest of the operation.
CK_RV format5AskFips(CardContext* ctx) noexcept;
// 1 when the card can be formatted in FIPS mode.
int format5IsFipsSupported(CardContext* ctx) noexcept;
// Colour code 0 to 8 of the version file; -1 when larger or unreadable.
int format5GetColor(CardContext* ctx) noexcept;
// One byte of the version file for a question that must not take "the card
// could not be asked" for an answer: the byte, -1 when the card holds no
// version file (it answers the read with not found or a refusal: no format5
// layout), or the error of a card that failed the read (nothing set).
CK_RV format5QueryVersionByte(CardContext* ctx, uint16_t offset, int* value) noexcept;
// Bytes 4 and 5 of the version file (byte 5 high); 0x3704 when unreadable.
uint16_t format5GetPkiInitVersion(CardContext* ctx) noexcept;
// The same as a question: 0 with *version (0x3704 when the card holds no
// version file or no such bytes), or the error of a card that failed the read.
CK_RV format5QueryPkiInitVersion(CardContext* ctx, uint16_t* version) noexcept;
// Appends the handles of one class (0 to 4) or of all classes (-1) in card
// order; the directory result.
CK_RV format5ListRegularObj(CardContext* ctx, int cls, ListNode* found) noexcept;
// Answers one attribute of the token object. Always 0.
CK_RV format5ReadTokenObjAttr(CardContext* ctx, TemplateAttr* attr) noexcept;

// ---- Objects and certificates ------------------------------------------------------

CK_RV format5CreateRegular(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept;
CK_RV format5CreateCert(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept;
// Creates the record file of the object whose id is given (private keys too).
CK_RV format5CreateRegularFile(CardContext* ctx, uint16_t fileId, Template* tmpl) noexcept;
// A free file id of the class.
CK_RV format5GetFreeFileId(CardContext* ctx, int cls, uint16_t* fileId) noexcept;
// The delete condition to use for an object of the class owned by ac.
uint8_t format5GetDelOwner(CardContext* ctx, int cls, uint8_t ac) noexcept;
CK_RV format5WriteRegular(CardContext* ctx, EngineHandle object, Template* tmpl) noexcept;
CK_RV format5ReadRegularAttr(CardContext* ctx, EngineHandle object, TemplateAttr* attr) noexcept;
CK_RV format5ReadCertAttr(CardContext* ctx, EngineHandle object, TemplateAttr* attr) noexcept;
CK_RV format5DelRegular(CardContext* ctx, EngineHandle object) noexcept;
CK_RV format5DelCert(CardContext* ctx, EngineHandle object) noexcept;
// The record of a certificate or private key is its presence: a DF without a
// record is what an interrupted creation or destroy left, never an object.
// True when the object's record is on the card (an interrupted replacement
// of it is settled first).
bool format5HasRecord(CardContext* ctx, uint16_t id) noexcept;
// Removes what is left of a certificate or private-key DF once its record is
// gone: every file in it, then the DF. Missing pieces are no error.
CK_RV format5RemoveObjectDir(CardContext* ctx, uint16_t id) noexcept;
// Destroys a certificate or private key: the record first (the object is
// then gone), then the rest of its DF. A destroy interrupted after the record
// is complete as far as callers see; a repeat, or the next listing, removes
// what is left.
CK_RV format5DelObjectDir(CardContext* ctx, EngineHandle object) noexcept;
CK_RV format5GetSize_Regular(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept;
CK_RV format5GetSize_Cert(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept;
// Path building: 0220/id; the record path (0220/id, plus 0001 for classes 1
// and 3); a certificate's value file 0220/id/0002.
void format5GetRegularDir(CardPath* path, uint16_t id) noexcept;
void format5GetRegularPath(CardPath* path, uint16_t id) noexcept;
void getCertValuePath(CardPath* path, uint16_t id) noexcept;

// ---- Token features ---------------------------------------------------------------

// Readers always answer 0 and mark attributes they do not serve.
CK_RV format5ReadPQAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
CK_RV format5WritePQ(CardContext* ctx, Template* tmpl) noexcept;
CK_RV format5ReadPrvCacheAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
CK_RV format5WritePrvCache(CardContext* ctx, Template* tmpl) noexcept;
CK_RV format5Read2ndAuthAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
CK_RV format5Write2ndAuth(CardContext* ctx, Template* tmpl) noexcept;
CK_RV format5ReadCapiAttr(CardContext* ctx, TemplateAttr* attr) noexcept;
CK_RV format5WriteCapi(CardContext* ctx, Template* tmpl) noexcept;
// The 30-byte PIN-quality image for formatting; *size becomes 30.
constexpr int FORMAT5_PQ_IMAGE_SIZE = 30;
CK_RV format5ConstructPQ(CardContext* ctx, Template* policy, uint8_t out[FORMAT5_PQ_IMAGE_SIZE],
                         CK_ULONG* size) noexcept;

// ---- Formatting --------------------------------------------------------------------

// 0, or CKR_TEMPLATE_INCONSISTENT with an extended error.
CK_RV cardos_format5CheckFormatParameters(CardContext* ctx, Template* tokenTemplate) noexcept;
// Lays the format5 file system onto a prepared card. state: the applet
// engine's minidriver state area (not used on CardOS).
CK_RV format5FormatFS(CardContext* ctx, uint8_t* state, TokenFormatParams* params) noexcept;
// Creates one feature EF of the size in the current DF, readable by anyone,
// updatable under access condition c, every other condition never; data
// (may be null) is written into it.
CK_RV createFeatureFile(CardContext* ctx, uint16_t fid, const uint8_t* data, uint16_t size, uint8_t c) noexcept;

// ---- PIN keys and login ------------------------------------------------------------

// Length of one PIN-derived 3DES key and of a key-file salt.
constexpr int FORMAT5_KEY_SIZE = 24;
constexpr int FORMAT5_SALT_SIZE = 20;
constexpr int FORMAT5_PIN_KEYS = 5;
// Key-file offsets.
constexpr uint16_t FORMAT5_KF_SALT1 = 0;        // salt of the first key set
constexpr uint16_t FORMAT5_KF_SALT2 = 20;       // salt of the second key set
constexpr uint16_t FORMAT5_KF_CHANGING = 40;    // nonzero while a PIN change is half done
constexpr uint16_t FORMAT5_KF_RETRY = 41;       // retries left (CardOS copy of the counter)
constexpr uint16_t FORMAT5_KF_RETRY_MAX = 42;   // retry maximum (CardOS)
constexpr uint16_t FORMAT5_KEY_FILE_SIZE = 43;  // CardOS and FIPS applet cards
// Default PBE iteration count (SO always, user without an iteration file).
constexpr uint32_t FORMAT5_DEFAULT_ITER = 999;

// Saved login keys (a protected-memory block, flags 3): CardOS key0, key1
// (48 bytes); FIPS applet key0, key1, key3, key2, key4 (120 bytes); other
// applet cards key0 (24 bytes).
constexpr uint32_t FORMAT5_SAVED_CARDOS = 48;
constexpr uint32_t FORMAT5_SAVED_APPLET_FIPS = 120;
constexpr uint32_t FORMAT5_SAVED_APPLET = 24;
// Offsets of the keys in a saved block.
constexpr int FORMAT5_SAVED_KEY0 = 0;
constexpr int FORMAT5_SAVED_KEY1 = 24;
constexpr int FORMAT5_SAVED_KEY3 = 48;  // FIPS applet
constexpr int FORMAT5_SAVED_KEY2 = 72;  // FIPS applet
constexpr int FORMAT5_SAVED_KEY4 = 96;  // FIPS applet

// The working state of one PIN and one key set, built on the stack for one
// operation and wiped (wipePinContext) before it returns.
struct PinContext {
  CardContext* cardContext;
  uint32_t secondSet;                // 0 first key set, 1 second
  uint32_t isSO;                     // 0 user PIN, 1 SO PIN
  uint32_t fips;                     // the card is FIPS-formatted
  uint8_t keyIds[FORMAT5_PIN_KEYS];  // key references key0 .. key4
  uint8_t salt[FORMAT5_SALT_SIZE];
  uint8_t keys[FORMAT5_PIN_KEYS][FORMAT5_KEY_SIZE];  // key0 .. key4
  const CardPath* dfPath;                            // 6666/5000 user, 6666 SO
  const CardPath* keyFilePath;                       // the key file of that DF
  uint16_t saltOffset;                               // 0 first set, 20 second set
  // Set once keys are laid in (derived from a PIN or loaded from saved keys).
  // A context without keys (a response computed outside) never saves keys:
  // its login forgets the role's saved keys and saves none.
  uint32_t keysSet;
};

// Login operations (TokenEngine LoginUser, LoginSo). 0, CKR_PIN_INCORRECT,
// CKR_PIN_LOCKED, or a status code of the card file system or a command.
CK_RV format5LoginUser(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept;
CK_RV format5LoginSo(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept;
// Selects the master file; always 0. Flags and saved keys are left alone.
CK_RV format5Logout(CardContext* ctx) noexcept;
// Silent re-login from the saved keys: 0, CKR_PIN_LOCKED or CKR_USER_NOT_LOGGED_IN.
CK_RV format5EnsureLoginUser(CardContext* ctx) noexcept;
CK_RV format5EnsureLoginSO(CardContext* ctx) noexcept;
// Retry counter (0 to 255) of the role, its maximum when max is nonzero; -1
// when the role's key file does not exist, 0 when the counter cannot be read.
int format5GetRetry(CardContext* ctx, int so, int max) noexcept;
// The same as a question: 0 with *value (0 to 255, -1 when the role's key
// file does not exist), or CKR_DEVICE_ERROR when the card or reader failed
// (nothing set).
CK_RV format5QueryRetry(CardContext* ctx, int so, int max, int* value) noexcept;
int format5_USER_PIN_COUNT_LOW(CardContext* ctx) noexcept;
int format5_LOGIN_REQUIRED(CardContext* ctx) noexcept;
// The two flags as questions to the card: 1 or 0, -1 when the card or reader
// failed to answer (the flags above read that as 0).
int format5CountLowState(CardContext* ctx) noexcept;
int format5LoginRequiredState(CardContext* ctx) noexcept;
int format5HasAdmin(CardContext* ctx) noexcept;
// format5HasAdmin with a third answer: -1 when the card did not answer.
int format5AdminState(CardContext* ctx) noexcept;

// Building blocks of the PIN management and key Parts.
void initPinContext(PinContext* pc, int secondSet, int isSO, CardContext* ctx) noexcept;
// Also loads the role's saved keys; the status code of opening them
// (VX_E_BAD_ARGUMENT when none are saved, VX_E_BAD_LENGTH for a block of
// another card layout).
CK_RV initPinContext_saved(PinContext* pc, int secondSet, int isSO, CardContext* ctx) noexcept;
// keyBlock: a saved-key block laid out for the card kind, or null.
void initPinContext_raw(PinContext* pc, int secondSet, int isSO, const uint8_t* keyBlock, int fips,
                        CardContext* ctx) noexcept;
void wipePinContext(PinContext* pc) noexcept;
// Reads this set's salt from the key file, then derive.
CK_RV pinToKey(PinContext* pc, const unsigned char* pin, CK_ULONG pinLen) noexcept;
// Picks the iteration count (999 for the SO, the iteration file for the user).
CK_RV derive(PinContext* pc, const unsigned char* pin, CK_ULONG pinLen) noexcept;
CK_RV derive_raw(PinContext* pc, const unsigned char* pin, CK_ULONG pinLen, uint32_t iterations) noexcept;
// 3DES-EDE ECB encryption of the challenge under the 24-byte key.
CK_RV calculateResponse(const uint8_t key[FORMAT5_KEY_SIZE], const uint8_t challenge[8],
                        uint8_t out[8]) noexcept;
// Selects the DF (unless at or below it) and fetches an 8-byte challenge.
CK_RV loginBegin(CardContext* ctx, const CardPath* dfPath, uint8_t challenge[8]) noexcept;
// EXTERNAL AUTHENTICATE with key0 and the response, the retry bookkeeping,
// and (first set) saving the keys and setting the role's logged-in flag.
CK_RV loginEnd(PinContext* pc, const uint8_t response[8]) noexcept;
// loginBegin, calculateResponse with key0, loginEnd; failure forgets the
// role's saved keys.
CK_RV loginKey(PinContext* pc) noexcept;
// Replaces the role's saved login keys by this context's keys.
CK_RV saveKey(PinContext* pc) noexcept;
// Frees the role's saved keys and clears the role's logged-in flag.
void forgetKey(PinContext* pc) noexcept;
// A fresh salt for target, keys from the new PIN, then changeKey.
CK_RV changePin(PinContext* target, PinContext* auth, const unsigned char* pin, CK_ULONG pinLen) noexcept;
// Writes the target keys (random: a random key0 only, no salt) under the
// authorising context's keys.
CK_RV changeKey(PinContext* target, PinContext* auth, int random) noexcept;
// Completes an interrupted PIN change with the PIN given.
CK_RV checkChangingKeys(PinContext* pc, const unsigned char* pin, CK_ULONG pinLen) noexcept;

// ---- PIN management ----------------------------------------------------------------

CK_RV format5CreatePin(CardContext* ctx, int fips, int isSO, CK_ULONG retryCount, const unsigned char* pin,
                       CK_ULONG pinLen, uint32_t iterations) noexcept;
CK_RV format5SetUserPin(CardContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen,
                        const unsigned char* newPin, CK_ULONG newLen, CK_ULONG historySize) noexcept;
CK_RV format5SetSoPin(CardContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen,
                      const unsigned char* newPin, CK_ULONG newLen) noexcept;
CK_RV format5InitPin(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen, CK_ULONG retryCount,
                     CK_ULONG toBeChanged) noexcept;
CK_RV format5UnlockGetChallenge(CardContext* ctx, unsigned char* challenge, CK_ULONG* len) noexcept;
CK_RV format5UnlockComplete(CardContext* ctx, const unsigned char* response, CK_ULONG responseLen,
                            const unsigned char* newPin, CK_ULONG pinLen, CK_ULONG retryCount,
                            CK_ULONG toBeChanged) noexcept;
// 0, or CKR_PIN_INVALID when the PIN is in the history.
CK_RV format5CheckPinHistory(CardContext* ctx, const unsigned char* pin, CK_ULONG pinLen,
                             CK_ULONG historySize) noexcept;
CK_RV format5UpdateUserPinHistory(CardContext* ctx, const uint8_t* salt, const uint8_t* key,
                                  CK_ULONG historySize) noexcept;
CK_RV format5SetSoKey(CardContext* ctx, const unsigned char* key, CK_ULONG keyLen) noexcept;
CK_RV format5LoginSoKey(CardContext* ctx, const unsigned char* response, CK_ULONG responseLen) noexcept;
CK_RV format5Login2ndAuthPin(CardContext* ctx, EngineHandle key, const unsigned char* pin,
                             CK_ULONG pinLen) noexcept;
CK_RV format5EnsureLogin2ndAuth(CardContext* ctx, EngineHandle key) noexcept;
CK_RV format5Create2ndAuthKey(CardContext* ctx, EngineHandle key, const unsigned char* pin,
                              CK_ULONG pinLen) noexcept;
int format5_USER_PIN_INITIALIZED(CardContext* ctx) noexcept;
int format5_USER_PIN_TO_BE_CHANGED(CardContext* ctx) noexcept;
// The two flags as questions to the card: 1 or 0, -1 when the card or reader
// failed to answer (the flags above read that as 0).
int format5UserPinState(CardContext* ctx) noexcept;
int format5ToBeChangedState(CardContext* ctx) noexcept;
int format5HasPQ(CardContext* ctx) noexcept;
// format5HasPQ with a third answer: -1 when the card did not answer.
int format5PQState(CardContext* ctx) noexcept;
// Days since the last user PIN change; 0 when the age file cannot be read.
int32_t format5GetUserPinAge(CardContext* ctx) noexcept;
// 999.
uint32_t format5GetUserPinIter() noexcept;

// ---- RSA private keys ----------------------------------------------------------------

CK_RV format5RsaExecPrv(CardContext* ctx, EngineHandle key, const unsigned char* in, CK_ULONG len,
                        unsigned char* out) noexcept;
CK_RV format5GenKeyPair(CardContext* ctx, CK_ULONG modulusBits, Template* prvTemplate,
                        CK_ULONG publicExponent, EngineHandle* prvKey) noexcept;
CK_RV format5CreatePrvKey(CardContext* ctx, Template* tmpl, EngineHandle* object) noexcept;
CK_RV format5DelPrvKey(CardContext* ctx, EngineHandle object) noexcept;
CK_RV format5ReadPrvKeyAttr(CardContext* ctx, EngineHandle object, TemplateAttr* attr) noexcept;
CK_RV format5GetSize_PrvKey(CardContext* ctx, EngineHandle object, CK_ULONG* size) noexcept;
// 0 when the key's record file exists, else the status code of the lookup.
CK_RV format5CheckBrokenPrvKey(CardContext* ctx, EngineHandle key) noexcept;
// Tells other card software that keys or certificates changed (applet cards).
void format5SynchMinidriver(CardContext* ctx) noexcept;
// CardOS FIPS secure messaging from the role's saved login keys.
CK_RV cardos_InitFipsSM(CardContext* ctx, int so, int command, int response, SmDef* sm) noexcept;
