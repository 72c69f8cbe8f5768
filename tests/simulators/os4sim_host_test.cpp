// The host's CardOS command layer (transport, system-key protection, ISO
// secure messaging, commands) against the simulated CardOS card through the
// simulate slot engine: both sides of the same protocol must agree.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <vector>

#include "PKCS11/pkcs.h"
#include "card/os4.h"
#include "simulators/os4sim.h"
#include "simulators/os4sim_internal.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprop.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the host's os4_ commands against a simulated card, once for each OS version in the list at
// the end, so a test passes when host and card agree on the protocol. SetUp writes the simulator's
// properties before it starts the slot engine, then hangs that engine on the shared ctx, through
// which the commands reach the card. A return of 0 is success and anything else a refusal. Most
// tests begin with format(), since files and objects need a formatted card.
class Os4Host : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    ASSERT_EQ(vxPropSetInt("SimVersion", GetParam()), 0u);
    ASSERT_EQ(vxPropSetInt("SimEPROM", 32768), 0u);
    ASSERT_EQ(vxPropSetInt("SimVXJ", 0), 0u);
    ASSERT_EQ(vxPropSetStr("SimFile", ""), 0u);
    uint32_t n = 0;
    ASSERT_EQ(simSlots.GetSlotCount(&n), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(simSlots.Init(), CKR_OK);
    ctx.slotEngine = &simSlots;
    // A new card accepts this key for FORMAT, so format() relies on it until a test changes the
    // system key.
    os4SimDefaultSystemKey(key);
  }
  // GoogleTest calls this even when an assertion in SetUp failed, so the results here are ignored.
  void TearDown() override {
    (void)simSlots.Final();
    for (const char* p : {"SimVersion", "SimEPROM", "SimVXJ", "SimFile"}) (void)vxPropReset(p);
  }
  unsigned long format() { return os4_FORMAT(&ctx, key, 0x2000, 0, kOpen, nullptr); }

  // A zero access byte leaves its operation open, so no PIN has to be verified first.
  static constexpr uint8_t kOpen[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  CardContext ctx{};
  uint8_t key[16];
};

// Follows the life-cycle byte from 0x20 after FORMAT to 0x34 after ERASE, where FORMAT is accepted
// again.
TEST_P(Os4Host, AdministrationAndFiles) {
  EXPECT_EQ(os4_getOsVersion(&ctx), GetParam());
  ASSERT_EQ(format(), 0UL);
  EXPECT_NE(format(), 0UL);  // 6D00: no longer in manufacturing
  uint8_t out[64];
  uint32_t len = sizeof out;
  ASSERT_EQ(os4_GET_DATA(&ctx, 0x83, out, &len), 0UL);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x20}));

  // The new DF becomes the current one, so 5001 is created inside it, and the write below reaches
  // 5001 without a SELECT.
  ASSERT_EQ(os4_CREATE_FILE(&ctx, nullptr, 0x38, 0x5000, 0x400, kOpen, nullptr), 0UL);
  ASSERT_EQ(os4_CREATE_FILE(&ctx, nullptr, 0x01, 0x5001, 600, kOpen, nullptr), 0UL);
  Bytes data(600);
  // Gives 7, 38, 69 and so on, repeating only after 256 bytes, so most misplaced blocks show up.
  // 600 bytes are also more than one short APDU can carry.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + 7);
  ASSERT_EQ(os4_WRITE(&ctx, nullptr, 0, data.data(), uint32_t(data.size())), 0UL);
  Bytes back(600);
  ASSERT_EQ(os4_READ(&ctx, nullptr, 0, back.data(), uint32_t(back.size())), 0UL);
  EXPECT_EQ(back, data);
  EXPECT_NE(os4_READ_BINARY(&ctx, nullptr, 590, back.data(), 20), 0UL);  // past the end

  const uint16_t path[2] = {0x5000, 0x5001};
  Os4SelectInfo info{};
  ASSERT_EQ(os4_SELECT_FILE(&ctx, path, 2, &info), 0UL);
  EXPECT_EQ(info.fileId, 0x5001);
  EXPECT_EQ(info.size, 600);
  EXPECT_EQ(info.type, 0x01);
  // A path of one entry stops at the DF, which is then current for the directory listing and the
  // deletion below.
  ASSERT_EQ(os4_SELECT_FILE(&ctx, path, 1, &info), 0UL);
  EXPECT_EQ(info.type, 0x38);
  EXPECT_EQ(info.fileId, 0x5000);

  uint16_t* list = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(os4_DIRECTORY(&ctx, 2, &list, &count), 0UL);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(list[0], 0x5001);
  // The list was allocated by the module, so it goes back through the module's own release
  // function.
  vxFreeMemory(list);

  ASSERT_EQ(os4_DELETE_FILE(&ctx, nullptr, 0x5001), 0UL);
  EXPECT_NE(os4_SELECT_BY_ID(&ctx, 0x5001, nullptr), 0UL);
  ASSERT_EQ(os4_SELECT_FILE(&ctx, nullptr, 0, nullptr), 0UL);
  ASSERT_EQ(os4_ERASE_FILES(&ctx, key), 0UL);
  len = sizeof out;
  ASSERT_EQ(os4_GET_DATA(&ctx, 0x83, out, &len), 0UL);
  EXPECT_EQ(out[0], 0x34);
  ASSERT_EQ(format(), 0UL);
}

