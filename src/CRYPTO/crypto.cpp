// Crypto contexts: algorithm selectors, perform operations, and the stream,
// ECB, CBC, CBC-MAC, hash and random modes over a caller-owned CryptoContext.
//
// AES, MD5, SHA-1/224/256/384/512 and RC4 keep their state inside the
// context, so they use OpenSSL's low-level primitives (deprecated in OpenSSL 3
// but still part of libcrypto); EVP objects live on the heap and would leave
// a pointer inside a context that callers copy and save.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "CRYPTO/aesni.h"
#include "CRYPTO/crypto.h"
#include "CRYPTO/crypto_internal.h"
#include "CRYPTO/des.h"

using namespace vxcrypto;

// Runs ciphers, hashes and random generation through one caller-owned context. A selector checks
// the key, builds the algorithm's state inside the context and stores a perform function with its
// sizes; the mode functions then work only through that pointer and those sizes. The CBC and MAC
// calls also share chain, pending and pendingCount, so a message must go through init, updates and
// final or result in that order. AES takes a shortcut past perform for runs of whole blocks when
// hardware keys are present. This object is the random source used when a caller passes a null
// context.
CryptoContext sysRandomContext;

namespace {

// The state bytes are reinterpreted as structures with 64-bit members, such as SHA512_CTX, so
// their offset must keep 8-byte alignment.
static_assert(offsetof(CryptoContext, state) % 8 == 0);
static_assert(offsetof(CryptoContext, pending) == offsetof(CryptoContext, chain) + VX_CRYPTO_BLOCK_AREA,
              "the HMAC outer key of a 128-byte-block hash spans chain and pending");

// ---- algorithm states inside the context's state area ----

struct AesState {
  // Only one of the two schedules is filled, as useNi tells; vxCryptoAlgAES decides it once per
  // key.
  AES_KEY ossl;     // OpenSSL key schedule (used without AES instructions)
  AesNiKey ni;      // round keys for the AES instructions
  int32_t useNi;
};
struct Des3State {
  DesKeySchedule k[3];
};
// Each algorithm's state is laid over the same fixed byte area, so a structure that outgrew it
// would overwrite the context fields behind it. A new algorithm needs its own check here.
static_assert(sizeof(AesState) <= VX_CRYPTO_STATE_SIZE);
static_assert(sizeof(Des3State) == 384);
static_assert(sizeof(Rc2Key) <= VX_CRYPTO_STATE_SIZE);
static_assert(sizeof(RC4_KEY) <= VX_CRYPTO_STATE_SIZE);
static_assert(sizeof(MD5_CTX) <= VX_CRYPTO_STATE_SIZE);
static_assert(sizeof(SHA_CTX) <= VX_CRYPTO_STATE_SIZE);
static_assert(sizeof(SHA256_CTX) <= VX_CRYPTO_STATE_SIZE);
static_assert(sizeof(SHA512_CTX) <= VX_CRYPTO_STATE_SIZE);

// Read only when an AES key is selected. Contexts that already have a key keep the implementation
// recorded in their useNi.
bool g_aesHardware = true;  // test seam: false forces OpenSSL's AES

template <class T>
T* st(CryptoContext* c) {
  return reinterpret_cast<T*>(c->state.bytes);
}
template <class T>
const T* st(const CryptoContext* c) {
  return reinterpret_cast<const T*>(c->state.bytes);
}

// OPENSSL_cleanse is used because a plain memset of a buffer that is about to die may be optimised
// away.
void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// ---- perform operations ----

bool blockArgsOk(CryptoContext* c, const void* in, int len, void* out, int* outLen) {
  // A block cipher's perform takes exactly one block per call; longer data is split by the mode
  // functions. The length is compared with blockSize, so a selector must have run first.
  return c != nullptr && in != nullptr && out != nullptr && outLen != nullptr && len == c->blockSize;
}

unsigned long vxAesPerform(CryptoContext* c, const void* in, int len, void* out, int* outLen) {
  if (!blockArgsOk(c, in, len, out, outLen)) return kBadArg;
  if (c->direction != 0 && c->direction != 1) return kBadArg;
  AesState* s = st<AesState>(c);
  const auto* i = static_cast<const uint8_t*>(in);
  auto* o = static_cast<uint8_t*>(out);
  if (s->useNi) {
    if (c->direction == 0) aesni_encrypt_block(&s->ni, i, o);
    else aesni_decrypt_block(&s->ni, i, o);
  } else {
    // The input is copied first so that in and out may overlap; the AES instruction path gets the
    // same effect by loading the block into a register before storing.
    uint8_t tmp[16];
    std::memcpy(tmp, i, 16);
    if (c->direction == 0) AES_encrypt(tmp, o, &s->ossl);
    else AES_decrypt(tmp, o, &s->ossl);
    wipe(tmp, sizeof tmp);
  }
  *outLen = 16;
  return kOk;
}

unsigned long vxDesPerform(CryptoContext* c, const void* in, int len, void* out, int* outLen) {
  if (!blockArgsOk(c, in, len, out, outLen)) return kBadArg;
  if (c->direction != 0 && c->direction != 1) return kBadArg;
  // The des routine works in place, so the block is moved to the output first; memmove allows in
  // and out to be the same buffer.
  std::memmove(out, in, 8);
  des(&st<Des3State>(c)->k[0], static_cast<uint8_t*>(out), c->direction);
  *outLen = 8;
  return kOk;
}

unsigned long vxDes3Perform(CryptoContext* c, const void* in, int len, void* out, int* outLen) {
  if (!blockArgsOk(c, in, len, out, outLen)) return kBadArg;
  if (c->direction != 0 && c->direction != 1) return kBadArg;
  std::memmove(out, in, 8);
  auto* b = static_cast<uint8_t*>(out);
  const Des3State* s = st<Des3State>(c);
  // Encryption is encrypt, decrypt, encrypt with keys 0, 1, 2, and decryption undoes these steps
  // in reverse order. If all three keys are equal, the first two steps cancel and the result is
  // single DES.
  if (c->direction == 0) {
    des(&s->k[0], b, 0);
    des(&s->k[1], b, 1);
    des(&s->k[2], b, 0);
  } else {
    des(&s->k[2], b, 1);
    des(&s->k[1], b, 0);
    des(&s->k[0], b, 1);
  }
  *outLen = 8;
  return kOk;
}

unsigned long vxRC2Perform(CryptoContext* c, const void* in, int len, void* out, int* outLen) {
  if (!blockArgsOk(c, in, len, out, outLen)) return kBadArg;
  if (c->direction != 0 && c->direction != 1) return kBadArg;
  std::memmove(out, in, 8);
  if (c->direction == 0) rc2_encrypt(static_cast<uint8_t*>(out), st<Rc2Key>(c));
  else rc2_decrypt(static_cast<uint8_t*>(out), st<Rc2Key>(c));
  *outLen = 8;
  return kOk;
}

// RC4 is its own inverse, so direction is not looked at. The keystream position lives in the
// context and moves on by len, so consecutive calls continue one stream and a length of 0 leaves
// it where it was.
unsigned long vxRc4Perform(CryptoContext* c, const void* in, int len, void* out, int* outLen) {
  if (c == nullptr || in == nullptr || out == nullptr || outLen == nullptr || len < 0) return kBadArg;
  if (len > 0) RC4(st<RC4_KEY>(c), size_t(len), static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out));
  *outLen = len;
  return kOk;
}

