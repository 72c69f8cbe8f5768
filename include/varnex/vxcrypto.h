/* Host cryptography of the Varnex module: the caller-owned crypto context,
 * the algorithm selectors, the cipher, MAC, hash and random modes, HMAC,
 * PBKDF2, the PKCS#12 key derivation and the HOTP value.
 *
 * Every function returns a status code (0 on success, VX_E_* otherwise):
 * VX_E_BAD_ARGUMENT (0xFFFF0004), VX_E_BAD_DATA (0xFFFF0005),
 * VX_E_BAD_LENGTH (0xFFFF0006), VX_E_NO_MEMORY (0xFFFF0007), VX_E_GENERIC
 * (0xFFFF0001). Lengths are signed ints; a negative length is a bad argument.
 * Nothing here takes a lock or allocates memory, except the PKCS#12
 * derivation (its password and salt block). */
#ifndef VARNEX_VXCRYPTO_H
#define VARNEX_VXCRYPTO_H

#include "varnex/vxdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size in bytes of a CryptoContext on this platform (the three leading
 * function pointers and the 8-byte alignment of the state area make it
 * 1208 on LP64). */
#define VX_CRYPTO_CONTEXT_SIZE 1208
#define VX_CRYPTO_STATE_SIZE 1032
#define VX_CRYPTO_BLOCK_AREA 64

/* Padding modes of the CBC finals and the CBC-MAC. */
#define VX_PAD_NONE  0 /* data must end on a block boundary */
#define VX_PAD_PKCS7 1 /* PKCS#5 / PKCS#7 */
#define VX_PAD_ISO   2 /* one byte 0x80, then zeros */
#define VX_PAD_ZERO  3 /* zeros, only when a partial block is pending */

/* Directions of the block ciphers. */
#define VX_ENCRYPT 0
#define VX_DECRYPT 1

typedef struct CryptoContext CryptoContext;

/* An algorithm selector: fills the context for the algorithm (key schedule or
 * fresh digest state, operations and sizes). Passed by address to the mode
 * initialisers. */
typedef unsigned long (*vxCryptoSelector)(CryptoContext* ctx, int direction, const void* key, int keyLen);

/* The algorithm's one operation. For a random context: a non-null input is a
 * seed to mix in; a null input asks for *outLen random bytes at out. */
typedef unsigned long (*vxCryptoPerform)(CryptoContext* ctx, const void* in, int inLen, void* out, int* outLen);

/* Releases algorithm resources; may be null. */
typedef void (*vxCryptoFreeOp)(CryptoContext* ctx);

/* Caller-owned context (usually on the stack). Treat it as opaque except for
 * its size; it holds no pointer into itself, so it may be copied or embedded. */
struct CryptoContext {
  vxCryptoFreeOp freeOp;
  vxCryptoSelector selector;
  vxCryptoPerform perform;
  int32_t direction; /* 0 encrypt, 1 decrypt (block ciphers) */
  union {
    unsigned char bytes[VX_CRYPTO_STATE_SIZE];
    uint64_t align_; /* OpenSSL state structures need 8-byte alignment */
  } state;
  unsigned char chain[VX_CRYPTO_BLOCK_AREA];   /* CBC chaining value / CBC-MAC */
  unsigned char pending[VX_CRYPTO_BLOCK_AREA]; /* partial or held-back block */
  int32_t pendingCount;
  int32_t blockSize;  /* 8 or 16 for a block cipher, 0 otherwise */
  int32_t digestSize; /* digest length for a hash, 0 otherwise */
  int32_t keySize;    /* key length for a cipher, 0 for a hash */
};

#ifdef __cplusplus
static_assert(sizeof(CryptoContext) == VX_CRYPTO_CONTEXT_SIZE, "CryptoContext size");
#else
_Static_assert(sizeof(CryptoContext) == VX_CRYPTO_CONTEXT_SIZE, "CryptoContext size");
#endif

