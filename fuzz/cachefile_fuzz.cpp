// Fuzz target of the persistent public cache file: any bytes as the file of a
// token serial, loaded at the start of a cache transaction. Nothing may crash
// or read outside the loaded items; every item found can be read back whole;
// a cache that was loaded and changed is written and loads again with the
// same items.
//
// Input: one mode byte (bit 0: the rest is DATA, put behind the version word
// and its correct MAC so that the item walk is reached; otherwise the rest is
// the whole file), then the bytes.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cardfs/cache.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxtool.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The cache folder lives in a private root, made before the module reads
// VARNEX_ROOT (the module's initializer runs after this one).
char gRoot[512];
pid_t gOwner = 0;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}
void cleanup() {
  if (gRoot[0] != '\0' && ::getpid() == gOwner) ::nftw(gRoot, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}
__attribute__((constructor(101))) void privateRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::snprintf(gRoot, sizeof gRoot, "%s/varnex-fuzz-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (::mkdtemp(gRoot) == nullptr) {
    gRoot[0] = '\0';
    return;
  }
  gOwner = ::getpid();
  for (const char* sub : {"/var", "/var/cache", "/var/cache/Varnex"}) {
    std::string p = std::string(gRoot) + sub;
    ::mkdir(p.c_str(), 0755);
  }
  ::setenv("VARNEX_ROOT", gRoot, 1);
  std::atexit(cleanup);
}

const char kSerial[17] = "fuzz0001        ";
const unsigned char kMarker[16] = {0x55, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

void writeFile(const char* path, const std::vector<uint8_t>& image) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return;
  if (!image.empty()) std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);
  ::chmod(path, 0644);
}

std::vector<std::string> keysOf(Cache* c) {
  std::vector<std::string> keys;
  char name[256];
  for (uint32_t i = 0; vxCacheEnum(c, i, name) == 0; ++i) {
    check(std::memchr(name, 0, sizeof name) != nullptr);
    keys.emplace_back(name);
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20) || gRoot[0] == '\0') return 0;
  char path[PATH_MAX];
  if (!serialToFileName(kSerial, path, sizeof path)) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> body(data + 1, data + size);
  std::vector<uint8_t> image;
  if (mode & 1) {
    image.resize(CACHE_FILE_HEADER);
    const uint32_t ver = CACHE_FILE_VERSION;
    std::memcpy(image.data(), &ver, 4);
    CryptoContext cc;
    int len = 20;
    vxCryptoHmacInit(&cc, vxCryptoAlgSHA1, kMarker, 16);
    vxCryptoHmacUpdate(&cc, body.data(), int(body.size()));
    vxCryptoHmacResult(&cc, image.data() + 4, &len);
    vxCryptoFree(&cc);
    image.insert(image.end(), body.begin(), body.end());
  } else {
    image = body;
  }
  writeFile(path, image);

  Cache c{};
  check(vxCacheInit(&c, 1, kSerial) == 0);
  check(vxCacheBeginTransaction(&c, kMarker) == 0);
  const std::vector<std::string> keys = keysOf(&c);
  for (const std::string& k : keys) {
    void* p = nullptr;
    unsigned long n = 0;
    // A key found by the walk may name an earlier item that differs only in case.
    if (vxCacheGet(&c, k.c_str(), &p, &n) == 0) {
      check(n <= c.dataSize);
      vxFreeMemory(p);
    }
  }
  check(vxCacheSet(&c, "fuzz_item", "value", 5) == 0);
  if (!keys.empty()) check(vxCacheClear(&c, keys.front().c_str()) == 0);
  const std::vector<std::string> written = keysOf(&c);
  const unsigned long ended = vxCacheEndTransaction(&c, kMarker);
  vxCacheFree(&c);

  Cache again{};
  check(vxCacheInit(&again, 1, kSerial) == 0);
  check(vxCacheBeginTransaction(&again, kMarker) == 0);
  if (ended == 0) check(keysOf(&again) == written);
  (void)vxCacheEndTransaction(&again, kMarker);
  vxCacheFree(&again);
  (void)cachePersistentClear(kSerial);
  return 0;
}
