// AES-NI block and CBC routines. The key expansion is FIPS-197's, with
// SubWord taken from AESKEYGENASSIST; decryption keys are the equivalent
// inverse cipher's (AESIMC of the middle round keys in reverse order).
#include "CRYPTO/aesni.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Expands AES keys and runs single blocks and CBC on the processor's AES instructions; on other
// processor families the same functions exist with empty bodies. Callers ask aesni_available
// first, then aesni_set_key fills a key for one direction, and the block and CBC calls that use it
// must be of that same direction. The round count stored beside the keys selects the CBC loop.
// Between calls, the only other state is the chaining value in the caller's iv.
#define VX_HAVE_AESNI 1
// Turns the instructions on per function, so the file builds without global AES flags. A function
// marked this way may only run after aesni_available has returned true; elsewhere it would raise
// an illegal instruction.
#define VX_AESNI_TARGET __attribute__((target("aes,sse4.1")))
#endif

#ifdef VX_HAVE_AESNI

namespace {

VX_AESNI_TARGET inline uint32_t subWord(uint32_t w) {
  __m128i x = _mm_cvtsi32_si128(int(w));
  // With the same word in all four lanes it does not matter which source lane feeds lane 0 of the
  // result. The round constant passed below is 0, because aesni_set_key XORs its own.
  x = _mm_shuffle_epi32(x, 0x00);  // the word in every lane
  x = _mm_aeskeygenassist_si128(x, 0);
  return uint32_t(_mm_cvtsi128_si32(x));  // lane 0: SubWord(X0)
}

// The first byte in memory is the lowest byte of the word, so moving it to the end is a right
// rotation: 0x04030201 becomes 0x01040302.
inline uint32_t rotWord(uint32_t w) { return (w >> 8) | (w << 24); }  // little-endian bytes

}  // namespace

bool aesni_available() noexcept {
  // The processor is queried once, on the first call; later calls return the stored answer.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
  }();
  return has;
}

VX_AESNI_TARGET void aesni_set_key(const uint8_t* key, int keyLen, int decrypt, AesNiKey* out) noexcept {
  static const uint8_t rcon[11] = {0, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
  const int nk = keyLen / 4;
  // Key lengths of 16, 24 and 32 bytes give nk 4, 6 and 8, hence 10, 12 and 14 rounds. The largest
  // case needs 4 * 15 = 60 words, the size of w.
  const int rounds = nk + 6;
  uint32_t w[60];
  for (int i = 0; i < nk; ++i) std::memcpy(&w[i], key + 4 * i, 4);
  for (int i = nk; i < 4 * (rounds + 1); ++i) {
    uint32_t t = w[i - 1];
    // The constant goes into the low byte, which is the word's first byte in memory. The index
    // stays within rcon: a 16-byte key ends at i = 43, and 43 / 4 = 10 is the last entry.
    if (i % nk == 0) t = subWord(rotWord(t)) ^ rcon[i / nk];
    else if (nk > 6 && i % nk == 4) t = subWord(t);
    w[i] = w[i - nk] ^ t;
  }
  uint8_t enc[15 * 16];
  std::memcpy(enc, w, size_t(16 * (rounds + 1)));
  if (!decrypt) {
    std::memcpy(out->rk, enc, sizeof enc);
  } else {
    std::memcpy(out->rk, enc + 16 * rounds, 16);
    // The order is reversed, so with 10 rounds key 1 is made from encryption key 9. The first and
    // last keys are copied unchanged, because only the middle rounds, done by AESDEC, expect
    // transformed keys.
    for (int i = 1; i < rounds; ++i) {
      __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(enc + 16 * (rounds - i)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out->rk + 16 * i), _mm_aesimc_si128(k));
    }
    std::memcpy(out->rk + 16 * rounds, enc, 16);
  }
  out->rounds = rounds;
  // Both buffers hold the whole key schedule. Writing through volatile keeps the compiler from
  // dropping these loops as dead stores.
  volatile uint8_t* vw = reinterpret_cast<volatile uint8_t*>(w);
  for (size_t i = 0; i < sizeof w; ++i) vw[i] = 0;
  volatile uint8_t* ve = enc;
  for (size_t i = 0; i < sizeof enc; ++i) ve[i] = 0;
}

