// The token data caches as the front end drives them for a card token: a
// transaction per card lock, the persistent file written when the card is
// released, items kept between transactions of the same card state, and a
// changed card keying the file by its new final marker.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "PKCS11/pkcs.h"
#include "cardfs/cache.h"
#include "support/doubles/fake_engines.h"

namespace {

using vxtest::fakeSlots;
using vxtest::fakeTokens;
using Bytes = std::vector<uint8_t>;

std::string cacheFile() {
  return std::string(std::getenv("VARNEX_ROOT")) + "/var/cache/Varnex/CACHEFE1.cache";
}

Bytes readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Bytes expectedFile(const unsigned char marker[16], const std::string& key, const std::string& value) {
  const uint32_t kl = uint32_t(key.size() + 1), vl = uint32_t(value.size());
  Bytes out(24 + 8 + kl + vl, 0);
  uint8_t* data = out.data() + 24;
  const uint32_t ver = 0x2DF4A581;
  std::memcpy(out.data(), &ver, 4);
  std::memcpy(data, &kl, 4);
  std::memcpy(data + 4, &vl, 4);
  std::memcpy(data + 8, key.c_str(), kl);
  std::memcpy(data + 8 + kl, value.data(), vl);
  unsigned int n = 0;
  HMAC(EVP_sha1(), marker, 16, data, 8 + kl + vl, out.data() + 4, &n);
  return out;
}

class FrontEndCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((std::string(std::getenv("VARNEX_ROOT")) + "/var/cache/Varnex").c_str(), 0755);
    ::unlink(cacheFile().c_str());
    fakeTokens().reset();
    fakeTokens().serial = "CACHEFE1";
    fakeTokens().engine().cardToken = 1;
    fakeSlots(0).reset(1);
    vxtest::installEngines({&fakeSlots(0)});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    fakeTokens().hook = nullptr;
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    vxtest::restoreEngines();
    ::unlink(cacheFile().c_str());
  }
  // One call into the token: opening a session enters and leaves it (the
  // sessions stay open, so the token is not cleaned in between).
  void call() {
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  }
  bool waitUnlock(int n) {
    const int64_t t0 = pkcsNowMs();
    while (fakeSlots(0).log.count("Unlock") < n) {
      if (vxtest::since(t0) > 2000) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(FrontEndCache, TransactionsFollowTheCardLock) {
  const unsigned char cardMarker[16] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                        0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
  int step = 0;
  bool inside = false, found = false;
  fakeTokens().hook = [&](const char* op, TokenContext* ctx) {
    if (std::strcmp(op, "Flush") != 0 || ctx == nullptr) return;
    inside = ctx->pubCache.inTransaction == 1 && ctx->prvCache.inTransaction == 1;
    if (step == 0) {
      (void)vxCacheSet(&ctx->pubCache, "cfgBlock", "v1", 2);
    } else if (step == 1) {
      void* p = nullptr;
      unsigned long n = 0;
      found = vxCacheGet(&ctx->pubCache, "cfgBlock", &p, &n) == 0 && n == 2;
      vxFreeMemory(p);
    }
  };
  call();
  EXPECT_TRUE(inside);
  ASSERT_TRUE(waitUnlock(1));
  // Released: the file holds the items under the card's marker.
  EXPECT_EQ(readAll(cacheFile()), expectedFile(cardMarker, "cfgBlock", "v1"));
  PkcsToken* token = findTokenBySlotID(0);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->context.pubCache.inTransaction, 0u);
  EXPECT_EQ(token->context.prvCache.inTransaction, 0u);

  // The same card state: the items are there in the next transaction.
  step = 1;
  call();
  EXPECT_TRUE(found);
  ASSERT_TRUE(waitUnlock(2));
}

TEST_F(FrontEndCache, AChangedCardKeysTheFileByItsFinalMarker) {
  int step = 0;
  fakeTokens().hook = [&](const char* op, TokenContext* ctx) {
    if (std::strcmp(op, "Flush") != 0 || ctx == nullptr || step != 0) return;
    step = 1;
    (void)vxCacheSet(&ctx->pubCache, "cfgBlock", "v1", 2);
    // The cached card file system's first change of the transaction.
    unsigned char interim[16];
    ASSERT_EQ(needUpdateTokenMarker(ctx, interim), 1);
    std::memcpy(ctx->marker, interim, 16);
    (void)vxCacheSet(&ctx->pubCache, "cfgBlock", "v2", 2);
  };
  std::ofstream(cacheFile()) << "stale";
  call();
  EXPECT_TRUE(readAll(cacheFile()).empty());  // deleted at the first change
  ASSERT_TRUE(waitUnlock(1));
  PkcsToken* token = findTokenBySlotID(0);
  ASSERT_NE(token, nullptr);
  const unsigned char* final = token->context.marker;
  EXPECT_EQ(final[0] & 1, 1);
  EXPECT_EQ(readAll(cacheFile()), expectedFile(final, "cfgBlock", "v2"));
}

}  // namespace
