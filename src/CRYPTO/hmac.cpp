// HMAC over the hash contexts, PBKDF2, the PKCS#12 key derivation in its
// three password forms, and the HOTP value.
#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include "CRYPTO/crypto.h"
#include "CRYPTO/crypto_internal.h"
#include "TOOL/conv.h"
#include "varnex/vxlog.h"
#include "varnex/vxtool.h"

using namespace vxcrypto;

namespace {

// OPENSSL_cleanse still writes when the buffer is about to go out of scope; the compiler may drop
// a plain memset there.
void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// Wipes a scratch context when it goes out of scope.
struct ScratchContext {
  // Zeroed, so the destructor gets a defined context even if no init has run on it.
  CryptoContext c{};
  ~ScratchContext() { vxCryptoFree(&c); }
};

// The outer padded key area of an HMAC context: pending (B = 64) or chain
// followed by pending (B = 128).
uint8_t* outerKey(CryptoContext* c, int B) { return B == 64 ? c->pending : c->chain; }

// A selector that fills in a cipher block or key size, or no digest size, fails this test.
bool isHash(const CryptoContext* c) { return c->blockSize == 0 && c->keySize == 0 && c->digestSize != 0; }

// Turns tracing off for the calling thread while derived secrets are made.
struct TraceOff {
  int previous;
  TraceOff() : previous(vxLogEnable(nullptr, 0)) {}
  ~TraceOff() { vxLogEnable(nullptr, previous); }
};

// A null pointer passes only with length 0. An iteration count of 0 passes here too, so each
// derivation checks for it itself.
bool derivationArgsOk(vxCryptoSelector alg, const void* pw, int pwLen, const void* salt, int saltLen, int iter,
                      const void* out, int outLen) {
  if (alg == nullptr || pwLen < 0 || saltLen < 0 || iter < 0 || outLen < 0) return false;
  if ((pw == nullptr && pwLen != 0) || (salt == nullptr && saltLen != 0) || (out == nullptr && outLen != 0))
    return false;
  return true;
}

}  // namespace

