// Token data cache: item order and replacement, transaction and marker rules,
// the persistent public cache file (checked against OpenSSL's HMAC), refused
// files, and the private cache kept encrypted in protected memory.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TOOL/vXProtectMem.h"
#include "cardfs/cache.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprop.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The markers serve two purposes here: they open and close transactions, and fileImage uses them
// as the HMAC key. kM1 and kM2 already differ in their first byte, so a file made under one does
// not verify under the other.
const unsigned char kM1[16] = {0x11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const unsigned char kM2[16] = {0x21, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// VARNEX_ROOT must be set before the tests start, because building a std::string from a null
// pointer is undefined.
std::string cacheDir() { return std::string(std::getenv("VARNEX_ROOT")) + "/var/cache/Varnex"; }

// A file that cannot be opened gives an empty result and no error, so a missing cache file shows
// up as a failed comparison with the expected image.
Bytes readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
// A new file gets mode 0666 less the umask, while an existing one keeps its mode. With a umask of
// 0 the file would have the very mode that AFileOthersMayWriteIsNotRead expects to be refused, so
// tests that plant a readable file depend on a stricter umask.
void writeAll(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

Bytes hmacSha1(const unsigned char key[16], const Bytes& data) {
  unsigned char out[20];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key, 16, data.data(), data.size(), out, &n);
  return Bytes(out, out + n);
}

// One item as the buffer and the file hold it.
Bytes item(const std::string& key, const Bytes& value) {
  // An item is two 4-byte lengths in host byte order, then the key with its closing zero, then the
  // value, with no padding. For "key" and "value" that is kl = 4 and vl = 5, so 8 + 4 + 5 = 17
  // bytes.
  uint32_t kl = uint32_t(key.size() + 1), vl = uint32_t(value.size());
  Bytes b(8 + kl + vl, 0);
  std::memcpy(b.data(), &kl, 4);
  std::memcpy(b.data() + 4, &vl, 4);
  std::memcpy(b.data() + 8, key.c_str(), kl);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (vl) std::memcpy(b.data() + 8 + kl, value.data(), vl);
  return b;
}
// The image is 4 version bytes, a 20-byte MAC and the items, so the data starts at offset 24. The
// MAC covers only the items: an image with another version still has a matching MAC, and only the
// version check can refuse it.
Bytes fileImage(const unsigned char marker[16], const Bytes& data, uint32_t version = CACHE_FILE_VERSION) {
  Bytes b(4);
  std::memcpy(b.data(), &version, 4);
  Bytes mac = hmacSha1(marker, data);
  b.insert(b.end(), mac.begin(), mac.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A null p makes the cache return a block of its own, which has to go back through vxFreeMemory.
// The result is empty both for a failed call and for an empty value, so a test that must tell them
// apart has to look at rv.
Bytes get(Cache* c, const char* key, unsigned long* rv = nullptr) {
  void* p = nullptr;
  unsigned long len = 0;
  unsigned long r = vxCacheGet(c, key, &p, &len);
  if (rv) *rv = r;
  if (r != 0) return {};
  Bytes out(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + len);
  vxFreeMemory(p);
  return out;
}
// ASSERT_EQ returns from this helper only. After a failure the calling test is marked as failed
// but runs on.
void set(Cache* c, const char* key, const std::string& v) {
  ASSERT_EQ(vxCacheSet(c, key, v.data(), v.size()), 0ul) << key;
}
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The index grows until Enum returns an error of any kind, so an early failure looks like a
// shorter list. The name buffer holds the longest key the cache takes, 255 characters and the
// zero.
std::vector<std::string> keys(Cache* c) {
  std::vector<std::string> out;
  char name[256];
  for (uint32_t i = 0; vxCacheEnum(c, i, name) == 0; ++i) out.emplace_back(name);
  return out;
}

// Both caches are set up with the same serial. The expected path therefore belongs to pub, and a
// test that uses only prv can check that no file appears there.
struct CacheTest : ::testing::Test {
  Cache pub{}, prv{};
  char serial[17];
  std::string file;

  void SetUp() override {
    ::mkdir(cacheDir().c_str(), 0755);
    // A serial of its own per test: the tests may share one process.
    static int n = 0;
    // Eight hex digits of the process id, four of the counter and four spaces make 16 characters
    // plus the zero, which fills the array. Process 0x1234 starts with "000012340001    ".
    std::snprintf(serial, sizeof serial, "%08x%04x    ", unsigned(::getpid()), unsigned(++n));
    // The file name drops the padding spaces, so only the first 12 characters of the serial are
    // used.
    file = cacheDir() + "/" + std::string(serial, 12) + ".cache";
    ASSERT_EQ(vxCacheInit(&pub, 1, serial), 0ul);
    ASSERT_EQ(vxCacheInit(&prv, 0, serial), 0ul);
  }
  void TearDown() override {
    vxCacheFree(&pub);
    vxCacheFree(&prv);
    ::unlink(file.c_str());
  }
};

// ---- Items ------------------------------------------------------------------

TEST_F(CacheTest, ItemsAreKeptInDescendingCaseInsensitiveOrder) {
  for (Cache* c : {&pub, &prv}) {
    ASSERT_EQ(vxCacheBeginTransaction(c, kM1), 0ul);
    set(c, "fs_6666_info", "a");
    set(c, "Data_8a", "b");
    set(c, "obj_6666_01_pub", "c");
    set(c, "cfgBlock", "d");
    set(c, "fs__info", "e");
    // Ignoring case puts Data_8a above cfgBlock, where plain byte order would put the capital D
    // last. fs__info comes before fs_6666_info because '_' (0x5F) is greater than '6' (0x36).
    EXPECT_EQ(keys(c), (std::vector<std::string>{"obj_6666_01_pub", "fs__info", "fs_6666_info", "Data_8a",
                                                 "cfgBlock"}));
    EXPECT_EQ(get(c, "CFGBLOCK"), B("d"));
    EXPECT_EQ(get(c, "data_8A"), B("b"));
    ASSERT_EQ(vxCacheEndTransaction(c, kM1), 0ul);
  }
}

TEST_F(CacheTest, ReplacementKeepsTheSortedPlace) {
  ASSERT_EQ(vxCacheBeginTransaction(&prv, kM1), 0ul);
  set(&prv, "c", "333");
  set(&prv, "b", "22");
  set(&prv, "a", "1");
  // The cases run in sequence on the same three items. "xx" is as long as "22", so the key stays
  // "b"; the longer value and the empty one change the length and store the key as given; "1" over
  // "1" leaves "a" although "A" was passed.
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {{"B", "xx"}, {"b", "a much longer value"}, {"C", ""}, {"A", "1"}};
  for (const Case& k : cases) {
    set(&prv, k.key, k.value);
    EXPECT_EQ(keys(&prv).size(), 3u) << k.key;
    EXPECT_EQ(get(&prv, k.key), B(k.value)) << k.key;
  }
  // Same-length replacement keeps the old key text; the others take the new one.
  EXPECT_EQ(keys(&prv), (std::vector<std::string>{"C", "b", "a"}));
  // The sizes are 10 + 29 + 11 = 50 bytes. A leftover of a replaced item, or padding between
  // items, would make dataSize larger.
  EXPECT_EQ(prv.dataSize,
            item("C", {}).size() + item("b", B("a much longer value")).size() + item("a", B("1")).size());
  ASSERT_EQ(vxCacheEndTransaction(&prv, kM1), 0ul);
}

TEST_F(CacheTest, GetIntoCallerBufferClearAndEnumEnd) {
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  set(&pub, "k1", "hello");
  unsigned char buf[8] = {};
  // A pointer that is not null selects the caller's buffer, and len then carries its capacity in
  // and the value's length out.
  void* p = buf;
  unsigned long len = 4;
  // Four bytes cannot hold "hello". The call fails but sets len to the 5 bytes needed, so a caller
  // can retry with a larger buffer.
  EXPECT_EQ(vxCacheGet(&pub, "k1", &p, &len), VX_E_BAD_LENGTH);
  EXPECT_EQ(len, 5u);
  len = sizeof buf;
  EXPECT_EQ(vxCacheGet(&pub, "K1", &p, &len), 0ul);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
  unsigned long rv = 0;
  get(&pub, "k2", &rv);
  EXPECT_EQ(rv, VX_E_NOT_FOUND);

  // A null value is accepted when its length is 0. The item then exists with an empty value, and
  // reading it returns 0 and not VX_E_NOT_FOUND.
  ASSERT_EQ(vxCacheSet(&pub, "empty", nullptr, 0), 0ul);
  EXPECT_EQ(get(&pub, "empty", &rv), Bytes{});
  EXPECT_EQ(rv, 0ul);

  // Clearing a key that is not there counts as success, so callers need not look it up first.
  EXPECT_EQ(vxCacheClear(&pub, "absent"), 0ul);
  EXPECT_EQ(vxCacheClear(&pub, "K1"), 0ul);
  get(&pub, "k1", &rv);
  EXPECT_EQ(rv, VX_E_NOT_FOUND);
  char name[256];
  EXPECT_EQ(vxCacheEnum(&pub, 0, name), 0ul);
  EXPECT_STREQ(name, "empty");
  EXPECT_EQ(vxCacheEnum(&pub, 1, name), VX_E_NO_MORE_ITEMS);

  // 256 characters and the zero would need 257 bytes, one more than the name buffers given to Enum
  // in these tests. 255 is the longest key accepted.
  std::string longKey(256, 'k');
  EXPECT_EQ(vxCacheSet(&pub, longKey.c_str(), "v", 1), VX_E_BAD_ARGUMENT);
  longKey.resize(255);
  EXPECT_EQ(vxCacheSet(&pub, longKey.c_str(), "v", 1), 0ul);
  EXPECT_EQ(get(&pub, longKey.c_str()), B("v"));
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM1), 0ul);
}

TEST_F(CacheTest, NullArguments) {
  void* p = nullptr;
  unsigned long len = 0;
  // No transaction is open during these calls, so the item functions must check their arguments
  // before their state. Otherwise Get and Clear would answer VX_E_WRONG_STATE here.
  EXPECT_EQ(vxCacheInit(nullptr, 1, serial), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheInit(&pub, 1, nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheFree(nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheBeginTransaction(nullptr, kM1), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheBeginTransaction(&pub, nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheEndTransaction(&pub, nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheUpdate(nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheGet(&pub, nullptr, &p, &len), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheGet(&pub, "k", nullptr, &len), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheGet(&pub, "k", &p, nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheSet(nullptr, "k", "v", 1), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheClear(&pub, nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheEnum(&pub, 0, nullptr), VX_E_BAD_ARGUMENT);
  EXPECT_EQ(vxCacheFlushPersistentData(nullptr, kM1), VX_E_BAD_ARGUMENT);
}

// ---- Transactions and markers -------------------------------------------------

TEST_F(CacheTest, ItemAccessNeedsATransaction) {
  ASSERT_EQ(vxCacheBeginTransaction(&prv, kM1), 0ul);
  set(&prv, "k", "v");
  ASSERT_EQ(vxCacheEndTransaction(&prv, kM1), 0ul);
  // pub has never had a transaction and prv has just closed one that left an item. Both must
  // refuse in the same way.
  for (Cache* c : {&pub, &prv}) {
    void* p = nullptr;
    unsigned long len = 0;
    EXPECT_EQ(vxCacheGet(c, "k", &p, &len), VX_E_WRONG_STATE);
    EXPECT_EQ(vxCacheSet(c, "k", "w", 1), VX_E_WRONG_STATE);
    EXPECT_EQ(vxCacheClear(c, "k"), VX_E_WRONG_STATE);
    EXPECT_EQ(vxCacheUpdate(c), VX_E_WRONG_STATE);
    EXPECT_EQ(vxCacheEndTransaction(c, kM1), VX_E_WRONG_STATE);
    EXPECT_EQ(vxCacheFlushPersistentData(c, kM1), VX_E_WRONG_STATE);
  }
  // Enum works outside; the items are untouched.
  EXPECT_EQ(keys(&prv), std::vector<std::string>{"k"});

  ASSERT_EQ(vxCacheBeginTransaction(&prv, kM1), 0ul);
  // The refused second Begin must not store its marker. If kM2 replaced kM1, the items would be
  // tied to a card state they were not read from.
  EXPECT_EQ(vxCacheBeginTransaction(&prv, kM2), VX_E_WRONG_STATE);
  EXPECT_EQ(std::memcmp(prv.marker, kM1, 16), 0);
  EXPECT_EQ(get(&prv, "k"), B("v"));  // the first transaction stays open
  ASSERT_EQ(vxCacheEndTransaction(&prv, kM1), 0ul);
}

TEST_F(CacheTest, ANewMarkerDropsTheItems) {
  ASSERT_EQ(vxCacheBeginTransaction(&prv, kM1), 0ul);
  set(&prv, "k", "v");
  ASSERT_EQ(vxCacheEndTransaction(&prv, kM1), 0ul);
  // Same marker: kept between transactions.
  ASSERT_EQ(vxCacheBeginTransaction(&prv, kM1), 0ul);
  EXPECT_EQ(get(&prv, "k"), B("v"));
  // The card changed in this transaction: the items now belong to the final marker.
  ASSERT_EQ(vxCacheEndTransaction(&prv, kM2), 0ul);
  ASSERT_EQ(vxCacheBeginTransaction(&prv, kM2), 0ul);
  EXPECT_EQ(get(&prv, "k"), B("v"));
  ASSERT_EQ(vxCacheEndTransaction(&prv, kM2), 0ul);
  // Another marker at the next lock: the card was changed elsewhere.
  ASSERT_EQ(vxCacheBeginTransaction(&prv, kM1), 0ul);
  unsigned long rv = 0;
  get(&prv, "k", &rv);
  EXPECT_EQ(rv, VX_E_NOT_FOUND);
  // The protected block itself is gone, not merely emptied.
  EXPECT_EQ(prv.dataHandle, nullptr);
  ASSERT_EQ(vxCacheEndTransaction(&prv, kM1), 0ul);
}

TEST_F(CacheTest, FreeKeepsTheRecordUsable) {
  ASSERT_EQ(vxCacheBeginTransaction(&prv, kM1), 0ul);
  set(&prv, "k", "v");
  prv.modified = 0;
  ASSERT_EQ(vxCacheFree(&prv), 0ul);
  EXPECT_EQ(prv.dataHandle, nullptr);
  EXPECT_EQ(prv.dataSize, 0u);
  // Free drops the items but leaves the open transaction and the serial in place, so the next set
  // works without another Init or Begin.
  EXPECT_EQ(prv.inTransaction, 1u);
  EXPECT_EQ(std::memcmp(prv.sn, serial, 16), 0);
  set(&prv, "k2", "w");
  EXPECT_EQ(keys(&prv), std::vector<std::string>{"k2"});
  ASSERT_EQ(vxCacheEndTransaction(&prv, kM1), 0ul);
}

// ---- Private cache in protected memory -------------------------------------------

TEST_F(CacheTest, PrivateItemsStayEncryptedOutsideATransaction) {
  const std::string secret = "PRIVATE-FILE-CONTENTS-0123456789";
  ASSERT_EQ(vxCacheBeginTransaction(&prv, kM1), 0ul);
  set(&prv, "fs_6666_5000_0201_data", secret);
  ASSERT_NE(prv.dataHandle, nullptr);
  ASSERT_EQ(vxCacheEndTransaction(&prv, kM1), 0ul);
  EXPECT_EQ(prv.data, nullptr);
  // The closed block holds no plaintext.
  auto* block = static_cast<ProtectMemBlock*>(prv.dataHandle);
  ASSERT_EQ(block->magic, kProtectMagic);
  EXPECT_NE(block->flags & kProtectEncrypted, 0u);
  EXPECT_EQ(block->flags & kProtectOpen, 0u);
  // The string is built with an explicit size because encrypted bytes may contain zeros, and a
  // search that stopped at the first one could miss plaintext behind it.
  std::string area(reinterpret_cast<const char*>(block->data()), block->size);
  EXPECT_EQ(area.find("PRIVATE-FILE"), std::string::npos);
  // Enum outside the transaction leaves it closed.
  EXPECT_EQ(keys(&prv), std::vector<std::string>{"fs_6666_5000_0201_data"});
  // Enum has just returned a readable name from an encrypted block, so the pointer and the open
  // flag are checked again to show that it closed what it opened.
  EXPECT_EQ(prv.data, nullptr);
  EXPECT_EQ(block->flags & kProtectOpen, 0u);
  // The next transaction opens it again on demand.
  ASSERT_EQ(vxCacheBeginTransaction(&prv, kM1), 0ul);
  EXPECT_EQ(get(&prv, "fs_6666_5000_0201_data"), B(secret));
  ASSERT_EQ(vxCacheEndTransaction(&prv, kM1), 0ul);
  // Nothing of the private cache reaches a file.
  ASSERT_EQ(vxCacheUpdate(&prv), VX_E_WRONG_STATE);
  // pub shares this path but has had no transaction in this test, so a file here could only come
  // from the private cache.
  EXPECT_FALSE(exists(file));
}

// ---- Persistent file ---------------------------------------------------------------

TEST_F(CacheTest, FileRoundTrip) {
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  set(&pub, "fs_3f00_info", "0123456789abcdef");
  set(&pub, "cfgBlock", "\x01\x04....");
  // Setting items changes memory only; the file appears when the transaction ends.
  EXPECT_FALSE(exists(file));
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM1), 0ul);
  const Bytes data = [] {
    Bytes d = item("fs_3f00_info", B("0123456789abcdef"));
    Bytes e = item("cfgBlock", B("\x01\x04...."));
    d.insert(d.end(), e.begin(), e.end());
    return d;
  }();
  const Bytes image = readAll(file);
  ASSERT_EQ(image, fileImage(kM1, data));
  // The version is stored with its low byte first: 0x81 leads and 0x2D is the fourth byte.
  // Comparing with fileImage alone would not fix the byte order, since that copies the host's own.
  EXPECT_EQ(image[0], 0x81);
  EXPECT_EQ(image[3], 0x2D);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // only the owner reads what the card holds

  // Another process with the same card marker finds the items.
  Cache other{};
  ASSERT_EQ(vxCacheInit(&other, 1, serial), 0ul);
  ASSERT_EQ(vxCacheBeginTransaction(&other, kM1), 0ul);
  EXPECT_EQ(get(&other, "fs_3f00_info"), B("0123456789abcdef"));
  ASSERT_EQ(vxCacheEndTransaction(&other, kM1), 0ul);
  EXPECT_EQ(readAll(file), image);  // nothing changed, nothing written
  vxCacheFree(&other);

  // A card with another marker: the file is deleted and the cache starts empty.
  Cache third{};
  ASSERT_EQ(vxCacheInit(&third, 1, serial), 0ul);
  ASSERT_EQ(vxCacheBeginTransaction(&third, kM2), 0ul);
  // This is checked before any item is read, so it is Begin that compares the marker and deletes
  // the file.
  EXPECT_FALSE(exists(file));
  unsigned long rv = 0;
  get(&third, "fs_3f00_info", &rv);
  EXPECT_EQ(rv, VX_E_NOT_FOUND);
  ASSERT_EQ(vxCacheEndTransaction(&third, kM2), 0ul);
  vxCacheFree(&third);
}

TEST_F(CacheTest, ItemsInMemoryAreReusedWhileTheFileAgrees) {
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  set(&pub, "k", "mine");
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM1), 0ul);
  // Another process changed the card and wrote its own file.
  writeAll(file, fileImage(kM2, item("k", B("theirs"))));
  // The items in memory belong to kM1, while the file verifies under kM2. Begin must take the
  // file's items, or "mine" would be returned for a card that has changed.
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM2), 0ul);
  EXPECT_EQ(get(&pub, "k"), B("theirs"));
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM2), 0ul);
  // The file vanished while the card stayed: the memory is dropped.
  ::unlink(file.c_str());
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM2), 0ul);
  // The size is read without a get in between, which shows that Begin itself drops the items. An
  // unchanged marker is not enough to keep them: the file must agree too.
  EXPECT_EQ(pub.dataSize, 0u);
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM2), 0ul);
}

