// Protected memory: blocks in page-locked pools, AES-128-CBC encrypted under a
// per-process key while closed; the key is renewed at a close more than 60
// seconds after its last renewal. All state is guarded by the global lock.
#include "TOOL/vXProtectMem.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "TOOL/threaddata.h"
#include "TOOL/trace.h"
#include "varnex/vxtool.h"

namespace {

// A pool: a whole number of pages, page-locked. The header is followed by the
// heap area that heapMem* manages.
struct Pool {
  // Must stay the first member: poolOf casts a list node straight to its pool.
  ListNode link;
  // Bytes after this header, so the whole allocation is heapLength + sizeof(Pool); freeRecord
  // rebuilds the length for munlock that way.
  size_t heapLength;
  size_t reserved;
  unsigned char* heap() { return reinterpret_cast<unsigned char*>(this + 1); }
};
static_assert(sizeof(Pool) % 16 == 0, "heap area stays 16-byte aligned");

// Both lists are circular with a head that is no element: an empty list points to itself, and a
// walk ends on reaching the head again.
ListNode buffers = {&buffers, &buffers};
// Holds the encrypted blocks whether open or closed. Renewal walks it, and its becoming empty ends
// the life of the key.
ListNode encryptionBlocks = {&encryptionBlocks, &encryptionBlocks};
ProtectMemBlock* hKeys = nullptr;
// Points into the data area of hKeys; the two are set together and cleared together.
unsigned char* pKeys = nullptr;
int64_t lastKeyChange = -1;
long pageSize = 0;

int64_t systemSeconds() { return int64_t(::time(nullptr)); }
vx::ProtectClockFn clockFn = systemSeconds;

// The cast holds only while link is the first member of ProtectMemBlock.
ProtectMemBlock* blockOf(ListNode* n) { return reinterpret_cast<ProtectMemBlock*>(n); }
Pool* poolOf(ListNode* n) { return reinterpret_cast<Pool*>(n); }

// RAND_bytes reports success as 1 and failure as 0 or a negative value, hence the comparison with
// 1.
bool randomBytes(void* out, int n) { return RAND_bytes(static_cast<unsigned char*>(out), n) == 1; }

// ---- pool allocator helpers --------------------------------------------------

int32_t& headerAt(unsigned char* p) { return *reinterpret_cast<int32_t*>(p); }
int32_t headerAt(const unsigned char* p) { return *reinterpret_cast<const int32_t*>(p); }
// Rounds down to a multiple of 16, so an area of 100 bytes uses 96.
size_t usedPart(size_t n) { return n & ~size_t(15); }

// ---- AES-128-CBC with padding 0x80 0x00... ------------------------------------

// Encrypts the block's plaintext in place under the process key.
unsigned long encryptBlock(ProtectMemBlock* b) {
  // A fresh vector is drawn at each encryption, so equal plaintext does not give equal ciphertext
  // under the same key.
  unsigned char iv[16];
  if (!randomBytes(iv, sizeof iv)) return VX_E_GENERIC;
  uint32_t n = b->dataSize;
  // At least one padding byte is always added, so a full last block grows by 16. For 20 bytes
  // padded is 32; for 16 bytes it is also 32, and with the vector 48 of the 52 bytes are taken.
  uint32_t padded = (n / 16 + 1) * 16;
  if (padded + 16 > b->size) return VX_E_GENERIC;  // cannot happen: size has 36 spare bytes
  unsigned char* d = b->data();
  d[n] = 0x80;
  std::memset(d + n + 1, 0, padded - n - 1);
  unsigned long rv = VX_E_GENERIC;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  if (ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, pKeys, iv) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, d, &outl, d, int(padded)) == 1 &&
      outl == int(padded)) {
    // The vector is stored right behind the ciphertext, where decryptBlock looks for it;
    // encryptedSize counts both.
    std::memcpy(d + padded, iv, 16);
    b->encryptedSize = padded + 16;
    rv = 0;
  } else {
    // Leave the plaintext as it was, without the padding bytes.
    vxZeroMemory(d + n, long(padded - n));
  }
  EVP_CIPHER_CTX_free(ctx);
  return rv;
}

