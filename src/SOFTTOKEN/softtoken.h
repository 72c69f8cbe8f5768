// The software token engine `softToken` (declared in PKCS11/pkcs.h): a token
// that is one file, reached only through its soft slot's file operations
// (SOFTTOKEN/softslot.h), loaded into a TlvBuffer (SOFTTOKEN/tlv.h) for the
// span of one slot lock and written back when changed.
//
// File layout: 4-byte magic 0x98765499 (little-endian), 2-byte checksum of
// the image (little-endian), then the image: one TLV tree whose root spans the
// rest of the file exactly.
//
// Durable write-back: a changed image is first written and synced to a
// sidecar journal beside the token file ("<path>.journal"), then the token
// file is wiped, rewritten in place and synced, then the journal is removed.
// The journal is replayed (or, when incomplete, discarded) at the next load
// under the file's byte-0 lock, so a crash or a failed step at any point
// leaves either the old image or the new one. A write-back that fails reports
// the failure and makes memory agree with the file: before the journal was
// complete the image is reloaded from the file (the change is taken back),
// after it the image is the new one the journal holds. Only a journal of the
// token file's owner, root or the caller that nobody else may write is
// replayed.
//
// Internal operations return 1 for success and 0 for failure; engine
// operations return 0 or a CKR_* value. Only the thread that owns the token
// enters here.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "PKCS11/pkcs.h"
#include "SOFTTOKEN/tlv.h"

struct Template;
struct TemplateAttr;

// ---- File format ---------------------------------------------------------------

// Smallest file that can be a token file (header and an 8-byte root) minus one.
constexpr uint32_t ST_MIN_FILE_SIZE = 8;
// File versions as stored in HEADER/VERSION.
constexpr uint32_t ST_VERSION_VXV1 = 0x00010000u;
constexpr uint32_t ST_VERSION_VXV2 = 0x00020000u;
// Bytes of an OBJECT node that are not attributes (its OBJECTID node).
constexpr uint32_t TLV_OBJECT_INTERNAL_INFO_LEN = 12;
// Ids of the feature objects made at token creation; user objects from 257.
constexpr uint32_t TLV_TOKEN_FEATURE_OBJECT_ID = 1;
constexpr uint32_t TLV_PIN_POLICY_OBJECT_ID = 2;
constexpr uint32_t TLV_SO_UNLOCK_OBJECT_ID = 3;
constexpr uint32_t TLV_FIRST_USER_OBJECT_ID = 257;
// Length of the HMAC-SHA1 of a section.
constexpr uint32_t SIGN_LEN_SHA1 = 20;
// Key families of the parameter readers.
enum : int { ST_FAMILY_AES = 1, ST_FAMILY_DES = 2, ST_FAMILY_DES3 = 3, ST_FAMILY_HMAC = 4 };

using vxSoftObjectID = uint32_t;

// Folded 16-bit sum over `length` image bytes (not complemented).
uint16_t STFCalcChksum(const void* data, uint32_t length) noexcept;
// Stores the checksum of the used image in the file header (magic required).
int STFChksumUpdate(TlvBuffer* pBuf) noexcept;
// 1 when the buffer is ready, the magic is right and the checksum matches.
int STFChksumCheck(TlvBuffer* pBuf) noexcept;
// 1 or 2 for an acceptable VERSION value (v > 0xFFFF reduced to v >> 16), else 0.
int vxSoftGetFileVersion(uint32_t value) noexcept;
// Whether an already reduced version is 1 or 2.
int vxSoftIsLegalFileVersion(uint32_t version) noexcept;
// Reads a node as a number: one of the numeric tags, or an attribute of
// integer format, with a value of exactly 2 or 4 bytes (big-endian).
int tlvIsNumericDigitValue(const TlvNode& node, uint32_t* value) noexcept;

// ---- Version, binding state and the wrapped digest ------------------------------

// Version (1 or 2), LOCK_REQUIRED and LOCK_STATUS of the image (all 0 first):
// 0, or CKR_DEVICE_ERROR when VERSION is not exactly VXV1 or VXV2 or a VXV2
// image lacks numeric lock fields.
CK_RV vxGetStVersion(TlvBuffer* pBuf, uint32_t* ver, uint32_t* lockReq, uint32_t* lockStatus) noexcept;

// The wrapped SHA-1 digest D(x) = SHA-1(64 zero bytes || SHA-1(x)) over the
// concatenation of the given pieces (a null piece with length 0 is skipped).
// 1 and 20 bytes at out, or 0.
struct StDigestPiece {
  const void* data;
  uint32_t length;
};
int stWrappedDigest(const StDigestPiece* pieces, uint32_t count, unsigned char out[SIGN_LEN_SHA1]) noexcept;
inline int stWrappedDigest(const void* data, uint32_t length, unsigned char out[SIGN_LEN_SHA1]) noexcept {
  StDigestPiece p{data, length};
  return stWrappedDigest(&p, 1, out);
}

// ---- Token file: durable write and load -------------------------------------------