// One function serves both halves of hashing: a null out means absorb the input, a non-null out
// means write the digest. Producing the digest wipes the state to zeros, which is not a hash's
// starting state, so the selector must run again before more data is hashed.
template <class Ctx, int (*Update)(Ctx*, const void*, size_t), int (*Final)(unsigned char*, Ctx*)>
unsigned long hashPerform(CryptoContext* c, const void* in, int len, void* out, int* outLen) {
  if (c == nullptr) return kBadArg;
  if (out == nullptr) {
    if (in == nullptr || len < 0) return kBadArg;
    if (len > 0 && Update(st<Ctx>(c), in, size_t(len)) != 1) return kGeneric;
    return kOk;
  }
  if (outLen == nullptr) return kBadArg;
  if (Final(static_cast<unsigned char*>(out), st<Ctx>(c)) != 1) return kGeneric;
  wipe(c->state.bytes, sizeof(Ctx));
  *outLen = c->digestSize;
  return kOk;
}

void vxDesFree(CryptoContext* c) {
  if (c != nullptr) des_finalize(&st<Des3State>(c)->k[0]);
}
void vxDes3Free(CryptoContext* c) {
  if (c != nullptr)
    for (auto& k : st<Des3State>(c)->k) des_finalize(&k);
}

// The sizes also tell the kinds of algorithm apart: a cipher has a block size and no digest size,
// a hash the reverse, and RC4 has neither. The init functions rely on this to refuse a selector of
// the wrong kind.
void setSizes(CryptoContext* c, vxCryptoSelector sel, vxCryptoPerform perform, int block, int digest, int key) {
  c->selector = sel;
  c->perform = perform;
  c->blockSize = block;
  c->digestSize = digest;
  c->keySize = key;
}

// The hash selectors share this body. Block and key size are stored as 0, which is what
// vxCryptoHashInit checks for.
template <class Ctx, int (*Init)(Ctx*)>
unsigned long hashSelect(CryptoContext* c, vxCryptoSelector self, vxCryptoPerform perform, int digest) {
  if (c == nullptr) return kBadArg;
  c->freeOp = nullptr;
  wipe(c->state.bytes, sizeof(Ctx));
  if (Init(st<Ctx>(c)) != 1) return kGeneric;
  setSizes(c, self, perform, 0, digest, 0);
  return kOk;
}

// ---- buffered CBC cores ----

bool isBlockCipher(const CryptoContext* c) {
  // Limiting the block to 8 or 16 bytes is what makes the 16-byte local buffers of the CBC code
  // large enough.
  return c->perform != nullptr && (c->blockSize == 8 || c->blockSize == 16) && c->digestSize == 0;
}

const AesNiKey* aesNi(const CryptoContext* c) {
  // The selector is compared first because the state area of another algorithm has no useNi; those
  // bytes would be part of its key schedule.
  if (c->selector != &vxCryptoAlgAES) return nullptr;
  const AesState* s = st<AesState>(c);
  return s->useNi ? &s->ni : nullptr;
}

// Encrypts one whole block in CBC: chain = E(chain XOR in); the block is
// written to out when given.
unsigned long cbcEncryptBlock(CryptoContext* c, const uint8_t* in, uint8_t* out) {
  const int B = c->blockSize;
  // The XOR is built in a local buffer, and perform writes straight into chain, so the new
  // chaining value is in place before out is touched. A null out is how the MAC functions run CBC
  // without keeping ciphertext.
  uint8_t x[16];
  for (int i = 0; i < B; ++i) x[i] = uint8_t(c->chain[i] ^ in[i]);
  int n = 0;
  unsigned long rv = c->perform(c, x, B, c->chain, &n);
  wipe(x, sizeof x);
  if (rv != kOk) return rv;
  if (out != nullptr) std::memcpy(out, c->chain, size_t(B));
  return kOk;
}

// Decrypts one whole block in CBC: out = D(in) XOR chain; chain = in.
unsigned long cbcDecryptBlock(CryptoContext* c, const uint8_t* in, uint8_t* out) {
  const int B = c->blockSize;
  uint8_t cipher[16], plain[16];
  // The ciphertext is saved because in may be the same memory as out, or the context's own pending
  // buffer, and it is still needed afterwards as the next chaining value.
  std::memcpy(cipher, in, size_t(B));
  int n = 0;
  unsigned long rv = c->perform(c, cipher, B, plain, &n);
  if (rv == kOk) {
    for (int i = 0; i < B; ++i) out[i] = uint8_t(plain[i] ^ c->chain[i]);
    std::memcpy(c->chain, cipher, size_t(B));
  }
  wipe(plain, sizeof plain);
  return rv;
}

}  // namespace

