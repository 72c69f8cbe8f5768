// CardOS commands through the simulate slot engine itself: the engine's
// APDU and ATR operations carry the builder's commands to the simulated card.
#include <gtest/gtest.h>

#include <cstring>

#include "PKCS11/pkcs.h"
#include "card/os4.h"
#include "card/os4_ref.h"
#include "simulators/os4sim_internal.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprop.h"

using os4ref::setEntry;
using vxtest::Bytes;
using vxtest::hexBytes;

namespace {

// Runs on the global simSlots engine instead of a slot double. The properties describing the card
// are set before the engine starts, and with a slot count of 1 the only index is 0. TearDown
// finalises the engine because it outlives the fixture.
struct SimSlot : ::testing::Test {
  CardContext ctx{};
  void SetUp() override {
    ASSERT_EQ(vxPropSetInt("SimVersion", 0x05C8), 0u);
    ASSERT_EQ(vxPropSetInt("SimEPROM", 32768), 0u);
    ASSERT_EQ(vxPropSetInt("SimVXJ", 0), 0u);
    uint32_t count = 0;
    ASSERT_EQ(simSlots.GetSlotCount(&count), CKR_OK);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(simSlots.Init(), CKR_OK);
    ctx.slotEngine = &simSlots;
    ctx.slot.index = 0;
  }
  void TearDown() override { simSlots.Final(); }
};

TEST_F(SimSlot, FormatCreateWriteAndProtectedRead) {
  EXPECT_EQ(os4_getOsVersion(&ctx), 0x05C8);
  uint8_t ac[10] = {};
  uint8_t systemKey[16];
  os4SimDefaultSystemKey(systemKey);
  ASSERT_EQ(os4_FORMAT(&ctx, systemKey, 16384, 0, ac, nullptr), 0u);
  const Bytes macKey = hexBytes("404142434445464748494A4B4C4D4E4F");
  const Bytes encKey = hexBytes("0123456789ABCDEF 23456789ABCDEF01");
  // Id 1 and algorithm 0x83 must match sm[1] and the respMac entry further down, or the protected
  // read fails.
  ASSERT_EQ(os4_PUT_DATA_OCI(&ctx, nullptr, 1, 0, 2, 0x83, 3, 0, 0, 0, 0, macKey.data(), 16, ac, nullptr),
            0u);
  ASSERT_EQ(os4_PUT_DATA_OCI(&ctx, nullptr, 2, 0, 2, OS4_SM_3DES_CBC, 3, 0, 0, 0, 0, encKey.data(), 16, ac,
                             nullptr),
            0u);
  uint8_t sm[24];
  std::memset(sm, 0xFF, sizeof sm);
  // Encryption key id first, then MAC key id. The write pair stays FF, so the plain os4_WRITE
  // below is accepted.
  sm[0] = 2;
  sm[1] = 1;
  ASSERT_EQ(os4_CREATE_FILE(&ctx, nullptr, 0x01, 0x5001, 300, ac, sm), 0u);
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  ASSERT_EQ(os4_WRITE(&ctx, nullptr, 0, data.data(), 300), 0u);

  SmDef def{};
  setEntry(def.respEnc, encKey, OS4_SM_3DES_CBC);
  setEntry(def.respMac, macKey, 0x83);
  uint8_t out[300] = {};
  ASSERT_EQ(os4_READ(&ctx, &def, 0, out, 300), 0u);
  EXPECT_EQ(Bytes(out, out + 300), data);
  // A plain read of the protected file is refused by the card.
  EXPECT_EQ(os4_READ_BINARY(&ctx, nullptr, 0, out, 8), VX_E_PIN_INCORRECT);
  // Directory of the MF lists the new file.
  const uint16_t mf[1] = {};
  // The current file is still 0x5001, so the MF has to be selected before its entries can be
  // listed.
  ASSERT_EQ(os4_SELECT_FILE(&ctx, mf, 0, nullptr), 0u);
  uint16_t* list = nullptr;
  uint32_t n = 0;
  // The call allocates the list; the caller releases it with vxFreeMemory.
  ASSERT_EQ(os4_DIRECTORY(&ctx, 2, &list, &n), 0u);
  bool found = false;
  for (uint32_t i = 0; i < n; ++i) found = found || list[i] == 0x5001;
  vxFreeMemory(list);
  EXPECT_TRUE(found);
  uint8_t challenge[8];
  // A challenge is unpredictable, so only the return code is checked.
  EXPECT_EQ(os4_GET_CHALLENGE(&ctx, challenge, 8), 0u);
}

}  // namespace