/* Algorithm selectors. */
VX_EXPORT unsigned long vxCryptoAlgAES(CryptoContext* ctx, int direction, const void* key, int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoAlgDES(CryptoContext* ctx, int direction, const void* key, int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoAlgDES3(CryptoContext* ctx, int direction, const void* key, int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoAlgDES3_Lite(CryptoContext* ctx, int direction, const void* key,
                                             int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoAlgRC2(CryptoContext* ctx, int direction, const void* key, int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoAlgRC4(CryptoContext* ctx, int direction, const void* key, int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoAlgMD5(CryptoContext* ctx, int direction, const void* key, int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoAlgSHA1(CryptoContext* ctx, int direction, const void* key, int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoAlgSHA224(CryptoContext* ctx, int direction, const void* key,
                                          int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoAlgSHA256(CryptoContext* ctx, int direction, const void* key,
                                          int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoAlgSHA384(CryptoContext* ctx, int direction, const void* key,
                                          int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoAlgSHA512(CryptoContext* ctx, int direction, const void* key,
                                          int keyLen) VX_NOEXCEPT;

/* Context life: calls freeOp, then wipes the whole context. */
VX_EXPORT unsigned long vxCryptoFree(CryptoContext* ctx) VX_NOEXCEPT;

/* Stream (RC4). */
VX_EXPORT unsigned long vxCryptoStreamInit(CryptoContext* ctx, vxCryptoSelector alg, const void* key,
                                           int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoStream(CryptoContext* ctx, const void* in, int len, void* out) VX_NOEXCEPT;

/* ECB. */
VX_EXPORT unsigned long vxCryptoEcbInit(CryptoContext* ctx, vxCryptoSelector alg, int direction, const void* key,
                                        int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoEcb(CryptoContext* ctx, const void* in, int len, void* out) VX_NOEXCEPT;

/* CBC. A null IV means a zero IV. vxCryptoCbc and vxCryptoCbcFinal answer the
 * output length when out is null; that answer is exactly what the following
 * call writes (a decryption final's query runs the final on a saved copy of
 * the state, so it also reports bad padding). */
VX_EXPORT unsigned long vxCryptoCbcInit(CryptoContext* ctx, vxCryptoSelector alg, int direction, const void* key,
                                        int keyLen, const void* iv, int ivLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoCbcRaw(CryptoContext* ctx, const void* in, int len, void* out) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoCbc(CryptoContext* ctx, const void* in, int len, void* out, int* outLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoCbcFinal(CryptoContext* ctx, const void* in, int len, int padding, void* out,
                                         int* outLen) VX_NOEXCEPT;

/* CBC-MAC from a zero IV; a vxCryptoAlgDES3_Lite context finishes as the
 * retail MAC (ISO/IEC 9797-1 algorithm 3). A null out only reports the
 * length (blockSize) and leaves the context as it was. */
VX_EXPORT unsigned long vxCryptoMacInit(CryptoContext* ctx, vxCryptoSelector alg, const void* key,
                                        int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoMacUpdate(CryptoContext* ctx, const void* data, int len) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoMacUpdatePadded(CryptoContext* ctx, const void* data, int len,
                                                int padding) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoMacResult(CryptoContext* ctx, int padding, void* out, int* outLen) VX_NOEXCEPT;

/* Hash. The result uses the context up. */
VX_EXPORT unsigned long vxCryptoHashInit(CryptoContext* ctx, vxCryptoSelector alg) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoHashUpdate(CryptoContext* ctx, const void* data, int len) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoHashResult(CryptoContext* ctx, void* out, int* outLen) VX_NOEXCEPT;

/* Random. A null random context means the system source. */
VX_EXPORT unsigned long vxCryptoRandomGenerate(CryptoContext* rnd, void* out, int len) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoRandomSeed(CryptoContext* rnd, const void* seed, int seedLen) VX_NOEXCEPT;
/* The perform operation of the system random source (usable as the perform
 * of a caller's own random context that forwards to the system). */
VX_EXPORT unsigned long vxSysRandomPerform(CryptoContext* ctx, const void* seed, int seedLen, void* out,
                                           int* outLen) VX_NOEXCEPT;

/* HMAC over a hash selector. vxCryptoHmacResult with a null out reports the
 * digest size and leaves the context untouched. On a context opened by
 * vxCryptoHashInit alone (zeroed before), the result is
 * H(B zero bytes || H(data)). */
VX_EXPORT unsigned long vxCryptoHmacInit(CryptoContext* ctx, vxCryptoSelector alg, const void* key,
                                         int keyLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoHmacUpdate(CryptoContext* ctx, const void* data, int len) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoHmacResult(CryptoContext* ctx, void* out, int* outLen) VX_NOEXCEPT;

/* PBKDF2 (RFC 8018) with HMAC over MD5 or SHA-1 (a longer digest gives
 * VX_E_GENERIC); iterations >= 1. */
VX_EXPORT unsigned long vxCryptoPbkdf2(vxCryptoSelector alg, const void* password, int passwordLen,
                                       const void* salt, int saltLen, int iterations, void* out,
                                       int outLen) VX_NOEXCEPT;

/* PKCS#12 key derivation (RFC 7292 B.2); id 1 key, 2 IV, 3 MAC key (0 is
 * accepted too); iterations >= 1.
 *   _Raw: the password bytes as given;
 *   vxCryptoPbePkcs12: 8-bit text, each byte b as 00 b, then 00 00;
 *   _LE: UTF-8 text as UTF-16 code units low byte first, then 00 00. */
VX_EXPORT unsigned long vxCryptoPbePkcs12_Raw(vxCryptoSelector alg, const void* password, int passwordLen,
                                              const void* salt, int saltLen, int iterations, int id, void* out,
                                              int outLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoPbePkcs12(vxCryptoSelector alg, const void* password, int passwordLen,
                                          const void* salt, int saltLen, int iterations, int id, void* out,
                                          int outLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxCryptoPbePkcs12_LE(vxCryptoSelector alg, const void* password, int passwordLen,
                                             const void* salt, int saltLen, int iterations, int id, void* out,
                                             int outLen) VX_NOEXCEPT;

/* Six-digit HOTP value (RFC 4226 dynamic truncation) of a 20-byte
 * HMAC-SHA-1 value, written as six ASCII digits without a terminator. */
VX_EXPORT unsigned long vxCryptoDigitalHOTP(const void* hmac20, void* out6) VX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