namespace {

// An unaligned load is needed because AesNiKey promises no 16-byte alignment for rk.
VX_AESNI_TARGET inline __m128i rk(const AesNiKey* k, int i) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(k->rk + 16 * i));
}

VX_AESNI_TARGET inline __m128i encBlock(const AesNiKey* k, __m128i b) {
  const int r = k->rounds;
  b = _mm_xor_si128(b, rk(k, 0));
  for (int i = 1; i < r; ++i) b = _mm_aesenc_si128(b, rk(k, i));
  return _mm_aesenclast_si128(b, rk(k, r));
}

// Works only with keys made by aesni_set_key with decrypt set; encryption keys would give wrong
// plaintext, not an error.
VX_AESNI_TARGET inline __m128i decBlock(const AesNiKey* k, __m128i b) {
  const int r = k->rounds;
  b = _mm_xor_si128(b, rk(k, 0));
  for (int i = 1; i < r; ++i) b = _mm_aesdec_si128(b, rk(k, i));
  return _mm_aesdeclast_si128(b, rk(k, r));
}

}  // namespace

VX_AESNI_TARGET void aesni_encrypt_block(const AesNiKey* k, const uint8_t* in, uint8_t* out) noexcept {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), encBlock(k, b));
}

VX_AESNI_TARGET void aesni_decrypt_block(const AesNiKey* k, const uint8_t* in, uint8_t* out) noexcept {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), decBlock(k, b));
}

namespace {

// The CBC loops with the round count known at compile time, so the rounds unroll.
template <int r>
VX_AESNI_TARGET void cbcEncrypt(const AesNiKey* k, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t n) {
  __m128i key[15];
  for (int i = 0; i <= r; ++i) key[i] = rk(k, i);
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  for (size_t j = 0; j < n; ++j) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j));
    // Chaining value, plaintext and first round key are combined in one step. Each block needs the
    // ciphertext before it, so this loop cannot overlap blocks as cbcDecrypt does.
    c = _mm_xor_si128(_mm_xor_si128(c, b), key[0]);
    for (int i = 1; i < r; ++i) c = _mm_aesenc_si128(c, key[i]);
    c = _mm_aesenclast_si128(c, key[r]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), c);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), c);
}