// Clearing the last item empties the buffer inside a transaction; the next
// read must not take the still-valid file back in and return the item.
TEST_F(CacheTest, AClearedLastItemStaysClearedUntilTheFileIsWritten) {
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  set(&pub, "only", "value");
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM1), 0ul);
  ASSERT_TRUE(exists(file));
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  ASSERT_EQ(get(&pub, "only"), B("value"));
  ASSERT_EQ(vxCacheClear(&pub, "only"), 0ul);
  unsigned long rv = 0;
  EXPECT_TRUE(get(&pub, "only", &rv).empty());
  EXPECT_EQ(rv, VX_E_NOT_FOUND);
  set(&pub, "other", "x");  // a write after the clear does not bring it back either
  // This empties the buffer a second time, now after a write, so the reload must stay blocked for
  // the whole transaction and not just until the next set.
  ASSERT_EQ(vxCacheClear(&pub, "other"), 0ul);
  get(&pub, "only", &rv);
  EXPECT_EQ(rv, VX_E_NOT_FOUND);
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM1), 0ul);
  // Another process reads the written, empty cache.
  Cache other{};
  // A fresh record has no items in memory, so its answer depends only on what the last End left on
  // disk.
  ASSERT_EQ(vxCacheInit(&other, 1, serial), 0ul);
  ASSERT_EQ(vxCacheBeginTransaction(&other, kM1), 0ul);
  get(&other, "only", &rv);
  EXPECT_EQ(rv, VX_E_NOT_FOUND);
  ASSERT_EQ(vxCacheEndTransaction(&other, kM1), 0ul);
  vxCacheFree(&other);
}

