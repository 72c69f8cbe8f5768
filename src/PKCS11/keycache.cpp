// The cache of parsed RSA private keys (see keycache.h).
#include "PKCS11/keycache.h"

#include <openssl/crypto.h>

#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "TOOL/threaddata.h"
#include "varnex/vxprotect.h"

// The software token engine, when linked in: its table drops a token's keys
// at every load, release or change of the image and at login and logout.
extern const TokenEngine softToken __attribute__((weak));

namespace {

struct Entry {
  const TokenContext* ctx = nullptr;  // compared only, never followed
  const PkcsObject* object = nullptr;
  CK_OBJECT_HANDLE handle = 0;
  EngineHandle engineHandle = 0;
  VX_PROTECT_HANDLE key = nullptr;  // one RsaKeyBlock, page-locked
};

// A few keys per process are plenty: a signing service uses one or two.
constexpr size_t kMaxEntries = 16;

struct Cache {
  Entry entries[kMaxEntries];
  size_t count = 0;
  // Keys are wiped when the module is unloaded at the latest.
  ~Cache() {
    for (size_t i = 0; i < count; ++i) (void)vxProtectMemFree(entries[i].key);
    count = 0;
  }
};
Cache cache;

// With the global lock held. What the private operations of every thread
// keep of the key (blinding values, copies of the primes) goes with it:
// vxRsaFree of a copy of the block wipes those entries.
void removeAt(size_t i) noexcept {
  RsaKeyBlock block;
  long len = long(sizeof block);
  if (vxProtectMemGet(cache.entries[i].key, &block, &len) == 0 && len == long(sizeof block))
    (void)vxRsaFree(&block);
  OPENSSL_cleanse(&block, sizeof block);
  (void)vxProtectMemFree(cache.entries[i].key);
  for (size_t j = i + 1; j < cache.count; ++j) cache.entries[j - 1] = cache.entries[j];
  --cache.count;
  cache.entries[cache.count] = Entry{};
}

Entry* find(const PkcsObject* o) noexcept {
  for (size_t i = 0; i < cache.count; ++i) {
    Entry& e = cache.entries[i];
    if (e.object == o && e.ctx == &o->token->context && e.handle == o->handle && e.engineHandle == o->engineHandle)
      return &e;
  }
  return nullptr;
}

}  // namespace

bool keyCacheUsable(const PkcsObject* key) noexcept {
  if (key == nullptr || key->session != nullptr || key->proxyType != 0 || key->token == nullptr) return false;
  return &softToken != nullptr && key->token->tokenEngine == &softToken;
}

bool keyCacheGet(const PkcsObject* key, RsaKeyBlock* block) noexcept {
  if (!keyCacheUsable(key)) return false;
  GlobalLockGuard g;
  Entry* e = find(key);
  if (e == nullptr) return false;
  long len = long(sizeof *block);
  if (vxProtectMemGet(e->key, block, &len) != 0 || len != long(sizeof *block)) {
    OPENSSL_cleanse(block, sizeof *block);
    removeAt(size_t(e - cache.entries));
    return false;
  }
  return true;
}

void keyCachePut(const PkcsObject* key, const RsaKeyBlock* block) noexcept {
  if (!keyCacheUsable(key)) return;
  GlobalLockGuard g;
  if (Entry* old = find(key)) removeAt(size_t(old - cache.entries));
  if (cache.count == kMaxEntries) removeAt(0);  // the oldest
  VX_PROTECT_HANDLE h = nullptr;
  if (vxProtectMemSet(block, long(sizeof *block), VX_PROTECT_LOCKED, &h) != 0) return;
  Entry& e = cache.entries[cache.count++];
  e.ctx = &key->token->context;
  e.object = key;
  e.handle = key->handle;
  e.engineHandle = key->engineHandle;
  e.key = h;
}

void keyCacheDropToken(const TokenContext* ctx) noexcept {
  GlobalLockGuard g;
  for (size_t i = cache.count; i-- > 0;) {
    if (cache.entries[i].ctx == ctx) removeAt(i);
  }
}

void keyCacheClear() noexcept {
  GlobalLockGuard g;
  while (cache.count > 0) removeAt(cache.count - 1);
}

size_t keyCacheCount() noexcept {
  GlobalLockGuard g;
  return cache.count;
}

// ---- Deferred private operation ------------------------------------------------------

RsaDeferredOp::RsaDeferredOp() noexcept {
  std::memset(&key, 0, sizeof key);
  std::memset(block, 0, sizeof block);
}

RsaDeferredOp::~RsaDeferredOp() {
  OPENSSL_cleanse(&key, sizeof key);
  OPENSSL_cleanse(block, sizeof block);
}

CK_RV RsaDeferredOp::run() noexcept {
  pending = false;
  CK_RV rv = out != nullptr && vxRsaDecrypt(&key, block, out) == 0 ? CKR_OK : CKR_DATA_INVALID;
  OPENSSL_cleanse(&key, sizeof key);
  OPENSSL_cleanse(block, sizeof block);
  return rv;
}