TEST_P(Os4Host, SystemKeysTransportCodeAndRecords) {
  uint8_t code[32];
  os4SimTransportCode(GetParam(), code);
  // The transport code leaves the key value alone: the next call still changes it from the default
  // key.
  ASSERT_EQ(os4_CHANGE_SYSTEM_KEY_Fabric(&ctx, 0, code, 32), 0UL);
  uint8_t newKey[16];
  for (int i = 0; i < 16; ++i) newKey[i] = uint8_t(0xC3 ^ (i * 11));
  ASSERT_EQ(os4_CHANGE_SYSTEM_KEY(&ctx, 0, key, newKey), 0UL);
  EXPECT_NE(os4_FORMAT(&ctx, key, 0x2000, 0, kOpen, nullptr), 0UL);  // the old key no longer works
  ASSERT_EQ(os4_FORMAT(&ctx, newKey, 0x2000, 0, kOpen, nullptr), 0UL);

  ASSERT_EQ(os4_CREATE_FILE(&ctx, nullptr, 0x05, 0x4000, 100, kOpen, nullptr), 0UL);
  const uint8_t r1[3] = {1, 2, 3}, r2[2] = {9, 9};
  ASSERT_EQ(os4_APPEND_TLV_RECORD(&ctx, 0x21, r1, 3), 0UL);
  ASSERT_EQ(os4_APPEND_TLV_RECORD(&ctx, 0x22, r2, 2), 0UL);
  uint8_t out[16];
  uint32_t len = sizeof out;
  // Reading the second record first shows that the tag selects it, not the position. The tag and
  // length bytes are not part of the result.
  ASSERT_EQ(os4_READ_TLV_RECORD(&ctx, nullptr, 0x22, out, &len), 0UL);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{9, 9}));
  // len is the capacity going in and the length coming out, so it must be set again before each
  // call.
  len = sizeof out;
  ASSERT_EQ(os4_READ_TLV_RECORD(&ctx, nullptr, 0x21, out, &len), 0UL);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{1, 2, 3}));

  uint8_t ch[8];
  ASSERT_EQ(os4_GET_CHALLENGE(&ctx, ch, 8), 0UL);
  // Moves the card from 0x20 to 0x10, where CREATE FILE is refused, so this step comes last.
  ASSERT_EQ(os4_PHASE_CONTROL(&ctx), 0UL);
  len = sizeof out;
  ASSERT_EQ(os4_GET_DATA(&ctx, 0x83, out, &len), 0UL);
  EXPECT_EQ(out[0], 0x10);
}

