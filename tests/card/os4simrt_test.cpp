// CardOS transport against the in-process CardOS card: protected reads and
// writes under MAC-only, encryption-only and combined key sets must pass the
// card's checks and come back unwrapped, so host and card agree on the
// protected Le, the MAC input and its padding.
#include <gtest/gtest.h>

#include <cstring>

#include "PKCS11/pkcs.h"
#include "card/apdu.h"
#include "card/os4.h"
#include "card/os4_ref.h"
#include "simulators/os4sim.h"
#include "simulators/os4sim_internal.h"
#include "support/doubles/card_slot.h"
#include "varnex/vxdefs.h"

using os4ref::setEntry;
using vxtest::Bytes;
using vxtest::CardSlot;
using vxtest::hexBytes;

namespace {

const Bytes kMacKey = hexBytes("404142434445464748494A4B4C4D4E4F");
const Bytes kMacKeyM2 = hexBytes("0123456789ABCDEF FEDCBA9876543210");
const Bytes kEncKey = hexBytes("0123456789ABCDEF 23456789ABCDEF01");

constexpr uint8_t kMac = 0x01, kMacM2 = 0x03, kEnc = 0x02;

// The parameter is the OS version the simulated card reports. Commands leave through ctx, pass
// slot and are answered by sim. gtest builds a new fixture for each test, so each one starts from
// a freshly formatted card.
struct SimCard : ::testing::TestWithParam<uint16_t> {
  CardSlot slot;
  CardContext ctx{};
  // Starts null because gtest calls TearDown even after a failed assertion in SetUp.
  Os4SimContext* sim = nullptr;
  uint8_t zeroAc[10] = {};

  void SetUp() override {
    ASSERT_EQ(os4simulateInit(GetParam(), 32768, &sim), 0u);
    unsigned char atr[16];
    unsigned long n = 0;
    ASSERT_EQ(os4simulateATR(sim, atr, &n), 0u);
    slot.atr.assign(atr, atr + n);
    // These tests script no answers, so the simulator gets their commands here. len goes in as the
    // buffer size and comes back as the answer length. A failing simulator call becomes status 6F
    // 00, which os4_statusToError turns into VX_E_GENERIC.
    slot.fallback = [this](const Bytes& cmd) {
      unsigned char resp[APDU_MAX_RESPONSE];
      unsigned long len = sizeof resp;
      if (os4simulateApdu(sim, cmd.data(), cmd.size(), resp, &len) != 0) return Bytes{0x6F, 0x00};
      return Bytes(resp, resp + len);
    };
    slot.attach(&ctx);
    // The version is read from the ATR, so slot.atr has to be filled before this call.
    ASSERT_EQ(os4_getOsVersion(&ctx), GetParam());

    uint8_t systemKey[16];
    os4SimDefaultSystemKey(systemKey);
    ASSERT_EQ(os4_FORMAT(&ctx, systemKey, 16384, 0, zeroAc, nullptr), 0u);
    vxZeroMemory(systemKey, 16);
    // Secure-messaging keys in the MF: both directions, used freely.
    ASSERT_EQ(key(kMac, 0x82, kMacKey), 0u);
    ASSERT_EQ(key(kMacM2, 0x83, kMacKeyM2), 0u);
    ASSERT_EQ(key(kEnc, OS4_SM_3DES_CBC, kEncKey), 0u);
  }
  void TearDown() override { os4simulateFree(sim); }

