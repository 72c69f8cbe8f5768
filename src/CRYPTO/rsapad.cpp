// RSA paddings: PKCS#1 v1.5 block types 1 and 2, the zero padding of raw
// X.509 RSA, and EME-OAEP / EMSA-PSS with MGF1 (RFC 8017). Caller buffers and
// stack buffers only (k <= 512, hLen <= 64).
#include <openssl/crypto.h>

#include <cstring>

#include "CRYPTO/crypto.h"
#include "CRYPTO/crypto_internal.h"

using namespace vxcrypto;

namespace {

// Size of the full-block stack buffers below, so a function that fills one must reject a larger k
// or outLen before its first write.
constexpr int kMaxK = VX_RSA_MAX_BYTES;

// OPENSSL_cleanse is not dropped by the optimiser, as a plain memset on a buffer about to go out
// of scope may be.
void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// Frees the hash context on each way out of a scope, which lets the functions below return or
// break in mid-sequence. The destructor also runs when vxCryptoHashInit failed, hence the
// value-initialised member.
struct ScratchContext {
  CryptoContext c{};
  ~ScratchContext() { vxCryptoFree(&c); }
};

const uint8_t kMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                        0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                         0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const uint8_t kMd2[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                        0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
const uint8_t kMd4[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                        0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10};
const uint8_t kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t kSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const uint8_t kSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Length of the DigestInfo prefix of a hash id, -1 for an unknown id.
int cryptHashPrefixLen(int id) {
  switch (id) {
    // Id 0 is valid and means no prefix, so the data goes into the block as given; only -1 makes
    // callers refuse the id.
    case 0: return 0;
    case 1: return sizeof kMd5;
    case 2: return sizeof kSha1;
    case 3: return sizeof kMd2;
    case 4: return sizeof kMd4;
    case 5: return sizeof kSha256;
    case 6: return sizeof kSha384;
    case 7: return sizeof kSha512;
    default: return -1;
  }
}

// Must list the same ids as cryptHashPrefixLen. Id 0 and unknown ids give nullptr, so callers test
// plen > 0 before they copy or compare.
const uint8_t* cryptHashPrefixData(int id) {
  switch (id) {
    case 1: return kMd5;
    case 2: return kSha1;
    case 3: return kMd2;
    case 4: return kMd4;
    case 5: return kSha256;
    case 6: return kSha384;
    case 7: return kSha512;
    default: return nullptr;
  }
}

// Digest length of a hash selector, or 0 when it is not a hash.
int digestSizeOf(vxCryptoSelector alg) {
  ScratchContext s;
  // Any init failure is folded into 0, so callers see one "unusable selector" case and lose the
  // original error code.
  if (vxCryptoHashInit(&s.c, alg) != kOk) return 0;
  return s.c.digestSize;
}

// Constant-time helpers (all-ones or zero masks).
inline unsigned ctIsZero(unsigned x) { return 0u - (((x | (0u - x)) >> 31) ^ 1u); }
// Equal inputs XOR to 0, which ctIsZero turns into all ones. For 2 and 3 the XOR is 1, and 1 | -1
// has its top bit set, so the result is 0 - (1 ^ 1) = 0.
inline unsigned ctEq(unsigned a, unsigned b) { return ctIsZero(a ^ b); }

// Fills p in one call, then redraws single bytes that came out zero. A zero left here would be
// read as the separator by vxRsaUnpadDecrypted and cut the padding short. A generator error ends
// both loops and is returned.
unsigned long randomNonZero(CryptoContext* rnd, uint8_t* p, int n) {
  unsigned long rv = vxCryptoRandomGenerate(rnd, p, n);
  for (int i = 0; rv == kOk && i < n; ++i)
    while (rv == kOk && p[i] == 0) rv = vxCryptoRandomGenerate(rnd, p + i, 1);
  return rv;
}

// Hash of 00 x 8 || mHash || salt with the selector.
unsigned long pssHash(vxCryptoSelector alg, const void* mHash, int mHashLen, const uint8_t* salt, int saltLen,
                      uint8_t* H) {
  static const uint8_t zeros[8] = {};
  ScratchContext s;
  int n = 0;
  unsigned long rv = vxCryptoHashInit(&s.c, alg);
  if (rv == kOk) rv = vxCryptoHashUpdate(&s.c, zeros, 8);
  if (rv == kOk) rv = vxCryptoHashUpdate(&s.c, mHash, mHashLen);
  if (rv == kOk) rv = vxCryptoHashUpdate(&s.c, salt, saltLen);
  if (rv == kOk) rv = vxCryptoHashResult(&s.c, H, &n);
  return rv;
}

// The hash of the empty label.
unsigned long emptyLabelHash(vxCryptoSelector alg, uint8_t* out) {
  ScratchContext s;
  int n = 0;
  unsigned long rv = vxCryptoHashInit(&s.c, alg);
  // No update comes between init and result, so this is the digest of zero bytes. Callers first
  // check that the digest size equals hLen, which keeps the write inside their 64-byte buffer.
  if (rv == kOk) rv = vxCryptoHashResult(&s.c, out, &n);
  return rv;
}

}  // namespace

// Hashes seed || counter for counter 0, 1, 2 and so on, and joins the digests until outLen bytes
// are written. With a 32-byte digest and outLen 223, six rounds give 192 bytes and the seventh
// gives the last 31. On an error, out may already hold part of the mask, so callers must check the
// result before using it.
unsigned long mgf(vxCryptoSelector alg, const void* seed, int seedLen, void* out, int outLen) noexcept {
  if (alg == nullptr || (seed == nullptr && seedLen > 0) || seedLen < 0 || outLen < 0 ||
      (out == nullptr && outLen > 0))
    return kBadArg;
  if (outLen > kMaxK) return kBadLength;
  auto* o = static_cast<uint8_t*>(out);
  uint8_t digest[64];
  unsigned long rv = kOk;
  for (uint32_t counter = 0; rv == kOk && outLen > 0; ++counter) {
    // The counter is hashed as four big-endian bytes on any host; another byte order would give a
    // different mask from the second round on.
    const uint8_t C[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8), uint8_t(counter)};
    ScratchContext s;
    int n = 0;
    rv = vxCryptoHashInit(&s.c, alg);
    if (rv == kOk) rv = vxCryptoHashUpdate(&s.c, seed, seedLen);
    if (rv == kOk) rv = vxCryptoHashUpdate(&s.c, C, 4);
    if (rv == kOk) rv = vxCryptoHashResult(&s.c, digest, &n);
    if (rv != kOk) break;
    int take = outLen < n ? outLen : n;
    std::memcpy(o, digest, size_t(take));
    o += take;
    outLen -= take;
  }
  // The break above also lands here, so the last mask block is cleared on failure too.
  wipe(digest, sizeof digest);
  return rv;
}