TEST_P(Os4Host, PinObjectsVerifyAndChange) {
  ASSERT_EQ(format(), 0UL);
  const uint8_t pin[6] = {'1', '2', '3', '4', '5', '6'};
  // A PIN (card object type 0, class 0), algorithm 87, three retries.
  ASSERT_EQ(os4_PUT_DATA_OCI(&ctx, nullptr, 0x01, 0, 0, 0x87, 0, 3, 0, 0, 4, pin, 6, kOpen, nullptr), 0UL);
  EXPECT_EQ(os4_VERIFY(&ctx, nullptr, 0x01, pin, 6), 0UL);
  const uint8_t wrong[6] = {'0', '0', '0', '0', '0', '0'};
  EXPECT_NE(os4_VERIFY(&ctx, nullptr, 0x01, wrong, 6), 0UL);
  const uint8_t pin2[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  // The new PIN is two bytes longer than the old, so the card has to resize the object as well.
  ASSERT_EQ(os4_CHANGE_KEY(&ctx, nullptr, 0x01, 0, 0x87, pin2, 8), 0UL);
  EXPECT_NE(os4_VERIFY(&ctx, nullptr, 0x01, pin, 6), 0UL);
  // A correct PIN restores all three tries. The three wrong ones that follow count 2, 1, 0, after
  // which even the right PIN is refused.
  EXPECT_EQ(os4_VERIFY(&ctx, nullptr, 0x01, pin2, 8), 0UL);
  // Two more wrong ones block it: the retry counter of the host's form counts.
  EXPECT_NE(os4_VERIFY(&ctx, nullptr, 0x01, wrong, 6), 0UL);
  EXPECT_NE(os4_VERIFY(&ctx, nullptr, 0x01, wrong, 6), 0UL);
  EXPECT_NE(os4_VERIFY(&ctx, nullptr, 0x01, wrong, 6), 0UL);
  EXPECT_NE(os4_VERIFY(&ctx, nullptr, 0x01, pin2, 8), 0UL);
}

TEST_P(Os4Host, SecureMessagingBothWays) {
  ASSERT_EQ(format(), 0UL);
  // SM keys: 0x0A a 3DES encryption key, 0x0B a retail-MAC key; both for
  // commands and responses.
  uint8_t enc[16], mac[16];
  for (int i = 0; i < 16; ++i) enc[i] = uint8_t(0x21 + 3 * i), mac[i] = uint8_t(0x95 ^ (i * 5));
  ASSERT_EQ(os4_PUT_DATA_OCI(&ctx, nullptr, 0x0A, 0, 2, 0x03, 0x03, 0, 0, 0, 0, enc, 16, kOpen, nullptr), 0UL);
  ASSERT_EQ(os4_PUT_DATA_OCI(&ctx, nullptr, 0x0B, 0, 2, 0x82, 0x03, 0, 0, 0, 0, mac, 16, kOpen, nullptr), 0UL);
  // An EF whose update (pair 2) needs both command keys and whose read
  // answer (pair 0) both response keys; the read command (pair 22) is plain.
  uint8_t sm[24];
  std::memset(sm, 0xFF, sizeof sm);
  // A pair's number is the offset of its first byte, encryption key id first and MAC key id
  // second. Bytes left at FF name no key.
  sm[0] = 0x0A, sm[1] = 0x0B, sm[2] = 0x0A, sm[3] = 0x0B;
  ASSERT_EQ(os4_CREATE_FILE(&ctx, nullptr, 0x01, 0x6000, 64, kOpen, sm), 0UL);
  // The card's table names keys by id, while the host needs the key bytes themselves, so both
  // sides must be given the same values.
  SmDef def{};
  std::memcpy(def.cmdEnc.key, enc, 16), def.cmdEnc.keyLen = 16, def.cmdEnc.algo = OS4_SM_3DES_CBC;
  std::memcpy(def.respEnc.key, enc, 16), def.respEnc.keyLen = 16, def.respEnc.algo = OS4_SM_3DES_CBC;
  std::memcpy(def.cmdMac.key, mac, 16), def.cmdMac.keyLen = 16, def.cmdMac.algo = OS4_SM_MAC_RETAIL_ZERO;
  std::memcpy(def.respMac.key, mac, 16), def.respMac.keyLen = 16, def.respMac.algo = OS4_SM_MAC_RETAIL_ZERO;
  Bytes data(40);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x40 + i);
  EXPECT_NE(os4_UPDATE_BINARY(&ctx, nullptr, 0, data.data(), 40), 0UL);  // plain: refused
  ASSERT_EQ(os4_UPDATE_BINARY(&ctx, &def, 0, data.data(), 40), 0UL);
  Bytes back(40);
  // The plain command itself is allowed, but the answer would need the response keys, so the card
  // refuses.
  EXPECT_NE(os4_READ_BINARY(&ctx, nullptr, 0, back.data(), 40), 0UL);
  ASSERT_EQ(os4_READ_BINARY(&ctx, &def, 0, back.data(), 40), 0UL);
  EXPECT_EQ(back, data);
  // A wrong MAC key on the host side.
  SmDef bad = def;
  // DES ignores the lowest bit of each key byte as parity. Flipping 0x01 would leave the MAC
  // unchanged and the update would succeed.
  bad.cmdMac.key[3] ^= 0x80;
  EXPECT_NE(os4_UPDATE_BINARY(&ctx, &bad, 0, data.data(), 8), 0UL);
}

