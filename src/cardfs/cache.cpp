// Token data caches and the persistent public cache file.
//
// The item buffer holds the items one after another, each a 4-byte key length
// (with the terminating zero), a 4-byte value length (both native byte order),
// the key text and the value, in descending order of the keys compared
// without regard to case. The hash index maps a searched key text to its
// item's offset plus one; it is emptied at every change and refilled by the
// lookups that follow.
//
// The public buffer lives on the heap; the private buffer in a protected
// block (page-locked, encrypted while closed) that is opened on the first
// item access of a transaction and closed again when the transaction ends.
//
// The persistent file belongs to the card: it is only touched while the card
// is locked by its slot engine, which keeps other processes away from it.
// Its content is outside input: it is used only when its HMAC, keyed by the
// card marker, matches and every item lies inside the data.
#include "cardfs/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "TOOL/paths.h"
#include "TOOL/strings.h"
#include "TOOL/sysfile.h"
#include "TOOL/trace.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprop.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "Cache";
constexpr uint32_t kItemHeader = 8;
constexpr long kMacOffset = 4;
constexpr int kMacSize = 20;
constexpr unsigned long kPrivateFlags = VX_PROTECT_LOCKED | VX_PROTECT_ENCRYPT;

std::atomic<unsigned> gTempCounter{0};

uint32_t rd32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void wr32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }

// One item of a buffer, found by itemAt.
struct Item {
  uint32_t keyLen;
  uint32_t valueLen;
  uint32_t size;  // header, key and value
  const char* key;
  uint8_t* value;
};

// The item at off. False when its header, key or value would pass the end of
// the buffer, or its key is not one terminated text of 1 to 255 characters.
bool itemAt(uint8_t* data, uint32_t dataSize, uint32_t off, Item* it) noexcept {
  if (data == nullptr || off > dataSize || dataSize - off < kItemHeader) return false;
  const uint32_t kl = rd32(data + off);
  const uint32_t vl = rd32(data + off + 4);
  const uint32_t rest = dataSize - off - kItemHeader;
  if (kl < 1 || kl > CACHE_KEY_MAX || kl > rest || vl > rest - kl) return false;
  const char* key = reinterpret_cast<const char*>(data + off + kItemHeader);
  if (std::memchr(key, 0, kl) != key + kl - 1) return false;
  it->keyLen = kl;
  it->valueLen = vl;
  it->size = kItemHeader + kl + vl;
  it->key = key;
  it->value = data + off + kItemHeader + kl;
  return true;
}

// Whether the buffer is a sequence of well-formed items that ends exactly at
// its end.
bool validItems(uint8_t* data, uint32_t size) noexcept {
  uint32_t off = 0;
  Item it;
  while (off < size) {
    if (!itemAt(data, size, off, &it)) return false;
    off += it.size;
  }
  return true;
}

// The item buffer, opening the private block when it is closed; null when
// there is none or the block cannot be opened.
uint8_t* items(Cache* c) noexcept {
  if (c->data != nullptr) return c->data;
  if (c->pub != 0 || c->dataHandle == nullptr) return nullptr;
  void* p = nullptr;
  if (vxProtectMemLock(c->dataHandle, &p) != 0) return nullptr;
  c->data = static_cast<uint8_t*>(p);
  return c->data;
}

void dropIndex(Cache* c) noexcept { htFree(&c->hashIndex); }

// Looks the key up: 1 found at *pos, 0 absent with *pos the insertion point,
// -1 when the items cannot be reached (a private block that does not open).
int scan(Cache* c, const char* key, uint32_t* pos) noexcept {
  if (c->dataSize == 0) {
    *pos = 0;
    return 0;
  }
  uint8_t* d = items(c);
  if (d == nullptr) return -1;
  Item it;
  const uintptr_t hit = htFind(&c->hashIndex, key);
  if (hit != 0 && itemAt(d, c->dataSize, uint32_t(hit - 1), &it) && std_stricmp(it.key, key) == 0) {
    *pos = uint32_t(hit - 1);
    return 1;
  }
  uint32_t off = 0;
  while (off < c->dataSize) {
    if (!itemAt(d, c->dataSize, off, &it)) return -1;
    const int cmp = std_stricmp(it.key, key);
    if (cmp == 0) {
      *pos = off;
      (void)htInsert(&c->hashIndex, key, uintptr_t(off) + 1);
      return 1;
    }
    if (cmp < 0) break;
    off += it.size;
  }
  *pos = off;
  return 0;
}