extern "C" {

// Leaves c as a running hash that has taken in key ^ ipad, with key ^ opad parked in the area
// given by outerKey until vxCryptoHmacResult needs it. A null key of length 0 counts as an
// all-zero block.
VX_EXPORT unsigned long vxCryptoHmacInit(CryptoContext* c, vxCryptoSelector alg, const void* key,
                                         int keyLen) noexcept {
  if (c == nullptr || alg == nullptr || keyLen < 0 || (key == nullptr && keyLen > 0)) return kBadArg;
  uint8_t k0[128] = {};
  unsigned long rv;
  {
    ScratchContext s;
    rv = vxCryptoHashInit(&s.c, alg);
    if (rv != kOk) return rv;
    const int B = hashBlockSize(&s.c);
    // A key longer than one hash block is replaced by its digest; a shorter one is copied. Either
    // way the rest of k0 stays zero, which is the padding HMAC asks for.
    if (keyLen > B) {
      int n = 0;
      rv = vxCryptoHashUpdate(&s.c, key, keyLen);
      if (rv == kOk) rv = vxCryptoHashResult(&s.c, k0, &n);
      if (rv != kOk) {
        wipe(k0, sizeof k0);
        return rv;
      }
    } else if (keyLen > 0) {
      std::memcpy(k0, key, size_t(keyLen));
    }
  }
  rv = vxCryptoHashInit(c, alg);
  if (rv == kOk) {
    const int B = hashBlockSize(c);
    // Comes after the hash init because both the block size and the place of this area are read
    // from the initialised context.
    uint8_t* opad = outerKey(c, B);
    uint8_t ipad[128];
    for (int i = 0; i < B; ++i) {
      opad[i] = uint8_t(k0[i] ^ 0x5C);
      ipad[i] = uint8_t(k0[i] ^ 0x36);
    }
    rv = vxCryptoHashUpdate(c, ipad, B);
    wipe(ipad, sizeof ipad);
  }
  wipe(k0, sizeof k0);
  return rv;
}

// Empty input returns before the hash is touched, so a null pointer is accepted with length 0.
VX_EXPORT unsigned long vxCryptoHmacUpdate(CryptoContext* c, const void* data, int len) noexcept {
  if (len < 0 || c == nullptr || (data == nullptr && len >= 1)) return kBadArg;
  if (len == 0) return kOk;
  return vxCryptoHashUpdate(c, data, len);
}

// With a null out it only reports the digest size and the running hash can go on. Otherwise it
// finishes the inner hash in c, then hashes opad and that digest in a scratch context.
VX_EXPORT unsigned long vxCryptoHmacResult(CryptoContext* c, void* out, int* outLen) noexcept {
  if (c == nullptr || outLen == nullptr) return kBadArg;
  if (out == nullptr) {
    *outLen = c->digestSize;
    return kOk;
  }
  if (c->selector == nullptr || !isHash(c)) return kBadArg;
  const int B = hashBlockSize(c);
  uint8_t inner[64];
  int n = 0;
  unsigned long rv = vxCryptoHashResult(c, inner, &n);
  if (rv == kOk) {
    ScratchContext s;
    rv = vxCryptoHashInit(&s.c, c->selector);
    // Reads opad after the inner hash is finished, so updating and finishing c must leave the
    // outerKey area alone.
    if (rv == kOk) rv = vxCryptoHashUpdate(&s.c, outerKey(c, B), B);
    if (rv == kOk) rv = vxCryptoHashUpdate(&s.c, inner, n);
    if (rv == kOk) rv = vxCryptoHashResult(&s.c, out, outLen);
  }
  wipe(inner, sizeof inner);
  return rv;
}

VX_EXPORT unsigned long vxCryptoPbkdf2(vxCryptoSelector alg, const void* password, int passwordLen,
                                       const void* salt, int saltLen, int iterations, void* out,
                                       int outLen) noexcept {
  if (!derivationArgsOk(alg, password, passwordLen, salt, saltLen, iterations, out, outLen)) return kBadArg;
  // An iteration count of 0 is not a derivation.
  if (iterations < 1) return kBadArg;
  int hLen;
  {
    ScratchContext s;
    // Asks the selector directly to set up the context's sizes, so that a cipher is refused before
    // any password is used.
    unsigned long rv = alg(&s.c, 0, nullptr, 0);
    if (rv != kOk) return rv;
    if (s.c.blockSize != 0 || s.c.digestSize == 0) return kBadArg;
    hLen = s.c.digestSize;
  }
  // U and T hold 20 bytes, so a hash with a longer digest, such as 32 bytes, is refused here.
  if (hLen > 20) return kGeneric;
  // The keyed context is made once and copied for every HMAC (a context
  // holds no pointer into itself).
  ScratchContext keyed, h;
  unsigned long rv = vxCryptoHmacInit(&keyed.c, alg, password, passwordLen);
  if (rv != kOk) return rv;
  uint8_t U[20], T[20];
  auto* o = static_cast<uint8_t*>(out);
  // Each block yields hLen bytes and its number, counted from 1, is hashed big-endian after the
  // salt. For outLen 50 and hLen 20, three blocks give 20, 20 and 10 bytes.
  for (uint32_t block = 1; rv == kOk && outLen > 0; ++block) {
    const uint8_t be[4] = {uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block)};
    int n = 0;
    // Restores the state just after the key was absorbed, opad included, since the previous result
    // used up h.
    h.c = keyed.c;
    rv = vxCryptoHmacUpdate(&h.c, salt, saltLen);
    if (rv == kOk) rv = vxCryptoHmacUpdate(&h.c, be, 4);
    if (rv == kOk) rv = vxCryptoHmacResult(&h.c, U, &n);
    std::memcpy(T, U, size_t(hLen));
    // Starts at 2 because T already holds the first HMAC; one iteration skips the loop.
    for (int j = 2; rv == kOk && j <= iterations; ++j) {
      h.c = keyed.c;
      rv = vxCryptoHmacUpdate(&h.c, U, hLen);
      if (rv == kOk) rv = vxCryptoHmacResult(&h.c, U, &n);
      for (int i = 0; i < hLen; ++i) T[i] ^= U[i];
    }
    if (rv != kOk) break;
    int take = outLen < hLen ? outLen : hLen;
    std::memcpy(o, T, size_t(take));
    o += take;
    outLen -= take;
  }
  wipe(U, sizeof U);
  wipe(T, sizeof T);
  return rv;
}