TEST_F(CacheTest, UpdateDeletesTheFileOncePerTransaction) {
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  set(&pub, "k", "v");
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM1), 0ul);
  ASSERT_TRUE(exists(file));
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  ASSERT_EQ(vxCacheUpdate(&pub), 0ul);
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(pub.fileCleared, 1u);
  // The planted file makes a second deletion visible. With fileCleared at 1, Update still returns
  // success but leaves the file alone.
  writeAll(file, {1, 2, 3});
  ASSERT_EQ(vxCacheUpdate(&pub), 0ul);
  EXPECT_TRUE(exists(file));  // once per transaction
  ::unlink(file.c_str());
  set(&pub, "k", "w");
  // The final marker of the changed card keys the new file.
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM2), 0ul);
  // End resets the flag, so the next transaction may delete the file again.
  EXPECT_EQ(pub.fileCleared, 0u);
  EXPECT_EQ(readAll(file), fileImage(kM2, item("k", B("w"))));
}

TEST_F(CacheTest, FlushWritesTheFileInsideTheTransaction) {
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  EXPECT_EQ(vxCacheFlushPersistentData(&pub, kM2), 0ul);  // nothing changed yet
  EXPECT_FALSE(exists(file));
  set(&pub, "k", "v");
  ASSERT_EQ(vxCacheUpdate(&pub), 0ul);
  EXPECT_EQ(vxCacheFlushPersistentData(&pub, kM2), 0ul);
  // The file is keyed with the marker passed to the flush, although the transaction was opened
  // with kM1.
  EXPECT_EQ(readAll(file), fileImage(kM2, item("k", B("v"))));
  EXPECT_EQ(pub.inTransaction, 1u);
  // The flush resets both flags: End has nothing left to write unless another item changes, and a
  // later Update can delete the file that was just written.
  EXPECT_EQ(pub.modified, 0u);
  EXPECT_EQ(pub.fileCleared, 0u);
  ASSERT_EQ(vxCacheUpdate(&pub), 0ul);  // may delete again
  EXPECT_FALSE(exists(file));
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM2), 0ul);
  EXPECT_FALSE(exists(file));  // not modified since the flush
  // The private cache never flushes.
  ASSERT_EQ(vxCacheBeginTransaction(&prv, kM1), 0ul);
  set(&prv, "k", "v");
  EXPECT_EQ(vxCacheFlushPersistentData(&prv, kM1), 0ul);
  EXPECT_FALSE(exists(file));
  ASSERT_EQ(vxCacheEndTransaction(&prv, kM1), 0ul);
}