namespace vxcrypto {

void setAesHardware(bool on) noexcept { g_aesHardware = on; }

GetRandomFn g_getRandom = &::getrandom;

// The SHA-384 and SHA-512 digests, 48 and 64 bytes, go with 128-byte blocks; the other hashes here
// have digests of 16 to 32 bytes and 64-byte blocks.
int hashBlockSize(const CryptoContext* c) noexcept { return c->digestSize > 32 ? 128 : 64; }

// Buffered CBC encryption update: pending holds input XOR chain of an
// incomplete block; whole blocks go to out (when given).
unsigned long cbcEncrypt(CryptoContext* c, const uint8_t* in, int len, uint8_t* out, int* written) noexcept {
  const int B = c->blockSize;
  long w = 0;
  int i = 0;
  unsigned long rv = kOk;
  // Goes byte by byte to finish a started block, or to store input too short for one. With 16-byte
  // blocks, 5 bytes pending and 40 new ones, it takes 11 bytes and writes a block; one whole block
  // follows below and 13 bytes stay pending, with 32 written.
  while (i < len && (c->pendingCount != 0 || len - i < B)) {
    // The XOR can be done on arrival because chain does not change until this block is complete.
    c->pending[c->pendingCount] = uint8_t(in[i] ^ c->chain[c->pendingCount]);
    ++c->pendingCount;
    ++i;
    if (c->pendingCount == B) {
      c->pendingCount = 0;
      int n = 0;
      rv = c->perform(c, c->pending, B, c->chain, &n);
      if (rv != kOk) break;
      if (out != nullptr) std::memcpy(out + w, c->chain, size_t(B));
      w += B;
    }
  }
  if (rv == kOk && len - i >= B) {
    int blocks = (len - i) / B;
    const AesNiKey* ni = aesNi(c);
    // The shortcut needs encryption round keys, hence the direction test, and a real output
    // buffer; MAC calls pass a null out and take the block loop instead.
    if (ni != nullptr && out != nullptr && c->direction == 0) {
      aesni_cbc_encrypt(ni, c->chain, in + i, out + w, size_t(blocks));
      i += blocks * B;
      w += blocks * B;
    } else {
      for (int b = 0; b < blocks; ++b) {
        rv = cbcEncryptBlock(c, in + i, out != nullptr ? out + w : nullptr);
        if (rv != kOk) break;
        i += B;
        w += B;
      }
    }
    // Fewer than blockSize bytes are left and pending is empty here, so this cannot complete a
    // block.
    for (; rv == kOk && i < len; ++i) {
      c->pending[c->pendingCount] = uint8_t(in[i] ^ c->chain[c->pendingCount]);
      ++c->pendingCount;
    }
  }
  *written = int(w > INT_MAX ? INT_MAX : w);
  return rv;
}

// Buffered CBC decryption update: the last complete block is always held
// back (decrypted) in pending, because the final needs it for the padding.
// Bytes are counted in *written also when out is null.
unsigned long cbcDecrypt(CryptoContext* c, const uint8_t* in, int len, uint8_t* out, int* written) noexcept {
  const int B = c->blockSize;
  long w = 0;
  int i = 0;
  unsigned long rv = kOk;
  // Used only when pending is full, which for decryption means it holds plaintext already. While
  // partly filled it holds ciphertext.
  auto release = [&] {
    if (out != nullptr) std::memcpy(out + w, c->pending, size_t(B));
    w += B;
    c->pendingCount = 0;
  };
  // A held block is let go only once another byte arrives, since that proves it was not the last.
  // A block completed by this byte is decrypted back into pending and held in turn.
  auto takeByte = [&](uint8_t b) -> unsigned long {
    if (c->pendingCount == B) release();
    c->pending[c->pendingCount++] = b;
    if (c->pendingCount == B) {
      uint8_t plain[16];
      unsigned long r = cbcDecryptBlock(c, c->pending, plain);
      if (r == kOk) std::memcpy(c->pending, plain, size_t(B));
      wipe(plain, sizeof plain);
      return r;
    }
    return kOk;
  };
  // Up to a block boundary byte by byte.
  while (i < len && c->pendingCount != 0 && c->pendingCount != B) {
    rv = takeByte(in[i++]);
    if (rv != kOk) break;
  }
  if (rv == kOk && len - i > B) {
    // At a boundary with more than one block to go: release the held block,
    // then every whole block except the one that may have to be held.
    if (c->pendingCount == B) release();
    // When the rest is an exact multiple, its last block is kept for takeByte, which decrypts and
    // holds it. With 16-byte blocks and nothing pending, 48 bytes give two blocks out and one
    // held, while 40 bytes give two out and 8 ciphertext bytes pending.
    int blocks = (len - i) / B;
    if ((len - i) % B == 0) --blocks;
    const AesNiKey* ni = aesNi(c);
    if (ni != nullptr && out != nullptr && c->direction == 1) {
      aesni_cbc_decrypt(ni, c->chain, in + i, out + w, size_t(blocks));
      i += blocks * B;
      w += blocks * B;
    } else {
      uint8_t scratch[16];
      for (int b = 0; b < blocks; ++b) {
        rv = cbcDecryptBlock(c, in + i, out != nullptr ? out + w : scratch);
        if (rv != kOk) break;
        i += B;
        w += B;
      }
      wipe(scratch, sizeof scratch);
    }
  }
  while (rv == kOk && i < len) rv = takeByte(in[i++]);
  *written = int(w > INT_MAX ? INT_MAX : w);
  return rv;
}

}  // namespace vxcrypto

