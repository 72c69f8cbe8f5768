// Token data caches of a card token: a sorted key/value item list with a hash
// index, valid for one card marker. The public cache also lives on between
// processes in a persistent cache file per token serial; the private cache
// stays in protected memory and never leaves the process.
#pragma once

#include <cstdint>

#include "TOOL/memory.h"
#include "varnex/vxprotect.h"

struct Cache {
  uint32_t pub;            // 1 public cache, 0 private cache
  uint32_t fileCleared;    // the persistent cache file was deleted in this transaction
  uint32_t inTransaction;  // a transaction is open
  uint32_t modified;       // items changed since the persistent file was last written
  uint32_t enabled;        // "EnablePubCache" / "EnablePrvCache", default 1
  char sn[16];             // token serial, names the persistent cache file
  unsigned char marker[16];   // card marker the items belong to; the HMAC key
  unsigned char dataMac[20];  // HMAC-SHA1 of the item buffer keyed by marker
  uint32_t macValid;          // dataMac is up to date
  unsigned char* data;        // item buffer (private: the opened protected block, null while closed)
  uint32_t dataSize;          // bytes in the item buffer
  VX_PROTECT_HANDLE dataHandle;  // private cache: protected block holding the items
  HashTable hashIndex;           // key text -> item offset + 1
};

// All give 0 or a status code.
unsigned long vxCacheInit(Cache* cache, int pub, const char* serial16) noexcept;
unsigned long vxCacheFree(Cache* cache) noexcept;
unsigned long vxCacheBeginTransaction(Cache* cache, const unsigned char* marker16) noexcept;
unsigned long vxCacheEndTransaction(Cache* cache, const unsigned char* marker16) noexcept;
unsigned long vxCacheUpdate(Cache* cache) noexcept;