// Writes a whole token file (`file`, `size` bytes: header and image) to the
// open, byte-0-locked file `fd` named `path` through the sidecar journal:
// journal written and synced, file wiped, rewritten, cut to the new length
// and synced, journal removed (the removal not synced). The journal is
// always a new file (a stale one, or a link in its place, is removed first
// and the new one made with O_EXCL). A
// failure before the rewrite leaves the old file as it was; one after it
// leaves the journal for recovery. *committed (may be null) tells whether
// the journal was complete, so the new image is the file's from then on.
// 0 or CKR_DEVICE_ERROR (CKR_DEVICE_MEMORY for a full disk).
CK_RV stDurableWrite(int fd, const char* path, const unsigned char* file, uint32_t size,
                     bool* committed = nullptr) noexcept;
// Replays a complete journal of `path` into the open, locked file `fd`, or
// removes an incomplete one. A journal that is not a regular file of the
// token file's owner, root or the caller, closed to group and other writes,
// is ignored (never replayed; the load goes on). 0 when there is nothing
// left to do (no journal, or it was replayed, discarded or ignored), else
// CKR_DEVICE_ERROR.
CK_RV stRecoverJournal(int fd, const char* path) noexcept;
// The journal's name for a token file path (buffer of at least
// SOFT_SLOT_NAME_SIZE + 8 bytes); 0 when it does not fit.
int stJournalPath(const char* path, char* out, uint32_t capacity) noexcept;

// Checks a token file image read from outside: magic, checksum, the root
// spanning the file exactly, structure, HEADER/VERSION 1 or 2. 0, or
// CKR_DATA_INVALID (header, checksum, structure) or CKR_FUNCTION_REJECTED
// (no HEADER or acceptable VERSION).
CK_RV stVerifyImage(TlvBuffer* pBuf) noexcept;

// Engine Init/Final/Lock/Unlock/Flush and the write-back itself.
CK_RV vxSoftInit(TokenContext* ctx, char serial[16]) noexcept;
CK_RV vxSoftFinal(TokenContext* ctx) noexcept;
CK_RV vxSoftLock(TokenContext* ctx) noexcept;
CK_RV vxSoftUnlock(TokenContext* ctx) noexcept;
CK_RV vxSoftFlush(TokenContext* ctx) noexcept;
CK_RV vxSoftFlush_raw(TokenContext* ctx) noexcept;
CK_RV vxSoftGetHardwareCaps(TokenContext* ctx, HardwareCaps* caps) noexcept;

// ---- PIN keys, login and private data -------------------------------------------

// Verifies a PIN of the role (1 user, else SO) and installs its keys: 1 or 0.
// *bindingFailed (may be null) is set when the PIN was right but a pending
// binding failed; no keys are kept then.
int checkSoftLogin(TokenContext* ctx, uint32_t userType, const unsigned char* pin, uint32_t pinLen,
                   int* bindingFailed = nullptr) noexcept;
// K1 (id 1) or K2 (id 3) of the role's PBE node from the PIN: 1 or 0.
int tlvPBEGeneration(TlvBuffer* pBuf, const TlvNode& pbeNode, int family, int id, const unsigned char* pin,
                     uint32_t pinLen, unsigned char* key, uint32_t* keyLen) noexcept;
// MK of the authenticated role in a new heap block (vxAllocateMemory) that
// the caller wipes and frees: 1 or 0.
int getSecret(TlvBuffer* pBuf, unsigned char** secret, uint32_t* secretLen) noexcept;
// Makes sure USER holds DECRYPTED (HMAC checked before decrypting): 1 or 0.
int getUserData(TlvBuffer* pBuf) noexcept;
// Seals (when bPrivDirty) and removes DECRYPTED; forgets the keys unless
// keepKeys. 1 when nothing failed; 0 when the seal failed and USER was put
// back as it was (private changes since the last seal are then lost).
int internalSoftLogout(TlvBuffer* pBuf, int keepKeys) noexcept;
// Re-keys the USER section for a new PIN (user role): 1 or 0 (USER restored).
int BuildPrivateData(TlvBuffer* pBuf, int bUser, const unsigned char* newPin, uint32_t newLen) noexcept;
// 0, CKR_FUNCTION_NOT_SUPPORTED (history off), CKR_PIN_INVALID, CKR_GENERAL_ERROR or CKR_HOST_MEMORY.
CK_RV addPinHistory(TlvBuffer* pBuf, const unsigned char* newPin, uint32_t newLen, const unsigned char* oldPin,
                    uint32_t oldLen, uint32_t historySize) noexcept;
int GetPBEIterators(TlvBuffer* pBuf, int bUser, uint16_t* iter1, uint16_t* iter2) noexcept;
void GetRetryCounters(TlvBuffer* pBuf, int bUser, uint16_t* current, uint16_t* max) noexcept;
void GetPinAge(TlvBuffer* pBuf, int bUser, uint32_t* days) noexcept;
int CheckKeyLenByKeyFamily(int family, uint32_t keyLen) noexcept;
// The token object's CKA_LABEL (33 bytes zeroed first): bytes copied.
uint32_t tlvGetTokenLabel(TlvBuffer* pBuf, unsigned char label[33]) noexcept;