struct BrokenFile {
  const char* name;
  Bytes image;
  bool deleted;  // the reload deletes it
};
// Without this, gtest would describe a failing parameter by the raw bytes of the struct.
void PrintTo(const BrokenFile& c, std::ostream* os) { *os << c.name; }

// n counts the bytes removed from the end and must not exceed the size, or the subtraction wraps.
// With a 41-byte image, removing 41 - 24 = 17 leaves exactly the version and the MAC.
Bytes truncated(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}
Bytes withByte(Bytes b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}
// Items whose MAC matches but whose lengths run past the data.
Bytes badItems(uint32_t keyLen, uint32_t valueLen) {
  // The lengths are overwritten before fileImage computes the MAC, so the MAC check passes and
  // only the check of the item lengths can refuse the file.
  Bytes d = item("key", B("value"));
  std::memcpy(d.data(), &keyLen, 4);
  std::memcpy(d.data() + 4, &valueLen, 4);
  return fileImage(kM1, d);
}

class CacheBrokenFile : public CacheTest, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(CacheBrokenFile, IsRefusedAndTheCacheStartsEmpty) {
  const BrokenFile& c = GetParam();
  writeAll(file, c.image);
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  unsigned long rv = 0;
  get(&pub, "key", &rv);
  EXPECT_EQ(rv, VX_E_NOT_FOUND);
  EXPECT_EQ(pub.dataSize, 0u);
  // A file with the known version that fails its MAC or item check is deleted. One that is too
  // short for the header or has another version stays, and its bytes must be unchanged.
  EXPECT_EQ(exists(file), !c.deleted);
  if (!c.deleted) {
    EXPECT_EQ(readAll(file), c.image);
  }
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM1), 0ul);
}