// Takes the password bytes as they are; the two wrappers below encode the text and add the
// terminator first.
VX_EXPORT unsigned long vxCryptoPbePkcs12_Raw(vxCryptoSelector alg, const void* password, int passwordLen,
                                              const void* salt, int saltLen, int iterations, int id, void* out,
                                              int outLen) noexcept {
  TraceOff quiet;
  if (!derivationArgsOk(alg, password, passwordLen, salt, saltLen, iterations, out, outLen)) return kBadArg;
  // An iteration count of 0 would leave the output unwritten: refused.
  if (iterations < 1) return kBadArg;
  ScratchContext h;
  unsigned long rv = vxCryptoHashInit(&h.c, alg);
  if (rv != kOk) return rv;
  const int u = h.c.digestSize;
  const int v = hashBlockSize(&h.c);
  // Rounds up to whole hash blocks: with v = 64, a salt of 8 bytes fills 64, one of 65 fills 128
  // and an empty one stays 0. The sum is done in long so that a length near INT_MAX does not
  // overflow int.
  const long sLen = (long(saltLen) + v - 1) / v * v;
  const long pLen = (long(passwordLen) + v - 1) / v * v;
  const long iLen = sLen + pLen;
  uint8_t* I = nullptr;
  if (iLen > 0) {
    I = static_cast<uint8_t*>(vxAllocateMemory(iLen));
    if (I == nullptr) return kNoMemory;
    // Repeats the salt to fill its blocks. An empty salt makes sLen 0, so the modulo by saltLen
    // never runs with zero.
    for (long i = 0; i < sLen; ++i) I[i] = static_cast<const uint8_t*>(salt)[i % saltLen];
    for (long i = 0; i < pLen; ++i) I[sLen + i] = static_cast<const uint8_t*>(password)[i % passwordLen];
  }
  uint8_t D[128], A[64], Bp[128];
  std::memset(D, id & 0xFF, size_t(v));
  auto* o = static_cast<uint8_t*>(out);
  while (rv == kOk && outLen > 0) {
    int n = 0;
    rv = vxCryptoHashInit(&h.c, alg);
    if (rv == kOk) rv = vxCryptoHashUpdate(&h.c, D, v);
    if (rv == kOk && iLen > 0) {
      // I may be longer than an int; feed it in pieces.
      for (long off = 0; rv == kOk && off < iLen; off += INT_MAX / 2) {
        long piece = iLen - off < INT_MAX / 2 ? iLen - off : INT_MAX / 2;
        rv = vxCryptoHashUpdate(&h.c, I + off, int(piece));
      }
    }
    if (rv == kOk) rv = vxCryptoHashResult(&h.c, A, &n);
    for (int r = 1; rv == kOk && r < iterations; ++r) {
      rv = vxCryptoHashInit(&h.c, alg);
      if (rv == kOk) rv = vxCryptoHashUpdate(&h.c, A, u);
      if (rv == kOk) rv = vxCryptoHashResult(&h.c, A, &n);
    }
    if (rv != kOk) break;
    int take = outLen < u ? outLen : u;
    std::memcpy(o, A, size_t(take));
    o += take;
    outLen -= take;
    if (outLen > 0 && iLen > 0) {
      // Stretches the digest to one block: with u = 20 and v = 64, Bp[20] is A[0] again and Bp[63]
      // is A[3].
      for (int i = 0; i < v; ++i) Bp[i] = A[i % u];
      for (long j = 0; j < iLen; j += v) {
        unsigned carry = 1;
        for (int i = v - 1; i >= 0; --i) {
          unsigned sum = unsigned(I[j + i]) + Bp[i] + carry;
          I[j + i] = uint8_t(sum);
          carry = sum >> 8;
        }
      }
    }
  }
  wipe(A, sizeof A);
  wipe(Bp, sizeof Bp);
  if (I != nullptr) vxFreeMemory(I);
  return rv;
}

