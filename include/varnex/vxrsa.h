/* RSA in the host: the caller-owned RSA key block, raw RSA operations and the
 * RSA paddings (PKCS#1 v1.5 block types 1 and 2, X.509 raw, OAEP, PSS).
 * Every function returns a status code (0 on success, VX_E_* otherwise). */
#ifndef VARNEX_VXRSA_H
#define VARNEX_VXRSA_H

#include "varnex/vxdefs.h"
#include "varnex/vxcrypto.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VX_RSA_KEY_BLOCK_SIZE 3072
#define VX_RSA_MAX_BITS 4096
#define VX_RSA_MAX_BYTES 512

/* Hash ids of the PKCS#1 v1.5 signature paddings. */
#define VX_RSA_HASH_NONE   0
#define VX_RSA_HASH_MD5    1
#define VX_RSA_HASH_SHA1   2
#define VX_RSA_HASH_MD2    3
#define VX_RSA_HASH_MD4    4
#define VX_RSA_HASH_SHA256 5
#define VX_RSA_HASH_SHA384 6
#define VX_RSA_HASH_SHA512 7

/* Caller-owned RSA key. Numbers are unsigned big-endian, right-aligned in
 * their fields; an all-zero field is absent. Bytes after coefficient stay 0. */
typedef struct RsaKeyBlock {
  uint16_t bits; /* modulus length in bits, host order, at most 4096 */
  unsigned char modulus[512];
  unsigned char publicExponent[512];
  unsigned char privateExponent[512];
  unsigned char prime1[256]; /* p, the larger prime after completion */
  unsigned char prime2[256]; /* q */
  unsigned char exponent1[256]; /* d mod (p - 1) */
  unsigned char exponent2[256]; /* d mod (q - 1) */
  unsigned char coefficient[256]; /* q^-1 mod p */
  unsigned char reserved[VX_RSA_KEY_BLOCK_SIZE - 2818];
} RsaKeyBlock;

#ifdef __cplusplus
static_assert(sizeof(RsaKeyBlock) == VX_RSA_KEY_BLOCK_SIZE, "RsaKeyBlock size");
#else
_Static_assert(sizeof(RsaKeyBlock) == VX_RSA_KEY_BLOCK_SIZE, "RsaKeyBlock size");
#endif

/* Key life. */
VX_EXPORT unsigned long vxRsaInit(RsaKeyBlock* key) VX_NOEXCEPT;
VX_EXPORT unsigned long vxRsaFree(RsaKeyBlock* key) VX_NOEXCEPT;
VX_EXPORT unsigned long vxRsaGetBits(const RsaKeyBlock* key, int* bits) VX_NOEXCEPT;

/* Generates a key of exactly bits bits (508..4096) with public exponent e
 * (0 means 65537; e must be odd and at least 3), drawing the primes from the
 * random context (null = the system source). */
VX_EXPORT unsigned long vxRsaGenerate(RsaKeyBlock* key, int bits, uint32_t e, CryptoContext* rnd) VX_NOEXCEPT;

/* Raw operations on one block: the input is bits/8 bytes, the output
 * ceil(bits/8) bytes. An input >= n gives VX_E_BAD_DATA; an absent exponent
 * gives VX_E_BAD_ARGUMENT. The private operation uses the CRT values when the
 * coefficient is present, else the private exponent; it is blinded and
 * constant-time, and needs the public exponent for the blinding. */
VX_EXPORT unsigned long vxRsaEncrypt(const RsaKeyBlock* key, const void* in, void* out) VX_NOEXCEPT;
VX_EXPORT unsigned long vxRsaDecrypt(const RsaKeyBlock* key, const void* in, void* out) VX_NOEXCEPT;

/* Import and export with fixed lengths derived from bits: n and d as bits/8
 * bytes, p, q, dP, dQ, qInv as bits/16 bytes; the public exponent as a 32-bit
 * value (0 = absent). Null pointers are absent components / skipped outputs.
 * Import completes the key (n from p and q, p > q, the CRT values). */
VX_EXPORT unsigned long vxRsaImport(RsaKeyBlock* key, int bits, const void* modulus, uint32_t publicExponent,
                                    const void* privateExponent, const void* prime1, const void* prime2,
                                    const void* exponent1, const void* exponent2,
                                    const void* coefficient) VX_NOEXCEPT;
VX_EXPORT unsigned long vxRsaExport(const RsaKeyBlock* key, void* modulus, uint32_t* publicExponent,
                                    void* privateExponent, void* prime1, void* prime2, void* exponent1,
                                    void* exponent2, void* coefficient) VX_NOEXCEPT;

/* Paddings. k is the block (modulus) length in bytes, at most 512. */
VX_EXPORT unsigned long vxRsaPadX509(const void* data, int dataLen, void* out, int k) VX_NOEXCEPT;
/* Block type 2; reserved must be 0. */
VX_EXPORT unsigned long vxRsaPadForEncrypt(const void* data, int dataLen, void* out, int k, int reserved,
                                           CryptoContext* rnd) VX_NOEXCEPT;
VX_EXPORT unsigned long vxRsaUnpadDecrypted(const void* block, int k, void* out, int* outLen) VX_NOEXCEPT;
/* Block type 1 with the DigestInfo prefix of hashId (VX_RSA_HASH_*). */
VX_EXPORT unsigned long vxRsaPadForSign(const void* data, int dataLen, void* out, int k, int hashId) VX_NOEXCEPT;
VX_EXPORT unsigned long vxRsaUnpadForRecover(const void* block, int k, int hashId, void* out,
                                             int* outLen) VX_NOEXCEPT;
VX_EXPORT unsigned long vxRsaUnpadAndVerify(const void* block, int k, const void* hash, int hashLen,
                                            int hashId) VX_NOEXCEPT;

/* EME-OAEP (RFC 8017 7.1) with MGF1 over the same hash. labelHash holds hLen
 * bytes (the hash of the label); null stands for the hash of the empty label.
 * The decoder checks the label hash. */
VX_EXPORT unsigned long vxRsaPadForEncryptOAEP(const void* message, int messageLen, const void* labelHash,
                                               int hLen, vxCryptoSelector hashAlg, void* out, int k,
                                               CryptoContext* rnd) VX_NOEXCEPT;
VX_EXPORT unsigned long vxRsaUnpadDecryptedOAEP(const void* block, int k, const void* labelHash, int hLen,
                                                vxCryptoSelector hashAlg, void* out, int* outLen) VX_NOEXCEPT;

/* EMSA-PSS (RFC 8017 9.1). The block is emLen bytes (normally k); modBits is
 * the modulus length in bits: the encoded message takes the last
 * ceil((modBits - 1) / 8) bytes of the block (bytes before it are zero) and
 * its leftmost 8 * that - (modBits - 1) bits are zero. */
VX_EXPORT unsigned long vxRsaPadForSignPSS(const void* mHash, int mHashLen, int saltLen, vxCryptoSelector hashAlg,
                                           vxCryptoSelector mgfHashAlg, void* out, int emLen, int modBits,
                                           CryptoContext* rnd) VX_NOEXCEPT;
VX_EXPORT unsigned long vxRsaUnpadAndVerifyPSS(const void* block, int emLen, int modBits, int saltLen,
                                               vxCryptoSelector hashAlg, vxCryptoSelector mgfHashAlg,
                                               const void* mHash, int mHashLen) VX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
