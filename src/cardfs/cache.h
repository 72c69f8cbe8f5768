// Token data caches of a card token: a sorted key/value item list with a hash
// index, valid for one card marker. The public cache also lives on between
// processes in a persistent cache file per token serial; the private cache
// stays in protected memory and never leaves the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TOOL/memory.h"
#include "varnex/vxprotect.h"

struct Cache {
  uint32_t pub;                  // 1 public cache, 0 private cache
  uint32_t fileCleared;          // the persistent cache file was deleted in this transaction
  uint32_t inTransaction;        // a transaction is open
  uint32_t modified;             // items changed since the persistent file was last written
  uint32_t enabled;              // "EnablePubCache" / "EnablePrvCache", default 1
  char sn[16];                   // token serial, names the persistent cache file
  unsigned char marker[16];      // card marker the items belong to; the HMAC key
  unsigned char dataMac[20];     // HMAC-SHA1 of the item buffer keyed by marker
  uint32_t macValid;             // dataMac is up to date
  unsigned char* data;           // item buffer (private: the opened protected block, null while closed)
  uint32_t dataSize;             // bytes in the item buffer
  VX_PROTECT_HANDLE dataHandle;  // private cache: protected block holding the items
  HashTable hashIndex;           // key text -> item offset + 1
  // Public cache only: the cached card file system worked during a format dry
  // run, whose made-up answers (and selections) must not outlive it.
  uint32_t dryRun;
};

// All give 0 or a status code.
unsigned long vxCacheInit(Cache* cache, int pub, const char* serial16) noexcept;
unsigned long vxCacheFree(Cache* cache) noexcept;
unsigned long vxCacheBeginTransaction(Cache* cache, const unsigned char* marker16) noexcept;
unsigned long vxCacheEndTransaction(Cache* cache, const unsigned char* marker16) noexcept;
unsigned long vxCacheUpdate(Cache* cache) noexcept;

// ---- Items -------------------------------------------------------------------
// Keys are texts of at most 255 characters compared without regard to letter
// case (two keys that differ only in case name the same item); the items are
// kept in descending key order. Item access needs an open transaction.

// Finds an item. With *buffer null a block of the value's length is allocated
// for the caller (free it with vxFreeMemory); otherwise the value is copied
// into *buffer, which holds *length bytes. *length receives the value's
// length. VX_E_BAD_ARGUMENT (null argument), VX_E_WRONG_STATE (no
// transaction), VX_E_NOT_FOUND, VX_E_BAD_LENGTH (caller's buffer too short),
// VX_E_NO_MEMORY.
unsigned long vxCacheGet(Cache* cache, const char* key, void** buffer, unsigned long* length) noexcept;
// Stores or replaces an item (value may be null for length 0).
// VX_E_BAD_ARGUMENT (null cache or key, a key longer than 255 characters),
// VX_E_WRONG_STATE, VX_E_NO_MEMORY (the items are then unchanged).
unsigned long vxCacheSet(Cache* cache, const char* key, const void* value, unsigned long length) noexcept;
// Removes an item; an absent item is success. VX_E_BAD_ARGUMENT, VX_E_WRONG_STATE.
unsigned long vxCacheClear(Cache* cache, const char* key) noexcept;
// Copies the key of the item at position number (0 first) into name, a
// buffer of 256 characters. VX_E_NO_MORE_ITEMS past the last item. Works
// outside a transaction.
unsigned long vxCacheEnum(Cache* cache, uint32_t number, char* name256) noexcept;
// Inside a transaction, for an enabled public cache with changes: takes the
// marker and writes the persistent cache file now, as at the end of a
// transaction; the transaction stays open. Other caches: nothing, 0.
unsigned long vxCacheFlushPersistentData(Cache* cache, const unsigned char* marker16) noexcept;

// ---- Persistent cache file -----------------------------------------------------
// "/var/cache/Varnex/" + the serial without its trailing blanks and other
// characters of code 32 or less or 128 or more + ".cache". Contents: the
// version word 0x2DF4A581 (native byte order), "MAC" (20 bytes, HMAC-SHA1 of
// DATA keyed by the card marker), "DATA" (the public item buffer). The
// directory is not created here. The file is replaced whole (a new file
// beside it, synced, then renamed over it), created with mode 0644 less the
// umask, and read only when it is a regular file of this user or of root
// that neither group nor others may write. A file with another version word
// is neither read nor written.

constexpr uint32_t CACHE_FILE_VERSION = 0x2DF4A581;
constexpr long CACHE_FILE_HEADER = 24;          // version word and MAC
constexpr uint32_t CACHE_DATA_MAX = 16u << 20;  // largest item buffer, in memory and in a file
constexpr uint32_t CACHE_KEY_MAX = 256;         // key length with its terminating zero

// Writes the file's path into out (cap bytes). False (out empty) when the
// serial leaves no name, holds a '/' or a control character, or the path does
// not fit.
bool serialToFileName(const char* serial16, char* out, size_t cap) noexcept;
// Opens the file: for reading, or for reading and writing (created with its
// version word when absent). The descriptor, or -1 (VX_NO_FILE).
int cacheOpenFile(const char* serial16, int forWriting) noexcept;
// part "MAC" (20) or "DATA" (file size - 24); names compare without case.
// VX_E_GENERAL when the file cannot be read or is too short.
unsigned long cachePersistentGetSize(const char* serial16, const char* part, long* size) noexcept;
// Reads exactly length bytes of the part (offset 4 for "MAC", 24 otherwise).
unsigned long cachePersistentGet(const char* serial16, const char* part, void* buffer, long length) noexcept;
// Writes the part at its offset and ends the file right after it.
unsigned long cachePersistentSet(const char* serial16, const char* part, const void* buffer,
                                 long length) noexcept;
// Deletes the file; always 0.
unsigned long cachePersistentClear(const char* serial16) noexcept;