// Decrypts in place; on failure the whole data area is zeroed.
unsigned long decryptBlock(ProtectMemBlock* b) {
  unsigned char* d = b->data();
  uint32_t total = b->encryptedSize;
  unsigned long rv = VX_E_BAD_DATA;
  // The smallest valid total is 32: one cipher block and the vector. The sizes are checked before
  // the subtraction and the copy below depend on them.
  if (pKeys != nullptr && total >= 32 && total <= b->size && (total - 16) % 16 == 0) {
    uint32_t clen = total - 16;
    unsigned char iv[16];
    std::memcpy(iv, d + clen, 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    if (ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, pKeys, iv) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_DecryptUpdate(ctx, d, &outl, d, int(clen)) == 1 &&
        outl == int(clen)) {
      // The padding is one 0x80 byte then zeros, all inside the last block.
      uint32_t i = clen;
      while (i > clen - 16 && d[i - 1] == 0) --i;
      // For 20 bytes of plaintext clen is 32: i moves back over the zeros from 32 to 21, d[20] is
      // 0x80, and dataSize becomes 20. Zeros that end the plaintext itself survive, because the
      // scan stops at the marker.
      if (i > clen - 16 && d[i - 1] == 0x80) {
        b->dataSize = i - 1;
        // Clears the marker and the old vector, so an open block holds its plaintext followed by
        // zeros only.
        std::memset(d + b->dataSize, 0, b->size - b->dataSize);
        rv = 0;
      }
    }
    EVP_CIPHER_CTX_free(ctx);
  }
  if (rv != 0) std::memset(d, 0, b->size);
  return rv;
}

// ---- records -----------------------------------------------------------------

ProtectMemBlock* allocateRecord(uint32_t length, uint32_t flags) {
  // The extra room is set aside at allocation because encryption later happens in place and the
  // block can't grow.
  uint32_t size = length + ((flags & kProtectEncrypted) ? kProtectEncryptExtra : 0);
  size_t need = sizeof(ProtectMemBlock) + size;
  void* where = nullptr;
  bool pooled = false;
  if (flags & kProtectPooled) {
    // Rounded up to 16, as the pool allocator hands out whole 16-byte units.
    size_t request = (need + 15) & ~size_t(15);
    // Existing pools are tried before a new one is made, so small blocks share locked pages.
    for (ListNode* n = buffers.next; n != &buffers && where == nullptr; n = n->next) {
      where = heapMemAlloc(poolOf(n)->heap(), poolOf(n)->heapLength, request);
    }
    if (where == nullptr) {
      if (pageSize == 0) {
        pageSize = ::sysconf(_SC_PAGESIZE);
        if (pageSize <= 0) pageSize = 4096;
      }
      size_t page = size_t(pageSize);
      // A new pool has room for its own header, one heap header and the request, rounded up to
      // whole pages. A request larger than a page therefore gets a pool that fits it.
      size_t length = (sizeof(Pool) + kHeapHeader + request + page - 1) / page * page;
      void* mem = nullptr;
      if (::posix_memalign(&mem, page, length) == 0) {
        // Memory that can't be locked never becomes a pool; it is released and the block comes
        // from the ordinary allocator below.
        if (::mlock(mem, length) == 0) {
          Pool* pool = static_cast<Pool*>(mem);
          pool->heapLength = length - sizeof(Pool);
          pool->reserved = 0;
          heapMemInit(pool->heap(), pool->heapLength);
          listInsertAfter(&buffers, &pool->link);
          where = heapMemAlloc(pool->heap(), pool->heapLength, request);
        } else {
          std::free(mem);
        }
      }
    }
    pooled = where != nullptr;
  }
  if (where == nullptr) where = vxAllocateMemory(long(need));
  if (where == nullptr) return nullptr;
  auto* b = static_cast<ProtectMemBlock*>(where);
  // A self-linked node belongs to no list; blocks without the encrypted flag stay this way.
  b->link.next = b->link.prev = &b->link;
  b->magic = kProtectMagic;
  b->dataSize = length;
  b->encryptedSize = 0;
  b->size = size;
  // Records where the memory really came from, not what was asked for, since freeRecord picks the
  // matching release by this flag.
  b->flags = (pooled ? kProtectPooled : 0) | (flags & kProtectEncrypted);
  std::memset(b->reserved, 0, sizeof b->reserved);
  if (b->flags & kProtectEncrypted) listInsertAfter(&encryptionBlocks, &b->link);
  return b;
}

