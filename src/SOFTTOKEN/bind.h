// Binding a VXV2 token file to the computer or to a USB drive.
//
// HEADER/LOCK_REQUIRED: 0 none, 1 computer, 2 USB drive (fixed at
// initialisation). HEADER/LOCK_STATUS: 0 not requested, 1 requested (made at
// the next good user login), 2 bound. Writing VXCKA_CRYPTO_LOCK_STATE 1 on the
// token object requests the binding.
//
// Computer-bound: K1 = D(PIN)[0..16) ("entropy"); machine key =
// D(entropy || link-layer address)[0..16); USER/DATA_KEY = AES-128-ECB under
// the machine key of MK || K2 (K2 random); USER/HMAC = HMAC-SHA1(K2, ENCRYPTED).
// Drive-bound: the PIN is replaced by the flash key PIN || volume serial ||
// serial || vendor || product || device descriptor, and the user section is
// re-keyed with the PKCS#12 derivation over those raw bytes.
//
// D is the wrapped SHA-1 digest (stWrappedDigest). Results are 0 or a CKR_*
// / status value unless said otherwise.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

#include "SOFTTOKEN/softtoken.h"
#include "varnex/vxcrypto.h"

constexpr uint32_t ST_PBE_KEY_SET_LEN = 32;   // MK || K2
constexpr uint32_t ST_UNBLOCK_TEXT_LEN = 11;  // the fixed text of the unblock-section key

// A heap block handed to the caller (wiped and freed with stBlobFree).
struct StBlob {
  uint32_t length;
  unsigned char* bytes;
};
void stBlobFree(StBlob* blob) noexcept;

int vxv2IsLock2PCDone(TlvBuffer* pBuf) noexcept;
int vxv2IsLock2FlashDone(TlvBuffer* pBuf) noexcept;

// Requests the binding: 0, 48 (version unreadable) or 10 (CKR_CANT_LOCK).
CK_RV vxv2LockActivate(TokenContext* ctx) noexcept;
// Writes LOCK_STATUS; with bSign re-signs the read-only data.
CK_RV vxv2UpdateFlashStatus(TokenContext* ctx, uint32_t lockStatus, int bSign) noexcept;
// Makes a requested binding after a good user login (keys installed). On
// failure the image is put back as it was before the call.
CK_RV vxv2NeedLock2FlashOrPc(TokenContext* ctx, const unsigned char* pin, uint32_t pinLen) noexcept;
// Sets the thread's vendor error unless one is set.
void vxv2SetExtError(unsigned long code) noexcept;

CK_RV vxv2GetUserEntropyData(const unsigned char* pin, uint32_t pinLen, unsigned char* out,
                             uint32_t* outLen) noexcept;
CK_RV vxv2MachineUniqueKey(const unsigned char* entropy, uint32_t entropyLen, unsigned char* out,
                           uint32_t* outLen) noexcept;
CK_RV vxlinuxProtectData(int bEncrypt, const unsigned char in[32], const unsigned char key[16],
                         unsigned char out[32]) noexcept;
// bCreateNew 1: dataIn = MK (16 bytes), a new key set; 0: dataIn = the stored
// 32-byte protected key set. K2 and the protected key set (blob) out.
CK_RV vxv2KeySetLock2PC(int bCreateNew, const unsigned char* pin, uint32_t pinLen,
                        const unsigned char* dataIn, uint32_t lenDataIn, unsigned char k2Out[16],
                        StBlob* blobOut) noexcept;
// MK of a computer-bound file from the held K1 (*len >= 16 in, 16 out).
CK_RV vxv2GetMKLocked2PC(TlvBuffer* pBuf, unsigned char* mkOut, uint32_t* len) noexcept;
// Encrypts (1) or decrypts (0) the SO unblock list of a computer-bound file.
CK_RV vxv2UnblockLock2PC(int bCreateNew, const unsigned char* dataIn, uint32_t lenDataIn,
                         StBlob* blobOut) noexcept;
// MK of an unbound file from the held K1 (*ok 1 when found).
CK_RV vxGetMK(TlvBuffer* pBuf, unsigned char mkOut[16], int* ok) noexcept;
// Whether a candidate MK decrypts USER/ENCRYPTED with valid padding: 0 or 48.
CK_RV vxCheckUnblockMK(TlvBuffer* pBuf, const unsigned char* item, const unsigned char* respKey,
                       const unsigned char mk[16]) noexcept;
// PKCS#12 derivation with the password form the file's binding calls for.
CK_RV vxvGetPbePkcs12Key(TlvBuffer* pBuf, vxCryptoSelector hash, const unsigned char* pass, uint32_t passLen,
                         const unsigned char* salt, uint32_t saltLen, uint32_t iterations, int purpose,
                         unsigned char* out, uint32_t outLen) noexcept;
// The flash key of a PIN (pin may be null with pinLen 0) in a new heap block
// the caller wipes and frees (vxFreeMemory).
CK_RV vxv2AllocateFlashKey(TokenContext* ctx, const unsigned char* pin, uint32_t pinLen,
                           unsigned char** keyOut, uint32_t* keyLenOut, int bCreate) noexcept;

// The fixed 11-character text of the unblock-section key (a build setting);
// null when the build has none.
const unsigned char* stUnblockText() noexcept;

namespace vx::seam {
// Replaces the build's unblock text (11 bytes; null restores it).
void setUnblockText(const unsigned char* text) noexcept;
}  // namespace vx::seam