// Moves the items into a new buffer in which removeLen bytes at pos are
// replaced by insLen bytes; *area receives their address. The old buffer is
// wiped and freed. On failure nothing changes.
unsigned long reshape(Cache* c, uint32_t pos, uint32_t removeLen, uint32_t insLen, uint8_t** area) noexcept {
  const uint32_t oldSize = c->dataSize;
  uint8_t* old = oldSize > 0 ? items(c) : nullptr;
  if (oldSize > 0 && old == nullptr) return VX_E_GENERAL;
  const uint64_t newSize64 = uint64_t(oldSize) - removeLen + insLen;
  if (newSize64 > CACHE_DATA_MAX) return VX_E_NO_MEMORY;
  const uint32_t newSize = uint32_t(newSize64);
  uint8_t* nd = nullptr;
  VX_PROTECT_HANDLE nh = nullptr;
  if (newSize > 0) {
    if (c->pub != 0) {
      nd = static_cast<uint8_t*>(vxAllocateMemory(long(newSize)));
      if (nd == nullptr) return VX_E_NO_MEMORY;
    } else {
      void* p = nullptr;
      if (vxProtectMemAllocate(long(newSize), kPrivateFlags, &nh) != 0) return VX_E_NO_MEMORY;
      if (vxProtectMemLock(nh, &p) != 0) {
        (void)vxProtectMemFree(nh);
        return VX_E_NO_MEMORY;
      }
      nd = static_cast<uint8_t*>(p);
    }
    if (pos > 0) std::memcpy(nd, old, pos);
    const uint32_t tail = oldSize - pos - removeLen;
    if (tail > 0) std::memcpy(nd + pos + insLen, old + pos + removeLen, tail);
  }
  if (c->pub != 0) {
    vxFreeMemory(c->data);
  } else if (c->dataHandle != nullptr) {
    (void)vxProtectMemFree(c->dataHandle);
  }
  c->data = nd;
  c->dataHandle = nh;
  c->dataSize = newSize;
  *area = nd != nullptr ? nd + pos : nullptr;
  return 0;
}

void changed(Cache* c) noexcept {
  c->modified = 1;
  c->macValid = 0;
  dropIndex(c);
}

// HMAC-SHA1 of the item buffer keyed by the marker, kept in dataMac.
bool calculateMac(Cache* c, uint8_t out[kMacSize]) noexcept {
  if (c->macValid == 0) {
    const uint8_t* d = c->dataSize > 0 ? items(c) : nullptr;
    if (c->dataSize > 0 && d == nullptr) return false;
    CryptoContext cc;
    int len = kMacSize;
    bool ok = vxCryptoHmacInit(&cc, vxCryptoAlgSHA1, c->marker, 16) == 0 &&
              vxCryptoHmacUpdate(&cc, d, int(c->dataSize)) == 0 &&
              vxCryptoHmacResult(&cc, c->dataMac, &len) == 0 && len == kMacSize;
    (void)vxCryptoFree(&cc);
    if (!ok) return false;
    c->macValid = 1;
  }
  std::memcpy(out, c->dataMac, kMacSize);
  return true;
}

bool partIsMac(const char* part) noexcept { return std_stricmp(part, "MAC") == 0; }