// Declared ahead because freeKeys and freeRecord call each other.
void freeRecord(ProtectMemBlock* b);

void freeKeys() {
  if (hKeys == nullptr) return;
  ProtectMemBlock* k = hKeys;
  // Both pointers are cleared before the block goes, so nothing can reach the key through them
  // afterwards. The next close of an encrypted block finds hKeys null and makes a new key.
  hKeys = nullptr;
  pKeys = nullptr;
  freeRecord(k);
}

// Takes the record off the encryption list, then gives its memory back to the pool that contains
// its address or to the ordinary allocator. The recursion through freeKeys ends after one level,
// because the key block lacks the encrypted flag.
void freeRecord(ProtectMemBlock* b) {
  if (b->flags & kProtectEncrypted) {
    listRemove(&b->link);
    b->link.next = b->link.prev = &b->link;
    // The key lives only as long as some encrypted block exists.
    if (encryptionBlocks.next == &encryptionBlocks) freeKeys();
  }
  size_t total = sizeof(ProtectMemBlock) + b->size;
  if (b->flags & kProtectPooled) {
    for (ListNode* n = buffers.next; n != &buffers; n = n->next) {
      Pool* pool = poolOf(n);
      unsigned char* lo = pool->heap();
      if (reinterpret_cast<unsigned char*>(b) < lo ||
          reinterpret_cast<unsigned char*>(b) >= lo + pool->heapLength)
        continue;
      // Wipes header and data together, so the magic is gone as well. The heap header lies in
      // front of b and is left intact for heapMemFree.
      vxZeroMemory(b, long(total));
      if (!heapMemFree(pool->heap(), pool->heapLength, b)) return;
      if (heapMemIsEmpty(pool->heap(), pool->heapLength)) {
        // Unlinked first, because the wipe below destroys the links.
        listRemove(&pool->link);
        // Saved before the wipe, which zeroes heapLength too.
        size_t length = pool->heapLength + sizeof(Pool);
        // Wiped while the pages are still locked, so the old contents can't be swapped out in
        // between.
        vxZeroMemory(pool, long(length));
        ::munlock(pool, length);
        std::free(pool);
      }
      return;
    }
    return;  // a pooled record that no pool holds is left alone
  }
  vxFreeMemory(b);
}

// The key block is pooled but not encrypted. It is thus not in encryptionBlocks: renewKeys never
// treats it as data, and freeing it does not trigger freeKeys.
unsigned long makeKeys() {
  ProtectMemBlock* k = allocateRecord(16, kProtectPooled);
  if (k == nullptr) return VX_E_NO_MEMORY;
  if (!randomBytes(k->data(), 16)) {
    freeRecord(k);
    return VX_E_GENERIC;
  }
  // With this flag set lockBlock refuses the block, and pKeys can stay in use without a matching
  // close.
  k->flags |= kProtectOpen;  // opened for good
  hKeys = k;
  pKeys = k->data();
  return 0;
}

// Every closed encrypted block is decrypted with the old key and encrypted
// again under a new one; open blocks get the new key when they close.
unsigned long renewKeys() {
  for (ListNode* n = encryptionBlocks.next; n != &encryptionBlocks; n = n->next) {
    ProtectMemBlock* b = blockOf(n);
    // After a successful decryption encryptedSize keeps its old nonzero value, which marks the
    // block for the second pass. The block now being closed still has its open flag, so both
    // passes skip it.
    if (!(b->flags & kProtectOpen) && b->encryptedSize > 0 && decryptBlock(b) != 0) b->encryptedSize = 0;
  }
  // The new key overwrites the old one in place, so pKeys stays valid. A failure is remembered,
  // but the second pass still runs, since the closed blocks are in plaintext at this point.
  unsigned long rv = randomBytes(pKeys, 16) ? 0 : VX_E_GENERIC;
  for (ListNode* n = encryptionBlocks.next; n != &encryptionBlocks; n = n->next) {
    ProtectMemBlock* b = blockOf(n);
    if (!(b->flags & kProtectOpen) && b->encryptedSize > 0) {
      unsigned long e = encryptBlock(b);
      if (e != 0) {
        // Never leave a closed block in the clear.
        std::memset(b->data(), 0, b->size);
        b->encryptedSize = 0;
        if (rv == 0) rv = e;
      }
    }
  }
  return rv;
}