const Bytes kGood = fileImage(kM1, item("key", B("value")));

// kGood has 41 bytes, 24 of header and a 17-byte item. MacWithoutData keeps the header, but its
// MAC was made over those 17 bytes. In the bad items, 9 bytes follow the two lengths: a key of 200
// overruns them, as does the huge value after a 4-byte key, while 3 + 6 fits exactly but ends the
// key on 'y' instead of a zero. ShorterThanHeader keeps 10 bytes, and OtherVersion differs by one
// in the lowest version byte.
INSTANTIATE_TEST_SUITE_P(
    Files, CacheBrokenFile,
    ::testing::Values(BrokenFile{"OtherMarker", fileImage(kM2, item("key", B("value"))), true},
                      BrokenFile{"DataTruncated", truncated(kGood, 3), true},
                      BrokenFile{"MacWithoutData", truncated(kGood, kGood.size() - 24), true},
                      BrokenFile{"DataTampered", withByte(kGood, kGood.size() - 1, 'X'), true},
                      BrokenFile{"KeyPastTheEnd", badItems(200, 5), true},
                      BrokenFile{"ValuePastTheEnd", badItems(4, 0xFFFFFFF0u), true},
                      BrokenFile{"KeyWithoutZero", badItems(3, 6), true},
                      BrokenFile{"ShorterThanHeader", truncated(kGood, kGood.size() - 10), false},
                      BrokenFile{"OtherVersion", fileImage(kM1, item("key", B("value")), 0x2DF4A582), false}),
    [](const ::testing::TestParamInfo<BrokenFile>& i) { return std::string(i.param.name); });

