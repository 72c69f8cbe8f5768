// SO unblocking by challenge and response.
//
// ADMIN/SO_UNBLOCK_KEYS holds one-time items of 40 bytes, first item first:
// challenge (8 random bytes) || AES-128-ECB(K, MK) || AES-128-ECB(K, 0^16),
// where the response is 3DES-ECB(legacyPinToKeyNormal(SO PIN), challenge) and
// K = D(response)[0..16). The list is plain in an unbound file, and
// AES-128-CBC (zero IV, PKCS#5 padding) under the unblock-section machine key
// in a computer-bound file or under D(flash key without PIN) in a drive-bound
// one. Each completion, fitting or wrong, uses up the first item.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "SOFTTOKEN/softtoken.h"

constexpr uint32_t ST_UNBLOCK_ITEM_LEN = 40;

struct stUnblockingItem {
  unsigned char challenge[8];
  unsigned char encMK[16];
  unsigned char encZero[16];
};
static_assert(sizeof(stUnblockingItem) == ST_UNBLOCK_ITEM_LEN, "40-byte item");

// Storage kinds of the list.
enum : uint32_t { ST_UNBLOCK_PLAIN = 0, ST_UNBLOCK_COMPUTER = 1, ST_UNBLOCK_DRIVE = 2 };

CK_RV vxCreateChallengeResponcePair(const unsigned char soKey[24], unsigned char challenge[8],
                                    unsigned char response[8]) noexcept;
CK_RV vxCreateUnblockBlock(const unsigned char mk[16], const unsigned char k[16],
                           unsigned char out[32]) noexcept;
// 0 and MK, 0xFFFF0005 when the response does not fit, or a crypto result.
CK_RV vxExtractFromUnblockMK(const stUnblockingItem* item, const unsigned char k[16],
                             unsigned char mk[16]) noexcept;
CK_RV vxGetKeyFromData(const unsigned char* data, uint32_t len, unsigned char key[16]) noexcept;
CK_RV vxGetUnblockKey(const unsigned char response[8], unsigned char key[16]) noexcept;

// Reads the list: the first item, the count, the storage kind and (when
// asked) the list itself: a pointer into the image for a plain list (valid
// until the image changes; *listOwned 0), else a heap block the caller wipes
// and frees (*listOwned 1). 0, 7, 48, 164 or the decryption's result.
CK_RV vxInternalGetUnblockingItem(TokenContext* ctx, stUnblockingItem* item, uint32_t* count,
                                  uint32_t* lockType, unsigned char** list, uint32_t* listLen,
                                  int* listOwned) noexcept;
CK_RV vxGetUnblockingItem(TokenContext* ctx, stUnblockingItem* item, uint32_t* count) noexcept;
// Stores a new list (size 0 or a multiple of 40) in the given kind.
CK_RV vxUpdateUnblockingItems(TlvBuffer* pBuf, uint32_t lockType, unsigned char* list,
                              uint32_t size) noexcept;
// Encrypts the plain stored list for the binding being made (bFlash 1 drive, 0 computer).
CK_RV vxv2EncUnblockSection(TokenContext* ctx, int bFlash) noexcept;
// The drive storage cipher; the output is a new heap block (vxFreeMemory, wiped first).
CK_RV vxv2EncFlashUnblockSection(TokenContext* ctx, int bEncrypt, const unsigned char* data, uint32_t len,
                                 unsigned char** out, uint32_t* outLen) noexcept;

CK_RV vxFinalUnblock(TokenContext* ctx, const unsigned char mk[16], const unsigned char* pin, uint32_t pinLen,
                     uint32_t retryCounter, uint32_t toBeChange) noexcept;
int vxUnblockRebuildUserKeyAndRehash(TokenContext* ctx, const unsigned char* pin, uint32_t pinLen,
                                     const unsigned char mk[16], uint32_t retryCounter, uint32_t toBeChange,
                                     int bHoldKeys) noexcept;