template <int r>
VX_AESNI_TARGET void cbcDecrypt(const AesNiKey* k, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t n) {
  __m128i key[15];
  for (int i = 0; i <= r; ++i) key[i] = rk(k, i);
  __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  size_t j = 0;
  // Eight blocks at a time: the decryptions are independent, so the eight
  // AESDEC chains overlap in the pipeline. Plain variables keep them in registers.
  for (; j + 8 <= n; j += 8) {
    const __m128i* src = reinterpret_cast<const __m128i*>(in + 16 * j);
    __m128i c0 = _mm_loadu_si128(src + 0), c1 = _mm_loadu_si128(src + 1), c2 = _mm_loadu_si128(src + 2),
            c3 = _mm_loadu_si128(src + 3), c4 = _mm_loadu_si128(src + 4), c5 = _mm_loadu_si128(src + 5),
            c6 = _mm_loadu_si128(src + 6), c7 = _mm_loadu_si128(src + 7);
    __m128i k = key[0];
    __m128i b0 = _mm_xor_si128(c0, k), b1 = _mm_xor_si128(c1, k), b2 = _mm_xor_si128(c2, k),
            b3 = _mm_xor_si128(c3, k), b4 = _mm_xor_si128(c4, k), b5 = _mm_xor_si128(c5, k),
            b6 = _mm_xor_si128(c6, k), b7 = _mm_xor_si128(c7, k);
    for (int i = 1; i < r; ++i) {
      k = key[i];
      b0 = _mm_aesdec_si128(b0, k);
      b1 = _mm_aesdec_si128(b1, k);
      b2 = _mm_aesdec_si128(b2, k);
      b3 = _mm_aesdec_si128(b3, k);
      b4 = _mm_aesdec_si128(b4, k);
      b5 = _mm_aesdec_si128(b5, k);
      b6 = _mm_aesdec_si128(b6, k);
      b7 = _mm_aesdec_si128(b7, k);
    }
    k = key[r];
    // Each block is XORed with the ciphertext before it, the first one with the last ciphertext of
    // the previous group. All eight ciphertexts were loaded before anything is stored, which is
    // what lets in equal out.
    b0 = _mm_xor_si128(_mm_aesdeclast_si128(b0, k), prev);
    b1 = _mm_xor_si128(_mm_aesdeclast_si128(b1, k), c0);
    b2 = _mm_xor_si128(_mm_aesdeclast_si128(b2, k), c1);
    b3 = _mm_xor_si128(_mm_aesdeclast_si128(b3, k), c2);
    b4 = _mm_xor_si128(_mm_aesdeclast_si128(b4, k), c3);
    b5 = _mm_xor_si128(_mm_aesdeclast_si128(b5, k), c4);
    b6 = _mm_xor_si128(_mm_aesdeclast_si128(b6, k), c5);
    b7 = _mm_xor_si128(_mm_aesdeclast_si128(b7, k), c6);
    prev = c7;
    __m128i* dst = reinterpret_cast<__m128i*>(out + 16 * j);
    _mm_storeu_si128(dst + 0, b0);
    _mm_storeu_si128(dst + 1, b1);
    _mm_storeu_si128(dst + 2, b2);
    _mm_storeu_si128(dst + 3, b3);
    _mm_storeu_si128(dst + 4, b4);
    _mm_storeu_si128(dst + 5, b5);
    _mm_storeu_si128(dst + 6, b6);
    _mm_storeu_si128(dst + 7, b7);
  }
  for (; j < n; ++j) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j));
    __m128i b = _mm_xor_si128(c, key[0]);
    for (int i = 1; i < r; ++i) b = _mm_aesdec_si128(b, key[i]);
    b = _mm_xor_si128(_mm_aesdeclast_si128(b, key[r]), prev);
    // The ciphertext is kept from the load above, since the store below may overwrite it when in
    // equals out.
    prev = c;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), b);
  }
  // Hands back the last ciphertext block so that a following call continues the chain; with n = 0
  // the iv is unchanged.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), prev);
}

}  // namespace

VX_AESNI_TARGET void aesni_cbc_encrypt(const AesNiKey* k, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                                       size_t n) noexcept {
  // The count was set by aesni_set_key. Anything other than 10 or 12 is treated as 14, so k must
  // have been filled before.
  switch (k->rounds) {
    case 10: return cbcEncrypt<10>(k, iv, in, out, n);
    case 12: return cbcEncrypt<12>(k, iv, in, out, n);
    default: return cbcEncrypt<14>(k, iv, in, out, n);
  }
}

VX_AESNI_TARGET void aesni_cbc_decrypt(const AesNiKey* k, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                                       size_t n) noexcept {
  switch (k->rounds) {
    case 10: return cbcDecrypt<10>(k, iv, in, out, n);
    case 12: return cbcDecrypt<12>(k, iv, in, out, n);
    default: return cbcDecrypt<14>(k, iv, in, out, n);
  }
}

#else  // no AES instructions on this processor family

// Answering false makes vxCryptoAlgAES choose OpenSSL and leave useNi at 0, so the empty functions
// below are not reached from its contexts.
bool aesni_available() noexcept { return false; }
void aesni_set_key(const uint8_t*, int, int, AesNiKey*) noexcept {}
void aesni_encrypt_block(const AesNiKey*, const uint8_t*, uint8_t*) noexcept {}
void aesni_decrypt_block(const AesNiKey*, const uint8_t*, uint8_t*) noexcept {}
void aesni_cbc_encrypt(const AesNiKey*, uint8_t*, const uint8_t*, uint8_t*, size_t) noexcept {}
void aesni_cbc_decrypt(const AesNiKey*, uint8_t*, const uint8_t*, uint8_t*, size_t) noexcept {}

#endif