// Reads the magic through the handle, so a non-null handle must point to readable memory.
bool valid(const void* h) {
  return h != nullptr && static_cast<const ProtectMemBlock*>(h)->magic == kProtectMagic;
}

// Hands out the address of the data inside the block, not a copy. Opens don't nest: a second one
// before the close returns VX_E_WRONG_STATE.
unsigned long lockBlock(ProtectMemBlock* b, void** data) {
  if (b->flags & kProtectOpen) return VX_E_WRONG_STATE;
  // An encryptedSize of 0 means the block has not been encrypted since its allocation, so there is
  // nothing to decrypt at the first open.
  if ((b->flags & kProtectEncrypted) && b->encryptedSize > 0) {
    unsigned long rv = decryptBlock(b);
    if (rv != 0) return rv;
  }
  // Set only after decryption succeeded; a failed open leaves the block closed.
  b->flags |= kProtectOpen;
  *data = b->data();
  return 0;
}

// Closes a block: makes or renews the key if needed, then encrypts. For a block that is only
// pooled, just the flag changes.
unsigned long unlockBlock(ProtectMemBlock* b) {
  if (!(b->flags & kProtectOpen)) return VX_E_WRONG_STATE;
  if (b->flags & kProtectEncrypted) {
    if (hKeys == nullptr) {
      unsigned long rv = makeKeys();
      if (rv != 0) return rv;
    } else {
      int64_t now = clockFn();
      // Strictly more than 60 seconds: after a renewal at 1000, a close at 1060 keeps the key and
      // one at 1061 renews it.
      if (lastKeyChange + 60 < now) {
        unsigned long rv = renewKeys();
        if (rv != 0) return rv;
        lastKeyChange = now;
      }
    }
    // Comes after the renewal, so this block is encrypted under the key that is current from now
    // on.
    unsigned long rv = encryptBlock(b);
    if (rv != 0) return rv;
  }
  // Cleared last: any error return above leaves the block open.
  b->flags &= ~kProtectOpen;
  return 0;
}

bool validFlags(unsigned long flags) { return (flags & (kProtectPooled | kProtectEncrypted)) != 0; }

unsigned long allocate(long length, unsigned long flags, VX_PROTECT_HANDLE* handle) {
  if (handle == nullptr || length < 1 || !validFlags(flags)) return VX_E_BAD_ARGUMENT;
  // The margin keeps the padded length within an int, the type in which encryptBlock passes it to
  // OpenSSL.
  if (length > long(INT32_MAX) - 256) return VX_E_NO_MEMORY;
  // The mask drops any other bit, so a caller can't create a record that is already marked open.
  ProtectMemBlock* b =
      allocateRecord(uint32_t(length), uint32_t(flags & (kProtectPooled | kProtectEncrypted)));
  if (b == nullptr) return VX_E_NO_MEMORY;
  *handle = b;
  return 0;
}

}  // namespace

// ---- pool allocator ------------------------------------------------------------

void heapMemInit(void* area, size_t n) {
  // An area with less than 16 usable bytes gets no header, and heapMemAlloc then finds no room in
  // it.
  size_t used = usedPart(n);
  if (used >= kHeapHeader) headerAt(static_cast<unsigned char*>(area)) = -int32_t(used);
}