TEST_F(CacheTest, AnEmptyDataPartWithMatchingMacIsAValidEmptyCache) {
  // These are 24 bytes like MacWithoutData, but here the MAC was computed over no data, so it
  // matches and the file is kept.
  writeAll(file, fileImage(kM1, {}));
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  EXPECT_EQ(pub.dataSize, 0u);
  EXPECT_TRUE(exists(file));
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM1), 0ul);
  EXPECT_TRUE(exists(file));
}

TEST_F(CacheTest, AFileOfAnotherVersionIsNeitherReadNorWrittenUntilTheCardChanges) {
  const Bytes other = fileImage(kM1, item("key", B("value")), 0x12345678);
  writeAll(file, other);
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  set(&pub, "k", "v");
  // There is an item to write, but a file of another version is not overwritten, so End reports an
  // error. It still closes the transaction, because the next Begin succeeds.
  EXPECT_EQ(vxCacheEndTransaction(&pub, kM1), VX_E_GENERAL);
  EXPECT_EQ(readAll(file), other);
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  ASSERT_EQ(vxCacheUpdate(&pub), 0ul);
  // Update deletes the file whatever its version, which clears the way for End to write a new one.
  EXPECT_FALSE(exists(file));
  set(&pub, "k", "w");
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM2), 0ul);
  EXPECT_EQ(readAll(file), fileImage(kM2, item("k", B("w"))));
}