  // Stores a key under id together with the algorithm byte that the host must later repeat in its
  // SmDef entry. file() refers to the key by the same id.
  unsigned long key(uint8_t id, uint8_t algo, const Bytes& value) {
    return os4_PUT_DATA_OCI(&ctx, nullptr, id, 0, 2, algo, 3, 0, 0, 0, 0, value.data(),
                            uint32_t(value.size()), zeroAc, nullptr);
  }
  // An EF whose answers to READ BINARY are protected by {enc, mac} (pair 0)
  // and whose UPDATE BINARY commands by {wEnc, wMac} (pair 2).
  unsigned long file(uint16_t fid, uint8_t enc, uint8_t mac, uint8_t wEnc = 0xFF, uint8_t wMac = 0xFF) {
    uint8_t sm[24];
    // FF stands for no key, so the 20 bytes not set below ask for no protection.
    std::memset(sm, 0xFF, sizeof sm);
    sm[0] = enc;
    sm[1] = mac;
    sm[2] = wEnc;
    sm[3] = wMac;
    const uint16_t mf[1] = {};
    // A path of length 0 selects the MF; mf has one element only because C++ has no empty arrays.
    // Without this step the next file would be created while the previous EF is still selected.
    unsigned long rv = os4_SELECT_FILE(&ctx, mf, 0, nullptr);
    // The new file becomes the current one: callers write to it with no SELECT in between.
    if (rv == 0) rv = os4_CREATE_FILE(&ctx, nullptr, 0x01, fid, 512, zeroAc, sm);
    return rv;
  }
  // The host's half of file(): turns key ids into the values and algorithm bytes stored by SetUp.
  // FF matches neither MAC branch and leaves that entry empty.
  SmDef readKeys(uint8_t enc, uint8_t mac) {
    SmDef def{};
    if (enc != 0xFF) setEntry(def.respEnc, kEncKey, OS4_SM_3DES_CBC);
    if (mac == kMac) setEntry(def.respMac, kMacKey, 0x82);
    if (mac == kMacM2) setEntry(def.respMac, kMacKeyM2, 0x83);
    return def;
  }
};

// Steps by 7 modulo 256: seed 3 gives 3, 10, 17 and wraps from 255 to 6 at index 37. As 7 is odd,
// 256 neighbouring bytes all differ, so data from a slightly wrong offset cannot match.
Bytes content(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

TEST_P(SimCard, ProtectedReadsUnderEveryKeySet) {
  struct Case {
    uint16_t fid;
    uint8_t enc, mac;
  } cases[] = {{0x5001, 0xFF, kMac},
               {0x5002, kEnc, 0xFF},
               {0x5003, kEnc, kMac},
               {0x5004, kEnc, kMacM2},
               {0x5005, 0xFF, kMacM2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fid);
    ASSERT_EQ(file(c.fid, c.enc, c.mac), 0u);
    const Bytes data = content(512, uint8_t(c.fid));
    // Needs no keys because file() left the write pair at FF.
    ASSERT_EQ(os4_WRITE(&ctx, nullptr, 0, data.data(), 512), 0u);
    const uint16_t path[1] = {c.fid};
    ASSERT_EQ(os4_SELECT_FILE(&ctx, path, 1, nullptr), 0u);

    // Plain reads are refused where the answer must be protected.
    uint8_t out[512] = {};
    EXPECT_EQ(os4_READ_BINARY(&ctx, nullptr, 0, out, 16), VX_E_PIN_INCORRECT);

    // Encrypted, 1 byte pads to 8 and 16 bytes to 24, as a full block gets another one. 225 pads
    // to 232; with 3 bytes of object overhead and 10 for the MAC that is 245, still within the 255
    // allowed on 0x03C8.
    for (uint32_t size : {1u, 16u, 225u}) {
      SmDef def = readKeys(c.enc, c.mac);
      std::memset(out, 0, sizeof out);
      ASSERT_EQ(os4_READ_BINARY(&ctx, &def, 7, out, size), 0u) << size;
      EXPECT_EQ(0, std::memcmp(out, data.data() + 7, size)) << size;
    }
    SmDef def = readKeys(c.enc, c.mac);
    std::memset(out, 0, sizeof out);
    // On 0x03C8 a protected answer may not exceed 255 bytes, so the 512 have to come in several
    // reads, each unwrapped and joined in order.
    ASSERT_EQ(os4_READ(&ctx, &def, 0, out, 512), 0u);
    EXPECT_EQ(Bytes(out, out + 512), data);
  }
  EXPECT_TRUE(slot.mismatches.empty()) << slot.report();
}

TEST_P(SimCard, ProtectedWritesPassTheCardsChecks) {
  ASSERT_EQ(file(0x5101, kEnc, kMac, kEnc, kMac), 0u);
  const Bytes data = content(300, 3);
  // A plain write is refused.
  EXPECT_EQ(os4_UPDATE_BINARY(&ctx, nullptr, 0, data.data(), 16), VX_E_PIN_INCORRECT);
  SmDef w{};
  setEntry(w.cmdEnc, kEncKey, OS4_SM_3DES_CBC);
  setEntry(w.cmdMac, kMacKey, 0x82);
  // One encrypted command holds at most 247 bytes, so 300 take more than one, each with its own
  // MAC.
  ASSERT_EQ(os4_WRITE(&ctx, &w, 0, data.data(), 300), 0u);
  SmDef r = readKeys(kEnc, kMac);
  uint8_t out[300] = {};
  ASSERT_EQ(os4_READ(&ctx, &r, 0, out, 300), 0u);
  EXPECT_EQ(Bytes(out, out + 300), data);

  // A write MACed under the wrong key is refused by the card.
  SmDef bad{};
  setEntry(bad.cmdEnc, kEncKey, OS4_SM_3DES_CBC);
  // Algorithm and encryption key are the right ones, so the MAC key value alone causes the
  // refusal.
  setEntry(bad.cmdMac, kMacKeyM2, 0x82);
  EXPECT_EQ(os4_UPDATE_BINARY(&ctx, &bad, 0, data.data(), 16), VX_E_PIN_INCORRECT);

  // Method-2 MAC keys on the write side too.
  ASSERT_EQ(file(0x5102, 0xFF, kMacM2, 0xFF, kMacM2), 0u);
  SmDef w2{};
  setEntry(w2.cmdMac, kMacKeyM2, 0x83);
  ASSERT_EQ(os4_UPDATE_BINARY(&ctx, &w2, 0, data.data(), 200), 0u);
  SmDef r2 = readKeys(0xFF, kMacM2);
  ASSERT_EQ(os4_READ_BINARY(&ctx, &r2, 0, out, 200), 0u);
  EXPECT_EQ(Bytes(out, out + 200), Bytes(data.begin(), data.begin() + 200));
  EXPECT_TRUE(slot.mismatches.empty()) << slot.report();
}

TEST_P(SimCard, AnswerUnderTheWrongKeyIsRefused) {
  ASSERT_EQ(file(0x5201, kEnc, kMac), 0u);
  const Bytes data = content(64, 9);
  ASSERT_EQ(os4_WRITE(&ctx, nullptr, 0, data.data(), 64), 0u);
  SmDef def{};
  setEntry(def.respEnc, kEncKey, OS4_SM_3DES_CBC);
  setEntry(def.respMac, kMacKeyM2, 0x82);  // not the card's key
  uint8_t out[64];
  // The card accepts the read; it is the host that rejects the answer's MAC. Hence VX_E_GENERIC
  // and not the VX_E_PIN_INCORRECT that a refusal by the card gives above.
  EXPECT_EQ(os4_READ_BINARY(&ctx, &def, 0, out, 32), VX_E_GENERIC);
}

// 0x03C8 follows the older length rules, 0x05C8 is the first version with the newer ones. The name
// generator yields V03C8 and so on, since gtest wants alphanumeric names.
INSTANTIATE_TEST_SUITE_P(Versions, SimCard,
                         ::testing::Values(uint16_t(0x03C8), uint16_t(0x05C8), uint16_t(0x09C8)),
                         [](const ::testing::TestParamInfo<uint16_t>& i) {
                           char name[16];
                           std::snprintf(name, sizeof name, "V%04X", unsigned(i.param));
                           return std::string(name);
                         });

}  // namespace