// Walks the blocks from the start by adding up their lengths. The limit on r keeps the rounded
// length within the 32-bit header word.
void* heapMemAlloc(void* area, size_t n, size_t r) {
  if (r == 0 || r > size_t(INT32_MAX) - 64) return nullptr;
  // Room for 20 bytes takes 48: 20 + 16 + 15 is 51, rounded down to 48.
  size_t need = (r + kHeapHeader + 15) & ~size_t(15);
  auto* base = static_cast<unsigned char*>(area);
  size_t used = usedPart(n);
  for (size_t off = 0; off + kHeapHeader <= used;) {
    int32_t h = headerAt(base + off);
    size_t len = size_t(h < 0 ? -int64_t(h) : h);
    // A length below 16 could stop the walk from advancing, and one past the end would lead it out
    // of the area.
    if (len < kHeapHeader || off + len > used) return nullptr;  // broken area
    if (h < 0 && len >= need) {
      // The rest is a multiple of 16, so it can hold its own header. Taking 48 from a free block
      // of 96 leaves a free block of 48 behind it.
      if (len > need) headerAt(base + off + need) = -int32_t(len - need);
      headerAt(base + off) = int32_t(need);
      return base + off + kHeapHeader;
    }
    off += len;
  }
  return nullptr;
}

bool heapMemFree(void* area, size_t n, void* p) {
  if (p == nullptr) return true;
  auto* base = static_cast<unsigned char*>(area);
  auto* q = static_cast<unsigned char*>(p);
  size_t used = usedPart(n);
  if (q < base + kHeapHeader || q >= base + used) return false;
  // SIZE_MAX means that there is no block before the current one.
  size_t prevOff = SIZE_MAX;
  for (size_t off = 0; off + kHeapHeader <= used;) {
    int32_t h = headerAt(base + off);
    size_t len = size_t(h < 0 ? -int64_t(h) : h);
    if (len < kHeapHeader || off + len > used) return false;
    if (base + off + kHeapHeader == q) {
      if (h < 0) return false;  // already free
      size_t start = off, span = len;
      size_t next = off + len;
      // One neighbour on each side is enough, because merging at each free means two free blocks
      // never lie side by side.
      if (next + kHeapHeader <= used && headerAt(base + next) < 0)
        span += size_t(-int64_t(headerAt(base + next)));
      if (prevOff != SIZE_MAX && headerAt(base + prevOff) < 0) {
        span += size_t(-int64_t(headerAt(base + prevOff)));
        start = prevOff;
      }
      // Only the first header counts after a merge. Freeing a used 48 that is followed by a free
      // 48 writes -96 at its start.
      headerAt(base + start) = -int32_t(span);
      return true;
    }
    // The walk has passed p without meeting it, so p points inside a block.
    if (base + off + kHeapHeader > q) return false;
    prevOff = off;
    off += len;
  }
  return false;
}

// Looking at the first header suffices, since merging turns a fully freed area back into the
// single block that heapMemInit wrote.
bool heapMemIsEmpty(const void* area, size_t n) {
  size_t used = usedPart(n);
  return used >= kHeapHeader && headerAt(static_cast<const unsigned char*>(area)) == -int32_t(used);
}

// ---- test seams ----------------------------------------------------------------------

namespace vx {
ProtectClockFn setProtectMemClock(ProtectClockFn fn) noexcept {
  // Closing a block reads clockFn under the same lock, so the clock can't change in the middle of
  // a renewal decision.
  GlobalLockGuard g;
  ProtectClockFn old = clockFn;
  clockFn = fn != nullptr ? fn : systemSeconds;
  return old;
}
VX_PROTECT_HANDLE protectMemKeyHandle() noexcept {
  GlobalLockGuard g;
  return hKeys;
}
size_t protectMemPoolCount() noexcept {
  GlobalLockGuard g;
  return listSize(&buffers);
}
}  // namespace vx

// ---- exported calls ------------------------------------------------------------------