TEST_F(CacheTest, AFileOthersMayWriteIsNotRead) {
  writeAll(file, kGood);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  EXPECT_EQ(pub.dataSize, 0u);
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM1), 0ul);
  // Nothing was modified, so the last End left the file as it was. Only the mode changes here, and
  // the same bytes are then accepted.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  EXPECT_EQ(get(&pub, "key"), B("value"));
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM1), 0ul);
}

TEST_F(CacheTest, ADisabledPublicCacheNeverTouchesTheFile) {
  ASSERT_EQ(vxPropSetInt("EnablePubCache", 0), 0ul);
  Cache off{};
  ASSERT_EQ(vxCacheInit(&off, 1, serial), 0ul);
  EXPECT_EQ(off.enabled, 0u);
  // Init has already copied the setting into the record, so off stays disabled. The property is
  // restored at once because later tests in the same process also run Init.
  ASSERT_EQ(vxPropSetInt("EnablePubCache", 1), 0ul);
  writeAll(file, kGood);
  ASSERT_EQ(vxCacheBeginTransaction(&off, kM1), 0ul);
  unsigned long rv = 0;
  get(&off, "key", &rv);
  EXPECT_EQ(rv, VX_E_NOT_FOUND);
  set(&off, "k", "v");
  EXPECT_EQ(get(&off, "k"), B("v"));  // lives within the call
  ASSERT_EQ(vxCacheEndTransaction(&off, kM1), 0ul);
  EXPECT_EQ(readAll(file), kGood);
  vxCacheFree(&off);
}

TEST_F(CacheTest, WithoutTheFolderTheItemsLiveInMemoryOnly) {
  // rmdir succeeds only on an empty folder, so this test depends on the others removing their
  // files.
  ASSERT_EQ(::rmdir(cacheDir().c_str()), 0);
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  set(&pub, "k", "v");
  EXPECT_EQ(vxCacheEndTransaction(&pub, kM1), VX_E_GENERAL);
  // The flag is cleared even though the write failed, so the items are not kept for a later
  // attempt.
  EXPECT_EQ(pub.modified, 0u);
  ASSERT_EQ(vxCacheBeginTransaction(&pub, kM1), 0ul);
  EXPECT_EQ(pub.dataSize, 0u);  // no file agrees with the items
  ASSERT_EQ(vxCacheEndTransaction(&pub, kM1), 0ul);
  ASSERT_EQ(::mkdir(cacheDir().c_str(), 0755), 0);
}