extern "C" {

VX_EXPORT unsigned long vxRsaPadX509(const void* data, int dataLen, void* out, int k) noexcept {
  // This test also rejects a negative k when dataLen is not negative, so k - dataLen below cannot
  // be negative.
  if (dataLen > k) return kBadLength;
  if (data == nullptr || out == nullptr || dataLen < 0) return kBadArg;
  auto* o = static_cast<uint8_t*>(out);
  // The move comes before the zero fill so that data may overlap out; clearing first could destroy
  // the input. With dataLen 3 and k 8, the data lands in o[5..7] and o[0..4] become zero.
  std::memmove(o + (k - dataLen), data, size_t(dataLen));
  std::memset(o, 0, size_t(k - dataLen));
  return kOk;
}

VX_EXPORT unsigned long vxRsaPadForEncrypt(const void* data, int dataLen, void* out, int k, int reserved,
                                           CryptoContext* rnd) noexcept {
  if (reserved != 0 || data == nullptr || out == nullptr || dataLen < 0) return kBadArg;
  // The 11 is three fixed bytes plus at least eight padding bytes. For k = 128 and dataLen = 16,
  // ps is 109.
  if (k > kMaxK || k < dataLen + 11) return kBadLength;
  // Built locally and copied at the end, so out stays untouched if the generator fails, and data
  // may overlap out.
  uint8_t block[kMaxK];
  const int ps = k - dataLen - 3;
  block[0] = 0x00;
  block[1] = 0x02;
  unsigned long rv = randomNonZero(rnd, block + 2, ps);
  if (rv == kOk) {
    block[2 + ps] = 0x00;
    std::memcpy(block + 3 + ps, data, size_t(dataLen));
    std::memcpy(out, block, size_t(k));
  }
  wipe(block, sizeof block);
  return rv;
}

// A null out asks for the length only. The capacity of out is not passed in, so the caller must
// provide room for up to k - 11 bytes. outLen is written only on success.
VX_EXPORT unsigned long vxRsaUnpadDecrypted(const void* block, int k, void* out, int* outLen) noexcept {
  if (block == nullptr || outLen == nullptr || k < 0) return kBadArg;
  if (k > kMaxK) return kBadLength;
  if (k < 11) return kBadData;
  const auto* b = static_cast<const uint8_t*>(block);
  // Scan the whole block in constant time for the first 00 after 00 02.
  unsigned good = ctIsZero(b[0]) & ctEq(b[1], 2);
  unsigned found = 0, zeroIndex = 0;
  for (int i = 2; i < k; ++i) {
    unsigned isZero = ctIsZero(b[i]);
    // ~found is all ones until the first zero byte, so only that byte's index is merged in. found
    // must be updated after this line, or the first zero would mask itself out.
    zeroIndex |= ~found & isZero & unsigned(i);
    found |= isZero;
  }
  good &= found;
  good &= ~(0u - unsigned(zeroIndex < 10));  // at least 8 nonzero padding bytes
  // First branch on the decrypted bytes. A wrong header, a missing separator and short padding all
  // end in the same code.
  if (!good) return kBadData;
  // A separator in the last byte gives len 0, a valid empty message.
  const int len = k - int(zeroIndex) - 1;
  if (out != nullptr) std::memcpy(out, b + zeroIndex + 1, size_t(len));
  *outLen = len;
  return kOk;
}

// No randomness is involved: equal inputs give an identical block, which vxRsaUnpadAndVerify
// relies on.
VX_EXPORT unsigned long vxRsaPadForSign(const void* data, int dataLen, void* out, int k, int hashId) noexcept {
  const int plen = cryptHashPrefixLen(hashId);
  if (plen < 0 || data == nullptr || out == nullptr || dataLen < 0) return kBadArg;
  if (k > kMaxK || k < dataLen + plen + 11) return kBadLength;
  uint8_t block[kMaxK];
  // At least 8 after the length check. With k = 256, hash id 5 (19 prefix bytes) and a 32-byte
  // digest, it is 202.
  const int ff = k - 3 - plen - dataLen;
  block[0] = 0x00;
  block[1] = 0x01;
  std::memset(block + 2, 0xFF, size_t(ff));
  block[2 + ff] = 0x00;
  if (plen > 0) std::memcpy(block + 3 + ff, cryptHashPrefixData(hashId), size_t(plen));
  std::memcpy(block + 3 + ff + plen, data, size_t(dataLen));
  std::memcpy(out, block, size_t(k));
  return kOk;
}

VX_EXPORT unsigned long vxRsaUnpadForRecover(const void* block, int k, int hashId, void* out,
                                             int* outLen) noexcept {
  const int plen = cryptHashPrefixLen(hashId);
  if (plen < 0 || block == nullptr || outLen == nullptr || k < 0) return kBadArg;
  if (k < plen + 11 || k > kMaxK) return kBadLength;
  const auto* b = static_cast<const uint8_t*>(block);
  if (b[0] != 0x00 || b[1] != 0x01) return kBadData;
  int i = 2;
  while (i < k && b[i] == 0xFF) ++i;
  // i >= k is tested before b[i] is read, since a block of FF up to its end leaves i at k.
  if (i - 2 < 8 || i >= k || b[i] != 0x00) return kBadData;
  ++i;
  // Keeps the memcmp below inside the block when the FF run leaves fewer than plen bytes.
  if (k - i < plen) return kBadData;
  if (plen > 0 && std::memcmp(b + i, cryptHashPrefixData(hashId), size_t(plen)) != 0) return kBadData;
  i += plen;
  if (out != nullptr) std::memcpy(out, b + i, size_t(k - i));
  *outLen = k - i;
  return kOk;
}

// Rebuilds the one block that is acceptable and compares all k bytes, rather than parsing the
// input. Extra bytes after the digest or a shortened FF run therefore cannot match.
VX_EXPORT unsigned long vxRsaUnpadAndVerify(const void* block, int k, const void* hash, int hashLen,
                                            int hashId) noexcept {
  const int plen = cryptHashPrefixLen(hashId);
  if (plen < 0 || block == nullptr || hash == nullptr || hashLen < 0) return kBadArg;
  if (k > kMaxK || k < plen + hashLen + 11) return kBadLength;
  uint8_t expect[kMaxK];
  unsigned long rv = vxRsaPadForSign(hash, hashLen, expect, k, hashId);
  if (rv == kOk && CRYPTO_memcmp(expect, block, size_t(k)) != 0) rv = kBadData;
  return rv;
}

VX_EXPORT unsigned long vxRsaPadForEncryptOAEP(const void* message, int messageLen, const void* labelHash,
                                               int hLen, vxCryptoSelector hashAlg, void* out, int k,
                                               CryptoContext* rnd) noexcept {
  if (message == nullptr || out == nullptr || hashAlg == nullptr || messageLen < 0 || k < 0 || hLen < 0)
    return kBadArg;
  // Besides the message, the block holds hLen bytes twice, the leading 00 and the 01 marker. With
  // k = 256 and hLen = 32 the longest message is 190 bytes.
  if (hLen > 64 || k > kMaxK || long(k) < long(messageLen) + 2L * hLen + 2) return kBadLength;
  uint8_t lHash[64];
  if (labelHash == nullptr) {
    // emptyLabelHash writes a whole digest into lHash, so its size must agree with hLen. A
    // caller's own labelHash is instead read for exactly hLen bytes.
    if (digestSizeOf(hashAlg) != hLen) return kBadArg;
    unsigned long rv = emptyLabelHash(hashAlg, lHash);
    if (rv != kOk) return rv;
  } else {
    std::memcpy(lHash, labelHash, size_t(hLen));
  }
  const int dbLen = k - hLen - 1;
  uint8_t em[kMaxK], mask[kMaxK];
  uint8_t* seed = em + 1;
  uint8_t* db = em + 1 + hLen;
  em[0] = 0;
  std::memcpy(db, lHash, size_t(hLen));
  // For k = 256, hLen = 32 and a 100-byte message, dbLen is 223: 90 zeros follow the label hash,
  // 01 sits at db[122] and the message fills db[123..222].
  std::memset(db + hLen, 0, size_t(dbLen - hLen - messageLen - 1));
  db[dbLen - messageLen - 1] = 0x01;
  std::memcpy(db + dbLen - messageLen, message, size_t(messageLen));
  unsigned long rv = hLen > 0 ? vxCryptoRandomGenerate(rnd, seed, hLen) : kOk;
  // The clear seed masks db first, then the masked db masks the seed. Unpadding undoes these in
  // reverse, so the order is fixed.
  if (rv == kOk) rv = mgf(hashAlg, seed, hLen, mask, dbLen);
  if (rv == kOk) {
    for (int i = 0; i < dbLen; ++i) db[i] ^= mask[i];
    rv = mgf(hashAlg, db, dbLen, mask, hLen);
  }
  if (rv == kOk) {
    for (int i = 0; i < hLen; ++i) seed[i] ^= mask[i];
    std::memcpy(out, em, size_t(k));
  }
  wipe(em, sizeof em);
  wipe(mask, sizeof mask);
  return rv;
}

VX_EXPORT unsigned long vxRsaUnpadDecryptedOAEP(const void* block, int k, const void* labelHash, int hLen,
                                                vxCryptoSelector hashAlg, void* out, int* outLen) noexcept {
  if (block == nullptr || outLen == nullptr || hashAlg == nullptr || k < 0 || hLen < 0) return kBadArg;
  if (hLen > 64 || k - hLen - 1 > kMaxK || k > kMaxK) return kBadLength;
  if (k < 2 * hLen + 2) return kBadLength;
  uint8_t lHash[64];
  if (labelHash == nullptr) {
    if (digestSizeOf(hashAlg) != hLen) return kBadArg;
    unsigned long rv = emptyLabelHash(hashAlg, lHash);
    if (rv != kOk) return rv;
  } else {
    std::memcpy(lHash, labelHash, size_t(hLen));
  }
  const auto* b = static_cast<const uint8_t*>(block);
  const int dbLen = k - hLen - 1;
  uint8_t seed[64], db[kMaxK];
  // The seed mask is derived from the still masked db, so the seed must be recovered first; only
  // then can the db mask be computed.
  unsigned long rv = mgf(hashAlg, b + 1 + hLen, dbLen, seed, hLen);
  if (rv == kOk) {
    for (int i = 0; i < hLen; ++i) seed[i] ^= b[1 + i];
    rv = mgf(hashAlg, seed, hLen, db, dbLen);
  }
  if (rv != kOk) {
    wipe(seed, sizeof seed);
    wipe(db, sizeof db);
    return rv;
  }
  for (int i = 0; i < dbLen; ++i) db[i] ^= b[1 + hLen + i];
  // All checks together, without branches on the data.
  unsigned good = ctIsZero(b[0]);
  unsigned diff = 0;
  for (int i = 0; i < hLen; ++i) diff |= unsigned(db[i] ^ lHash[i]);
  good &= ctIsZero(diff);
  unsigned found = 0, oneIndex = 0;
  for (int i = hLen; i < dbLen; ++i) {
    unsigned isOne = ctEq(db[i], 1), isZero = ctIsZero(db[i]);
    // As in the PKCS#1 scan, only the first 01 sets the index; later 01 bytes belong to the
    // message.
    oneIndex |= ~found & isOne & unsigned(i);
    good &= found | isOne | isZero;  // before the 01 only zero bytes
    found |= isOne;
  }
  good &= found;
  if (good) {
    // With dbLen 223 and the marker at 122, len is 100. The caller's buffer may need up to k - 2 *
    // hLen - 2 bytes.
    const int len = dbLen - int(oneIndex) - 1;
    if (out != nullptr) std::memcpy(out, db + oneIndex + 1, size_t(len));
    *outLen = len;
    rv = kOk;
  } else {
    rv = kBadData;
  }
  wipe(seed, sizeof seed);
  wipe(db, sizeof db);
  return rv;
}

VX_EXPORT unsigned long vxRsaPadForSignPSS(const void* mHash, int mHashLen, int saltLen, vxCryptoSelector hashAlg,
                                           vxCryptoSelector mgfHashAlg, void* out, int emLen, int modBits,
                                           CryptoContext* rnd) noexcept {
  if (mHash == nullptr || out == nullptr || hashAlg == nullptr || mgfHashAlg == nullptr || mHashLen < 0 ||
      saltLen < 0 || emLen < 0)
    return kBadArg;
  if (saltLen > kMaxK || emLen > kMaxK) return kBadLength;
  // The encoding is one bit shorter than the modulus, so its value as a number stays below it.
  const int emBits = modBits - 1;
  if (emBits < 1) return kBadArg;
  // modBits 2048 gives emBits 2047 and encLen 256. modBits 1025 gives emBits 1024 and encLen 128,
  // so a 129-byte emLen gets one leading zero byte.
  const int encLen = (emBits + 7) / 8;
  const int hLen = digestSizeOf(hashAlg);
  if (hLen == 0) return kBadArg;
  if (encLen > emLen || encLen < saltLen + hLen + 2) return kBadLength;
  uint8_t salt[kMaxK], em[kMaxK], mask[kMaxK];
  unsigned long rv = saltLen > 0 ? vxCryptoRandomGenerate(rnd, salt, saltLen) : kOk;
  const int dbLen = encLen - hLen - 1;
  uint8_t* db = em;
  // The hash is written straight into its final place behind db, and serves there as the seed for
  // the mask.
  uint8_t* H = em + dbLen;
  if (rv == kOk) rv = pssHash(hashAlg, mHash, mHashLen, salt, saltLen, H);
  if (rv == kOk) rv = mgf(mgfHashAlg, H, hLen, mask, dbLen);
  if (rv == kOk) {
    std::memset(db, 0, size_t(dbLen - saltLen - 1));
    db[dbLen - saltLen - 1] = 0x01;
    std::memcpy(db + dbLen - saltLen, salt, size_t(saltLen));
    for (int i = 0; i < dbLen; ++i) db[i] ^= mask[i];
    // Clears the bits above emBits, which the mask may have set. For emBits 2047 the shift is 1
    // and the mask 0x7F.
    db[0] &= uint8_t(0xFF >> (8 * encLen - emBits));
    em[encLen - 1] = 0xBC;
    auto* o = static_cast<uint8_t*>(out);
    std::memset(o, 0, size_t(emLen - encLen));
    std::memcpy(o + (emLen - encLen), em, size_t(encLen));
  }
  wipe(salt, sizeof salt);
  wipe(mask, sizeof mask);
  return rv;
}

VX_EXPORT unsigned long vxRsaUnpadAndVerifyPSS(const void* block, int emLen, int modBits, int saltLen,
                                               vxCryptoSelector hashAlg, vxCryptoSelector mgfHashAlg,
                                               const void* mHash, int mHashLen) noexcept {
  if (block == nullptr || hashAlg == nullptr || mgfHashAlg == nullptr || mHash == nullptr || emLen < 0 ||
      saltLen < 0 || mHashLen < 0)
    return kBadArg;
  const int emBits = modBits - 1;
  if (emBits < 1) return kBadArg;
  const auto* blk = static_cast<const uint8_t*>(block);
  // emLen < 1 is tested first, so the trailer byte is not read from an empty block.
  if (emLen < 1 || emLen > kMaxK || blk[emLen - 1] != 0xBC) return kBadData;
  const int encLen = (emBits + 7) / 8;
  const int hLen = digestSizeOf(hashAlg);
  if (hLen == 0) return kBadArg;
  if (encLen > emLen || encLen < saltLen + hLen + 2) return kBadLength;
  for (int i = 0; i < emLen - encLen; ++i)
    if (blk[i] != 0) return kBadData;
  const uint8_t* em = blk + (emLen - encLen);
  const int dbLen = encLen - hLen - 1;
  const uint8_t topMask = uint8_t(0xFF >> (8 * encLen - emBits));
  if ((em[0] & ~topMask) != 0) return kBadData;
  const uint8_t* H = em + dbLen;
  uint8_t db[kMaxK], H2[64];
  unsigned long rv = mgf(mgfHashAlg, H, hLen, db, dbLen);
  if (rv == kOk) {
    for (int i = 0; i < dbLen; ++i) db[i] ^= em[i];
    // Padding cleared these bits after masking, so the XOR leaves raw mask bits here; they must be
    // dropped before the zero check.
    db[0] &= topMask;
    // saltLen is taken as exact, not detected: a block made with another salt length fails the
    // zero or 01 check, or the hash comparison.
    const int one = dbLen - saltLen - 1;
    for (int i = 0; rv == kOk && i < one; ++i)
      if (db[i] != 0) rv = kBadData;
    if (rv == kOk && db[one] != 0x01) rv = kBadData;
  }
  // The salt is read in place from the unmasked db, just behind the 01 byte, and H is recomputed
  // from it.
  if (rv == kOk) rv = pssHash(hashAlg, mHash, mHashLen, db + dbLen - saltLen, saltLen, H2);
  if (rv == kOk && CRYPTO_memcmp(H, H2, size_t(hLen)) != 0) rv = kBadData;
  wipe(db, sizeof db);
  return rv;
}

}  // extern "C"