// The user login. The try is spent on the file (RETRY_CURRENT lowered and
// written back) before the PIN is checked, and given back (written) after a
// right one; a try that cannot be written is refused unchecked with
// CKR_DEVICE_ERROR (CKR_DEVICE_MEMORY for a full disk).
CK_RV vxSoftLoginUser(TokenContext* ctx, const unsigned char* pin, CK_ULONG pinLen) noexcept;
CK_RV vxSoftLogout(TokenContext* ctx) noexcept;
CK_RV vxSoftSetUserPin(TokenContext* ctx, const unsigned char* oldPin, CK_ULONG oldLen, const unsigned char* newPin,
                       CK_ULONG newLen, CK_ULONG historySize) noexcept;
CK_RV vxSoftCheckPinHistory(TokenContext* ctx, const unsigned char* pin, CK_ULONG pinLen,
                            CK_ULONG maxHistory) noexcept;

// ---- Object store ---------------------------------------------------------------

int tlvIsPrivateObjectID(TlvBuffer* pBuf, vxSoftObjectID id) noexcept;
int tlvFindObjectByUser(TlvBuffer* pBuf, vxSoftObjectID id, int bPublic, TlvNode* node) noexcept;
CK_RV internalSoftReadObjectAttribute(TokenContext* ctx, vxSoftObjectID id, int bPublic, TemplateAttr* a) noexcept;
CK_RV vxGetDefaultsForOldTokens(TokenContext* ctx, vxSoftObjectID id, TemplateAttr* a) noexcept;
// Whether the PIN policy object may be changed (flag 1 when unreadable): 0 or CKR_DEVICE_ERROR.
CK_RV vxIsPQModifiable(TlvBuffer* pBuf, uint32_t* flag) noexcept;

CK_RV vxSoftCreateObject(TokenContext* ctx, Template* tmpl, EngineHandle* object) noexcept;
CK_RV vxSoftUpdateObject(TokenContext* ctx, EngineHandle object, Template* tmpl) noexcept;
CK_RV vxSoftReadObject(TokenContext* ctx, EngineHandle object, Template* tmpl) noexcept;
CK_RV vxSoftGetObjectSize(TokenContext* ctx, EngineHandle object, CK_ULONG* size) noexcept;
CK_RV vxSoftDestroyObject(TokenContext* ctx, EngineHandle object) noexcept;
CK_RV vxSoftFindObjects(TokenContext* ctx, Template* search, ListNode* found) noexcept;
CK_RV vxSoftGetKeyTypeSupported(TokenContext* ctx, CK_KEY_TYPE keyType) noexcept;

// ---- Remaining engine operations ----------------------------------------------------

CK_RV vxSoftGetTokenFlag(TokenContext* ctx, CK_FLAGS flag, CK_ULONG* value) noexcept;
CK_RV vxSoftGetTokenTotalMem(TokenContext* ctx, CK_ULONG* size) noexcept;
CK_RV vxSoftGetTokenFreelMem(TokenContext* ctx, CK_ULONG* size) noexcept;
CK_RV vxSoftGetTokenHW(TokenContext* ctx, CK_VERSION* version) noexcept;
CK_RV vxSoftGetTokenFW(TokenContext* ctx, CK_VERSION* version) noexcept;
CK_RV vxSoftCheckValidFormat(TokenContext* ctx) noexcept;

// Operations defined by other software token units (token creation, signed
// read-only data, SO unblocking) and reached through the table by weak
// reference: while a unit is not linked in, its slot answers
// CKR_FUNCTION_NOT_SUPPORTED, and the format check passes a VXV1 image and
// refuses a VXV2 one with CKR_DEVICE_ERROR.
CK_RV vxSoftInitToken(TokenContext* ctx, TokenFormatParams* params) noexcept;
CK_RV vxSoftUnlockGetChallenge(TokenContext* ctx, unsigned char* challenge, CK_ULONG* len) noexcept;
CK_RV vxSoftUnlockComplete(TokenContext* ctx, const unsigned char* response, CK_ULONG responseLen,
                           const unsigned char* newPin, CK_ULONG pinLen, CK_ULONG retryMax,
                           CK_ULONG toBeChanged) noexcept;
// The read-only data signature check or update of a VXV2 image (signing unit).
CK_RV vxGetUpdateOrCheckReadOnlyHash(PkcsSlot* slot, TlvBuffer* pBuf, int bUpdate) noexcept;

// ---- Test seams -------------------------------------------------------------------

namespace vx::seam {

// The steps of a durable write-back, in order.
enum class StWriteStep {
  JournalOpen,    // create the journal
  JournalWrite,   // write the new file into it
  JournalSync,    // sync it (and its folder)
  Clean,          // wipe the token file with random bytes
  Write,          // write the new file over the token file's bytes
  Truncate,       // cut the token file to the new file's length
  Sync,           // sync the token file
  JournalRemove,  // remove the journal
};
// Called before each step; a non-zero result fails the step with that errno
// (the step is not made). A test may also end the process here to stand for a
// crash. Null (the default): no injected failures.
using StWriteFaultFn = int (*)(StWriteStep step);
extern StWriteFaultFn stWriteFault;

}  // namespace vx::seam
