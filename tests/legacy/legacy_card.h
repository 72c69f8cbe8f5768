// A legacy-layout CardOS card for the legacy tests: the in-process CardOS
// simulator behind the scripted slot (F5Os4Card), erased with FORMAT and laid
// out by the layout's own format routine from a format request built here.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/format.h"
#include "PKCS11/pkcs.h"
#include "card/os4.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
#include "simulators/os4sim.h"
#include "simulators/os4sim_internal.h"
#include "support/doubles/f5core_card.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"
#include "varnex/vxprotect.h"

namespace vxtest {

struct LegacyFormat {
  std::string userPin = "1234";
  std::string soPin = "87654321";
  CK_ULONG userMax = 5, soMax = 3;
  CK_LONG version = 4;
  bool oneFactor = false;
  bool fips = false;
  CK_ULONG rsaArea = 1600;
  CK_ULONG colour = 3;
  std::string label = "Legacy token";
  bool toBeChanged = false;
  CK_ULONG cachePrivate = 1;
  // PIN-policy template; empty: no policy file.
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG>> policy;
};

class LegacyCard {
 public:
  F5Os4Card card;
  CardContext& ctx = card.ctx;

  bool setUp() {
    legacy_Init();
    return card.setUp();
  }
  // The same on another slot engine's slot (the simulate engine of the front end).
  bool setUpOn(SlotEngine* engine, uint32_t index) {
    legacy_Init();
    return card.setUpOn(engine, index);
  }

  // Erases the card and formats it with the legacy layout; 0 or the format's code.
  CK_RV format(const LegacyFormat& f) {
    uint8_t ac[10] = {};
    uint8_t systemKey[16];
    os4SimDefaultSystemKey(systemKey);
    CK_RV rv = os4_FORMAT(&ctx, systemKey, 16384, 0, ac, nullptr);
    if (rv != 0) return rv;
    ctx.currentPath.length = -1;
    TokenFormatParams p;
    std::memset(&p, 0, sizeof p);
    tInit(&p.tokenObject);
    tInit(&p.battery);
    tInit(&p.pinPolicy);
    tInit(&p.secondAuth);
    tInit(&p.prvCaching);
    tInit(&p.oldKey);
    tInit(&p.newKey);
    tAddValue(&p.tokenObject, VXCKA_FORMAT_VERSION, CK_ULONG(f.version));
    tAddValue(&p.tokenObject, VXCKA_ONE_FACTOR, f.oneFactor ? 1 : 0);
    tAddValue(&p.tokenObject, VXCKA_FIPS, f.fips ? 1 : 0);
    tAddValue(&p.tokenObject, VXCKA_RSA_AREA_SIZE, f.rsaArea);
    tAddValue(&p.tokenObject, VXCKA_COLOR, f.colour);
    tAddAttr(&p.tokenObject, CKA_LABEL, f.label.data(), int32_t(f.label.size()), nullptr);
    tAddValue(&p.prvCaching, VXCKA_CACHE_PRIVATE, f.cachePrivate);
    tAddValue(&p.prvCaching, CKA_MODIFIABLE, 1);
    tAddValue(&p.prvCaching, VXCKA_OWNER, 1);
    tAddValue(&p.secondAuth, VXCKA_2NDAUTH_CREATE, 0);
    for (auto& a : f.policy) tAddValue(&p.pinPolicy, a.first, a.second);
    p.toBeChanged = f.toBeChanged ? 1 : 0;
    if (!f.userPin.empty())
      vxProtectMemSet(f.userPin.data(), long(f.userPin.size()), VX_PROTECT_LOCKED, &p.userPin);
    p.userPinLen = f.userPin.size();
    p.userRetryMax = f.userMax;
    if (!f.soPin.empty()) vxProtectMemSet(f.soPin.data(), long(f.soPin.size()), VX_PROTECT_LOCKED, &p.soPin);
    p.soPinLen = f.soPin.size();
    p.soRetryMax = f.soMax;
    rv = legacyFormatFS(&ctx, &p);
    vxProtectMemFree(p.userPin);
    vxProtectMemFree(p.soPin);
    tFree(&p.tokenObject);
    tFree(&p.prvCaching);
    tFree(&p.secondAuth);
    tFree(&p.pinPolicy);
    card.forgetCaches();
    ctx.layoutKind = f.version != 0 ? 4 : 0;
    ctx.legacyFirstLogin = 0;
    return rv;
  }

  // Access conditions of a card file as the card reports them.
  Bytes ac(const CardPath& path) {
    FsFileInfo info{};
    if (cardfs_getFileInfo(&ctx, &path, &info) != 0) return {};
    return Bytes(info.ac, info.ac + 10);
  }
  bool exists(const CardPath& path) {
    FsFileInfo info{};
    return cardfs_getFileInfo(&ctx, &path, &info) == 0;
  }
  Bytes read(const CardPath& path, uint16_t n) {
    Bytes b(n);
    if (cardfs_read(&ctx, &path, 0, b.data(), n) != 0) return {};
    return b;
  }
};

inline CardPath cardPath(uint16_t a, uint16_t b = 0, uint16_t c = 0) {
  CardPath p;
  sc_initPath(&p, a, b, c);
  return p;
}

// A legacy-format card in the simulated slot (a CardOS 0x05C8 card), reached
// through the front end.
class LegacyCardFrontend : public ::testing::Test {
 protected:
  // Makes the simulated card the module's only slot, lays the legacy layout
  // onto it before the front end first enters the token (the engine writes
  // the card marker into the marker file itself), finds its slot and, when
  // asked, opens a read-write session.
  void openCard(const char* label, bool withSession = true) {
    ASSERT_EQ(vxPropSetInt("PcscSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SoftwareSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SimVersion", 0x05C8), 0u);
    ASSERT_EQ(vxPropSetInt("SimEPROM", 32768), 0u);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_TRUE(lc.setUpOn(&simSlots, 0));
    LegacyFormat f;
    f.label = label;
    ASSERT_EQ(lc.format(f), 0ul);
    CK_ULONG n = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
    if (withSession) {
      ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    }
  }
  void TearDown() override {
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    for (const char* p : {"SimVersion", "SimEPROM", "PcscSlots", "SoftwareSlots"}) (void)vxPropReset(p);
  }

  LegacyCard lc;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
};

}  // namespace vxtest