namespace {

// Fills pending from pendingCount to the block end with the padding of mode
// (1, 2 or 3) for an encryption final; returns false when nothing is added.
bool padPending(CryptoContext* c, int mode) {
  const int B = c->blockSize;
  const int pc = c->pendingCount;
  // Mode 3 pads with zeros and only completes a started block. Modes 1 and 2 add a whole block
  // when nothing is pending, so the padding can be found again.
  if (mode == 3 && pc == 0) return false;
  for (int i = pc; i < B; ++i) {
    uint8_t p = 0;
    // With 16-byte blocks and 13 bytes pending, mode 1 appends three bytes of 3 and mode 2 appends
    // 0x80, 0, 0.
    if (mode == 1) p = uint8_t(B - pc);
    else if (mode == 2) p = (i == pc) ? 0x80 : 0x00;
    // Pending data is stored already XORed with the chain, so the padding must be too.
    c->pending[i] = uint8_t(p ^ c->chain[i]);
  }
  return true;
}

// Pads and encrypts what is pending (an encryption final's padding step).
// Returns the bytes written to out (0 or blockSize) in *written.
unsigned long finishEncryption(CryptoContext* c, int mode, uint8_t* out, int* written) {
  *written = 0;
  // Without padding there is nothing to add, and a partial block cannot be encrypted.
  if (mode == 0) return c->pendingCount != 0 ? kBadLength : kOk;
  if (!padPending(c, mode)) return kOk;
  c->pendingCount = 0;
  int n = 0;
  unsigned long rv = c->perform(c, c->pending, c->blockSize, c->chain, &n);
  if (rv != kOk) return rv;
  if (out != nullptr) std::memcpy(out, c->chain, size_t(c->blockSize));
  *written = c->blockSize;
  return kOk;
}

// Removes the padding of the held plaintext block; *keep is the number of
// bytes that remain.
unsigned long unpadHeld(const CryptoContext* c, int mode, int* keep) {
  const int B = c->blockSize;
  const uint8_t* b = c->pending;
  switch (mode) {
    case 0:
      *keep = B;
      return kOk;
    case 1: {
      // A pad byte of 0 is not PKCS#7 padding (an encryption never writes it).
      int p = b[B - 1];
      // The last byte gives the count: 3 in a 16-byte block means bytes 13 to 15 must all be 3 and
      // 13 bytes are kept. A count of 16 keeps nothing, which is the full block padPending adds to
      // aligned data.
      if (p == 0 || p > B) return kBadData;
      for (int i = B - p; i < B; ++i)
        if (b[i] != p) return kBadData;
      *keep = B - p;
      return kOk;
    }
    case 2: {
      // Zeros are skipped from the end until the 0x80 marker, whose index is the number of data
      // bytes. A block of zeros has no marker and is refused.
      int i = B - 1;
      while (i >= 0 && b[i] == 0) --i;
      if (i < 0 || b[i] != 0x80) return kBadData;
      *keep = i;
      return kOk;
    }
    // Zero padding (mode 3) ends up here because added zeros cannot be told from zeros that belong
    // to the data.
    default:
      return kBadArg;
  }
}

// The decryption final on the context; out may be null (length only).
unsigned long decryptFinal(CryptoContext* c, const uint8_t* in, int len, int mode, uint8_t* out, int* outLen) {
  int w = 0;
  unsigned long rv = cbcDecrypt(c, in, len, out, &w);
  if (rv != kOk) return rv;
  // Ciphertext must end on a block boundary, leaving one decrypted block held; its padding decides
  // how many of its bytes follow the w bytes already written.
  if (c->pendingCount != c->blockSize) return kBadLength;
  int keep = 0;
  rv = unpadHeld(c, mode, &keep);
  if (rv != kOk) return rv;
  if (out != nullptr) std::memcpy(out + w, c->pending, size_t(keep));
  *outLen = w + keep;
  return kOk;
}

// Whether the decryption final over len more bytes ends with a held block.
bool decryptEndsHeld(const CryptoContext* c, int len) {
  // With 16-byte blocks, 5 pending and 11 new bytes end held, while 5 and 12 do not. An empty
  // message gives 0 and is refused, as there is no block to take padding from.
  long t = (c->pendingCount == c->blockSize && len == 0) ? c->blockSize : long(c->pendingCount) + len;
  return t > 0 && t % c->blockSize == 0;
}

unsigned long checkCbcContext(const CryptoContext* c) { return isBlockCipher(c) ? kOk : kBadArg; }

// The input of a buffered CBC call, read from a copy when the output may
// overwrite it before it is read. The output of an update does not keep step
// with its input: an encryption writes the block completed by the pending
// bytes first (up to a block ahead of the input), a decryption writes the
// held block first. So with input and output in the same buffer (as PKCS#11
// allows) or overlapping, the input is copied (and the copy wiped).
class CbcInput {
 public:
  CbcInput(const uint8_t* in, int len, const void* out, int blockSize) : p_(in) {
    if (in == nullptr || out == nullptr || len <= 0) return;
    const auto a = reinterpret_cast<uintptr_t>(in), b = reinterpret_cast<uintptr_t>(out);
    // The output of one call is at most len + 2 blocks (pending, padding).
    if (a >= b + uintptr_t(len) + 2 * uintptr_t(blockSize) || b >= a + uintptr_t(len)) return;
    // The non-throwing form is needed because the callers are noexcept; a constructor cannot
    // return a status, so they must test failed() before using get().
    copy_ = new (std::nothrow) uint8_t[size_t(len)];
    if (copy_ == nullptr) {
      failed_ = true;
      return;
    }
    std::memcpy(copy_, in, size_t(len));
    len_ = size_t(len);
    p_ = copy_;
  }
  ~CbcInput() {
    if (copy_ != nullptr) {
      // Runs on each return path of the caller, so the copied plaintext or ciphertext does not
      // stay on the heap.
      wipe(copy_, len_);
      delete[] copy_;
    }
  }
  CbcInput(const CbcInput&) = delete;
  CbcInput& operator=(const CbcInput&) = delete;
  const uint8_t* get() const { return p_; }
  bool failed() const { return failed_; }

 private:
  const uint8_t* p_;
  uint8_t* copy_ = nullptr;
  size_t len_ = 0;
  bool failed_ = false;
};

}  // namespace