TEST(CacheFileName, SerialToPath) {
  const std::string root = std::getenv("VARNEX_ROOT");
  char path[4096];
  ASSERT_TRUE(serialToFileName("0123456789ab    ", path, sizeof path));
  EXPECT_EQ(std::string(path), root + "/var/cache/Varnex/0123456789ab.cache");
  // The two bytes above 0x7F are dropped and so is the padding, but the space inside "AB CD"
  // stays.
  ASSERT_TRUE(serialToFileName("AB CD\x80\xff\x20\x20\x20\x20\x20\x20\x20\x20\x20", path, sizeof path));
  EXPECT_EQ(std::string(path), root + "/var/cache/Varnex/AB CD.cache");
  ASSERT_TRUE(serialToFileName("0123456789abcdef", path, sizeof path));
  EXPECT_EQ(std::string(path), root + "/var/cache/Varnex/0123456789abcdef.cache");
  // Names that would leave the folder or hold control characters.
  EXPECT_FALSE(serialToFileName("../../etc/passwd", path, sizeof path));
  EXPECT_FALSE(serialToFileName("ab\ncd           ", path, sizeof path));
  EXPECT_FALSE(serialToFileName("abcd\x7f           ", path, sizeof path));
  EXPECT_FALSE(serialToFileName("                ", path, sizeof path));
  // A refusal leaves an empty path, so the name from the last successful call cannot be used by
  // mistake.
  EXPECT_STREQ(path, "");
  // A buffer that is too small is refused; the path is not cut short.
  EXPECT_FALSE(serialToFileName("0123456789ab    ", path, 10));
}

TEST_F(CacheTest, PersistentPartsAndOpen) {
  // With 0 as the second argument a missing file is an error; with 1, further down, it is created.
  EXPECT_EQ(cacheOpenFile(serial, 0), -1);
  long size = 0;
  EXPECT_EQ(cachePersistentGetSize(serial, "DATA", &size), VX_E_GENERAL);
  // The MAC part has a fixed size of 20, reported even without a file, while the size of DATA
  // comes from the file. Part names ignore case.
  EXPECT_EQ(cachePersistentGetSize(serial, "mac", &size), 0ul);
  EXPECT_EQ(size, 20);
  const int fd = cacheOpenFile(serial, 1);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Creating the file writes the four version bytes and nothing else. That is less than the
  // 24-byte header, so DATA has no size yet.
  EXPECT_EQ(readAll(file), (Bytes{0x81, 0xA5, 0xF4, 0x2D}));
  EXPECT_EQ(cachePersistentGetSize(serial, "DATA", &size), VX_E_GENERAL);  // shorter than the header

  Bytes mac(20, 0xAB);
  // The MAC has to be set before DATA, because setting it ends the file at byte 24. The second MAC
  // below removes "xyz" in this way and leaves DATA with size 0.
  ASSERT_EQ(cachePersistentSet(serial, "MAC", mac.data(), 20), 0ul);
  ASSERT_EQ(cachePersistentSet(serial, "data", "xyz", 3), 0ul);
  ASSERT_EQ(cachePersistentGetSize(serial, "DATA", &size), 0ul);
  EXPECT_EQ(size, 3);
  ASSERT_EQ(cachePersistentSet(serial, "Mac", mac.data(), 20), 0ul);  // cuts DATA off
  ASSERT_EQ(cachePersistentGetSize(serial, "DATA", &size), 0ul);
  EXPECT_EQ(size, 0);
  Bytes back(20);
  ASSERT_EQ(cachePersistentGet(serial, "MAC", back.data(), 20), 0ul);
  EXPECT_EQ(back, mac);
  // Reading one byte from an empty DATA part fails; it does not return a short result.
  EXPECT_EQ(cachePersistentGet(serial, "DATA", back.data(), 1), VX_E_GENERAL);
  EXPECT_EQ(cachePersistentClear(serial), 0ul);
  EXPECT_FALSE(exists(file));
  // Clearing a file that is already gone also succeeds.
  EXPECT_EQ(cachePersistentClear(serial), 0ul);
  // No stray files are left beside it.
  DIR* d = ::opendir(cacheDir().c_str());
  ASSERT_NE(d, nullptr);
  int stray = 0;
  // Matching on this test's own serial finds leftovers with any prefix or suffix and ignores files
  // of other tests.
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name).find(std::string(serial, 12)) != std::string::npos) ++stray;
  ::closedir(d);
  EXPECT_EQ(stray, 0);
}

}  // namespace