VX_EXPORT unsigned long vxCryptoPbePkcs12(vxCryptoSelector alg, const void* password, int passwordLen,
                                          const void* salt, int saltLen, int iterations, int id, void* out,
                                          int outLen) noexcept {
  // The upper limit keeps 2 * passwordLen + 2 within an int.
  if (passwordLen < 0 || (password == nullptr && passwordLen != 0) || passwordLen > INT_MAX / 2 - 1) return kBadArg;
  const int n = 2 * passwordLen + 2;
  auto* P = static_cast<uint8_t*>(vxAllocateMemory(n));
  if (P == nullptr) return kNoMemory;
  // Widens each byte to two, high byte first, without decoding it: "ab" becomes 00 61 00 62, then
  // 00 00. An empty password still passes two zero bytes on.
  for (int i = 0; i < passwordLen; ++i) {
    P[2 * i] = 0;
    P[2 * i + 1] = static_cast<const uint8_t*>(password)[i];
  }
  P[n - 2] = P[n - 1] = 0;
  unsigned long rv = vxCryptoPbePkcs12_Raw(alg, P, n, salt, saltLen, iterations, id, out, outLen);
  vxFreeMemory(P);
  return rv;
}

VX_EXPORT unsigned long vxCryptoPbePkcs12_LE(vxCryptoSelector alg, const void* password, int passwordLen,
                                             const void* salt, int saltLen, int iterations, int id, void* out,
                                             int outLen) noexcept {
  if (passwordLen < 0 || (password == nullptr && passwordLen != 0)) return kBadArg;
  const auto* pw = static_cast<const char*>(password);
  // The first call only counts the 16-bit units, so the buffer can be sized; the second one below
  // fills it.
  const long units = passwordLen > 0 ? conv_utf8_to_utf16le(nullptr, 0, pw, passwordLen) : 0;
  // Text that is not UTF-8 converts to nothing; it would otherwise derive
  // the empty password's key.
  if (units == 0 && passwordLen > 0 && pw[0] != 0) return kBadArg;
  if (2 * (units + 1) > INT_MAX) return kBadArg;
  const int n = int(2 * (units + 1));
  auto* P = static_cast<uint8_t*>(vxAllocateMemory(n));
  if (P == nullptr) return kNoMemory;
  if (units > 0) conv_utf8_to_utf16le(reinterpret_cast<uint16_t*>(P), units, pw, passwordLen);
  // The conversion was given room for units only, which leaves these last two bytes for the
  // terminator.
  P[n - 2] = P[n - 1] = 0;
  unsigned long rv = vxCryptoPbePkcs12_Raw(alg, P, n, salt, saltLen, iterations, id, out, outLen);
  vxFreeMemory(P);
  return rv;
}

// Reads 20 bytes and writes six ASCII digits with no terminating zero.
VX_EXPORT unsigned long vxCryptoDigitalHOTP(const void* hmac20, void* out6) noexcept {
  if (hmac20 == nullptr || out6 == nullptr) return kBadArg;
  const auto* h = static_cast<const uint8_t*>(hmac20);
  // The offset is 0 to 15, so the four bytes read end at index 18 at the latest.
  const int off = h[19] & 0x0F;
  // Clearing the top bit leaves a 31-bit number: bytes 80 00 30 39 give 12345, written as
  // "012345".
  uint32_t p = (uint32_t(h[off] & 0x7F) << 24) | (uint32_t(h[off + 1]) << 16) | (uint32_t(h[off + 2]) << 8) |
               uint32_t(h[off + 3]);
  p %= 1000000;
  auto* o = static_cast<uint8_t*>(out6);
  // Filling from the right puts zeros in front of short values.
  for (int i = 5; i >= 0; --i) {
    o[i] = uint8_t('0' + p % 10);
    p /= 10;
  }
  return kOk;
}

}  // extern "C"
