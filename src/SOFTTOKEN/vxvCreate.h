// Token file creation (VXC_PrepareSoftwarvIvizu) and re-initialisation of the
// token open in a soft slot (vxSoftInitToken, the software token's InitToken).
// Both run the one builder vxSoftTokenCreate.
//
// Creation never replaces a token file: a path that names a file with content
// is refused (only an empty file is filled). Re-initialisation builds the new
// image apart from the open one and swaps it in only when every step
// succeeded; it needs the current SO PIN when the token has an SO, carries
// over the PIN history only, and forgets the old login keys.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "SOFTTOKEN/softtoken.h"

// Length of a PBE salt.
constexpr uint32_t ST_SALT_LEN = 16;

// What the builder makes (SoftTokenCreateParams::flags).
enum : uint32_t {
  ST_BUILD_USER = 1,         // the USER section
  ST_BUILD_USER_RAW = 2,     // the user's keys given raw (not supported: refused)
  ST_BUILD_ADMIN = 4,        // the ADMIN section
  ST_BUILD_ADMIN_RAW = 8,    // the SO's keys given raw (not supported: refused)
  ST_BUILD_MODIFY = 16,      // rebuild the open token's image instead of creating a file
  ST_BUILD_FEATURES = 32,    // the PIN policy and SO unlock feature objects
  ST_BUILD_USER_DATA = 64,   // the user's private data (IV, ENCRYPTED, HMAC)
  ST_BUILD_ADMIN_DATA = 128  // the SO's private data (checks only)
};

struct SoftTokenRole {
  uint32_t iter1;  // iteration count of K1 (0: default)
  uint32_t iter2;  // iteration count of K2
  unsigned char salt1[ST_SALT_LEN];
  unsigned char salt2[ST_SALT_LEN];
  uint32_t maxRetry;  // PIN tries; for the SO also the number of unblock items
  uint32_t lenPIN;
  const unsigned char* pUserPIN;  // UTF-8, not terminated
};

struct SoftTokenPwdPolicy {
  uint32_t minLen, minAge, maxAge, warnPeriod, pinHistorySize, owner, maxRepeated, numbers, special, upperCase,
      lowerCase, modifiable, mixChars, present;
};

struct SoftTokenCreateParams {
  uint32_t versionID;     // ST_VERSION_VXV1 or ST_VERSION_VXV2 (recomputed in modify mode)
  PkcsSlot* slot;         // modify mode: the token's soft slot
  TlvBuffer* pBuf;        // modify mode: the open token's image record
  const char* pFileName;  // create mode: the file to create
  char label[34];         // token label, zero terminated
  uint32_t flags;
  SoftTokenRole user;
  SoftTokenRole admin;
  SoftTokenPwdPolicy pwdPolicy;
  uint32_t userPinToBeChanged;
  uint32_t hmacSha1;
  uint32_t rsaAreaSize;
  uint32_t lockRequired;  // 0 none, 1 computer, 2 USB drive
  uint32_t temporary;
};

// The builder: 0 or a CKR_* / status value.
CK_RV vxSoftTokenCreate(SoftTokenCreateParams* params) noexcept;

// The SO unblock items of a new VXV2 image (count items of 40 bytes made from
// the SO PIN and the data key MK) in a heap block the caller wipes and frees;
// provided by the SO unblocking unit. 1 or 0.
int vxCreateUnblockingInfo(uint32_t count, const unsigned char* soPin, uint32_t soPinLen, const unsigned char mk[16],
                           unsigned char** out, uint32_t* outLen) noexcept;

// Test seam: called before each step of the build (by number, from 1); a
// non-zero result fails that step. Null: no injected failures.
namespace vx::seam {
extern int (*vxvBuildFault)(int step);
}
