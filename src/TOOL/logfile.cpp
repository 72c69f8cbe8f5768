// Writer of the binary trace file: records, text definitions, the per-file
// AES-192 key wrapped with the trace RSA key, counter-mode encryption of
// secret parameters, cycle points and wrapping at the size limit.
#include "TOOL/logfile.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "TOOL/sysfile.h"
#include "tracekey_gen.h"
#include "varnex/vxtool.h"

namespace {

// The release store in setTracePublicKey pairs with the acquire load in rsaPublicRaw, so a thread
// that sees the pointer to testModulus also sees the bytes copied there before.
std::atomic<const unsigned char*> traceModulus{kTracePublicModulus};
unsigned char testModulus[256];

void put16(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
void put64(unsigned char* p, uint64_t v) {
  put32(p, uint32_t(v));
  put32(p + 4, uint32_t(v >> 32));
}

// Writes at the write position; the position moves by what was written.
void fileWrite(LogThreadState* s, const void* data, size_t n) {
  if (n == 0) return;
  // pwrite ignores the descriptor's own offset, so s->written alone decides where bytes land.
  ssize_t w = ::pwrite(s->fd, data, n, off_t(s->written));
  if (w > 0) s->written += uint32_t(w);
}

size_t putSized(unsigned char* p, uint32_t v) {
  switch (logSizeCode(v)) {
    case 0:
      return 0;
    case 1:
      p[0] = uint8_t(v);
      return 1;
    case 2:
      put16(p, v);
      return 2;
    default:
      put32(p, v);
      return 4;
  }
}

bool reserve(LogThreadState* s, uint32_t extra) {
  if (extra > 0x7FFFFFFFu - s->pendingLength) return false;
  uint32_t need = s->pendingLength + extra;
  if (need <= s->pendingCapacity) return true;
  // Doubles from 256: a need of 700 gives 256, 512, 1024. Past 0x3FFFFFFF the exact need is taken,
  // so the product stays below 2^31.
  uint32_t cap = s->pendingCapacity < 256 ? 256 : s->pendingCapacity;
  while (cap < need) cap = cap > 0x3FFFFFFFu ? need : cap * 2;
  auto* p = static_cast<unsigned char*>(vxAllocateMemory(long(cap)));
  if (p == nullptr) return false;
  if (s->pendingLength) std::memcpy(p, s->pendingBytes, s->pendingLength);
  vxFreeMemory(s->pendingBytes);
  s->pendingBytes = p;
  s->pendingCapacity = cap;
  return true;
}

// Appends the entry header; returns where the value goes (null when the
// pending buffer cannot grow).
unsigned char* entryHeader(LogThreadState* s, uint8_t display, uint16_t nameId, uint32_t length) {
  // Lengths up to 13 fit in the low nibble; 14 announces one length byte and 15 two. Display 8
  // with length 5 gives 0x85 and a 3-byte header, with length 300 it gives 0x8F and 5 bytes.
  // Callers cap length at 0xFFFF.
  uint32_t headerLen = 3 + (length < 14 ? 0 : length <= 255 ? 1 : 2);
  if (!reserve(s, headerLen + length)) return nullptr;
  unsigned char* p = s->pendingBytes + s->pendingLength;
  uint8_t code = uint8_t(length < 14 ? length : length <= 255 ? 14 : 15);
  p[0] = uint8_t((display & 0x0F) << 4 | code);
  put16(p + 1, nameId);
  if (code == 14) p[3] = uint8_t(length);
  if (code == 15) put16(p + 3, length);
  // The value counts as pending before it is written, so the caller has to fill all its bytes.
  s->pendingLength += headerLen + length;
  return p + headerLen;
}

// Reads n random bytes: /dev/random without blocking, then /dev/urandom for
// what is missing, then the kernel's generator.
bool keyMaterial(unsigned char* out, size_t n) {
  size_t got = 0;
  for (const char* dev : {"/dev/random", "/dev/urandom"}) {
    if (got == n) break;
    int fd = ::open(dev, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    while (got < n) {
      ssize_t r = ::read(fd, out + got, n - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    ::close(fd);
  }
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;  // interrupted: ask again
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// block ^ 65537 mod n, 256 bytes big-endian.
bool rsaPublicRaw(const unsigned char* block, unsigned char* out) {
  bool ok = false;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* m = BN_bin2bn(block, 256, nullptr);
  BIGNUM* n = BN_bin2bn(traceModulus.load(std::memory_order_acquire), 256, nullptr);
  BIGNUM* e = BN_new();
  BIGNUM* c = BN_new();
  // Raw RSA needs a number below the modulus; a larger one would be reduced and could not be
  // recovered, so it is refused.
  if (ctx && m && n && e && c && BN_set_word(e, 65537) && BN_cmp(m, n) < 0 &&
      BN_mod_exp(c, m, e, n, ctx) == 1)
    ok = BN_bn2binpad(c, out, 256) == 256;
  // m contains the plain file key, hence the clearing free. These calls accept null, so a failed
  // allocation takes the same way out.
  BN_clear_free(m);
  BN_free(n);
  BN_free(e);
  BN_free(c);
  BN_CTX_free(ctx);
  return ok;
}

// Starts a section that can be read without what precedes it: string ids begin again at 1, and the
// key information is its first record, so secrets kept by a later wrap still have their key. The
// cycle record itself stays before keptStart.
void cyclePoint(LogThreadState* s) {
  logWriteRecord(s, LOG_REC_CONTROL, LOG_CTL_CYCLE, 0, 0, nullptr);
  htFree(&s->strings);
  htInit(&s->strings);
  // The enter records of these functions lie in the part a wrap drops; markers stand in for them.
  s->keptDepth = s->depth;
  s->keptStart = s->written;
  s->keptLocalTime = std_local_time_ms();
  s->cycleGeneration++;
  logWriteKeyInfo(s);
}

// Rewrites the file from offset 0: a label, one marker enter record per open
// function, then the part kept since the last cycle point. Before the first
// cycle point (or if the new head would reach into the kept part) nothing
// old is kept, so the copy never runs over bytes it has still to read.
void wrap(LogThreadState* s) {
  uint32_t S = s->written;
  uint32_t K = s->keptStart;
  uint32_t markers = s->keptDepth;
  int64_t local = s->keptLocalTime;
  // The label takes 3 header bytes, 1 for p2 and 24 of payload, a marker 3 bytes: five markers
  // make 43. With K at 1000, offset 1000 then moves to 43.
  uint64_t head = 3 + 1 + LOG_LABEL_SIZE + uint64_t(markers) * 3;
  if (K == 0 || K > S || head > K) {
    K = S;
    markers = s->depth;
    local = std_local_time_ms();
  }
  // The old start is overwritten from here on. keptStart stays outdated until the cyclePoint call
  // that follows in logCycleTest.
  s->written = 0;
  s->now = s->lastTime = uint32_t(std_timer_ms());
  logWriteLabel(s, local, s->lastTime);
  for (uint32_t i = 0; i < markers; ++i) logWriteRecord(s, LOG_REC_ENTER, LOG_ID_STALE, 0, 0, nullptr);
  unsigned char buf[4096];
  for (uint32_t off = K; off < S;) {
    size_t n = S - off < sizeof buf ? S - off : sizeof buf;
    ssize_t r = ::pread(s->fd, buf, n, off_t(off));
    if (r <= 0) break;
    fileWrite(s, buf, size_t(r));
    off += uint32_t(r);
  }
  if (::ftruncate(s->fd, off_t(s->written)) != 0) {
    // Nothing to do: tracing never fails its caller.
  }
}

}  // namespace

void logWriteRecord(LogThreadState* s, uint8_t type, uint16_t id, uint32_t p1, uint32_t p2,
                    const void* payload) {
  // One kind byte, two of id, up to four each for p1 and p2. Type 3 with p1 300 and p2 20 gives
  // kind byte 0x39 and a 6-byte header.
  unsigned char h[11];
  h[0] = uint8_t(type << 4 | logSizeCode(p1) << 2 | logSizeCode(p2));
  put16(h + 1, id);
  size_t n = 3;
  n += putSized(h + n, p1);
  n += putSized(h + n, p2);
  fileWrite(s, h, n);
  if (payload != nullptr) fileWrite(s, payload, p2);
}

void logWriteLabel(LogThreadState* s, int64_t localMs, uint32_t utcLow) {
  unsigned char label[LOG_LABEL_SIZE];
  put64(label, uint64_t(localMs) * 10000u);
  put32(label + 8, utcLow);
  put32(label + 12, uint32_t(::getpid()));
  put32(label + 16, uint32_t(::syscall(SYS_gettid)));
  put32(label + 20, LOG_LABEL_MAGIC);
  logWriteRecord(s, LOG_REC_CONTROL, LOG_CTL_LABEL, 0, LOG_LABEL_SIZE, label);
}

void logWriteKeyInfo(LogThreadState* s) {
  unsigned char info[LOG_KEYINFO_SIZE];
  std::memcpy(info, s->wrappedKey, 256);
  std::memcpy(info + 256, s->iv, 16);
  logWriteRecord(s, LOG_REC_CONTROL, LOG_CTL_KEYINFO, 0, LOG_KEYINFO_SIZE, info);
}

bool logMakeKey(LogThreadState* s) {
  unsigned char rnd[296];
  unsigned char block[256];
  bool ok = keyMaterial(rnd, sizeof rnd);
  if (ok) {
    // In rnd, bytes 0 to 23 are the key, 24 to 39 the iv and 42 to 271 the filler. The block is 2
    // + 230 + 24 = 256 bytes, and its leading zero keeps the number below a full 2048-bit modulus.
    std::memcpy(s->iv, rnd + 24, 16);
    block[0] = 0x00;
    block[1] = 0x02;
    std::memcpy(block + 2, rnd + 42, 230);
    std::memcpy(block + 232, rnd, 24);
    ok = rsaPublicRaw(block, s->wrappedKey);
  }
  if (ok) {
    // The cipher encrypts counter blocks, not values: logAddSecret XORs its output over the data,
    // so plain ECB without padding is enough.
    s->keySchedule = EVP_CIPHER_CTX_new();
    ok = s->keySchedule != nullptr &&
         EVP_EncryptInit_ex(s->keySchedule, EVP_aes_192_ecb(), nullptr, rnd, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(s->keySchedule, 0) == 1;
  }
  // Comes after EVP_EncryptInit_ex, which still reads the key from rnd, and runs on failure too.
  vxZeroMemory(rnd, sizeof rnd);
  vxZeroMemory(block, sizeof block);
  if (ok) logWriteKeyInfo(s);
  return ok;
}

uint16_t logRegister(LogThreadState* s, const char* text, int component) {
  if (text == nullptr) text = "";
  uintptr_t id = htFind(&s->strings, text);
  if (id != 0) return uint16_t(id);
  // Ids thus end at 65534, below LOG_ID_STALE. They start at 1 because htFind answers 0 for an
  // unknown text.
  if (s->strings.count >= LOG_MAX_STRINGS) return 0;
  id = s->strings.count + 1;
  if (htInsert(&s->strings, text, id) != 0) return 0;
  uint32_t len = uint32_t(std::strlen(text));
  if (component < 0)
    logWriteRecord(s, LOG_REC_STRING, uint16_t(id), 0, len, text);
  else
    logWriteRecord(s, LOG_REC_FUNCTION, uint16_t(id), uint32_t(component), len, text);
  return uint16_t(id);
}

void logAddEntry(LogThreadState* s, uint8_t display, uint16_t nameId, const void* value, uint32_t length) {
  if (length > LOG_MAX_VALUE) length = LOG_MAX_VALUE;
  unsigned char* p = entryHeader(s, display, nameId, length);
  if (p != nullptr && length != 0) {
    if (value != nullptr)
      std::memcpy(p, value, length);
    else
      std::memset(p, 0, length);
  }
}

void logAddSecret(LogThreadState* s, uint8_t display, uint16_t nameId, const void* value, uint32_t length) {
  // The counter in front takes four bytes: 65531 + 4 = 65535.
  if (length > LOG_MAX_VALUE - 4) length = LOG_MAX_VALUE - 4;
  if (s->keySchedule == nullptr) return;  // never written in the clear
  unsigned char* p = entryHeader(s, display, nameId, 4 + length);
  if (p == nullptr) return;
  // The number of the first block travels with the value, so an entry can be decrypted without the
  // ones before it.
  put32(p, s->blockCounter);
  unsigned char* d = p + 4;
  std::memcpy(d, value, length);
  unsigned char counters[16 * 32];
  unsigned char stream[sizeof counters];
  for (uint32_t done = 0; done < length;) {
    // A length of 600 takes 32 blocks for 512 bytes, then (88 + 15) / 16 = 6 blocks for the last
    // 88; the unused 8 bytes of keystream are dropped.
    uint32_t blocks = (length - done + 15) / 16;
    if (blocks > 32) blocks = 32;
    for (uint32_t b = 0; b < blocks; ++b) {
      unsigned char* c = counters + 16 * b;
      std::memcpy(c, s->iv, 16);
      // Runs on across values and cycle points, because the key and iv stay the same for the file
      // and a repeated number would repeat keystream.
      uint32_t n = s->blockCounter++;
      c[12] ^= uint8_t(n >> 24);
      c[13] ^= uint8_t(n >> 16);
      c[14] ^= uint8_t(n >> 8);
      c[15] ^= uint8_t(n);
    }
    int outl = 0;
    if (EVP_EncryptUpdate(s->keySchedule, stream, &outl, counters, int(16 * blocks)) != 1) {
      std::memset(d, 0, length);  // drop the value rather than leave it clear
      break;
    }
    uint32_t n = blocks * 16 < length - done ? blocks * 16 : length - done;
    for (uint32_t i = 0; i < n; ++i) d[done + i] ^= stream[i];
    done += n;
  }
  // Keystream XORed with the pending bytes would give the value back.
  vxZeroMemory(stream, sizeof stream);
}

void logWritePending(LogThreadState* s, uint8_t type, uint16_t id) {
  // Unsigned subtraction survives the 32-bit wrap: from 0xFFFFFFF0 to 0x10 is 32 ms. The caller
  // has to set now beforehand.
  uint32_t p1 = s->now - s->lastTime;
  logWriteRecord(s, type, id, p1, s->pendingLength, s->pendingLength ? s->pendingBytes : nullptr);
  s->pendingLength = 0;
  s->lastTime = s->now;
}

void logCycleTest(LogThreadState* s, uint32_t maxFileSize) {
  uint32_t S = s->written;
  if (S <= maxFileSize / 2) return;
  if (S <= maxFileSize) {
    // With a limit of 1000000, the first test past 500000 sets a cycle point, and the first past
    // 1000000 wraps, keeping roughly the second half. keptStart is nonzero from then on, so later
    // cycle points come from the wrap branch.
    if (s->keptStart == 0) cyclePoint(s);
    return;
  }
  wrap(s);
  cyclePoint(s);
}

void logFreeState(LogThreadState* s) {
  if (s == nullptr) return;
  std_close(s->fd);
  vxFreeMemory(s->pendingBytes);
  htFree(&s->strings);
  EVP_CIPHER_CTX_free(s->keySchedule);
  // Goes last, since the calls above read the state; the wipe relies on the block coming from
  // vxAllocateMemory.
  vxFreeMemory(s);
}

namespace vx {
void setTracePublicKey(const unsigned char* modulus256) noexcept {
  if (modulus256 == nullptr) {
    traceModulus.store(kTracePublicModulus, std::memory_order_release);
    return;
  }
  // The copy lets the caller's buffer go after the call. Keys already wrapped are not affected.
  std::memcpy(testModulus, modulus256, sizeof testModulus);
  traceModulus.store(testModulus, std::memory_order_release);
}
}  // namespace vx
