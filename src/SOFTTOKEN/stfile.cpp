// Token file: checksum, version tests, numeric leaves, the wrapped digest, the
// durable write through a sidecar journal, and the engine's Init, Final,
// Lock, Unlock and Flush (see softtoken.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "PKCS11/PkcsTemplate.h"
#include "SOFTTOKEN/softslot.h"
#include "SOFTTOKEN/stinternal.h"
#include "TOOL/sysfile.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxtool.h"

namespace vx::seam {
StWriteFaultFn stWriteFault = nullptr;
}

// ---- Shared helpers ----------------------------------------------------------------

namespace st {

TlvNode root(TlvBuffer* pBuf) noexcept { return TLVGetRootFromBuf(pBuf); }

TlvNode section(TlvBuffer* pBuf, uint32_t type) noexcept {
  TlvNode r = root(pBuf);
  if (!valid(r)) return r;
  return TLVGetSonByType(r, type, nullptr);
}

TlvNode child(const TlvNode& parent, uint32_t type) noexcept {
  if (!valid(parent) || parent.bLeaf != 0) {
    TlvNode n;
    (void)TLVInit(parent.pBuf, &n);
    return n;
  }
  return TLVGetSonByType(parent, type, nullptr);
}

int readNum(const TlvNode& parent, uint32_t type, uint32_t* value) noexcept {
  TlvNode n = child(parent, type);
  return tlvIsNumericDigitValue(n, value);
}

int writeNum(TlvNode* node, uint32_t value, uint32_t width) noexcept {
  if (width != 2 && width != 4) return 0;
  unsigned char b[4];
  wrBE(b, value, width);
  return TLVModify(node, -long(width), b);
}

void wipe(void* p, size_t n) noexcept {
  // explicit_bzero is never optimised away and clears at memset speed (an
  // image copy is as large as the token file).
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

void freeWiped(void* p, size_t n) noexcept {
  if (p == nullptr) return;
  wipe(p, n);
  vxFreeMemory(p);
}

int getKey(VX_PROTECT_HANDLE h, unsigned char out[ST_PBE_KEY_LEN]) noexcept {
  if (h == nullptr) return 0;
  long len = ST_PBE_KEY_LEN;
  if (vxProtectMemGet(h, out, &len) != 0 || len != long(ST_PBE_KEY_LEN)) {
    wipe(out, ST_PBE_KEY_LEN);
    return 0;
  }
  return 1;
}

int hmacSha1(const unsigned char* key, uint32_t keyLen, const unsigned char* data, uint32_t len,
             unsigned char out[SIGN_LEN_SHA1]) noexcept {
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  int outLen = int(SIGN_LEN_SHA1);
  bool ok = vxCryptoHmacInit(&c, vxCryptoAlgSHA1, key, int(keyLen)) == 0 &&
            vxCryptoHmacUpdate(&c, data, int(len)) == 0 && vxCryptoHmacResult(&c, out, &outLen) == 0 &&
            outLen == int(SIGN_LEN_SHA1);
  (void)vxCryptoFree(&c);
  if (!ok) check("len==SIGN_LEN_SHA1");
  return ok ? 1 : 0;
}

bool sameBytes(const unsigned char* a, const unsigned char* b, uint32_t n) noexcept {
  unsigned char d = 0;
  for (uint32_t i = 0; i < n; ++i) d |= uint8_t(a[i] ^ b[i]);
  return d == 0;
}

ImageGuard::ImageGuard(TlvBuffer* pBuf) noexcept : pBuf_(pBuf) {
  if (pBuf == nullptr || pBuf->pFileBuffer == nullptr || pBuf->bBufReady == 0) return;
  used_ = tlvUsedSize(pBuf);
  copy_ = static_cast<unsigned char*>(vxAllocateMemory(long(used_) + 1));
  if (copy_ == nullptr) return;
  std::memcpy(copy_, pBuf->pFileBuffer, used_);
  dirty_ = pBuf->bDirty;
  privDirty_ = pBuf->bPrivDirty;
}

ImageGuard::~ImageGuard() {
  if (copy_ == nullptr) return;
  // The image only grows in place or moves to a larger block, so the copy fits.
  if (!kept_ && pBuf_->pFileBuffer != nullptr && used_ <= pBuf_->bufSize) {
    std::memcpy(pBuf_->pFileBuffer, copy_, used_);
    std::memset(pBuf_->pFileBuffer + used_, 0, pBuf_->bufSize - used_);
    pBuf_->bufPadSize = pBuf_->bufSize - used_;
    pBuf_->bDirty = dirty_;
    pBuf_->bPrivDirty = privDirty_;
    if (tlvCheckImage(pBuf_) == 0) check("image restored");
  }
  freeWiped(copy_, used_ + 1);
}

}  // namespace st

using namespace st;

namespace {

// The ten tags whose leaves read as numbers.
constexpr uint32_t sarrNumericTlv[] = {
    E_TLV_TYPE_NEXT_OBJECTID, E_TLV_TYPE_OBJECTID, E_TLV_TYPE_VERSION, E_TLV_TYPE_LOCK_REQUIRED,
    E_TLV_TYPE_LOCK_STATUS,   E_TLV_TYPE_ITER1,    E_TLV_TYPE_ITER2,   E_TLV_TYPE_RETRY_MAX,
    E_TLV_TYPE_RETRY_CURRENT, E_TLV_TYPE_DATE_PIN_CHANGED,
};

unsigned char* fileStart(TlvBuffer* pBuf) noexcept { return pBuf->pFileBuffer - TLV_FILE_HEADER_SIZE; }

bool magicOk(TlvBuffer* pBuf) noexcept {
  const unsigned char* h = fileStart(pBuf);
  return h[0] == 0x99 && h[1] == 0x54 && h[2] == 0x76 && h[3] == 0x98;
}

// The soft slot's open file and its path, when the context's slot is one.
bool softFile(TokenContext* ctx, int* fd, const char** path) noexcept {
  if (ctx == nullptr || ctx->slotEngine != &softSlots) return false;
  *fd = softSlotDescriptor(&ctx->slot);
  *path = softSlotOpenFileName(&ctx->slot);
  return *fd != VX_NO_FILE && *path != nullptr;
}

// ---- Journal ---------------------------------------------------------------------------

constexpr unsigned char kJournalMagic[8] = {'V', 'X', 'S', 'T', 'J', 'N', 'L', '1'};
constexpr uint32_t kJournalHead = 8 + 8 + 8 + 4;  // magic, device, inode, size
constexpr uint32_t kJournalTail = 32;             // SHA-256 over head and data
constexpr uint32_t kMaxFile = 0x7FFF0000u;
// The largest token file the engine writes: an image grows only while it
// and its spare bytes stay within kMaxFile (TLVBufferArranged), plus the file
// header.
constexpr uint32_t kMaxTokenFile = kMaxFile - TLV_PAD_SIZE + TLV_FILE_HEADER_SIZE;

int fault(vx::seam::StWriteStep step) noexcept {
  if (vx::seam::stWriteFault == nullptr) return 0;
  return vx::seam::stWriteFault(step);
}

void put64(unsigned char* p, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t get64(const unsigned char* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool sha256(const unsigned char* a, uint32_t aLen, const unsigned char* b, uint32_t bLen,
            unsigned char out[32]) noexcept {
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  int outLen = 32;
  bool ok = vxCryptoHashInit(&c, vxCryptoAlgSHA256) == 0 && vxCryptoHashUpdate(&c, a, int(aLen)) == 0 &&
            (bLen == 0 || vxCryptoHashUpdate(&c, b, int(bLen)) == 0) && vxCryptoHashResult(&c, out, &outLen) == 0 &&
            outLen == 32;
  (void)vxCryptoFree(&c);
  return ok;
}

bool writeAllAt(int fd, uint64_t offset, const unsigned char* p, uint64_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n > 0x40000000 ? 0x40000000 : size_t(n), off_t(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    p += w;
    n -= uint64_t(w);
    offset += uint64_t(w);
  }
  return true;
}

bool readAllAt(int fd, uint64_t offset, unsigned char* p, uint64_t n) noexcept {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n > 0x40000000 ? 0x40000000 : size_t(n), off_t(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= uint64_t(r);
    offset += uint64_t(r);
  }
  return true;
}

// The journal in one write: header, the new file, digest. A short write is
// completed piece by piece.
bool writeJournal(int j, const unsigned char* head, const unsigned char* file, uint32_t size,
                  const unsigned char* tail) noexcept {
  struct iovec v[3] = {{const_cast<unsigned char*>(head), kJournalHead},
                       {const_cast<unsigned char*>(file), size},
                       {const_cast<unsigned char*>(tail), kJournalTail}};
  ssize_t w;
  do w = ::pwritev(j, v, 3, 0);
  while (w < 0 && errno == EINTR);
  if (w < 0) return false;
  uint64_t done = uint64_t(w), at = 0;
  for (const struct iovec& p : v) {
    const auto* base = static_cast<const unsigned char*>(p.iov_base);
    if (done < at + p.iov_len) {
      const uint64_t skip = done > at ? done - at : 0;
      if (!writeAllAt(j, at + skip, base + skip, p.iov_len - skip)) return false;
    }
    at += p.iov_len;
  }
  return true;
}

CK_RV writeError(vx::Trace& t, const char* step, int e) noexcept {
  t.num("errno", uint64_t(e)).text("step", step).out("token file write failure");
  return e == ENOSPC || e == EDQUOT ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR;
}

// Rewrites the token file in place with `file` and syncs it. The new image
// is written over the old bytes, then the file is cut to its length (only
// when it was longer): the blocks stay allocated, so the write neither frees
// nor allocates any. A crash between the two leaves the new image followed
// by old bytes; the journal, complete before this is called, holds the new
// file whole, and the next load writes it again. fdatasync makes both the
// bytes and the new size durable.
CK_RV rewriteInPlace(vx::Trace& t, int fd, const unsigned char* file, uint32_t size, bool clean) noexcept {
  int e = fault(vx::seam::StWriteStep::Clean);
  if (e != 0) return writeError(t, "clean", e);
  // The old image is overwritten with random bytes before it is replaced; the
  // journal holds the new one meanwhile. A failed wipe is not fatal.
  if (clean) (void)softCleanFile(fd);
  e = fault(vx::seam::StWriteStep::Write);
  if (e == 0 && !writeAllAt(fd, 0, file, size)) e = errno;
  if (e != 0) return writeError(t, "write", e);
  e = fault(vx::seam::StWriteStep::Truncate);
  struct stat st;
  if (e == 0 && ::fstat(fd, &st) != 0) e = errno;
  if (e == 0 && st.st_size != off_t(size) && ::ftruncate(fd, off_t(size)) != 0) e = errno;
  if (e != 0) return writeError(t, "truncate", e);
  e = fault(vx::seam::StWriteStep::Sync);
  if (e == 0 && ::fdatasync(fd) != 0) e = errno;
  if (e != 0) return writeError(t, "sync", e);
  return CKR_OK;
}

}  // namespace

int stJournalPath(const char* path, char* out, uint32_t capacity) noexcept {
  if (path == nullptr || out == nullptr) return 0;
  int n = std::snprintf(out, capacity, "%s.journal", path);
  return (n > 0 && uint32_t(n) < capacity) ? 1 : 0;
}

CK_RV stDurableWrite(int fd, const char* path, const unsigned char* file, uint32_t size,
                     bool* committed) noexcept {
  vx::Trace t(kComponent, "stDurableWrite");
  t.num("size", size).enter();
  if (committed != nullptr) *committed = false;
  if (fd < 0 || path == nullptr || file == nullptr || size == 0 || size > kMaxFile)
    return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  char jpath[SOFT_SLOT_NAME_SIZE + 16];
  if (!stJournalPath(path, jpath, sizeof jpath)) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  struct stat st;
  if (::fstat(fd, &st) != 0) return t.leave(writeError(t, "fstat", errno));

  unsigned char head[kJournalHead];
  std::memcpy(head, kJournalMagic, 8);
  put64(head + 8, uint64_t(st.st_dev));
  put64(head + 16, uint64_t(st.st_ino));
  head[24] = uint8_t(size);
  head[25] = uint8_t(size >> 8);
  head[26] = uint8_t(size >> 16);
  head[27] = uint8_t(size >> 24);
  unsigned char tail[kJournalTail];
  if (!sha256(head, kJournalHead, file, size, tail)) return t.leave(CK_RV(CKR_DEVICE_ERROR));

  // 1. The journal: the whole new file, written and synced beside the token
  // file before the token file is touched.
  // A stale journal (or whatever else holds its name) goes first; the new one
  // is always a file this call creates, never one it finds there.
  int e = fault(vx::seam::StWriteStep::JournalOpen);
  int j = -1;
  if (e == 0) {
    (void)::unlink(jpath);
    j = ::open(jpath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (j < 0) e = errno;
  }
  if (e != 0) return t.leave(writeError(t, "journal open", e));
  e = fault(vx::seam::StWriteStep::JournalWrite);
  if (e == 0 && !writeJournal(j, head, file, size, tail)) e = errno;
  if (e == 0) e = fault(vx::seam::StWriteStep::JournalSync);
  // fdatasync makes the new file's bytes and size durable; its name is made
  // durable by the folder's sync.
  if (e == 0 && ::fdatasync(j) != 0) e = errno;
  ::close(j);
  if (e == 0 && !softSyncFolder(jpath)) e = errno != 0 ? errno : EIO;
  if (e != 0) {
    // The token file is untouched; an incomplete journal must not survive.
    (void)::unlink(jpath);
    return t.leave(writeError(t, "journal", e));
  }

  // 2. The token file, rewritten in place (its inode and byte-0 lock stay).
  // From here on the new image is the file's: a load replays the journal.
  if (committed != nullptr) *committed = true;
  CK_RV rv = rewriteInPlace(t, fd, file, size, true);
  if (rv != CKR_OK) return t.leave(rv);  // the journal stays for recovery

  // 3. The journal goes. Its removal is not synced: the file holds the new
  // image durably, so a journal that a crash brings back holds that same
  // image for the same inode, and the load that finds it writes the file
  // again with identical bytes and removes it. Every later change of the
  // file goes through a new journal whose folder sync makes this removal
  // durable too, before the file is touched; the one other writer, the wipe
  // of a token file (softTokenCleanFile), removes the journal and syncs the
  // folder itself, so a wiped token never comes back from one.
  e = fault(vx::seam::StWriteStep::JournalRemove);
  if (e == 0 && ::unlink(jpath) != 0) e = errno;
  // A journal left behind replays the same image at the next load.
  if (e != 0) (void)writeError(t, "journal remove", e);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV stRecoverJournal(int fd, const char* path) noexcept {
  vx::Trace t(kComponent, "stRecoverJournal");
  t.enter();
  char jpath[SOFT_SLOT_NAME_SIZE + 16];
  if (fd < 0 || !stJournalPath(path, jpath, sizeof jpath)) return t.leave(CK_RV(CKR_ARGUMENTS_BAD));
  // Non-blocking: a FIFO in the journal's place must not stall the load.
  int j = ::open(jpath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (j < 0) {
    if (errno == ENOENT) return t.leave(CK_RV(CKR_OK));
    // A link is never a journal this engine wrote: it goes, its target stays.
    if (errno == ELOOP && ::unlink(jpath) == 0) return t.leave(CK_RV(CKR_OK));
    if (errno == ELOOP || errno == EACCES || errno == EPERM || errno == ENXIO) {
      // Not ours to read or remove (a link or a file another user left in
      // a shared folder): the token file is loaded as it is.
      t.num("errno", uint64_t(errno)).out("ignoring a journal that cannot be opened");
      return t.leave(CK_RV(CKR_OK));
    }
    return t.leave(writeError(t, "journal open", errno));
  }
  struct stat js, fs;
  if (::fstat(j, &js) != 0 || ::fstat(fd, &fs) != 0) {
    int e = errno;
    ::close(j);
    return t.leave(writeError(t, "journal fstat", e));
  }
  // Only a journal a writer of the token could have made replaces the token
  // file: a regular file of the token file's owner, of root (who writes any
  // token) or of the caller (who holds the token open for writing), that
  // nobody else may write. Anything else is somebody else's file in the
  // journal's place: it is ignored, never replayed, and the load goes on
  // with the token file as it is.
  const bool trustedOwner = js.st_uid == fs.st_uid || js.st_uid == 0 || js.st_uid == ::geteuid();
  if (!S_ISREG(js.st_mode) || !trustedOwner || (js.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(j);
    t.num("journalUid", uint64_t(js.st_uid))
        .num("tokenUid", uint64_t(fs.st_uid))
        .hex("journalMode", uint64_t(js.st_mode))
        .out("ignoring a journal of another owner or open to others");
    // Removed when the folder lets us; a new journal replaces it anyway.
    (void)::unlink(jpath);
    return t.leave(CK_RV(CKR_OK));
  }
  bool good = js.st_size >= off_t(kJournalHead + kJournalTail) &&
              uint64_t(js.st_size) <= uint64_t(kMaxFile) + kJournalHead + kJournalTail;
  unsigned char* block = nullptr;
  uint32_t size = 0;
  if (good) {
    block = static_cast<unsigned char*>(vxAllocateMemory(long(js.st_size)));
    good = block != nullptr && readAllAt(j, 0, block, uint64_t(js.st_size));
  }
  ::close(j);
  if (good) {
    size = uint32_t(block[24]) | (uint32_t(block[25]) << 8) | (uint32_t(block[26]) << 16) |
           (uint32_t(block[27]) << 24);
    unsigned char digest[32];
    good = std::memcmp(block, kJournalMagic, 8) == 0 && get64(block + 8) == uint64_t(fs.st_dev) &&
           get64(block + 16) == uint64_t(fs.st_ino) && size > 0 &&
           uint64_t(size) + kJournalHead + kJournalTail == uint64_t(js.st_size) &&
           sha256(block, kJournalHead + size, nullptr, 0, digest) &&
           std::memcmp(digest, block + kJournalHead + size, 32) == 0;
  }
  CK_RV rv = CKR_OK;
  if (good) {
    // A write-back stopped after its journal was complete: finish it.
    t.num("size", size).out("replaying token file journal");
    rv = rewriteInPlace(t, fd, block + kJournalHead, size, false);
  } else {
    // The journal never became complete, so the token file was not touched.
    t.out("discarding incomplete token file journal");
  }
  if (block != nullptr) freeWiped(block, size_t(js.st_size));
  if (rv != CKR_OK) return t.leave(rv);
  if (::unlink(jpath) != 0 && errno != ENOENT) return t.leave(writeError(t, "journal remove", errno));
  (void)softSyncFolder(jpath);
  return t.leave(CK_RV(CKR_OK));
}

// ---- Checksum, versions and numbers -------------------------------------------------------

uint16_t STFCalcChksum(const void* data, uint32_t length) noexcept {
  // The sum of the length's two halves and of every 16-bit little-endian
  // word (a last odd byte alone), folded to 16 bits with end-around carries.
  // A fold keeps the sum's value modulo 0xFFFF and never makes a nonzero sum
  // zero, so the words are added in 64 bits and folded once at the end: the
  // result is the same as folding whenever the sum would overflow. (Less
  // than 2^32 words of at most 0xFFFF cannot overflow 64 bits.)
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t s = (length & 0xFFFFu) + (length >> 16);
  // A word's value is its low byte plus 256 times its high byte: the low
  // and the high bytes are summed apart, four words a step.
  const uint32_t words = length / 2;
  uint32_t i = 0;
  uint64_t lo = 0, hi = 0;
  for (; i + 4 <= words; i += 4) {
    const unsigned char* q = p + 2 * size_t(i);
    lo += uint32_t(q[0]) + uint32_t(q[2]) + uint32_t(q[4]) + uint32_t(q[6]);
    hi += uint32_t(q[1]) + uint32_t(q[3]) + uint32_t(q[5]) + uint32_t(q[7]);
  }
  for (; i < words; ++i) {
    lo += p[2 * size_t(i)];
    hi += p[2 * size_t(i) + 1];
  }
  s += lo + (hi << 8);
  if (length & 1u) s += p[length - 1];
  while (s > 0xFFFFu) s = (s & 0xFFFFu) + (s >> 16);
  return uint16_t(s);
}

int STFChksumUpdate(TlvBuffer* pBuf) noexcept {
  if (pBuf == nullptr || pBuf->bBufReady == 0 || pBuf->pFileBuffer == nullptr || !magicOk(pBuf)) return 0;
  uint16_t c = STFCalcChksum(pBuf->pFileBuffer, tlvUsedSize(pBuf));
  fileStart(pBuf)[4] = uint8_t(c);
  fileStart(pBuf)[5] = uint8_t(c >> 8);
  return 1;
}

int STFChksumCheck(TlvBuffer* pBuf) noexcept {
  if (pBuf == nullptr || pBuf->bBufReady == 0 || pBuf->pFileBuffer == nullptr || !magicOk(pBuf)) return 0;
  uint16_t chksumOld = uint16_t(fileStart(pBuf)[4] | (fileStart(pBuf)[5] << 8));
  uint16_t chksumNow = STFCalcChksum(pBuf->pFileBuffer, tlvUsedSize(pBuf));
  if (chksumNow != chksumOld) {
    vx::Trace t(kComponent, "STFChksumCheck");
    t.text("expression", "chksumNow == chksumOld")
        .hex("chksumOld", chksumOld)
        .hex("chksumNow", chksumNow)
        .out("STFChksumCheck - chksumNow == chksumOld");
    return 0;
  }
  return 1;
}

int vxSoftGetFileVersion(uint32_t value) noexcept {
  if (value > 0xFFFFu || int32_t(value) < 0) value >>= 16;
  return vxSoftIsLegalFileVersion(value) ? int(value) : 0;
}

int vxSoftIsLegalFileVersion(uint32_t version) noexcept { return (version == 1 || version == 2) ? 1 : 0; }

int tlvIsNumericDigitValue(const TlvNode& node, uint32_t* value) noexcept {
  if (!valid(node)) return 0;
  bool numeric = false;
  for (uint32_t tag : sarrNumericTlv) {
    if (tag == node.type) {
      numeric = true;
      break;
    }
  }
  if (!numeric && tGetAttrFormat(node.type) != ATTR_FMT_INT) return 0;
  if (node.length != 2 && node.length != 4) return 0;
  const unsigned char* d = TLVData(node);
  if (d == nullptr) return 0;
  if (value != nullptr) *value = rdBE(d, node.length);
  return 1;
}

CK_RV vxGetStVersion(TlvBuffer* pBuf, uint32_t* ver, uint32_t* lockReq, uint32_t* lockStatus) noexcept {
  uint32_t v = 0, lr = 0, ls = 0;
  if (ver) *ver = 0;
  if (lockReq) *lockReq = 0;
  if (lockStatus) *lockStatus = 0;
  vx::Trace t("SoftTokenLock", "vxGetStVersion");
  t.enter();
  TlvNode header = section(pBuf, E_TLV_TYPE_HEADER);
  uint32_t id = 0;
  if (!valid(header) || !readNum(header, E_TLV_TYPE_VERSION, &id)) {
    t.out("cannot find E_TLV_TYPE_HEADER->E_TLV_TYPE_VERSION failure");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  if (id == ST_VERSION_VXV1) {
    v = 1;
  } else if (id == ST_VERSION_VXV2) {
    v = 2;
    if (!readNum(header, E_TLV_TYPE_LOCK_REQUIRED, &lr) || !readNum(header, E_TLV_TYPE_LOCK_STATUS, &ls))
      return t.leave(CK_RV(CKR_DEVICE_ERROR));
  } else {
    t.hex("id", id).out("E_TLV_TYPE_HEADER->E_TLV_TYPE_VERSION failure");
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  if (ver) *ver = v;
  if (lockReq) *lockReq = lr;
  if (lockStatus) *lockStatus = ls;
  t.leaving().num("*pVer", v).num("*pLockReq", lr).num("*pLockStatus", ls);
  return t.leave(CK_RV(CKR_OK));
}

int stWrappedDigest(const StDigestPiece* pieces, uint32_t count, unsigned char out[SIGN_LEN_SHA1]) noexcept {
  if (out == nullptr || (pieces == nullptr && count > 0)) return 0;
  unsigned char block[64 + SIGN_LEN_SHA1];
  std::memset(block, 0, sizeof block);
  CryptoContext c;
  std::memset(&c, 0, sizeof c);
  int len = int(SIGN_LEN_SHA1);
  bool ok = vxCryptoHashInit(&c, vxCryptoAlgSHA1) == 0;
  for (uint32_t i = 0; ok && i < count; ++i) {
    if (pieces[i].length == 0) continue;
    ok = pieces[i].data != nullptr && vxCryptoHashUpdate(&c, pieces[i].data, int(pieces[i].length)) == 0;
  }
  ok = ok && vxCryptoHashResult(&c, block + 64, &len) == 0 && len == int(SIGN_LEN_SHA1);
  (void)vxCryptoFree(&c);
  std::memset(&c, 0, sizeof c);
  len = int(SIGN_LEN_SHA1);
  ok = ok && vxCryptoHashInit(&c, vxCryptoAlgSHA1) == 0 && vxCryptoHashUpdate(&c, block, int(sizeof block)) == 0 &&
       vxCryptoHashResult(&c, out, &len) == 0 && len == int(SIGN_LEN_SHA1);
  (void)vxCryptoFree(&c);
  wipe(block, sizeof block);
  if (!ok) check("len==SIGN_LEN_SHA1");
  return ok ? 1 : 0;
}

// ---- Load and verify ---------------------------------------------------------------------

CK_RV stVerifyImage(TlvBuffer* pBuf) noexcept {
  if (pBuf == nullptr || pBuf->pFileBuffer == nullptr) return CKR_DATA_INVALID;
  pBuf->bBufReady = 1;
  if (!STFChksumCheck(pBuf)) return CKR_DATA_INVALID;
  // The root must span the file exactly and every node must fit its parent.
  if (tlvUsedSize(pBuf) < TLV_HEADER_SIZE || tlvCheckImage(pBuf) == 0) return CKR_DATA_INVALID;
  TlvNode r = root(pBuf);
  if (!valid(r)) return CKR_FUNCTION_REJECTED;
  TlvNode header = child(r, E_TLV_TYPE_HEADER);
  TlvNode version = child(header, E_TLV_TYPE_VERSION);
  uint32_t v = 0;
  if (!valid(header) || header.bLeaf != 0 || version.bLeaf == 0 || !tlvIsNumericDigitValue(version, &v) ||
      vxSoftGetFileVersion(v) == 0)
    return CKR_FUNCTION_REJECTED;
  return CKR_OK;
}

CK_RV vxSoftLock(TokenContext* ctx) noexcept {
  vx::Trace t(kComponent, "vxSoftLock");
  t.enter();
  if (ctx == nullptr || ctx->slotEngine == nullptr) return t.leave(CK_RV(CKR_GENERAL_ERROR));
  SlotEngine* se = ctx->slotEngine;
  int fd = VX_NO_FILE;
  const char* path = nullptr;
  if (softFile(ctx, &fd, &path) && stRecoverJournal(fd, path) != CKR_OK) {
    tlvBufferRelease(ctx->softToken.pBuf);
    ctx->softToken.pBuf = nullptr;
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  CK_ULONG size = 0;
  if (se->GetFileSize == nullptr || se->GetFileSize(&ctx->slot, &size) != CKR_OK || size <= 7 ||
      size > kMaxFile) {
    tlvBufferRelease(ctx->softToken.pBuf);
    ctx->softToken.pBuf = nullptr;
    return t.leave(CK_RV(CKR_DEVICE_ERROR));
  }
  // The file's first 14 bytes say how long a token file it is: the magic,
  // the checksum and the root node, whose length spans the rest exactly. A
  // file whose size is not the one its header declares (or that is larger
  // than any image the engine writes) is refused before a buffer of its size
  // is allocated or its bytes are read.
  if (se->ReadFile != nullptr && size >= TLV_FILE_HEADER_SIZE + TLV_HEADER_SIZE) {
    unsigned char head[TLV_FILE_HEADER_SIZE + TLV_HEADER_SIZE];
    CK_RV hr = se->ReadFile(&ctx->slot, 0, head, sizeof head);
    const uint32_t tag = rdBE(head + 6, 4);
    const uint32_t len = rdBE(head + 10, 4);
    if (hr == CKR_OK &&
        (head[0] != 0x99 || head[1] != 0x54 || head[2] != 0x76 || head[3] != 0x98 || tag != E_TLV_TYPE_ROOT ||
         int32_t(len) < 0 || uint64_t(len) + sizeof head != uint64_t(size) || size > kMaxTokenFile))
      hr = CKR_DATA_INVALID;
    if (hr != CKR_OK) {
      t.num("size", size).rv("rv", hr).out("token file header does not declare the file's size");
      tlvBufferRelease(ctx->softToken.pBuf);
      ctx->softToken.pBuf = nullptr;
      return t.leave(hr);
    }
  }
  TlvBuffer* pBuf = tlvBufferAllocate(ctx->softToken.pBuf, uint32_t(size));
  ctx->softToken.pBuf = pBuf;
  if (pBuf == nullptr) return t.leave(CK_RV(CKR_HOST_MEMORY));
  if (pBuf->token == nullptr) pBuf->token = ctx;
  CK_RV rv = se->ReadFile == nullptr ? CK_RV(CKR_DEVICE_ERROR)
                                     : se->ReadFile(&ctx->slot, 0, fileStart(pBuf), size);
  if (rv == CKR_OK) rv = stVerifyImage(pBuf);
  if (rv != CKR_OK) {
    tlvBufferRelease(pBuf);
    ctx->softToken.pBuf = nullptr;
    return t.leave(rv);
  }
  return t.leave(CK_RV(CKR_OK));
}

// ---- Write-back --------------------------------------------------------------------------

CK_RV vxSoftFlush_raw(TokenContext* ctx) noexcept {
  vx::Trace t(kComponent, "vxSoftFlush_raw");
  t.enter();
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf == nullptr || pBuf->bBufReady == 0 || pBuf->pFileBuffer == nullptr) {
    check("pBuf->bBufReady");
    return t.leave(CK_RV(CKR_GENERAL_ERROR));
  }
  // Everything that can fail in memory runs before the file is touched:
  // sealing the private data (plaintext never reaches the file), then the
  // consistency of the image and its checksum.
  (void)internalSoftLogout(pBuf, 1);
  TlvNode r = root(pBuf);
  const uint32_t used = tlvUsedSize(pBuf);
  if (!valid(r) || uint64_t(r.length) + TLV_HEADER_SIZE != used || used < TLV_HEADER_SIZE || !magicOk(pBuf) ||
      tlvCheckImage(pBuf) == 0 || !STFChksumUpdate(pBuf))
    return t.leave(CK_RV(CKR_DATA_INVALID));
  const uint32_t fileSize = used + TLV_FILE_HEADER_SIZE;
  int fd = VX_NO_FILE;
  const char* path = nullptr;
  CK_RV rv;
  bool committed = false;
  if (softFile(ctx, &fd, &path)) {
    rv = stDurableWrite(fd, path, fileStart(pBuf), fileSize, &committed);
  } else {
    // A slot that is not a file of its own (test doubles, memory images).
    SlotEngine* se = ctx->slotEngine;
    if (se == nullptr || se->SetFileSize == nullptr || se->WriteFile == nullptr) return t.leave(CK_RV(CKR_DEVICE_ERROR));
    rv = se->SetFileSize(&ctx->slot, 0);
    if (rv == CKR_OK) rv = se->WriteFile(&ctx->slot, 0, fileStart(pBuf), fileSize);
  }
  if (rv == CKR_OK) {
    pBuf->bDirty = 0;
    return t.leave(rv);
  }
  if (committed) {
    // The journal holds the new image, so it is the file's: the rewrite is
    // tried once more now (a load would do the same). Memory keeps the new
    // image either way; it is what the next load finds.
    pBuf->bDirty = 0;
    if (stRecoverJournal(fd, path) == CKR_OK) {
      t.out("write-back completed from its journal");
      return t.leave(CK_RV(CKR_OK));
    }
    return t.leave(rv);
  }
  // Nothing of the change reached the file: the image goes back to the file's
  // (the state at the start of the call, as every call is written back when
  // it leaves), so a failed change is not written by a later flush. The login
  // keys stay; a reload that fails drops the image.
  t.rv("rv", rv).out("write-back failed: the image is reloaded from the file");
  CK_RV reload = vxSoftLock(ctx);
  if (reload != CKR_OK) t.rv("reload", reload).out("reload after a failed write-back failed");
  return t.leave(rv);
}

CK_RV vxSoftFlush(TokenContext* ctx) noexcept {
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf == nullptr || pBuf->bDirty == 0) return CKR_OK;
  return vxSoftFlush_raw(ctx);
}

CK_RV vxSoftUnlock(TokenContext* ctx) noexcept {
  vx::Trace t(kComponent, "vxSoftUnlock");
  t.enter();
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf != nullptr) {
    if (pBuf->bDirty != 0) {
      CK_RV rv = vxSoftFlush_raw(ctx);
      if (rv != CKR_OK) t.rv("rv", rv).out("write-back at release failed");
      // A failed write-back reloads the image, or drops it when that fails.
      pBuf = buf(ctx);
      if (pBuf == nullptr) return t.leave(CK_RV(CKR_OK));
    }
    // Plaintext never outlives the image; the keys stay for the next lock.
    if (pBuf->bBufReady != 0) (void)internalSoftLogout(pBuf, 1);
    (void)tlvFreeBuffer(pBuf, 1);
  }
  return t.leave(CK_RV(CKR_OK));
}

CK_RV vxSoftInit(TokenContext* ctx, char serial[16]) noexcept {
  vx::Trace t(kComponent, "vxSoftInit");
  t.enter();
  if (ctx == nullptr || serial == nullptr) return t.leave(CK_RV(CKR_OK));
  tlvBufferRelease(ctx->softToken.pBuf);
  ctx->softToken.pBuf = nullptr;
  std::memset(serial, ' ', 16);
  CK_RV rv = vxSoftLock(ctx);
  if (rv != CKR_OK) {
    t.rv("rv", rv).out("cannot load token file");
    return t.leave(CK_RV(CKR_OK));
  }
  TlvBuffer* pBuf = ctx->softToken.pBuf;
  TlvNode header = section(pBuf, E_TLV_TYPE_HEADER);
  TlvNode version = child(header, E_TLV_TYPE_VERSION);
  TlvNode id = child(header, E_TLV_TYPE_TOKENID);
  uint32_t v = 0;
  const unsigned char* d = valid(id) ? TLVData(id) : nullptr;
  if (!valid(version) || version.bLeaf == 0 || !tlvIsNumericDigitValue(version, &v)) {
    t.rv("rv", CKR_GENERAL_ERROR).out("no version");
  } else if (vxSoftGetFileVersion(v) == 0) {
    t.rv("rv", CKR_TOKEN_NOT_RECOGNIZED).out("bad version");
  } else if (!valid(id) || id.bLeaf == 0 || id.length != 8 || d == nullptr) {
    t.rv("rv", CKR_GENERAL_ERROR).out("no token id");
  } else {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      serial[2 * i] = hex[d[i] >> 4];
      serial[2 * i + 1] = hex[d[i] & 15];
    }
    t.buf("sn", serial, 16, VXLOG_TEXT);
  }
  (void)vxSoftUnlock(ctx);
  return t.leave(CK_RV(CKR_OK));
}

CK_RV vxSoftFinal(TokenContext* ctx) noexcept {
  vx::Trace t(kComponent, "vxSoftFinal");
  t.enter();
  TlvBuffer* pBuf = buf(ctx);
  if (pBuf != nullptr) {
    if (pBuf->bDirty != 0 || pBuf->bPrivDirty != 0) check("!pBuf->bDirty&&!pBuf->bPrivDirty");
    tlvBufferRelease(pBuf);
    ctx->softToken.pBuf = nullptr;
  }
  return t.leave(CK_RV(CKR_OK));
}

CK_RV vxSoftGetHardwareCaps(TokenContext*, HardwareCaps* caps) noexcept {
  if (caps == nullptr) return CKR_ARGUMENTS_BAD;
  caps->rndGenerate = 0;
  caps->rsaPrivate = 0;
  caps->rsaGenerate = 0;
  caps->fips = 0;
  caps->rsaMaxKeyBitSize = 2048;
  caps->hotp = 0;
  caps->hotpMinKeySize = 20;
  caps->hotpMaxKeySize = 32;
  caps->startKeyType = -1;
  caps->strictFips = 0;
  return CKR_OK;
}