extern "C" {

// ---- selectors ----

VX_EXPORT unsigned long vxCryptoAlgAES(CryptoContext* c, int direction, const void* key, int keyLen) noexcept {
  if (c == nullptr) return kBadArg;
  // Set before the arguments are checked, so that even after a refused key vxCryptoFree finds a
  // valid value here and not what the memory held before.
  c->freeOp = nullptr;
  if (key == nullptr || (keyLen != 16 && keyLen != 24 && keyLen != 32) || direction < 0 || direction > 1)
    return kBadArg;
  AesState* s = st<AesState>(c);
  // Clears what an earlier algorithm or key left in this area before the new schedule is built.
  wipe(s, sizeof *s);
  const auto* k = static_cast<const uint8_t*>(key);
  if (g_aesHardware && aesni_available()) {
    // The keys fit one direction only, so changing c->direction later without selecting again
    // would give wrong results.
    aesni_set_key(k, keyLen, direction, &s->ni);
    s->useNi = 1;
  } else {
    int r = direction == 0 ? AES_set_encrypt_key(k, keyLen * 8, &s->ossl)
                           : AES_set_decrypt_key(k, keyLen * 8, &s->ossl);
    if (r != 0) return kBadArg;
    s->useNi = 0;
  }
  c->direction = direction;
  setSizes(c, &vxCryptoAlgAES, &vxAesPerform, 16, 0, keyLen);
  return kOk;
}

VX_EXPORT unsigned long vxCryptoAlgDES(CryptoContext* c, int direction, const void* key, int keyLen) noexcept {
  if (c == nullptr) return kBadArg;
  c->freeOp = &vxDesFree;
  if (key == nullptr || keyLen != 8 || direction < 0 || direction > 1) return kBadArg;
  des_initialize(static_cast<const uint8_t*>(key), &st<Des3State>(c)->k[0]);
  c->direction = direction;
  setSizes(c, &vxCryptoAlgDES, &vxDesPerform, 8, 0, 8);
  return kOk;
}

VX_EXPORT unsigned long vxCryptoAlgDES3(CryptoContext* c, int direction, const void* key, int keyLen) noexcept {
  if (c == nullptr) return kBadArg;
  c->freeOp = &vxDes3Free;
  if (key == nullptr || (keyLen != 16 && keyLen != 24) || direction < 0 || direction > 1) return kBadArg;
  const auto* k = static_cast<const uint8_t*>(key);
  Des3State* s = st<Des3State>(c);
  des_initialize(k, &s->k[0]);
  des_initialize(k + 8, &s->k[1]);
  // A 16-byte key has two parts, and the first serves again as the third.
  des_initialize(keyLen == 24 ? k + 16 : k, &s->k[2]);
  c->direction = direction;
  setSizes(c, &vxCryptoAlgDES3, &vxDes3Perform, 8, 0, keyLen);
  return kOk;
}

VX_EXPORT unsigned long vxCryptoAlgDES3_Lite(CryptoContext* c, int direction, const void* key,
                                             int keyLen) noexcept {
  // Builds all three DES keys as usual but then lets perform use only the first. CBC therefore
  // runs in single DES, and vxCryptoMacResult, which recognises this selector, applies the other
  // two keys once at the end.
  unsigned long rv = vxCryptoAlgDES3(c, direction, key, keyLen);
  if (rv != kOk) return rv;
  c->selector = &vxCryptoAlgDES3_Lite;
  c->perform = &vxDesPerform;
  return kOk;
}

VX_EXPORT unsigned long vxCryptoAlgRC2(CryptoContext* c, int direction, const void* key, int keyLen) noexcept {
  if (c == nullptr) return kBadArg;
  c->freeOp = nullptr;
  if (key == nullptr || keyLen < 1 || keyLen > 128 || direction < 0 || direction > 1) return kBadArg;
  // The last argument is the key length in bits, 128 for a 16-byte key, so the full key length
  // counts.
  rc2_init(st<Rc2Key>(c), static_cast<const uint8_t*>(key), keyLen, 8 * keyLen);
  c->direction = direction;
  setSizes(c, &vxCryptoAlgRC2, &vxRC2Perform, 8, 0, keyLen);
  return kOk;
}

// The direction has no name because RC4 treats both alike. Both sizes are stored as 0, which is
// how vxCryptoStreamInit knows a stream cipher.
VX_EXPORT unsigned long vxCryptoAlgRC4(CryptoContext* c, int, const void* key, int keyLen) noexcept {
  if (c == nullptr) return kBadArg;
  c->freeOp = nullptr;
  if (key == nullptr || keyLen < 1) return kBadArg;
  RC4_set_key(st<RC4_KEY>(c), keyLen, static_cast<const uint8_t*>(key));
  setSizes(c, &vxCryptoAlgRC4, &vxRc4Perform, 0, 0, keyLen);
  return kOk;
}

// The hash selectors ignore direction, key and key length; these parameters only keep the common
// selector signature.
VX_EXPORT unsigned long vxCryptoAlgMD5(CryptoContext* c, int, const void*, int) noexcept {
  return hashSelect<MD5_CTX, MD5_Init>(c, &vxCryptoAlgMD5, &hashPerform<MD5_CTX, MD5_Update, MD5_Final>, 16);
}
VX_EXPORT unsigned long vxCryptoAlgSHA1(CryptoContext* c, int, const void*, int) noexcept {
  return hashSelect<SHA_CTX, SHA1_Init>(c, &vxCryptoAlgSHA1, &hashPerform<SHA_CTX, SHA1_Update, SHA1_Final>, 20);
}
// OpenSSL runs SHA-224 on the SHA-256 state; it differs in starting values and digest length.
// SHA-384 shares the SHA-512 state below in the same way.
VX_EXPORT unsigned long vxCryptoAlgSHA224(CryptoContext* c, int, const void*, int) noexcept {
  return hashSelect<SHA256_CTX, SHA224_Init>(c, &vxCryptoAlgSHA224,
                                             &hashPerform<SHA256_CTX, SHA224_Update, SHA224_Final>, 28);
}
VX_EXPORT unsigned long vxCryptoAlgSHA256(CryptoContext* c, int, const void*, int) noexcept {
  return hashSelect<SHA256_CTX, SHA256_Init>(c, &vxCryptoAlgSHA256,
                                             &hashPerform<SHA256_CTX, SHA256_Update, SHA256_Final>, 32);
}
VX_EXPORT unsigned long vxCryptoAlgSHA384(CryptoContext* c, int, const void*, int) noexcept {
  return hashSelect<SHA512_CTX, SHA384_Init>(c, &vxCryptoAlgSHA384,
                                             &hashPerform<SHA512_CTX, SHA384_Update, SHA384_Final>, 48);
}
VX_EXPORT unsigned long vxCryptoAlgSHA512(CryptoContext* c, int, const void*, int) noexcept {
  return hashSelect<SHA512_CTX, SHA512_Init>(c, &vxCryptoAlgSHA512,
                                             &hashPerform<SHA512_CTX, SHA512_Update, SHA512_Final>, 64);
}

// ---- context life ----

VX_EXPORT unsigned long vxCryptoFree(CryptoContext* c) noexcept {
  if (c == nullptr) return kBadArg;
  // The algorithm's own clean-up has to come first, because the wipe below erases both the pointer
  // to it and the state it works on. The context must have been through a selector or be all zero,
  // or this pointer is meaningless.
  if (c->freeOp != nullptr) c->freeOp(c);
  wipe(c, sizeof *c);
  return kOk;
}

// ---- stream ----

VX_EXPORT unsigned long vxCryptoStreamInit(CryptoContext* c, vxCryptoSelector alg, const void* key,
                                           int keyLen) noexcept {
  if (c == nullptr || alg == nullptr || key == nullptr || keyLen < 1) return kBadArg;
  unsigned long rv = alg(c, 0, key, keyLen);
  if (rv != kOk) return rv;
  // The check comes after the selector ran because only then are the sizes known; a block cipher
  // or hash is turned away here.
  if (c->blockSize != 0 || c->digestSize != 0) return kBadArg;
  return kOk;
}

VX_EXPORT unsigned long vxCryptoStream(CryptoContext* c, const void* in, int len, void* out) noexcept {
  if (c == nullptr || c->perform == nullptr) return kBadArg;
  int n = 0;
  return c->perform(c, in, len, out, &n);
}

// ---- ECB ----

VX_EXPORT unsigned long vxCryptoEcbInit(CryptoContext* c, vxCryptoSelector alg, int direction, const void* key,
                                        int keyLen) noexcept {
  if (c == nullptr || alg == nullptr) return kBadArg;
  unsigned long rv = alg(c, direction, key, keyLen);
  if (rv != kOk) return rv;
  if (c->blockSize == 0 || c->digestSize != 0) return kBadArg;
  return kOk;
}

VX_EXPORT unsigned long vxCryptoEcb(CryptoContext* c, const void* in, int len, void* out) noexcept {
  if (c == nullptr || !isBlockCipher(c) || len < 0) return kBadArg;
  const int B = c->blockSize;
  // There is no buffering or padding in this mode, so a partial block is refused before anything
  // is written. Null buffers are caught by perform on the first block; with length 0 they are not
  // looked at.
  if (len % B != 0) return kBadLength;
  const auto* i = static_cast<const uint8_t*>(in);
  auto* o = static_cast<uint8_t*>(out);
  for (int off = 0; off < len; off += B) {
    int n = 0;
    unsigned long rv = c->perform(c, i + off, B, o + off, &n);
    if (rv != kOk) return rv;
  }
  return kOk;
}

// ---- CBC ----

VX_EXPORT unsigned long vxCryptoCbcInit(CryptoContext* c, vxCryptoSelector alg, int direction, const void* key,
                                        int keyLen, const void* iv, int ivLen) noexcept {
  if (c == nullptr || alg == nullptr) return kBadArg;
  unsigned long rv = alg(c, direction, key, keyLen);
  if (rv != kOk) return rv;
  if (c->blockSize == 0 || c->digestSize != 0) return kBadArg;
  // The required length is the block size set by the selector above, so this cannot be tested
  // earlier. With a null iv the length is ignored and the chain starts as zeros.
  if (iv != nullptr && ivLen != c->blockSize) return kBadArg;
  c->pendingCount = 0;
  wipe(c->chain, sizeof c->chain);
  if (iv != nullptr) std::memcpy(c->chain, iv, size_t(c->blockSize));
  return kOk;
}

// Works on whole blocks without touching pending, so nothing is held back and output length equals
// input length. The chain is carried on between calls.
VX_EXPORT unsigned long vxCryptoCbcRaw(CryptoContext* c, const void* in, int len, void* out) noexcept {
  if (c == nullptr || checkCbcContext(c) != kOk || len < 0) return kBadArg;
  const int B = c->blockSize;
  if (len % B != 0) return kBadLength;
  if (len == 0) return kOk;
  if (in == nullptr || out == nullptr) return kBadArg;
  const auto* i = static_cast<const uint8_t*>(in);
  auto* o = static_cast<uint8_t*>(out);
  if (const AesNiKey* ni = aesNi(c)) {
    if (c->direction == 0) aesni_cbc_encrypt(ni, c->chain, i, o, size_t(len / B));
    else aesni_cbc_decrypt(ni, c->chain, i, o, size_t(len / B));
    return kOk;
  }
  for (int off = 0; off < len; off += B) {
    unsigned long rv = c->direction == 0 ? cbcEncryptBlock(c, i + off, o + off) : cbcDecryptBlock(c, i + off, o + off);
    if (rv != kOk) return rv;
  }
  return kOk;
}

VX_EXPORT unsigned long vxCryptoCbc(CryptoContext* c, const void* in, int len, void* out, int* outLen) noexcept {
  if (c == nullptr || outLen == nullptr || len < 0 || checkCbcContext(c) != kOk) return kBadArg;
  const int B = c->blockSize;
  // Every length written must fit the int output length.
  if (long(c->pendingCount) + len > INT_MAX) return kBadLength;
  if (out == nullptr) {
    // Example with 16-byte blocks, 16 bytes pending or new in total: encryption reports 16,
    // decryption (16 - 1) / 16 = 0 because the last whole block is held back. With 35 bytes both
    // report 32.
    long t = long(c->pendingCount) + len;
    if (c->direction == 0) *outLen = int(B * (t / B));
    else *outLen = len == 0 ? 0 : int(B * ((t - 1) / B));
    return kOk;
  }
  if (in == nullptr && len > 0) return kBadArg;
  int w = 0;
  // The object has to outlive the CBC call below, since i may point into its copy.
  CbcInput input(static_cast<const uint8_t*>(in), len, out, B);
  if (input.failed()) return kNoMemory;
  const uint8_t* i = input.get();
  unsigned long rv = c->direction == 0 ? cbcEncrypt(c, i, len, static_cast<uint8_t*>(out), &w)
                                       : cbcDecrypt(c, i, len, static_cast<uint8_t*>(out), &w);
  if (rv == kOk) *outLen = w;
  return rv;
}

VX_EXPORT unsigned long vxCryptoCbcFinal(CryptoContext* c, const void* in, int len, int padding, void* out,
                                         int* outLen) noexcept {
  if (c == nullptr || outLen == nullptr || len < 0 || checkCbcContext(c) != kOk) return kBadArg;
  const int B = c->blockSize;
  CbcInput input(static_cast<const uint8_t*>(in), len, out, B);
  if (input.failed()) return kNoMemory;
  const uint8_t* i = input.get();
  if (c->direction == 0) {
    if (padding < 0 || padding > 3) return kBadArg;
    long t = long(c->pendingCount) + len;
    // Leaves room for a padding block so that the final length still fits an int.
    if (t + B > INT_MAX) return kBadLength;
    // Tested before any input is consumed, so the context is unchanged when this is refused.
    if (padding == 0 && t % B != 0) return kBadLength;
    if (out == nullptr) {
      // Exactly what the final writes: mode 3 adds a block only to a partial one.
      if (padding == 0 || (padding == 3 && t % B == 0)) *outLen = int(t);
      else *outLen = int(B * ((t + B) / B));
      return kOk;
    }
    if (i == nullptr && len > 0) return kBadArg;
    int w = 0, pw = 0;
    auto* o = static_cast<uint8_t*>(out);
    unsigned long rv = cbcEncrypt(c, i, len, o, &w);
    if (rv != kOk) return rv;
    // The padding block goes directly behind the w bytes just written. For 16-byte blocks and 20
    // bytes in total, mode 1 gives 16 + 16 = 32.
    rv = finishEncryption(c, padding, o + w, &pw);
    if (rv != kOk) return rv;
    *outLen = w + pw;
    return kOk;
  }
  // Decryption accepts modes 0 to 2 only; unpadHeld has no rule for removing zero padding.
  if (padding < 0 || padding > 2) return kBadArg;
  if (i == nullptr && len > 0) return kBadArg;
  if (long(c->pendingCount) + len > INT_MAX) return kBadLength;
  if (!decryptEndsHeld(c, len)) return kBadLength;
  if (out == nullptr) {
    // Run the final without output, then put the context back as it was.
    uint8_t saveChain[VX_CRYPTO_BLOCK_AREA], savePending[VX_CRYPTO_BLOCK_AREA];
    int savePc = c->pendingCount;
    std::memcpy(saveChain, c->chain, sizeof saveChain);
    std::memcpy(savePending, c->pending, sizeof savePending);
    int n = 0;
    // The exact length depends on the padding, which is only visible after decrypting, so a length
    // query needs the input too. The state is put back whether or not this succeeds, so the real
    // call can follow with the same arguments.
    unsigned long rv = decryptFinal(c, i, len, padding, nullptr, &n);
    std::memcpy(c->chain, saveChain, sizeof saveChain);
    std::memcpy(c->pending, savePending, sizeof savePending);
    c->pendingCount = savePc;
    wipe(saveChain, sizeof saveChain);
    wipe(savePending, sizeof savePending);
    if (rv == kOk) *outLen = n;
    return rv;
  }
  return decryptFinal(c, i, len, padding, static_cast<uint8_t*>(out), outLen);
}

// ---- CBC-MAC ----

VX_EXPORT unsigned long vxCryptoMacInit(CryptoContext* c, vxCryptoSelector alg, const void* key,
                                        int keyLen) noexcept {
  // A CBC-MAC is CBC encryption from a zero chaining value with only the last block kept, so the
  // CBC set-up is reused with a null iv.
  return vxCryptoCbcInit(c, alg, 0, key, keyLen, nullptr, 0);
}

VX_EXPORT unsigned long vxCryptoMacUpdate(CryptoContext* c, const void* data, int len) noexcept {
  if (c == nullptr || len < 0 || (data == nullptr && len >= 1) || checkCbcContext(c) != kOk) return kBadArg;
  int w = 0;
  // The blocks are encrypted without output; only chain and pending carry the MAC forward, and the
  // count in w is not used.
  return cbcEncrypt(c, static_cast<const uint8_t*>(data), len, nullptr, &w);
}

VX_EXPORT unsigned long vxCryptoMacUpdatePadded(CryptoContext* c, const void* data, int len, int padding) noexcept {
  if (c == nullptr || len < 0 || (data == nullptr && len >= 1) || checkCbcContext(c) != kOk) return kBadArg;
  if (padding < 0 || padding > 3) return kBadArg;
  // Checked up front so that a refused call absorbs nothing.
  if (padding == 0 && (long(c->pendingCount) + len) % c->blockSize != 0) return kBadLength;
  int w = 0;
  unsigned long rv = cbcEncrypt(c, static_cast<const uint8_t*>(data), len, nullptr, &w);
  if (rv != kOk) return rv;
  // Afterwards no bytes are pending, so another part may follow starting on a block boundary.
  return finishEncryption(c, padding, nullptr, &w);
}

VX_EXPORT unsigned long vxCryptoMacResult(CryptoContext* c, int padding, void* out, int* outLen) noexcept {
  if (c == nullptr || padding == 0 || outLen == nullptr || checkCbcContext(c) != kOk) return kBadArg;
  if (padding < 1 || padding > 3) return kBadArg;
  const int B = c->blockSize;
  if (out == nullptr) {
    // A length query leaves the MAC state alone.
    *outLen = B;
    return kOk;
  }
  int w = 0;
  // With mode 3 and nothing pending, as after vxCryptoMacUpdatePadded, no block is added and the
  // chain is already the result.
  unsigned long rv = finishEncryption(c, padding, nullptr, &w);
  if (rv != kOk) return rv;
  auto* o = static_cast<uint8_t*>(out);
  // The MAC is always one full block, and *outLen is not read as a buffer size, so out must have
  // room for blockSize bytes.
  std::memcpy(o, c->chain, size_t(B));
  // Completes the last block: it was encrypted with key 0, and now a decryption with key 1 and an
  // encryption with key 2 follow, making it triple DES. The steps work on the output copy, so
  // chain is not altered.
  if (c->selector == &vxCryptoAlgDES3_Lite) {
    const Des3State* s = st<Des3State>(c);
    des(&s->k[1], o, 1);
    des(&s->k[2], o, 0);
  }
  *outLen = B;
  return kOk;
}

// ---- hash ----

VX_EXPORT unsigned long vxCryptoHashInit(CryptoContext* c, vxCryptoSelector alg) noexcept {
  if (c == nullptr || alg == nullptr) return kBadArg;
  unsigned long rv = alg(c, 0, nullptr, 0);
  if (rv != kOk) return rv;
  // Accepts only an algorithm with a digest and neither block nor key size, the combination
  // hashSelect stores.
  if (c->blockSize != 0 || c->keySize != 0 || c->digestSize == 0) return kBadArg;
  return kOk;
}

VX_EXPORT unsigned long vxCryptoHashUpdate(CryptoContext* c, const void* data, int len) noexcept {
  if (c == nullptr) return kBadArg;
  // Empty input, and a negative length too, succeeds without looking at data or at the selected
  // algorithm.
  if (len < 1) return kOk;
  if (c->perform == nullptr) return kBadArg;
  // The null output tells hashPerform to absorb; it also rejects null data here, since len is at
  // least 1.
  return c->perform(c, data, len, nullptr, nullptr);
}

VX_EXPORT unsigned long vxCryptoHashResult(CryptoContext* c, void* out, int* outLen) noexcept {
  if (c == nullptr) return kBadArg;
  if (out == nullptr) {
    if (outLen == nullptr) return kBadArg;
    *outLen = c->digestSize;
    return kOk;
  }
  if (c->perform == nullptr || outLen == nullptr) return kBadArg;
  // This ends the hash and wipes its state, unlike the length query above, which can be asked at
  // any point.
  return c->perform(c, nullptr, 0, out, outLen);
}

// ---- random ----

VX_EXPORT unsigned long vxSysRandomPerform(CryptoContext* c, const void* seed, int seedLen, void* out,
                                           int* outLen) noexcept {
  if (c == nullptr) return kBadArg;
  if (seed != nullptr) return seedLen < 1 ? kBadArg : kOk;  // the system source takes no seed
  // Here *outLen is read as the number of bytes wanted, unlike in the cipher and hash performs,
  // which only write it.
  if (out == nullptr || outLen == nullptr || *outLen < 0) return kBadArg;
  // The whole request from the kernel's generator in as few calls as it
  // allows (one up to 32 MiB): a call that was interrupted is repeated and a
  // short answer is completed by the next call. Should the call itself be
  // missing or fail, the C library's generator gives the rest (it falls back
  // to the random device and stops the process rather than give nothing).
  auto* o = static_cast<uint8_t*>(out);
  size_t got = 0;
  const size_t n = size_t(*outLen);
  while (got < n) {
    // Called through a pointer so that the kernel call can be replaced; each round asks only for
    // what is still missing.
    ssize_t r = vxcrypto::g_getRandom(o + got, n - got, 0);
    if (r > 0) {
      got += size_t(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      arc4random_buf(o + got, n - got);
      got = n;
    }
  }
  return kOk;
}

VX_EXPORT unsigned long vxCryptoRandomGenerate(CryptoContext* rnd, void* out, int len) noexcept {
  if (out == nullptr || len < 1) return kBadArg;
  CryptoContext* c = rnd != nullptr ? rnd : &sysRandomContext;
  // The fallback makes a null rnd work even before random_Init has run. A caller's own context
  // without a perform function is an error, not silently replaced by the system source.
  vxCryptoPerform p = c->perform != nullptr ? c->perform : (rnd == nullptr ? &vxSysRandomPerform : nullptr);
  if (p == nullptr) return kBadArg;
  int n = len;
  return p(c, nullptr, 0, out, &n);
}

VX_EXPORT unsigned long vxCryptoRandomSeed(CryptoContext* rnd, const void* seed, int seedLen) noexcept {
  if (seed == nullptr || seedLen < 1) return kBadArg;
  CryptoContext* c = rnd != nullptr ? rnd : &sysRandomContext;
  vxCryptoPerform p = c->perform != nullptr ? c->perform : (rnd == nullptr ? &vxSysRandomPerform : nullptr);
  if (p == nullptr) return kBadArg;
  // Null outputs mark this as seeding. The system source only checks the length and ignores the
  // bytes, while a caller's own generator receives them.
  return p(c, seed, seedLen, nullptr, nullptr);
}

}  // extern "C"

void crypto_Init() {}

void random_Init() {
  // Starts from an all-zero context with no clean-up function, then installs the system source as
  // its perform.
  std::memset(&sysRandomContext, 0, sizeof sysRandomContext);
  sysRandomContext.freeOp = nullptr;
  sysRandomContext.perform = &vxSysRandomPerform;
}