// Whether a file we did not create ourselves may be read: a regular file of
// this user or of root that neither group nor others may write.
bool trustedFile(int fd) noexcept {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool readExact(int fd, void* buffer, size_t length) noexcept {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const long n = std_read(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

bool writeExact(int fd, const void* data, size_t length) noexcept {
  auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const long n = std_write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

// Replaces the file at path by the image (head, then body): a new file is
// written beside it, synced and renamed over it, so that the old content or
// the new one is there whole. An existing file that is not a regular file or
// carries another version word is left alone (VX_E_GENERAL).
unsigned long replaceFile(vx::Trace& t, const char* path, const uint8_t* head, size_t headLen,
                          const uint8_t* body, size_t bodyLen) noexcept {
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    uint32_t ver = 0;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool same = regular && readExact(fd, &ver, 4) && ver == CACHE_FILE_VERSION;
    const bool empty = regular && st.st_size == 0;
    std_close(fd);
    if (!same && !empty) {
      t.out("verBuf!=ver0");
      return VX_E_GENERAL;
    }
  } else if (errno != ENOENT) {
    t.text("path", path).num("errno", uint64_t(errno));
    t.out("open");
    return VX_E_GENERAL;
  }

  std::string temp;
  fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = std::string(path) + "." + std::to_string(long(::getpid())) + "." +
           std::to_string(gTempCounter.fetch_add(1)) + ".new";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    t.text("path", temp.c_str()).num("errno", uint64_t(errno));
    t.out("open");
    return VX_E_GENERAL;
  }
  bool ok = writeExact(fd, head, headLen) && (bodyLen == 0 || writeExact(fd, body, bodyLen));
  if (!ok) {
    t.num("std_errno()", uint64_t(errno));
    t.out("std_write");
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (std_close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path) != 0) {
    t.text("path", path).num("errno", uint64_t(errno));
    t.out("rename");
    ok = false;
  }
  if (!ok) {
    (void)::unlink(temp.c_str());
    return VX_E_GENERAL;
  }
  // Make the rename itself durable.
  std::string dir(path);
  const size_t slash = dir.rfind('/');
  dir =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : dir.substr(0, slash));
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    std_close(dfd);
  }
  return 0;
}

// Writes the whole persistent file of the public cache: version word, MAC, DATA.
unsigned long writePersistentCache(Cache* c) noexcept {
  vx::Trace t(kComponent, "writePersistentCache");
  t.buf("sn", c->sn, sizeof c->sn, VXLOG_TEXT).num("dataSize", c->dataSize).enter();
  uint8_t head[CACHE_FILE_HEADER];
  wr32(head, CACHE_FILE_VERSION);
  if (!calculateMac(c, head + kMacOffset)) return t.leave(VX_E_GENERAL);
  char path[PATH_MAX];
  if (!serialToFileName(c->sn, path, sizeof path)) return t.leave(VX_E_GENERAL);
  const uint8_t* d = c->dataSize > 0 ? items(c) : nullptr;
  return t.leave(replaceFile(t, path, head, sizeof head, d, c->dataSize));
}

// Loads the public cache from its persistent file. A file that cannot be
// read leaves the cache empty (0); one whose MAC does not match the marker
// or whose items do not fit is deleted (0).
unsigned long readPersistentCache(Cache* c) noexcept {
  vx::Trace t(kComponent, "readPersistentCache");
  t.buf("sn", c->sn, sizeof c->sn, VXLOG_TEXT).enter();
  (void)vxCacheFree(c);
  if (c->enabled == 0) return t.leave(0ul);
  uint8_t fileMac[kMacSize];
  if (cachePersistentGet(c->sn, "MAC", fileMac, kMacSize) != 0) return t.leave(0ul);
  long size = 0;
  if (cachePersistentGetSize(c->sn, "DATA", &size) != 0) return t.leave(0ul);
  if (size > long(CACHE_DATA_MAX)) {
    t.num("size", uint64_t(size));
    t.out("DATA too long");
    return t.leave(0ul);
  }
  uint8_t* buf = nullptr;
  if (size > 0) {
    buf = static_cast<uint8_t*>(vxAllocateMemory(size));
    if (buf == nullptr) return t.leave(VX_E_NO_MEMORY);
    if (cachePersistentGet(c->sn, "DATA", buf, size) != 0) {
      vxFreeMemory(buf);
      return t.leave(0ul);
    }
  }
  c->data = buf;
  c->dataSize = uint32_t(size);
  c->macValid = 0;
  uint8_t mine[kMacSize];
  const bool macOk = calculateMac(c, mine) && std::memcmp(mine, fileMac, kMacSize) == 0;
  if (!macOk || !validItems(c->data, c->dataSize)) {
    t.out(macOk ? "bad items" : "MAC mismatch");
    (void)cachePersistentClear(c->sn);
    (void)vxCacheFree(c);
  }
  return t.leave(0ul);
}

