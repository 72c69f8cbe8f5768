// Helpers of the format5 PIN-management and private-key tests: a format5
// CardOS card (the in-process simulator behind the scripted slot, see
// f5core_card.h) with the object directory, the PIN change and PIN age files,
// PINs created by the layout's own PIN creation, and small readers that look
// at the card past the caches.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FORMAT5/format5.h"
#include "FORMAT5/format5_init.h"
#include "PKCS11/pkcs.h"
#include "TOOL/cardPath.h"
#include "card/fsengine.h"
#include "cardfs/cardfs.h"
#include "support/doubles/f5core_card.h"
#include "varnex/vxprotect.h"

namespace f5pintest {

using vxtest::Bytes;

inline const unsigned char* pinBytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

inline CardPath cardPath(const std::vector<uint16_t>& ids) {
  CardPath p{};
  for (uint16_t id : ids) sc_pushPath(&p, id);
  return p;
}

// The card: format5 tree, both PINs made by format5CreatePin.
struct PinCard {
  vxtest::F5Os4Card card;
  CardContext* ctx = &card.ctx;
  std::string userPin = "123456";
  std::string soPin = "87654321";

  // fips: the version file names a FIPS format.
  void setUp(bool fips, bool withPins = true, uint8_t retries = 5) {
    format5_Init();
    std::string why;
    ASSERT_TRUE(card.setUp(&why)) << why;
    ASSERT_TRUE(card.format(Bytes{5, uint8_t(fips ? 1 : 0), 0, 0, 5, 0}));
    uint8_t ac[FS_AC_SIZE] = {};
    ASSERT_EQ(cardfs_create(ctx, &format5Pkcs11Dir, ctx->fsEngine->fileType[FS_TYPE_DF], 256, ac, nullptr, nullptr),
              0ul);
    ASSERT_TRUE(card.createFile({0x6666, 0x5000, 0x0006}, Bytes{0}));
    ASSERT_TRUE(card.createFile({0x6666, 0x5000, 0x0005}, Bytes{0, 0}));
    if (!withPins) return;
    ASSERT_EQ(cardfs_select(ctx, &format5UserDir), 0ul);
    ASSERT_EQ(format5CreatePin(ctx, fips, 0, retries, pinBytes(userPin), userPin.size(), 999), 0ul);
    ASSERT_EQ(cardfs_select(ctx, &format5AdminDir), 0ul);
    ASSERT_EQ(format5CreatePin(ctx, fips, 1, retries, pinBytes(soPin), soPin.size(), 999), 0ul);
    card.forgetCaches();
  }
  // A new card transaction of the same process: login flags cleared, saved
  // keys kept.
  void newTransaction() {
    ctx->userLoggedIn = 0;
    ctx->soLoggedIn = 0;
  }
  CK_RV loginUser(const std::string& pin) { return format5LoginUser(ctx, pinBytes(pin), pin.size()); }
  CK_RV loginSo(const std::string& pin) { return format5LoginSo(ctx, pinBytes(pin), pin.size()); }
  // The user key file as the card holds it.
  Bytes userKeyFile() { return card.readRaw({0x6666, 0x5000, 0x000F}, 43); }
  // The size of a file, or -1 when it does not exist (read past the caches).
  int fileSize(const std::vector<uint16_t>& path) {
    card.forgetCaches();
    CardPath p = cardPath(path);
    FsFileInfo info{};
    if (cardfs_getFileInfo(ctx, &p, &info) != 0) return -1;
    return fsInfoSize(&info);
  }
};

// The commands sent since the log was cleared whose INS byte is ins.
inline std::vector<Bytes> commandsWithIns(const vxtest::CardSlot& slot, uint8_t ins) {
  std::vector<Bytes> r;
  for (const Bytes& c : slot.sent)
    if (c.size() > 1 && c[1] == ins) r.push_back(c);
  return r;
}

}  // namespace f5pintest