TEST_P(Os4Host, KeyPairAndPrivateOperation) {
  ASSERT_EQ(format(), 0UL);
  // Two leading bytes plus 1024 / 8 = 128 bytes of number.
  const uint8_t zero[130] = {};
  // 1024-bit key with modulus and private exponent objects (algorithm 12).
  ASSERT_EQ(os4_PUT_DATA_OCI(&ctx, nullptr, 0x31, 0, 4, 0x0C, 0x03, 0, 0, 0, 0, zero, 130, kOpen, nullptr), 0UL);
  ASSERT_EQ(os4_PUT_DATA_OCI(&ctx, nullptr, 0x31, 1, 4, 0x0C, 0x03, 0, 0, 0, 0, zero, 130, kOpen, nullptr), 0UL);
  // Room for two records of 132 bytes each: 2 * 132 = 264.
  ASSERT_EQ(os4_CREATE_FILE(&ctx, nullptr, 0x05, 0x4E31, 2 * 128 + 8, kOpen, nullptr), 0UL);
  ASSERT_EQ(os4_SELECT_FILE(&ctx, nullptr, 0, nullptr), 0UL);
  uint8_t n[128];
  uint32_t e = 0;
  ASSERT_EQ(os4_GENERATE_KEY_PAIR_OUTPUT(&ctx, nullptr, 0x31, 0x4E31, 65537, 1024, n, &e), 0UL);
  EXPECT_EQ(e, 65537u);
  // m^e mod n by OpenSSL; the card's private operation gives m back.
  uint8_t m[128];
  std::memset(m, 0x5A, sizeof m);
  // The modulus has its top bit set, so a leading zero keeps m below n. A larger m would come back
  // reduced.
  m[0] = 0x00;
  BN_CTX* bc = BN_CTX_new();
  BIGNUM* bm = BN_bin2bn(m, 128, nullptr);
  BIGNUM* bn = BN_bin2bn(n, 128, nullptr);
  BIGNUM* be = BN_new();
  BN_set_word(be, e);
  BIGNUM* bcph = BN_new();
  ASSERT_EQ(BN_mod_exp(bcph, bm, be, bn, bc), 1);
  uint8_t c[128];
  // Pads on the left to the full 128 bytes, since the result may have leading zeros.
  BN_bn2binpad(bcph, c, 128);
  BN_free(bm), BN_free(bn), BN_free(be), BN_free(bcph), BN_CTX_free(bc);
  // Selects key 0x31 for deciphering; the command below does not name a key itself.
  ASSERT_EQ(os4_MSE_SET(&ctx, 0xB8, 0x31), 0UL);
  uint8_t out[256];
  uint32_t outLen = sizeof out;
  ASSERT_EQ(os4_PSO_DECRYPT(&ctx, nullptr, c, 128, out, &outLen), 0UL);
  ASSERT_EQ(outLen, 128u);
  EXPECT_EQ(0, std::memcmp(out, m, 128));
}

// 0x03C8 stands for the cards below 0x05C8, which use other template tags.
INSTANTIATE_TEST_SUITE_P(Versions, Os4Host, ::testing::Values(0x03C8, 0x05C8, 0x06C8, 0x09C8),
                         [](const ::testing::TestParamInfo<uint16_t>& i) {
                           char b[8];
                           // Test names may hold only letters, digits and underscores. 0x03C8
                           // becomes V03C8, six bytes with the terminator.
                           std::snprintf(b, sizeof b, "V%04X", i.param);
                           return std::string(b);
                         });

}  // namespace