// Reload of a public cache that holds no items in memory. A cache whose items
// this transaction changed (a Clear may have emptied it) is never reloaded:
// the file still holds what was there before the change.
unsigned long reloadIfEmpty(Cache* c) noexcept {
  if (c->pub != 0 && c->data == nullptr && c->modified == 0) return readPersistentCache(c);
  return 0;
}

bool pathOf(const char* serial16, char* out, size_t cap) noexcept {
  return serial16 != nullptr && serialToFileName(serial16, out, cap);
}

}  // namespace

// ---- Records and transactions --------------------------------------------------

unsigned long vxCacheInit(Cache* cache, int pub, const char* serial16) noexcept {
  vx::Trace t(kComponent, "vxCacheInit");
  t.num("pub", uint64_t(pub)).ptr("serial", serial16).enter();
  if (cache == nullptr || serial16 == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  std::memset(cache, 0, sizeof *cache);
  cache->pub = pub != 0 ? 1 : 0;
  std::memcpy(cache->sn, serial16, sizeof cache->sn);
  int v = 1;
  if (vxPropGetInt(pub != 0 ? "EnablePubCache" : "EnablePrvCache", &v) != 0) v = 1;
  cache->enabled = v != 0 ? 1 : 0;
  htInit(&cache->hashIndex);
  t.num("enabled", cache->enabled);
  return t.leave(0ul);
}

unsigned long vxCacheFree(Cache* cache) noexcept {
  vx::Trace t(kComponent, "vxCacheFree");
  t.ptr("cache", cache).enter();
  if (cache == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  if (cache->pub != 0) {
    vxFreeMemory(cache->data);
  } else if (cache->dataHandle != nullptr) {
    (void)vxProtectMemFree(cache->dataHandle);
  }
  cache->data = nullptr;
  cache->dataHandle = nullptr;
  cache->dataSize = 0;
  cache->macValid = 0;
  dropIndex(cache);
  return t.leave(0ul);
}

unsigned long vxCacheBeginTransaction(Cache* cache, const unsigned char* marker16) noexcept {
  vx::Trace t(kComponent, "vxCacheBeginTransaction");
  t.ptr("cache", cache).buf("marker", marker16, marker16 ? 16 : 0).enter();
  if (cache == nullptr || marker16 == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  if (cache->inTransaction != 0) return t.leave(VX_E_WRONG_STATE);
  cache->inTransaction = 1;
  if (std::memcmp(cache->marker, marker16, 16) != 0) {
    if (cache->data != nullptr || cache->dataHandle != nullptr) (void)vxCacheFree(cache);
    cache->macValid = 0;  // keyed by the old marker
  }
  std::memcpy(cache->marker, marker16, 16);
  if (cache->pub == 0) return t.leave(0ul);
  if (cache->enabled == 0) {
    (void)vxCacheFree(cache);
    return t.leave(0ul);
  }
  uint8_t fileMac[kMacSize], mine[kMacSize];
  if (cachePersistentGet(cache->sn, "MAC", fileMac, kMacSize) != 0 || !calculateMac(cache, mine) ||
      std::memcmp(fileMac, mine, kMacSize) != 0)
    return t.leave(readPersistentCache(cache));
  return t.leave(0ul);
}

unsigned long vxCacheEndTransaction(Cache* cache, const unsigned char* marker16) noexcept {
  vx::Trace t(kComponent, "vxCacheEndTransaction");
  t.ptr("cache", cache).buf("marker", marker16, marker16 ? 16 : 0).enter();
  if (cache == nullptr || marker16 == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  if (cache->inTransaction == 0) return t.leave(VX_E_WRONG_STATE);
  if (cache->pub == 0 && cache->data != nullptr) {
    (void)vxProtectMemUnlock(cache->dataHandle);
    cache->data = nullptr;
  }
  if (std::memcmp(cache->marker, marker16, 16) != 0) cache->macValid = 0;
  std::memcpy(cache->marker, marker16, 16);
  cache->inTransaction = 0;
  cache->fileCleared = 0;
  if (cache->pub != 0 && cache->modified != 0 && cache->enabled != 0) {
    cache->modified = 0;
    return t.leave(writePersistentCache(cache));
  }
  return t.leave(0ul);
}

unsigned long vxCacheUpdate(Cache* cache) noexcept {
  vx::Trace t(kComponent, "vxCacheUpdate");
  t.ptr("cache", cache).enter();
  if (cache == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  if (cache->inTransaction == 0) return t.leave(VX_E_WRONG_STATE);
  if (cache->pub != 0 && cache->fileCleared == 0) {
    (void)cachePersistentClear(cache->sn);
    cache->fileCleared = 1;
  }
  return t.leave(0ul);
}

unsigned long vxCacheFlushPersistentData(Cache* cache, const unsigned char* marker16) noexcept {
  vx::Trace t(kComponent, "vxCacheFlushPersistentData");
  t.ptr("cache", cache).enter();
  if (cache == nullptr || marker16 == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  if (cache->inTransaction == 0) return t.leave(VX_E_WRONG_STATE);
  if (cache->pub == 0 || cache->enabled == 0 || cache->modified == 0) return t.leave(0ul);
  if (std::memcmp(cache->marker, marker16, 16) != 0) cache->macValid = 0;
  std::memcpy(cache->marker, marker16, 16);
  cache->fileCleared = 0;
  cache->modified = 0;
  return t.leave(writePersistentCache(cache));
}

// ---- Items -----------------------------------------------------------------------

unsigned long vxCacheGet(Cache* cache, const char* key, void** buffer, unsigned long* length) noexcept {
  vx::Trace t(kComponent, "vxCacheGet");
  t.ptr("cache", cache).text("key", key).enter();
  if (cache == nullptr || key == nullptr || buffer == nullptr || length == nullptr)
    return t.leave(VX_E_BAD_ARGUMENT);
  if (cache->inTransaction == 0) return t.leave(VX_E_WRONG_STATE);
  unsigned long rv = reloadIfEmpty(cache);
  if (rv != 0) return t.leave(rv);
  uint32_t pos = 0;
  if (scan(cache, key, &pos) != 1) return t.leave(VX_E_NOT_FOUND);
  Item it;
  if (!itemAt(cache->data, cache->dataSize, pos, &it)) return t.leave(VX_E_NOT_FOUND);
  const unsigned long capacity = *length;
  *length = it.valueLen;
  if (*buffer == nullptr) {
    void* p = vxAllocateMemory(long(it.valueLen > 0 ? it.valueLen : 1));
    if (p == nullptr) return t.leave(VX_E_NO_MEMORY);
    if (it.valueLen > 0) std::memcpy(p, it.value, it.valueLen);
    *buffer = p;
  } else {
    if (capacity < it.valueLen) return t.leave(VX_E_BAD_LENGTH);
    if (it.valueLen > 0) std::memcpy(*buffer, it.value, it.valueLen);
  }
  t.num("length", it.valueLen);
  return t.leave(0ul);
}

unsigned long vxCacheSet(Cache* cache, const char* key, const void* value, unsigned long length) noexcept {
  vx::Trace t(kComponent, "vxCacheSet");
  t.ptr("cache", cache).text("key", key).num("length", length).enter();
  if (cache == nullptr || key == nullptr || (value == nullptr && length > 0))
    return t.leave(VX_E_BAD_ARGUMENT);
  const size_t keyLen = std::strlen(key) + 1;
  if (keyLen > CACHE_KEY_MAX) return t.leave(VX_E_BAD_ARGUMENT);
  if (cache->inTransaction == 0) return t.leave(VX_E_WRONG_STATE);
  if (length > CACHE_DATA_MAX) return t.leave(VX_E_NO_MEMORY);
  unsigned long rv = reloadIfEmpty(cache);
  if (rv != 0) return t.leave(rv);
  uint32_t pos = 0;
  const int found = scan(cache, key, &pos);
  if (found < 0) return t.leave(VX_E_GENERAL);
  Item it{};
  if (found == 1 && !itemAt(cache->data, cache->dataSize, pos, &it)) return t.leave(VX_E_GENERAL);
  if (found == 1 && it.valueLen == length) {
    if (length > 0) std::memmove(it.value, value, length);
    changed(cache);
    return t.leave(0ul);
  }
  const uint32_t newLen = kItemHeader + uint32_t(keyLen) + uint32_t(length);
  uint8_t* area = nullptr;
  rv = reshape(cache, pos, found == 1 ? it.size : 0, newLen, &area);
  if (rv != 0) return t.leave(rv);
  wr32(area, uint32_t(keyLen));
  wr32(area + 4, uint32_t(length));
  std::memcpy(area + kItemHeader, key, keyLen);
  if (length > 0) std::memcpy(area + kItemHeader + keyLen, value, length);
  changed(cache);
  return t.leave(0ul);
}

unsigned long vxCacheClear(Cache* cache, const char* key) noexcept {
  vx::Trace t(kComponent, "vxCacheClear");
  t.ptr("cache", cache).text("key", key).enter();
  if (cache == nullptr || key == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  if (cache->inTransaction == 0) return t.leave(VX_E_WRONG_STATE);
  unsigned long rv = reloadIfEmpty(cache);
  if (rv != 0) return t.leave(rv);
  uint32_t pos = 0;
  if (scan(cache, key, &pos) == 1) {
    Item it;
    if (itemAt(cache->data, cache->dataSize, pos, &it)) {
      uint8_t* area = nullptr;
      rv = reshape(cache, pos, it.size, 0, &area);
      if (rv != 0) return t.leave(rv);
      cache->modified = 1;
      cache->macValid = 0;
    }
  }
  dropIndex(cache);
  return t.leave(0ul);
}

unsigned long vxCacheEnum(Cache* cache, uint32_t number, char* name256) noexcept {
  vx::Trace t(kComponent, "vxCacheEnum");
  t.ptr("cache", cache).num("number", number).enter();
  if (cache == nullptr || name256 == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  if (cache->dataSize == 0) return t.leave(VX_E_NO_MORE_ITEMS);
  const bool wasClosed = cache->pub == 0 && cache->data == nullptr;
  uint8_t* d = items(cache);
  if (d == nullptr) return t.leave(VX_E_NO_MORE_ITEMS);
  unsigned long rv = VX_E_NO_MORE_ITEMS;
  uint32_t off = 0;
  Item it;
  for (uint32_t i = 0; off < cache->dataSize && itemAt(d, cache->dataSize, off, &it); ++i, off += it.size) {
    if (i == number) {
      std_strcpyn(name256, it.key, CACHE_KEY_MAX);
      rv = 0;
      break;
    }
  }
  // Outside a transaction the private items stay encrypted.
  if (wasClosed && cache->inTransaction == 0) {
    (void)vxProtectMemUnlock(cache->dataHandle);
    cache->data = nullptr;
  }
  return t.leave(rv);
}

// ---- Persistent cache file ------------------------------------------------------

bool serialToFileName(const char* serial16, char* out, size_t cap) noexcept {
  if (out == nullptr || cap == 0) return false;
  out[0] = '\0';
  if (serial16 == nullptr) return false;
  size_t n = 16;
  while (n > 0) {
    const unsigned char ch = static_cast<unsigned char>(serial16[n - 1]);
    if (ch > 32 && ch < 128) break;
    --n;
  }
  if (n == 0) return false;
  // The serial comes from the card: it must stay one name inside the folder.
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(serial16[i]);
    if (ch < 32 || ch == 127 || ch == '/') return false;
  }
  char name[16 + 32];
  std::memcpy(name, "/var/cache/Varnex/", 18);
  std::memcpy(name + 18, serial16, n);
  std::memcpy(name + 18 + n, ".cache", 7);
  return vx::fixedPath(out, cap, name);
}

int cacheOpenFile(const char* serial16, int forWriting) noexcept {
  vx::Trace t(kComponent, "cacheOpenFile");
  t.num("forWriting", uint64_t(forWriting)).enter();
  char path[PATH_MAX];
  if (!pathOf(serial16, path, sizeof path)) return t.leave(VX_NO_FILE);
  const int flags = (forWriting != 0 ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path, flags);
  if (fd < 0 && errno == ENOENT && forWriting != 0) {
    fd = ::open(path, flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      uint8_t ver[4];
      wr32(ver, CACHE_FILE_VERSION);
      if (!writeExact(fd, ver, 4)) {
        t.num("std_errno()", uint64_t(errno));
        t.out("std_write");
        std_close(fd);
        (void)std_delete(path);
        return t.leave(VX_NO_FILE);
      }
      return t.leave(fd);
    }
  }
  if (fd < 0) {
    t.text("path", path).num("errno", uint64_t(errno));
    t.out("open");
    return t.leave(VX_NO_FILE);
  }
  if (!trustedFile(fd)) {
    t.text("path", path);
    t.out("not a trusted file");
    std_close(fd);
    return t.leave(VX_NO_FILE);
  }
  uint32_t ver = 0;
  if (!readExact(fd, &ver, 4) || ver != CACHE_FILE_VERSION) {
    t.out("verBuf!=ver0");
    std_close(fd);
    return t.leave(VX_NO_FILE);
  }
  return t.leave(fd);
}

unsigned long cachePersistentGetSize(const char* serial16, const char* part, long* size) noexcept {
  vx::Trace t(kComponent, "cachePersistentGetSize");
  t.text("part", part).enter();
  if (part == nullptr || size == nullptr) return t.leave(VX_E_BAD_ARGUMENT);
  if (partIsMac(part)) {
    *size = kMacSize;
    return t.leave(0ul);
  }
  const int fd = cacheOpenFile(serial16, 0);
  if (fd < 0) return t.leave(VX_E_GENERAL);
  const long total = std_getFileSize(fd);
  std_close(fd);
  if (total < CACHE_FILE_HEADER) {
    t.num("size", uint64_t(total));
    t.out("std_seek");
    return t.leave(VX_E_GENERAL);
  }
  *size = total - CACHE_FILE_HEADER;
  return t.leave(0ul);
}

unsigned long cachePersistentGet(const char* serial16, const char* part, void* buffer, long length) noexcept {
  vx::Trace t(kComponent, "cachePersistentGet");
  t.text("part", part).num("length", uint64_t(length)).enter();
  if (part == nullptr || length < 0 || (buffer == nullptr && length > 0)) return t.leave(VX_E_BAD_ARGUMENT);
  const int fd = cacheOpenFile(serial16, 0);
  if (fd < 0) return t.leave(VX_E_GENERAL);
  const long offset = partIsMac(part) ? kMacOffset : CACHE_FILE_HEADER;
  unsigned long rv = 0;
  if (std_seek(fd, offset) != offset) {
    t.num("std_errno()", uint64_t(errno));
    t.out("std_seek");
    rv = VX_E_GENERAL;
  } else if (length > 0 && !readExact(fd, buffer, size_t(length))) {
    t.num("std_errno()", uint64_t(errno));
    t.out("std_read");
    rv = VX_E_GENERAL;
  }
  std_close(fd);
  return t.leave(rv);
}

unsigned long cachePersistentSet(const char* serial16, const char* part, const void* buffer,
                                 long length) noexcept {
  vx::Trace t(kComponent, "cachePersistentSet");
  t.text("part", part).num("length", uint64_t(length)).enter();
  if (part == nullptr || length < 0 || (buffer == nullptr && length > 0) || length > long(CACHE_DATA_MAX))
    return t.leave(VX_E_BAD_ARGUMENT);
  char path[PATH_MAX];
  if (!pathOf(serial16, path, sizeof path)) return t.leave(VX_E_GENERAL);
  const long offset = partIsMac(part) ? kMacOffset : CACHE_FILE_HEADER;
  // What stays of the present file: everything in front of the part.
  uint8_t head[CACHE_FILE_HEADER] = {};
  wr32(head, CACHE_FILE_VERSION);
  const int fd = cacheOpenFile(serial16, 0);
  if (fd >= 0) {
    const long total = std_getFileSize(fd);
    const long keep = total < offset ? total : offset;
    const bool ok = std_seek(fd, 0) == 0 && readExact(fd, head, size_t(keep));
    std_close(fd);
    if (!ok) {
      t.out("std_read");
      return t.leave(VX_E_GENERAL);
    }
  }
  return t.leave(
      replaceFile(t, path, head, size_t(offset), static_cast<const uint8_t*>(buffer), size_t(length)));
}

unsigned long cachePersistentClear(const char* serial16) noexcept {
  vx::Trace t(kComponent, "cachePersistentClear");
  t.enter();
  char path[PATH_MAX];
  if (pathOf(serial16, path, sizeof path)) (void)std_delete(path);
  return t.leave(0ul);
}