extern "C" {

VX_EXPORT unsigned long vxProtectMemAllocate(long length, unsigned long flags,
                                             VX_PROTECT_HANDLE* handle) noexcept {
  vx::Trace t("TOOL.vXProtectMem", "vxProtectMemAllocate");
  t.num("length", uint64_t(length)).hex("flags", flags).enter();
  GlobalLockGuard g;
  unsigned long rv = allocate(length, flags, handle);
  // Trace::ptr records only whether the pointer is null, not the address.
  if (rv == 0) t.ptr("handle", *handle);
  return t.leave(rv);
}

VX_EXPORT unsigned long vxProtectMemFree(VX_PROTECT_HANDLE handle) noexcept {
  vx::Trace t("TOOL.vXProtectMem", "vxProtectMemFree");
  t.ptr("handle", handle).enter();
  // Freeing null succeeds, as with free().
  if (handle == nullptr) return t.leave(0ul);
  GlobalLockGuard g;
  if (!valid(handle)) return t.leave(VX_E_BAD_ARGUMENT);
  freeRecord(static_cast<ProtectMemBlock*>(handle));
  return t.leave(0ul);
}

VX_EXPORT unsigned long vxProtectMemLock(VX_PROTECT_HANDLE handle, void** data) noexcept {
  vx::Trace t("TOOL.vXProtectMem", "vxProtectMemLock");
  t.ptr("handle", handle).enter();
  if (handle == nullptr || data == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  GlobalLockGuard g;
  if (!valid(handle)) return t.leave(VX_E_BAD_ARGUMENT);
  return t.leave(lockBlock(static_cast<ProtectMemBlock*>(handle), data));
}

VX_EXPORT unsigned long vxProtectMemUnlock(VX_PROTECT_HANDLE handle) noexcept {
  vx::Trace t("TOOL.vXProtectMem", "vxProtectMemUnlock");
  t.ptr("handle", handle).enter();
  if (handle == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  GlobalLockGuard g;
  if (!valid(handle)) return t.leave(VX_E_BAD_ARGUMENT);
  return t.leave(unlockBlock(static_cast<ProtectMemBlock*>(handle)));
}

// Copies the plaintext out by opening and closing the block around the copy. On entry *length is
// the buffer's capacity, on return the plaintext length; a null buffer just asks for that length.
// A block the caller holds open is refused and *length stays as it was.
VX_EXPORT unsigned long vxProtectMemGet(VX_PROTECT_HANDLE handle, void* buffer, long* length) noexcept {
  vx::Trace t("TOOL.vXProtectMem", "vxProtectMemGet");
  t.ptr("handle", handle).enter();
  if (length == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  if (handle == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  GlobalLockGuard g;
  if (!valid(handle)) return t.leave(VX_E_BAD_ARGUMENT);
  auto* b = static_cast<ProtectMemBlock*>(handle);
  void* data = nullptr;
  unsigned long rv = lockBlock(b, &data);
  if (rv != 0) return t.leave(rv);
  // Kept aside because *length is overwritten before the capacity is compared.
  long have = *length;
  *length = long(b->dataSize);
  if (buffer != nullptr) {
    if (have >= long(b->dataSize))
      std::memcpy(buffer, data, b->dataSize);
    else
      rv = VX_E_BAD_LENGTH;
  }
  // The close runs even when the buffer was too short, and that first error is the one returned.
  unsigned long rc = unlockBlock(b);
  if (rv == 0) rv = rc;
  t.num("length", uint64_t(*length));
  return t.leave(rv);
}

VX_EXPORT unsigned long vxProtectMemSet(const void* value, long length, unsigned long flags,
                                        VX_PROTECT_HANDLE* handle) noexcept {
  vx::Trace t("TOOL.vXProtectMem", "vxProtectMemSet");
  t.num("length", uint64_t(length)).hex("flags", flags).enter();
  if (handle == nullptr || value == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  GlobalLockGuard g;
  // The new handle stays local until everything has worked, so *handle is written only on success.
  VX_PROTECT_HANDLE h = nullptr;
  unsigned long rv = allocate(length, flags, &h);
  if (rv != 0) return t.leave(rv);
  auto* b = static_cast<ProtectMemBlock*>(h);
  void* data = nullptr;
  rv = lockBlock(b, &data);
  if (rv == 0) {
    std::memcpy(data, value, size_t(length));
    rv = unlockBlock(b);
  }
  if (rv != 0) {
    // Gives the record back, since the caller has no handle with which to free it.
    freeRecord(b);
    return t.leave(rv);
  }
  *handle = h;
  t.ptr("handle", h);
  return t.leave(0ul);
}

}  // extern "C"
