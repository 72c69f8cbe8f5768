// The CardOS token engine against a small in-process CardOS card behind the
// scripted card slot: ATR recognition, serial, layout kind, card marker,
// memory figures, capabilities and package probes, random numbers, the
// token-object and HOTP attributes and the HOTP counter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/PkcsTemplate.h"
#include "card/cfgblock.h"
#include "card/firmware.h"
#include "card/fsengine.h"
#include "TOOL/memory.h"
#include "cardfs/cache.h"
#include "cardfs/cardfs.h"
#include "engines/cardos.h"
#include "engines/cardtoken.h"
#include "engines/engine_init.h"
#include "support/doubles/card_slot.h"
#include "support/doubles/fw_firmware.h"
#include "varnex/vxck.h"

namespace {

using vxtest::Bytes;
using vxtest::CardSlot;
using vxtest::hexBytes;
using vxtest::toHex;
using Path = std::vector<uint16_t>;

// Paths list the file identifiers from the root down and serve as keys of MiniCard::files and
// dirs, so they must equal, element for element, what a SELECT by path sends. When both marker
// files exist this one wins: the lock then reports layout 5, and 4 only with the legacy file
// alone.
const Path kF5Marker = {0x6666, 0x5000, 0x0001};
const Path kLegacyMarker = {0x6666, 0x0001};
// The card keeps this counter least significant byte first, while CKA_OTP_COUNTER is most
// significant first. A file of 00 01 00 00 00 00 00 00 therefore reads back as 00 00 00 00 00 00
// 01 00, which is 256.
const Path kOtpCounter = {0x6666, 0x5000, 0x0071, 0x0F00};
const Path kOtpConfig = {0x6666, 0x5000, 0x0071, 0x0E00};
const Path kOtpDuration = {0x6666, 0x5000, 0x0071, 0x0C00};
const Path kOtpProtect = {0x6666, 0x5000, 0x0071, 0x0D00};
// The common parent of the four generator files above. Those files are four identifiers deep and
// the other files the tests put on the card are shallower, apart from the minidriver record.
const Path kOtpDir = {0x6666, 0x5000, 0x0071};
// Goes both into ctx.marker and into the two cache transactions begun in SetUp, so the context and
// its caches start out agreeing on the card state.
const unsigned char kCacheMarker[16] = {0x41, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// ATRs by OS version.
Bytes atrOf(uint16_t version) {
  // The version word stands in the ATR low byte first, so 0x05C8 shows as C8 05 just before the
  // last byte. The last byte is the XOR of everything after the leading 3B, so a changed byte
  // needs a new check byte too. A version with no case of its own gets the 0x09C8 ATR.
  switch (version) {
    case 0x02C8:
      return hexBytes("3B E2 00 FF C1 10 31 FE 55 C8 02 9C");
    case 0x03C8:
      return hexBytes("3B F2 98 00 FF C1 10 31 FE 55 C8 03 15");
    case 0x05C8:
      return hexBytes("3B F2 98 00 FF C1 10 31 FE 55 C8 05 13");
    case 0x06C8:
      return hexBytes("3B F2 18 00 FF C1 0A 31 FE 55 C8 06 8A");
    case 0x07C8:
      return hexBytes("3B F2 18 00 02 C1 0A 31 FE 55 C8 07 76");
    case 0x08C8:
      return hexBytes("3B F2 18 00 02 C1 0A 31 FE 58 C8 08 74");
    default:
      return hexBytes("3B F2 18 00 02 C1 0A 31 FE 58 C8 09 75");
  }
}

// A CardOS card that answers GET DATA, SELECT (by path, with or without
// FCP), READ BINARY and UPDATE BINARY of its transparent files, and GET
// CHALLENGE.
struct MiniCard {
  // Answers to GET DATA by the command's P2, such as 0x81 for the card identifier or 0x88 for the
  // package list. An absent key is answered 6A88, so erasing an entry models a card that has no
  // such object.
  std::map<uint8_t, Bytes> data;
  std::map<Path, Bytes> files;
  std::set<Path> dirs;
  // The current file or directory; empty means the root. READ, UPDATE, CREATE and DELETE carry no
  // path of their own and work from here, so their outcome depends on the SELECT or CREATE before
  // them.
  Path selected;
  std::vector<Bytes> putData;
  // Whole UPDATE BINARY commands in the order received, header included, so a test can check
  // offset and length as well as the data.
  std::vector<Bytes> updates;
  // Counts READ BINARY commands that reached a file. A test compares it before and after a call to
  // tell a read from the card from a value served out of the cache.
  int reads = 0;
  int refuseDeletes = 0;  // the next DELETE FILE commands answered 6581
  int refuseNext = 0;     // the next commands of any kind answered 6581
  // Access conditions of a file (FCP tag 86: read, update, ...); 00 00 FF
  // where none are given.
  std::map<Path, Bytes> acs;

  // Takes the body by value and appends the status word, so callers can pass a stored object
  // without changing it.
  static Bytes sw(Bytes b, const char* s = "9000") {
    const Bytes t = hexBytes(s);
    b.insert(b.end(), t.begin(), t.end());
    return b;
  }
  // Dispatches on the instruction byte and returns the body with its status word. A command
  // shorter than its four-byte header gets 6700 before refuseNext is looked at, so it does not use
  // up a planned refusal.
  Bytes answer(const Bytes& c) {
    if (c.size() < 4) return hexBytes("6700");
    if (refuseNext > 0) {
      --refuseNext;
      return hexBytes("6581");
    }
    switch (c[1]) {
      case 0xCA: {
        auto it = data.find(c[3]);
        return it == data.end() ? hexBytes("6A88") : sw(it->second);
      }
      case 0xA4: {
        // Only P1 08, selection by path from the root, is looked up. Any other SELECT returns to
        // the root and succeeds whatever its data says, so a test cannot learn from it whether a
        // file exists.
        if (c[2] != 0x08) {
          selected.clear();
          return hexBytes("9000");
        }
        Path p;
        // c[4] is the length of the path in bytes, two for each identifier. A length of 6 with 66
        // 66 50 00 00 01 gives {0x6666, 0x5000, 0x0001}; an odd last byte is dropped.
        for (size_t i = 0; i + 1 < c[4]; i += 2) p.push_back(uint16_t(c[5 + i] << 8 | c[6 + i]));
        if (dirs.count(p) != 0) {
          selected = p;
          // P2 0C asks for no file description, so the status word alone goes back. The selection
          // has already changed by then, as it does with a description.
          if (c[3] == 0x0C) return hexBytes("9000");
          return sw({0x62, 0x0B, 0x81, 0x02, 0x10, 0x00, 0x82, 0x01, 0x38, 0x83, 0x02, uint8_t(p.back() >> 8),
                     uint8_t(p.back())});
        }
        auto it = files.find(p);
        // A path that is not found leaves the earlier selection in place, because selected is
        // assigned only after this test.
        if (it == files.end()) return hexBytes("6A82");
        selected = p;
        if (c[3] == 0x0C) return hexBytes("9000");
        const uint16_t size = uint16_t(it->second.size()), fid = p.back();
        const auto ac = acs.find(p);
        const Bytes acBytes = ac != acs.end() ? ac->second : hexBytes("00 00 FF");
        Bytes fcp = {0x80, 0x02, uint8_t(size >> 8), uint8_t(size), 0x82, 0x01, 0x01, 0x83, 0x02};
        fcp.insert(fcp.end(), {uint8_t(fid >> 8), uint8_t(fid), 0x86, uint8_t(acBytes.size())});
        fcp.insert(fcp.end(), acBytes.begin(), acBytes.end());
        // The length is worked out before the two bytes go in front, so it covers the contents
        // alone. With the default three access bytes it is 4 + 3 + 4 + 5 = 16, giving 62 10; with
        // eight access bytes it is 21. One length byte is enough for these sizes.
        fcp.insert(fcp.begin(), {0x62, uint8_t(fcp.size())});
        return sw(fcp);
      }
      case 0xB0: {
        auto it = files.find(selected);
        if (it == files.end()) return hexBytes("6986");
        ++reads;
        const size_t off = size_t(c[2] << 8 | c[3]);
        size_t n = c.size() > 4 ? c[4] : 0;
        // A length of zero, or none at all, asks for the rest of the file from the offset: a
        // 16-byte marker read from offset 0 gives all 16 bytes. An explicit length that runs past
        // the end is refused with 6B00, not shortened.
        if (n == 0) n = it->second.size() - off;
        if (off + n > it->second.size()) return hexBytes("6B00");
        return sw(Bytes(it->second.begin() + long(off), it->second.begin() + long(off + n)));
      }
      case 0xD6: {
        auto it = files.find(selected);
        if (it == files.end()) return hexBytes("6986");
        updates.push_back(c);
        const size_t off = size_t(c[2] << 8 | c[3]);
        // An update changes bytes in place and does not lengthen the file. Bytes beyond the end
        // are dropped and the command still succeeds, so the file must have been made at its full
        // size.
        for (size_t i = 0; i < c[4] && off + i < it->second.size(); ++i) it->second[off + i] = c[5 + i];
        return hexBytes("9000");
      }
      case 0x84:
        // A fixed byte in place of random ones lets the test compare the whole output buffer.
        return sw(Bytes(c[4], 0x5A));
      case 0xE0: {  // CREATE FILE: FCP with size (80/81), type (82) and id (83)
        uint16_t fid = 0, size = 0;
        uint8_t type = 0;
        // The tags start at offset 7, after the five-byte command header and the two bytes of the
        // outer 62 tag. Each step skips tag, length and value, and an entry that would run past
        // the command ends the walk. Access conditions (tag 86) are not taken over, so acs holds
        // only what a test puts there.
        for (size_t i = 7; i + 1 < c.size();) {
          const uint8_t tag = c[i], len = c[i + 1];
          if (i + 2 + len > c.size()) break;
          if (tag == 0x83 && len == 2) fid = uint16_t(c[i + 2] << 8 | c[i + 3]);
          if ((tag == 0x80 || tag == 0x81) && len == 2) size = uint16_t(c[i + 2] << 8 | c[i + 3]);
          if (tag == 0x82 && len >= 1) type = c[i + 2];
          i += 2 + len;
        }
        // A new file goes into the selected directory, or beside the selected file when that is no
        // directory. With 6666/5000/0071/0E00 selected, creating 0D00 gives 6666/5000/0071/0D00.
        Path p = selected;
        if (dirs.count(p) == 0 && !p.empty()) p.pop_back();
        p.push_back(fid);
        if (files.count(p) != 0 || dirs.count(p) != 0) return hexBytes("6A89");
        // Type 38 makes a directory; other types make a file filled with zeros at the size given,
        // which is 0 if the command named none.
        if (type == 0x38)
          dirs.insert(p);
        else
          files[p] = Bytes(size, 0);
        // The new file becomes the current one, so an UPDATE BINARY sent straight after a creation
        // writes to it without another SELECT.
        selected = p;
        return hexBytes("9000");
      }
      case 0xE4: {  // DELETE FILE of the selected DF
        if (c.size() < 7) return hexBytes("6700");
        if (refuseDeletes > 0) {
          --refuseDeletes;
          return hexBytes("6581");
        }
        Path p = selected;
        if (dirs.count(p) == 0 && !p.empty()) p.pop_back();
        p.push_back(uint16_t(c[5] << 8 | c[6]));
        // Removing a directory leaves its files in the map. Files that the engine did not delete
        // one by one therefore stay visible to the tests. The selection is not changed either.
        const size_t n = files.erase(p) + dirs.erase(p);
        return hexBytes(n != 0 ? "9000" : "6A82");
      }
      case 0xDA:  // PUT DATA (object, security environment, access conditions)
        // Only recorded and acknowledged: a PUT DATA that sets access conditions does not change
        // acs or the description that a later SELECT returns.
        putData.push_back(c);
        return hexBytes("9000");
      default:
        return hexBytes("6D00");
    }
  }
};

class CardosEngine : public ::testing::Test {
 protected:
  CardSlot slot;
  CardContext ctx{};
  MiniCard card;

  // Builds a context as the engine finds it inside a transaction: slot attached, file system
  // engine set, no current path, both caches open under one marker. The ATR is that of version
  // 0x09C8, which tests change through useVersion. Commands that no scripted expectation takes go
  // to the mini card.
  void SetUp() override {
    cardos_Init();
    slot.attach(&ctx);
    slot.atr = atrOf(0x09C8);
    slot.fallback = [this](const Bytes& c) { return card.answer(c); };
    ctx.fsEngine = &os4_FileSystemEngine;
    ctx.currentPath.length = -1;
    ctx.markerRenewed = 1;
    std::memcpy(ctx.marker, kCacheMarker, 16);
    // Counts up across the tests of one run so that each gets a serial of its own, 16 characters
    // long such as "cardos000001" and four blanks. Items cached under one test's serial are then
    // not found by the next.
    static int n = 0;
    char serial[32];
    std::snprintf(serial, sizeof serial, "cardos%06d    ", ++n);
    ASSERT_EQ(vxCacheInit(&ctx.pubCache, 1, serial), 0ul);
    ASSERT_EQ(vxCacheInit(&ctx.prvCache, 0, serial), 0ul);
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.pubCache, kCacheMarker), 0ul);
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.prvCache, kCacheMarker), 0ul);
  }
  void TearDown() override {
    vxCacheFree(&ctx.pubCache);
    vxCacheFree(&ctx.prvCache);
  }
  // The engine keeps the version it derived from the ATR in ctx.osVersion. Changing the ATR alone
  // would leave the old version in use, so it is set back to 0, which stands for not yet known.
  void useVersion(uint16_t v) {
    slot.atr = atrOf(v);
    ctx.osVersion = 0;
  }
  // Counts over everything in slot.sent, which grows from SetUp on. A test that wants the commands
  // of one call has to clear the list first.
  int countSent(uint8_t ins) const {
    int n = 0;
    for (const Bytes& c : slot.sent) n += c.size() > 1 && c[1] == ins;
    return n;
  }
  // Ten filler bytes and then the unique number, so the six bytes lie at offsets 10 to 15 of a
  // 16-byte object. The filler differs from the numbers used, so a wrong offset shows up in the
  // serial.
  static Bytes cardId(const char* uniqueHex) {
    Bytes id(10, 0x11);
    const Bytes u = hexBytes(uniqueHex);
    id.insert(id.end(), u.begin(), u.end());
    return id;
  }
};

// ---- Probe ------------------------------------------------------------------------------

TEST(CardosProbe, AcceptsTheKnownAtrsOnly) {
  struct Case {
    const char* atr;
    CK_RV expected;
  } const cases[] = {
      {"3B E2 00 FF C1 10 31 FE 55 C8 02 9C", CKR_OK},
      {"3B F2 98 00 FF C1 10 31 FE 55 C8 03 15", CKR_OK},
      {"3B F2 98 00 FF C1 10 31 FE 55 C8 05 13", CKR_OK},
      {"3B F2 18 00 FF C1 0A 31 FE 55 C8 06 8A", CKR_OK},
      {"3B F2 18 00 00 C1 0A 31 FE 55 C8 06 75", CKR_OK},
      {"3B F2 18 00 02 C1 0A 31 FE 55 C8 07 76", CKR_OK},
      {"3B F2 18 00 02 C1 0A 31 FE 58 C8 09 75", CKR_OK},
      {"3B F2 18 00 02 C1 0A 31 FE 58 C8 08 74", CKR_OK},                    // 4.3B
      {"3B F2 18 00 02 C1 0A 31 FE 55 C8 07 77", CKR_TOKEN_NOT_RECOGNIZED},  // check byte differs
      {"3B E2 00 FF C1 10 31 FE 55 C8 02 9D", CKR_TOKEN_NOT_RECOGNIZED},
      {"3B F2 18 00 02 C1 0A 31 FE 55 C8 07", CKR_TOKEN_NOT_RECOGNIZED},        // 12 bytes, not 16K
      {"3B F2 18 00 02 C1 0A 31 FE 55 C8 07 76 00", CKR_TOKEN_NOT_RECOGNIZED},  // 14 bytes
      {"3B D2 18 00 81 31 FE 58 C8 05 11", CKR_TOKEN_NOT_RECOGNIZED},           // 11 bytes
      {"3B 8F 80 01 80 4F 0C A0 00 00 03 06 03", CKR_TOKEN_NOT_RECOGNIZED},     // another card
  };
  // Each ATR goes through the plain function and through the engine's table entry, so a table
  // wired to another function fails here. The length counts as well as the bytes: 12 bytes are
  // accepted for version 0x02C8 but not for a shortened 13-byte ATR.
  for (const Case& c : cases) {
    const Bytes a = hexBytes(c.atr);
    EXPECT_EQ(cardosProbe(a.data(), a.size()), c.expected) << c.atr;
    EXPECT_EQ(cardosToken.Probe(a.data(), a.size()), c.expected) << c.atr;
  }
  EXPECT_EQ(cardosProbe(nullptr, 13), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(cardosToken.cardToken, 1u);
  EXPECT_EQ(cardosToken.fsEngine, &os4_FileSystemEngine);
}

// ---- Init and serial ------------------------------------------------------------------------

TEST_F(CardosEngine, InitSerialIsTheCardsUniqueNumber) {
  card.data[0x81] = cardId("01 23 45 67 89 AB");
  // Values left over from an earlier token. With a plain reader Init has to set both back to 0, or
  // they would be taken for those of a token with its own firmware.
  ctx.productId = 7;
  ctx.tokenSerial = 9;
  char serial[16];
  std::memset(serial, ' ', sizeof serial);
  ASSERT_EQ(cardosToken.Init(&ctx, serial), CKR_OK);
  EXPECT_EQ(std::string(serial, 16), "0123456789ab    ");
  EXPECT_EQ(ctx.readerType, 0u);
  EXPECT_EQ(ctx.productId, 0u);
  EXPECT_EQ(ctx.tokenSerial, 0u);
}

// A card identifier of 15 bytes ends before the last byte of the unique number, so there is no
// full serial, and the caller's buffer must stay blank. The object is then removed altogether; the
// cache is emptied in between so that the earlier answer is not used again.
TEST_F(CardosEngine, InitRefusesAShortOrMissingCardId) {
  char serial[16];
  std::memset(serial, ' ', sizeof serial);
  card.data[0x81] = hexBytes("11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");  // 15 bytes
  EXPECT_EQ(cardosInit(&ctx, serial), CKR_DEVICE_ERROR);
  EXPECT_EQ(std::string(serial, 16), std::string(16, ' '));
  card.data.erase(0x81);
  (void)cardfs_invalidateCache(&ctx);
  EXPECT_NE(cardosInit(&ctx, serial), CKR_OK);
}

// With reader type 1 the serial is the firmware's number as eight lowercase hex digits with
// leading zeros: 0x00ABCDEF becomes 00abcdef. The card here has no identifier object, so a fall
// back to GET DATA could not succeed.
TEST_F(CardosEngine, SerialOnTheMakersReaderComesFromTheTokenFirmware) {
  slot.readerType = 1;
  vxtest::FakeFirmware fw(slot);
  fw.productId = 0x0500;
  fw.firmwareWord = 0x0102;
  fw.serial = 0x00ABCDEF;
  char serial[16];
  std::memset(serial, ' ', sizeof serial);
  ASSERT_EQ(cardosInit(&ctx, serial), CKR_OK);
  EXPECT_EQ(ctx.readerType, 1u);
  EXPECT_EQ(ctx.tokenSerial, 0x00ABCDEFu);
  // The block of this token has no tag 2: eight digits and a blank.
  EXPECT_EQ(std::string(serial, 16), "00abcdef        ");
  EXPECT_EQ(countSent(0xCA), 0);  // no GET DATA 0x81
}

// ---- Layout kind, markers --------------------------------------------------------------------

TEST_F(CardosEngine, LockChoosesTheLayoutByMarkerFiles) {
  struct Case {
    bool f5, legacy;
    uint32_t kind;
    CK_RV rv;
  } const cases[] = {
      {true, true, 5, CKR_OK},
      {true, false, 5, CKR_OK},
      {false, true, 4, CKR_OK},
      {false, false, 0, CKR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.f5 << c.legacy);
    card.files.clear();
    if (c.f5) card.files[kF5Marker] = Bytes(16, 0x55);
    if (c.legacy) card.files[kLegacyMarker] = Bytes(16, 0x44);
    (void)cardfs_invalidateCache(&ctx);
    // Both logins are set and the layout is 99 before each lock, so the checks below show that
    // Lock writes these fields itself. A login state carried over from an earlier transaction must
    // not survive it.
    ctx.userLoggedIn = ctx.soLoggedIn = 1;
    ctx.layoutKind = 99;
    EXPECT_EQ(cardosToken.Lock(&ctx), c.rv);
    EXPECT_EQ(ctx.layoutKind, c.kind);
    EXPECT_EQ(ctx.userLoggedIn, 0u);
    EXPECT_EQ(ctx.soLoggedIn, 0u);
  }
}

// A card that fails the marker question (memory failure, not enough
// memory) is not taken for a card without a layout: the lock fails, so that
// nothing in the transaction treats a formatted card as blank. A card that
// refuses a command it does not take (a blank card) has no layout.
TEST_F(CardosEngine, LockFailsWhenTheCardFailsTheMarkerQuestion) {
  card.files[kF5Marker] = Bytes(16, 0x55);
  struct Case {
    const char* sw;
    bool fails;
  } const cases[] = {{"6581", true}, {"6A84", true}, {"6D00", false}, {"6A82", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sw);
    // Only a SELECT by path gets the status under test; the rest is answered normally. The marker
    // file is on the card in all four cases, so what differs is just how the refusal is read.
    slot.fallback = [this, &c](const Bytes& cmd) {
      return cmd.size() > 2 && cmd[1] == 0xA4 && cmd[2] == 0x08 ? hexBytes(c.sw) : card.answer(cmd);
    };
    (void)cardfs_invalidateCache(&ctx);
    ctx.layoutKind = 99;
    const CK_RV rv = cardosToken.Lock(&ctx);
    EXPECT_EQ(rv != CKR_OK, c.fails);
    // The layout is 0 after a failed lock as well as on a blank card. Callers can tell the two
    // apart by the return value alone and must look at it before they use layoutKind.
    EXPECT_EQ(ctx.layoutKind, 0u);
  }
}

// The format5 marker is asked for first and the legacy one after it. No cache is emptied between
// the steps, so a file added to the card must be seen by the next call. With neither file the
// caller's 16 bytes stay as they were and no current path is left behind.
TEST_F(CardosEngine, GetMarkerReadsTheFirstMarkerFileThatExists) {
  unsigned char m[16] = {};
  card.files[kLegacyMarker] = Bytes(16, 0x44);
  ASSERT_EQ(cardosToken.GetMarker(&ctx, m), CKR_OK);
  EXPECT_EQ(Bytes(m, m + 16), Bytes(16, 0x44));
  card.files[kF5Marker] = Bytes(16, 0x55);
  ASSERT_EQ(cardosToken.GetMarker(&ctx, m), CKR_OK);
  EXPECT_EQ(Bytes(m, m + 16), Bytes(16, 0x55));
  card.files.clear();
  std::memset(m, 0x77, 16);
  EXPECT_NE(cardosToken.GetMarker(&ctx, m), CKR_OK);
  EXPECT_EQ(Bytes(m, m + 16), Bytes(16, 0x77));
  EXPECT_EQ(ctx.currentPath.length, -1);
}

// layoutKind alone picks the file, even when both exist. Layout 0 has no marker file, so the call
// succeeds without sending a command. The last write goes through the file system engine's entry,
// which must act as the token engine's does.
TEST_F(CardosEngine, SetMarkerWritesTheLayoutsMarkerFileOnly) {
  const Bytes marker = hexBytes("00112233445566778899AABBCCDDEEFF");
  card.files[kF5Marker] = Bytes(16, 0);
  card.files[kLegacyMarker] = Bytes(16, 0);
  ctx.layoutKind = 0;
  ASSERT_EQ(cardosToken.SetMarker(&ctx, marker.data()), CKR_OK);
  EXPECT_TRUE(slot.sent.empty());
  ctx.layoutKind = 5;
  ASSERT_EQ(cardosToken.SetMarker(&ctx, marker.data()), CKR_OK);
  EXPECT_EQ(card.files[kF5Marker], marker);
  EXPECT_EQ(card.files[kLegacyMarker], Bytes(16, 0));
  ctx.layoutKind = 4;
  ASSERT_EQ(os4_FileSystemEngine.SetMarker(&ctx, marker.data()), CKR_OK);
  EXPECT_EQ(card.files[kLegacyMarker], marker);
  ASSERT_EQ(card.updates.size(), 2u);
  // One update of 16 bytes at offset 0, so the marker is written whole with a single command.
  EXPECT_EQ(toHex(card.updates[0]), toHex(hexBytes("00 D6 00 00 10 00112233445566778899AABBCCDDEEFF")));
}

// ---- Memory, capabilities, packages ------------------------------------------------------------

TEST_F(CardosEngine, MemoryFigures) {
  // The total is the big-endian number in bytes 2 and 3 of the object: 00 40 is 64, below 1024 and
  // so taken as kilobytes, 64 * 1024 = 65536, while 04 00 is 1024 and already bytes. The first two
  // bytes and anything after the fourth do not count; fewer than four bytes are a device error.
  struct Case {
    const char* total;
    CK_RV rv;
    CK_ULONG bytes;
  } const totals[] = {
      {"00 00 00 40", CKR_OK, 65536},  // 64 kilobytes
      {"00 00 04 00", CKR_OK, 1024},   // 1024 and above count bytes
      {"FF FF 7F 00 12", CKR_OK, 0x7F00},
      {"00 00 40", CKR_DEVICE_ERROR, 0},
  };
  for (const Case& c : totals) {
    card.data[0x89] = hexBytes(c.total);
    (void)cardfs_invalidateCache(&ctx);
    CK_ULONG n = 1;
    EXPECT_EQ(cardosToken.GetTokenTotalMem(&ctx, &n), c.rv) << c.total;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(n, c.bytes) << c.total;
    }
  }
  // The free figure is the big-endian number in the first two bytes and is taken as bytes even
  // when small: 01 00 is 256. A third byte is ignored, a single byte is a device error.
  const Case frees[] = {{"01 00", CKR_OK, 256}, {"12 34 56", CKR_OK, 0x1234}, {"01", CKR_DEVICE_ERROR, 0}};
  for (const Case& c : frees) {
    card.data[0x8A] = hexBytes(c.total);
    (void)cardfs_invalidateCache(&ctx);
    CK_ULONG n = 1;
    EXPECT_EQ(cardosToken.GetTokenFreeMem(&ctx, &n), c.rv) << c.total;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(n, c.bytes) << c.total;
    }
  }
}

TEST_F(CardosEngine, HasPackageWalksTheEntries) {
  useVersion(0x06C8);
  // A whole entry, tag and length included: E1, a length of 9 and nine bytes make 11. The walk
  // steps by the length, so in the first case below it skips 2 + 12 = 14 bytes to reach this
  // entry.
  const uint8_t rsa[11] = {0xE1, 0x09, 0x01, 0x04, 0x1C, 0x01, 0xC8, 0x06, 0x8F, 0x01, 0x01};
  struct Case {
    const char* list;
    int found;
  } const cases[] = {
      {"E1 0C 70 04 64 01 C8 06 8F 01 01 AA BB CC  E1 09 01 04 1C 01 C8 06 8F 01 01", 1},  // second entry
      {"E1 09 01 04 1C 01 C8 06 8F 01 01", 1},
      {"E1 09 01 04 1C 01 C8 06 8F 01", 0},  // truncated
      {"E2 09 70 04 64 01 C8 06 8F 01 01  E1 09 01 04 1C 01 C8 06 8F 01 01",
       0},  // walk stops at a foreign tag
      {"", 0},
  };
  for (const Case& c : cases) {
    card.data[0x88] = hexBytes(c.list);
    (void)cardfs_invalidateCache(&ctx);
    EXPECT_EQ(cardosHasPackage(&ctx, rsa), c.found) << c.list;
  }
  card.data.erase(0x88);
  (void)cardfs_invalidateCache(&ctx);
  // This function answers 0 both for a missing list and for one without the entry. Callers that
  // must tell a failed read from "no" need the query functions, which return an error code.
  EXPECT_EQ(cardosHasPackage(&ctx, rsa), 0);
}

// Up to version 0x05C8 the limit is 1024 bits and from 0x07C8 it is 2048, in both cases without
// looking for a package. Only 0x06C8 depends on the package list, so it appears twice.
TEST_F(CardosEngine, HardwareCapsFollowTheOsVersionAndPackages) {
  struct Case {
    uint16_t version;
    const char* packages;
    uint32_t rsaMax;
  } const cases[] = {
      {0x05C8, "", 1024}, {0x06C8, "", 1024}, {0x06C8, "E1 09 01 04 1C 01 C8 06 8F 01 01", 2048},
      {0x07C8, "", 2048}, {0x08C8, "", 2048}, {0x09C8, "", 2048},
  };
  for (const Case& c : cases) {
    useVersion(c.version);
    card.data[0x88] = hexBytes(c.packages);
    (void)cardfs_invalidateCache(&ctx);
    HardwareCaps caps;
    // Filled with a pattern first, so that a field GetHardwareCaps forgets to set shows up in the
    // checks instead of passing as 0.
    std::memset(&caps, 0xEE, sizeof caps);
    ASSERT_EQ(cardosToken.GetHardwareCaps(&ctx, &caps), CKR_OK);
    EXPECT_EQ(caps.rsaMaxKeyBitSize, c.rsaMax) << std::hex << c.version;
    EXPECT_EQ(caps.rndGenerate, 1u);
    EXPECT_EQ(caps.rsaPrivate, 1u);
    EXPECT_EQ(caps.rsaGenerate, 1u);
    EXPECT_EQ(caps.fips, 0u);
    EXPECT_EQ(caps.rsaMinKeyBitSize, 512u);
    EXPECT_EQ(caps.engineSpecific, 16u);
    EXPECT_EQ(caps.hotp, 1u);
    EXPECT_EQ(caps.hotpMinKeySize, 20u);
    EXPECT_EQ(caps.hotpMaxKeySize, 32u);
    EXPECT_EQ(caps.startKeyType, int32_t(CKK_DES2));
    EXPECT_EQ(caps.strictFips, 0u);
  }
}

// The capabilities that depend on the card (FIPS mode of the format5
// version file, the RSA-2048 package of 4.2 cards) are not given for a card
// that fails the question: a FIPS card would otherwise show 2048-bit keys.
TEST_F(CardosEngine, HardwareCapsOfACardThatFailsTheQuestion) {
  const Path version = {0x6666, 0x5000, 0x000A};
  card.files[kF5Marker] = Bytes(16, 0x55);
  // This version file makes the token a FIPS token, which lowers the limit to 1024 although the
  // same card version gives 2048 without it. Guessing on a failed read would therefore show the
  // wrong key size.
  card.files[version] = {5, 1, 0xFF, 0, 5, 0};
  ctx.layoutKind = 5;
  HardwareCaps caps;
  (void)cardfs_invalidateCache(&ctx);
  ASSERT_EQ(cardosToken.GetHardwareCaps(&ctx, &caps), CKR_OK);
  EXPECT_EQ(caps.fips, 1u);
  EXPECT_EQ(caps.rsaMaxKeyBitSize, 1024u);
  for (const char* sw : {"6581", "6A84"}) {
    // Only READ BINARY fails here. The files can still be selected, so the version file is known
    // to exist and its contents are what cannot be had.
    slot.fallback = [this, sw](const Bytes& c) {
      return c.size() > 1 && c[1] == 0xB0 ? hexBytes(sw) : card.answer(c);
    };
    (void)cardfs_invalidateCache(&ctx);
    EXPECT_EQ(cardosToken.GetHardwareCaps(&ctx, &caps), CKR_DEVICE_ERROR) << sw;
  }
  // A 4.2 card's package list.
  ctx.layoutKind = 4;
  useVersion(0x06C8);
  card.data[0x88] = hexBytes("E1 09 01 04 1C 01 C8 06 8F 01 01");
  // Refuses just the package list and lets all other questions through, so the device error below
  // can come from nothing else. Once the list can be read the same card gives 2048.
  slot.fallback = [this](const Bytes& c) {
    return c.size() > 3 && c[1] == 0xCA && c[3] == 0x88 ? hexBytes("6581") : card.answer(c);
  };
  (void)cardfs_invalidateCache(&ctx);
  EXPECT_EQ(cardosToken.GetHardwareCaps(&ctx, &caps), CKR_DEVICE_ERROR);
  slot.fallback = [this](const Bytes& c) { return card.answer(c); };
  (void)cardfs_invalidateCache(&ctx);
  ASSERT_EQ(cardosToken.GetHardwareCaps(&ctx, &caps), CKR_OK);
  EXPECT_EQ(caps.rsaMaxKeyBitSize, 2048u);
}

// The package entry names the card version it belongs to, low byte first, and must match the
// version from the ATR. An entry ending in C8 08 8F 01 01 counts on 0x08C8 but not on 0x09C8, and
// 0x07C8 does not accept the 0x09C8 entry.
TEST_F(CardosEngine, HmacSha1PackageByOsVersion) {
  struct Case {
    uint16_t version;
    const char* packages;
    int found;
  } const cases[] = {
      {0x06C8, "E1 09 70 04 64 01 C8 06 8F 01 01", 1},
      {0x08C8, "E1 09 40 04 64 03 C8 08 8F 01 01", 1},
      {0x09C8, "E1 09 40 04 64 03 C8 09 8F 01 01", 1},
      {0x09C8, "E1 09 40 04 64 03 C8 08 8F 01 01", 0},  // another version's package
      {0x07C8, "E1 09 40 04 64 03 C8 09 8F 01 01", 0},
  };
  for (const Case& c : cases) {
    useVersion(c.version);
    card.data[0x88] = hexBytes(c.packages);
    (void)cardfs_invalidateCache(&ctx);
    EXPECT_EQ(cardosHasHmacSha1(&ctx), c.found) << std::hex << c.version;
  }
}

// ---- Random numbers ----------------------------------------------------------------------------

TEST_F(CardosEngine, RandomComesInChallengesOfAtMost32Bytes) {
  // 70 bytes take challenges of 32, 32 and 6, so the last one asks only for what is left. Exactly
  // three commands also means that no file is selected for it.
  Bytes out(70, 0);
  ASSERT_EQ(cardosToken.GenerateRandom(&ctx, out.data(), out.size()), CKR_OK);
  ASSERT_EQ(slot.sent.size(), 3u);
  EXPECT_EQ(toHex(slot.sent[0]), toHex(hexBytes("00 84 00 00 20")));
  EXPECT_EQ(toHex(slot.sent[1]), toHex(hexBytes("00 84 00 00 20")));
  EXPECT_EQ(toHex(slot.sent[2]), toHex(hexBytes("00 84 00 00 06")));
  EXPECT_EQ(out, Bytes(70, 0x5A));

  // Clearing the slot drops the fallback too, so it is set again. The scripted answers come first:
  // one good challenge, then a refusal. Two commands sent show that the engine stops at the
  // failure and does not go on to the third.
  slot.clear();
  slot.fallback = [this](const Bytes& c) { return card.answer(c); };
  slot.expect("00 84 00 00 20", MiniCard::sw(Bytes(32, 1)));
  slot.expect("00 84 00 00 20", "6F00");
  EXPECT_NE(cardosToken.GenerateRandom(&ctx, out.data(), out.size()), CKR_OK);
  EXPECT_EQ(slot.sent.size(), 2u);
}

// The two counters are 16-bit values, low byte first, at offsets 12 and 14 of the card's record,
// and are handed out plus one: 34 12 is 0x1234 and becomes 0x1235. Without the record both become
// 0. The function returns no status, so its caller cannot tell a missing record from counters at
// zero.
TEST_F(CardosEngine, MinidriverCountersFollowTheCacheFile) {
  uint8_t state[CARD_MD_STATE_SIZE];
  std::memset(state, 0xEE, sizeof state);
  Bytes rec(20, 0);
  rec[12] = 0x34, rec[13] = 0x12, rec[14] = 0xFF, rec[15] = 0xFF;
  card.files[{0x6666, 0x5000, 0xB000, 0x0002}] = rec;
  cardReadMinidriverCache(&ctx, state);
  uint16_t c1 = 0, c2 = 0;
  std::memcpy(&c1, state + CARD_MD_STATE_COUNTER1, 2);
  std::memcpy(&c2, state + CARD_MD_STATE_COUNTER2, 2);
  EXPECT_EQ(c1, 0x1235);
  EXPECT_EQ(c2, 0x0000);      // 0xFFFF plus 1 wraps
  EXPECT_EQ(state[0], 0xEE);  // the rest of the area is left alone
  card.files.clear();
  (void)cardfs_invalidateCache(&ctx);
  cardReadMinidriverCache(&ctx, state);
  std::memcpy(&c1, state + CARD_MD_STATE_COUNTER1, 2);
  std::memcpy(&c2, state + CARD_MD_STATE_COUNTER2, 2);
  EXPECT_EQ(c1, 0);
  EXPECT_EQ(c2, 0);
}

// The low byte of the word is the major version and the high byte the minor one, so a word of
// 0x0102 would read as 2.1. The output starts at 9.9 so that the firmware's 0.0 is shown to be
// written.
TEST_F(CardosEngine, VersionsAreTheFirmwareWordsSplitIntoMajorAndMinor) {
  CK_VERSION hw{9, 9}, fw{9, 9};
  ASSERT_EQ(cardosToken.GetTokenHW(&ctx, &hw), CKR_OK);
  ASSERT_EQ(cardosToken.GetTokenFW(&ctx, &fw), CKR_OK);
  const uint16_t hwWord = fwGetHardwareVersion(&ctx), fwWord = fwGetVersion(&ctx);
  EXPECT_EQ(hw.major, hwWord & 0xFF);
  EXPECT_EQ(hw.minor, hwWord >> 8);
  EXPECT_EQ(fw.major, 0);  // a plain card has no token firmware
  EXPECT_EQ(fw.minor, 0);
  EXPECT_EQ(fwWord, 0);
}

// ---- Token object -------------------------------------------------------------------------------

struct Attr {
  TemplateAttr a{};
  unsigned char buf[64] = {};
  // data points into this object's own buffer, so a copy would still write to the first one; use
  // each Attr where it was made. A negative capacity gives a null pointer and size 0, the form
  // that asks only for the length.
  Attr(CK_ATTRIBUTE_TYPE type, int32_t capacity = 64) {
    a.type = type;
    a.data = capacity >= 0 ? buf : nullptr;
    a.size = capacity >= 0 ? capacity : 0;
  }
  // One byte is a truth value. Otherwise the first four bytes are taken, the low half of a wider
  // CK_ULONG on a little-endian machine. "Not available", all bits set, therefore compares as
  // 0xFFFFFFFF at either width.
  CK_ULONG num() const {
    if (a.size == 1) return buf[0];
    uint32_t v = 0;
    std::memcpy(&v, buf, 4);
    return v;
  }
  // A size of zero or less gives an empty result, so an attribute that was not filled in compares
  // as empty.
  Bytes bytes() const { return Bytes(buf, buf + (a.size > 0 ? a.size : 0)); }
};

// The token-object attributes read from the card (colour, the HMAC-SHA1
// package) fail the read when the card fails the question, instead of
// showing a colourless token or one without HMAC-SHA1; a card that answers
// it holds no such thing shows none.
TEST_F(CardosEngine, TokenObjectAttributesOfACardThatFailsTheQuestion) {
  card.files[kF5Marker] = Bytes(16, 0x55);
  card.files[{0x6666, 0x5000, 0x000A}] = {5, 0, 3, 1, 5, 0};
  card.data[0x88] = hexBytes("E1 09 40 04 64 03 C8 09 8F 01 01");
  ctx.layoutKind = 5;
  struct Case {
    CK_ATTRIBUTE_TYPE type;
    uint8_t ins;         // the question's command
    CK_ULONG value;      // the answer of a card that answers
    CK_ULONG refusedAs;  // the answer when the card answers 6A88
  } const cases[] = {{VXCKA_COLOR, 0xB0, 3, 0xFFFFFFFFu}, {VXCKA_HMAC_SHA1, 0xCA, 1, 0}};
  // Each attribute is asked for four times: answered, failed in two ways, and refused with 6A88.
  // The failures must give CKR_DEVICE_ERROR. The refusal means the card holds no such thing, which
  // shows as no colour (0xFFFFFFFF) or no package (0).
  for (const Case& c : cases) {
    for (const char* sw : {"9000", "6581", "6A84", "6A88"}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.type << " " << sw);
      const std::string answer = sw;
      slot.fallback = [this, &c, answer](const Bytes& cmd) {
        return answer != "9000" && cmd.size() > 1 && cmd[1] == c.ins ? hexBytes(answer.c_str())
                                                                     : card.answer(cmd);
      };
      (void)cardfs_invalidateCache(&ctx);
      Attr v(c.type);
      const CK_RV rv = cardosReadTokenObjAttr(&ctx, &v.a);
      if (answer == "6581" || answer == "6A84") {
        EXPECT_EQ(rv, CKR_DEVICE_ERROR);
      } else {
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_EQ(v.num(), answer == "9000" ? c.value : c.refusedAs);
      }
    }
  }
}

// The minor number does not rise with the version word: 0x08C8 is 4.31 but 0x09C8 is 4.21.
// Comparing version words is thus not the same as comparing card versions.
TEST_F(CardosEngine, CardVersionByOsVersion) {
  struct Case {
    uint16_t version;
    uint8_t minor;
  } const cases[] = {{0x02C8, 0},  {0x03C8, 1},  {0x05C8, 10}, {0x06C8, 20},
                     {0x07C8, 30}, {0x08C8, 31}, {0x09C8, 21}};
  for (const Case& c : cases) {
    useVersion(c.version);
    Attr v(VXCKA_CARD_VERSION);
    ASSERT_EQ(cardosReadTokenObjAttr(&ctx, &v.a), CKR_OK);
    ASSERT_EQ(v.a.size, 2);
    EXPECT_EQ(v.buf[0], 4);
    EXPECT_EQ(v.buf[1], c.minor) << std::hex << c.version;
  }
}

TEST_F(CardosEngine, TokenObjectAttributes) {
  card.data[0x81] = cardId("01 23 45 67 89 AB");
  card.data[0x80] = Bytes{'C', 'a', 'r', 'd', 'O', 'S'};
  ctx.layoutKind = 0;
  ctx.tokenSerial = 0x1234;

  Attr id(VXCKA_CARD_ID);
  ASSERT_EQ(cardosReadTokenObjAttr(&ctx, &id.a), CKR_OK);
  EXPECT_EQ(id.bytes(), hexBytes("01 23 45 67 89 AB"));
  // One byte too few for the six-byte identifier. The call still returns CKR_OK and the trouble is
  // noted in the attribute's own error field, so that a template can go on with its other
  // attributes. A failing card, in contrast, fails the call.
  Attr small(VXCKA_CARD_ID, 5);
  ASSERT_EQ(cardosReadTokenObjAttr(&ctx, &small.a), CKR_OK);
  EXPECT_EQ(small.a.error, CKR_BUFFER_TOO_SMALL);
  Attr name(VXCKA_OS_NAME);
  ASSERT_EQ(cardosReadTokenObjAttr(&ctx, &name.a), CKR_OK);
  EXPECT_EQ(std::string(name.buf, name.buf + name.a.size), "CardOS");
  Attr shortName(VXCKA_OS_NAME, 3);
  ASSERT_EQ(cardosReadTokenObjAttr(&ctx, &shortName.a), CKR_OK);
  EXPECT_EQ(shortName.a.error, CKR_BUFFER_TOO_SMALL);

  struct Case {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG value;
  } const numbers[] = {
      {VXCKA_CARD_TYPE, 1},
      {VXCKA_TOKEN_ID, 0x1234},
      {VXCKA_FORMAT_VERSION, 0},
      {VXCKA_RSA_2048_SUPPORTED, 1},
      {VXCKA_OVERRIDE_RETRY_MAX, 1},
      {VXCKA_CRYPTO_LOCK_MODE, 0},
      {VXCKA_MINIDRIVER_COMPATIBLE, 0},
      {CKA_CLASS, CKO_HW_FEATURE},
      {CKA_PRIVATE, 0},
      {CKA_MODIFIABLE, 1},
      {CKA_HW_FEATURE_TYPE, vxckh_TokenObject},
      {VXCKA_MAY_INIT, 1},
      {VXCKA_VXV_TEMPORARY, 0},
  };
  for (const Case& c : numbers) {
    Attr x(c.type);
    ASSERT_EQ(cardosReadTokenObjAttr(&ctx, &x.a), CKR_OK);
    EXPECT_EQ(x.a.error, 0u) << std::hex << c.type;
    EXPECT_EQ(x.num(), c.value) << std::hex << c.type;
  }
  Attr unknown(CKA_VALUE);
  ASSERT_EQ(cardosReadTokenObjAttr(&ctx, &unknown.a), CKR_OK);
  // A type the token object does not have is also marked on the attribute alone and does not end
  // the read.
  EXPECT_EQ(unknown.a.error, CKR_ATTRIBUTE_TYPE_INVALID);
}

// These answers are the same for a generator whatever the card holds, so no generator files are
// set up. The secret is marked sensitive instead of being returned. The counter is not known at
// this level; cardosReadOTPAttr adds it from the card.
TEST_F(CardosEngine, CommonHotpAttributes) {
  struct Case {
    CK_ATTRIBUTE_TYPE type;
    CK_RV error;
    CK_ULONG value;
  } const cases[] = {
      {CKA_CLASS, 0, CKO_OTP_KEY},
      {CKA_KEY_TYPE, 0, CKK_HOTP},
      {CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE, 0},
      {CKA_SIGN, 0, 1},
      {CKA_ENCRYPT, 0, 0},
      {CKA_VALUE_LEN, 0, 0xFFFFFFFF},
      {CKA_OTP_LENGTH, 0, 6},
      {CKA_OTP_FORMAT, 0, 0},
      {CKA_OTP_USER_FRIENDLY_MODE, 0, 1},
      {CKA_OTP_COUNTER_REQUIREMENT, 0, 0},
      {CKA_TOKEN, CKR_ATTRIBUTE_TYPE_INVALID, 0},
      {CKA_OTP_COUNTER, CKR_ATTRIBUTE_TYPE_INVALID, 0},
  };
  for (const Case& c : cases) {
    Attr x(c.type);
    ASSERT_EQ(cardReadOTPAttr(&ctx, &x.a), CKR_OK);
    EXPECT_EQ(x.a.error, c.error) << std::hex << c.type;
    if (c.error == 0) {
      EXPECT_EQ(x.num(), c.value) << std::hex << c.type;
    }
  }
  Attr mech(CKA_ALLOWED_MECHANISMS);
  ASSERT_EQ(cardReadOTPAttr(&ctx, &mech.a), CKR_OK);
  ASSERT_EQ(mech.a.size, int32_t(sizeof(CK_MECHANISM_TYPE)));
  CK_MECHANISM_TYPE m = 0;
  std::memcpy(&m, mech.buf, sizeof m);
  EXPECT_EQ(m, CKM_HOTP);
  Attr date(CKA_START_DATE);
  ASSERT_EQ(cardReadOTPAttr(&ctx, &date.a), CKR_OK);
  EXPECT_EQ(date.bytes(), Bytes(8, 0));
}

// ---- HOTP on the card -----------------------------------------------------------------------------

class CardosOtp : public CardosEngine {
 protected:
  // The base set-up has to run first, as it fills the context. A generator needs both things added
  // here: a product whose firmware has OTP and the HMAC-SHA1 package of this card version. Taking
  // away either one is how later tests get a token without OTP.
  void SetUp() override {
    CardosEngine::SetUp();
    ctx.productId = 0x0700;
    card.data[0x88] = hexBytes("E1 09 40 04 64 03 C8 09 8F 01 01");
  }
};

TEST_F(CardosOtp, CounterIsReadFromTheCardEachTime) {
  card.files[kOtpCounter] = hexBytes("00 01 00 00 00 00 00 00");
  ASSERT_EQ(cardosIsOTPSupported(&ctx), 1);
  Attr size(CKA_OTP_COUNTER, -1);
  ASSERT_EQ(cardosReadOTPAttr(&ctx, &size.a), CKR_OK);
  EXPECT_EQ(size.a.size, 8);
  Attr c(CKA_OTP_COUNTER);
  ASSERT_EQ(cardosReadOTPAttr(&ctx, &c.a), CKR_OK);
  EXPECT_EQ(c.bytes(), hexBytes("00 00 00 00 00 00 01 00"));
  // The counter changes on the card while the cache is deliberately not emptied. 02 01 low byte
  // first is 0x0102, so a cached answer would still show 0x0100, and the read count must go up as
  // well.
  card.files[kOtpCounter] = hexBytes("02 01 00 00 00 00 00 00");
  const int reads = card.reads;
  Attr again(CKA_OTP_COUNTER);
  ASSERT_EQ(cardosReadOTPAttr(&ctx, &again.a), CKR_OK);
  EXPECT_EQ(again.bytes(), hexBytes("00 00 00 00 00 00 01 02"));
  EXPECT_GT(card.reads, reads);
  Attr small(CKA_OTP_COUNTER, 7);
  ASSERT_EQ(cardosReadOTPAttr(&ctx, &small.a), CKR_OK);
  EXPECT_EQ(small.a.error, CKR_BUFFER_TOO_SMALL);
}

// Three states in turn: no counter file, a counter whose update condition is still 00, and one
// with its conditions closed. Only the last is listed. The cache is emptied after each change so
// that the file's description is fetched again.
TEST_F(CardosOtp, ListsTheGeneratorWhenItsCounterExistsClosed) {
  ListNode found;
  listInit(&found);
  ctx.layoutKind = 5;
  ASSERT_EQ(cardosListOTP(&ctx, &found), CKR_OK);
  EXPECT_EQ(listSize(&found), 0u);
  // A counter whose update condition is still open is what a creation cut
  // short left (its starting value perhaps not written): no key.
  card.files[kOtpCounter] = Bytes(8, 0);
  (void)cardfs_invalidateCache(&ctx);
  ASSERT_EQ(cardosListOTP(&ctx, &found), CKR_OK);
  EXPECT_EQ(listSize(&found), 0u);
  card.acs[kOtpCounter] = hexBytes("00 14 FF FF FF 11 FF FF");
  (void)cardfs_invalidateCache(&ctx);
  ASSERT_EQ(cardosListOTP(&ctx, &found), CKR_OK);
  ASSERT_EQ(listSize(&found), 1u);
  EXPECT_EQ(reinterpret_cast<PtrListNode*>(found.next)->value, CARDOS_OTP_HANDLE_FORMAT5);
  listFreeAllByOffset(&found, 0);
}

// A card that cannot be asked is not one without the key: the listing gives
// the card's failure; a card without a package list has no generator.
TEST_F(CardosOtp, ListingGivesTheCardsFailureNeverNone) {
  ListNode found;
  listInit(&found);
  ctx.layoutKind = 5;
  card.files[kOtpCounter] = Bytes(8, 0);
  card.acs[kOtpCounter] = hexBytes("00 14 FF FF FF 11 FF FF");
  // The first commands refused: the key listed (a refused package read is
  // read again), or the card's failure with nothing listed; never "none".
  int failures = 0;
  // Refusing one more command each time moves the end of the refusals along the listing's command
  // sequence. An empty list together with CKR_OK is the one outcome ruled out, as a caller would
  // then take the key for absent.
  for (int refused = 1; refused <= 4; ++refused) {
    (void)cardfs_invalidateCache(&ctx);
    card.refuseNext = refused;
    const CK_RV rv = cardosListOTP(&ctx, &found);
    EXPECT_EQ(listSize(&found), rv == CKR_OK ? 1u : 0u) << refused;
    failures += rv != CKR_OK ? 1 : 0;
    listFreeAllByOffset(&found, 0);
    listInit(&found);
  }
  // Makes sure that at least one round really ended in a failure. If all refusals were made good
  // by a retry, the loop would prove nothing about reporting them.
  EXPECT_GT(failures, 0);
  card.refuseNext = 0;
  card.data.erase(0x88);
  (void)cardfs_invalidateCache(&ctx);
  ASSERT_EQ(cardosListOTP(&ctx, &found), CKR_OK);
  EXPECT_EQ(listSize(&found), 0u);
}

TEST_F(CardosOtp, DurationIsFixedWithoutTheMaySetOption) {
  // With these options the duration may not be changed, so the write is refused and no UPDATE
  // BINARY goes out. Reading it still works and gives 25, since no duration file exists.
  card.files[kOtpConfig] = hexBytes("02 01 00 00");
  Attr may(VXCKA_OTP_MAY_SET_DURATION);
  ASSERT_EQ(cardosReadOTPAttr(&ctx, &may.a), CKR_OK);
  EXPECT_EQ(may.num(), 0u);
  Template tmpl;
  tInit(&tmpl);
  ASSERT_EQ(tAddValue(&tmpl, VXCKA_OTP_DURATION, 40), CKR_OK);
  const size_t sent = slot.sent.size();
  EXPECT_EQ(cardosWriteOTP(&ctx, &tmpl), CKR_FUNCTION_FAILED);
  EXPECT_EQ(countSent(0xD6), 0);
  EXPECT_GE(slot.sent.size(), sent);
  tFree(&tmpl);
  Attr duration(VXCKA_OTP_DURATION);
  ASSERT_EQ(cardosReadOTPAttr(&ctx, &duration.a), CKR_OK);
  EXPECT_EQ(duration.num(), 25u);  // no duration file
}

TEST_F(CardosOtp, CreateRefusesBadTemplatesBeforeTouchingTheCard) {
  const unsigned char key[20] = {1, 2, 3};
  struct Case {
    const char* counter;
    CK_ULONG requirement;
    CK_BBOOL priv;
  } const cases[] = {
      {"00 00 00 01 00 00 00 00", 0, CK_FALSE},  // not big-endian
      {"00 00 00 00 00 00 01", 0, CK_FALSE},     // not 8 bytes
      {"", 1, CK_FALSE},
      {"", 0, CK_TRUE},
  };
  for (const Case& c : cases) {
    Template tmpl;
    tInit(&tmpl);
    ASSERT_EQ(tAddAttr(&tmpl, CKA_VALUE, key, sizeof key, nullptr), CKR_OK);
    const Bytes counter = hexBytes(c.counter);
    if (!counter.empty()) {
      ASSERT_EQ(tAddAttr(&tmpl, CKA_OTP_COUNTER, counter.data(), int32_t(counter.size()), nullptr), CKR_OK);
    }
    ASSERT_EQ(tAddValue(&tmpl, CKA_OTP_COUNTER_REQUIREMENT, c.requirement), CKR_OK);
    ASSERT_EQ(tAddValue(&tmpl, CKA_PRIVATE, c.priv), CKR_OK);
    slot.sent.clear();
    EngineHandle h = 0;
    EXPECT_EQ(cardosCreateOTP(&ctx, &tmpl, &h), CKR_ATTRIBUTE_VALUE_INVALID) << c.counter;
    EXPECT_EQ(countSent(0xE0), 0);  // nothing created
    EXPECT_EQ(countSent(0xE4), 0);  // nothing deleted
    tFree(&tmpl);
  }
  // Without OTP in the firmware the creation ends with CKR_FUNCTION_FAILED even for an empty
  // template, so the caller learns that the token cannot do it, not that the values were wrong.
  ctx.productId = 0x0600;  // firmware without OTP
  Template tmpl;
  tInit(&tmpl);
  EngineHandle h = 0;
  EXPECT_EQ(cardosCreateOTP(&ctx, &tmpl, &h), CKR_FUNCTION_FAILED);
  tFree(&tmpl);
}

// The HMAC-SHA1 package question of a key creation: a card that does not
// answer it fails the creation with CKR_DEVICE_ERROR (nothing created), not
// as a token without OTP.
TEST_F(CardosOtp, CreateWhosePackageQuestionFailsIsADeviceError) {
  const uint8_t key[20] = {1};
  Template tmpl;
  tInit(&tmpl);
  ASSERT_EQ(tAddAttr(&tmpl, CKA_VALUE, key, sizeof key, nullptr), CKR_OK);
  (void)cardfs_invalidateCache(&ctx);
  card.refuseNext = 2;  // the login condition's SELECT, then the package list
  slot.sent.clear();
  EngineHandle h = 0;
  EXPECT_EQ(cardosCreateOTP(&ctx, &tmpl, &h), CK_RV(CKR_DEVICE_ERROR));
  EXPECT_EQ(countSent(0xE0), 0);
  card.refuseNext = 0;
  card.data.erase(0x88);  // no package list: no generator
  (void)cardfs_invalidateCache(&ctx);
  // A card that answers but has no package list gives CKR_FUNCTION_FAILED. The same template gave
  // CKR_DEVICE_ERROR above, so a caller can tell "try again" from "not possible".
  EXPECT_EQ(cardosCreateOTP(&ctx, &tmpl, &h), CK_RV(CKR_FUNCTION_FAILED));
  tFree(&tmpl);
}

// The CardOS version comes from the ATR: a reader that cannot give it leaves
// the package questions unanswered (a device error), not answered "no".
TEST_F(CardosOtp, UnreadableAtrLeavesThePackageQuestionsUnanswered) {
  const uint16_t version = ctx.osVersion;
  // A version already known would spare the engine the ATR, so it is cleared to let the reader's
  // failure reach the queries. Each of them has to pass the error on instead of writing "no" to
  // its result.
  ctx.osVersion = 0;
  slot.atrResult = CKR_DEVICE_ERROR;
  int has = 7;
  EXPECT_EQ(cardosQueryHmacSha1(&ctx, &has), CK_RV(CKR_DEVICE_ERROR));
  EXPECT_EQ(cardosQueryRsa2048(&ctx, &has), CK_RV(CKR_DEVICE_ERROR));
  EXPECT_EQ(cardosQuerySha1Supported(&ctx, &has), CK_RV(CKR_DEVICE_ERROR));
  EXPECT_EQ(cardosOTPKeyTypeSupported(&ctx), CK_RV(CKR_DEVICE_ERROR));
  slot.atrResult = CKR_OK;
  ctx.osVersion = version;
  EXPECT_EQ(cardosQueryHmacSha1(&ctx, &has), CKR_OK);
  EXPECT_EQ(cardosOTPKeyTypeSupported(&ctx), CKR_OK);
}

TEST_F(CardosOtp, CalculateTurnsTheFirmwareHmacIntoSixDigits) {
  vxtest::FakeFirmware fw(slot);
  // RFC 4226 appendix D: key "12345678901234567890", counter 0.
  fw.answer(0xA5, 0, 1, hexBytes("cc93cf18508d94934c64b65d8ba7667fb7cde4b0"));
  fw.answer(0xA5, 0, 2, hexBytes("75a48a19d4cbe100644e8ac1397eea747a2d33ab"));  // counter 1
  ctx.layoutKind = 5;
  ctx.userLoggedIn = 1;
  unsigned char out[6] = {};
  ASSERT_EQ(cardosToken.CalculateOTP(&ctx, 0, out), CKR_OK);
  // The last half-byte of the HMAC is 0, so the four bytes from offset 0 are used: cc93cf18,
  // without its top bit 4c93cf18, is 1284755224, and its last six digits are 755224.
  EXPECT_EQ(std::string(out, out + 6), "755224");
  ASSERT_EQ(cardosToken.CalculateOTP(&ctx, 1, out), CKR_OK);
  // Here the last half-byte is b, so the bytes start at offset 11: c1397eea without its top bit is
  // 41397eea, or 1094287082, giving 287082. The output is six digits without a terminator, hence
  // the explicit range.
  EXPECT_EQ(std::string(out, out + 6), "287082");
  // A card that requires a login, no login and no saved keys: the firmware
  // is not asked.
  card.files[{0x6666, 0x5000, 0x000F}] = Bytes(43, 0);
  ctx.userLoggedIn = 0;
  const size_t asked = fw.log.size();
  EXPECT_EQ(cardosToken.CalculateOTP(&ctx, 0, out), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(fw.log.size(), asked);
}

class CardosOtpCreate : public CardosOtp {
 protected:
  void SetUp() override {
    CardosOtp::SetUp();
    // The two parent directories must exist for the engine to select them; the generator's own
    // directory is left out because creating it is part of what is tested.
    card.dirs = {{0x6666}, {0x6666, 0x5000}};
    card.files[{0x6666, 0x5000, 0x000F}] = Bytes(43, 0);  // a user PIN: login required
    ctx.layoutKind = 5;
    ctx.userLoggedIn = 1;
    tInit(&tmpl);
  }
  void TearDown() override {
    // The template is freed before the base class takes down the caches, the reverse of the order
    // in SetUp. Tests that use the fixture's template do not free it themselves.
    tFree(&tmpl);
    CardosOtp::TearDown();
  }
  // Looks in each command on its own, so bytes split over two commands are not found. Both sides
  // go through toHex, which makes spacing and letter case in the argument irrelevant.
  bool sentContains(const char* hex) const {
    const std::string h = toHex(hexBytes(hex));
    for (const Bytes& c : slot.sent)
      if (toHex(c).find(h) != std::string::npos) return true;
    return false;
  }
  Template tmpl;
  const unsigned char key[20] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
                                 '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
};

TEST_F(CardosOtpCreate, BuildsTheGeneratorFilesAndArmsTheFirmware) {
  vxtest::FakeFirmware fw(slot);
  fw.answer(0xA7, 0, 0, {});
  const Bytes counter = hexBytes("00 00 00 00 00 00 01 00");
  ASSERT_EQ(tAddAttr(&tmpl, CKA_VALUE, key, sizeof key, nullptr), CKR_OK);
  ASSERT_EQ(tAddAttr(&tmpl, CKA_OTP_COUNTER, counter.data(), 8, nullptr), CKR_OK);
  ASSERT_EQ(tAddValue(&tmpl, VXCKA_OTP_MAY_SET_DURATION, CK_TRUE), CKR_OK);
  TemplateAttr* given = nullptr;  // given by the caller, not a default of the object layer
  ASSERT_EQ(tAddValue(&tmpl, VXCKA_OTP_DURATION, 40, &given), CKR_OK);
  // The entry is marked as the caller's own value. Left as a default of the object layer, it would
  // not stand for a duration somebody asked for.
  given->adjusted = 0;
  EngineHandle h = 0;
  ASSERT_EQ(cardosCreateOTP(&ctx, &tmpl, &h), CKR_OK);
  EXPECT_EQ(h, CARDOS_OTP_HANDLE_FORMAT5);
  EXPECT_EQ(card.dirs.count(kOtpDir), 1u);
  EXPECT_EQ(card.files[kOtpCounter], hexBytes("00 01 00 00 00 00 00 00"));
  // Compare 02 01 00 00 in the fixed-duration test: the third byte is what differs when the
  // duration may be set. The duration itself is stored as four bytes, low byte first, so 40
  // becomes 28 00 00 00.
  EXPECT_EQ(card.files[kOtpConfig], hexBytes("02 01 02 00"));
  EXPECT_EQ(card.files[kOtpDuration], hexBytes("28 00 00 00"));
  EXPECT_EQ(card.files.count(kOtpProtect), 1u);
  // The protect file is created with its final conditions: L is the user key.
  EXPECT_TRUE(sentContains("86 06 11 FF FF FF FF 11"));
  // The key object carries the HMAC key.
  EXPECT_TRUE(sentContains("31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 30"));
  // Guard, init and the set-up status went to the firmware.
  EXPECT_EQ(fw.requestsHex().size(), 3u);

  Attr c(CKA_OTP_COUNTER);
  ASSERT_EQ(cardosReadOTPAttr(&ctx, &c.a), CKR_OK);
  EXPECT_EQ(c.bytes(), counter);
  Attr may(VXCKA_OTP_MAY_SET_DURATION);
  ASSERT_EQ(cardosReadOTPAttr(&ctx, &may.a), CKR_OK);
  EXPECT_EQ(may.num(), 1u);
  Template change;
  tInit(&change);
  ASSERT_EQ(tAddValue(&change, VXCKA_OTP_DURATION, 60), CKR_OK);
  EXPECT_EQ(cardosWriteOTP(&ctx, &change), CKR_OK);
  tFree(&change);
  // The new duration reaches the card's file, 60 being 3C, and the read below returns it, so the
  // write must not leave the old value of 40 in the cache.
  EXPECT_EQ(card.files[kOtpDuration], hexBytes("3C 00 00 00"));
  Attr d(VXCKA_OTP_DURATION);
  ASSERT_EQ(cardosReadOTPAttr(&ctx, &d.a), CKR_OK);
  EXPECT_EQ(d.num(), 60u);

  ListNode found;
  listInit(&found);
  ASSERT_EQ(cardosListOTP(&ctx, &found), CKR_OK);
  EXPECT_EQ(listSize(&found), 1u);
  listFreeAllByOffset(&found, 0);
  // A refused delete is reported, never taken for done; the counter goes
  // first, so a refusal there leaves the key whole and listed.
  card.refuseDeletes = 1;
  EXPECT_NE(cardosDelOTP(&ctx), CKR_OK);
  EXPECT_EQ(card.files.count(kOtpCounter), 1u);
  EXPECT_EQ(card.files.count(kOtpConfig), 1u);
  // The repeat finishes.
  ASSERT_EQ(cardosDelOTP(&ctx), CKR_OK);
  EXPECT_EQ(card.dirs.count(kOtpDir), 0u);
  // Checked apart from the directory, because the mini card keeps the files of a deleted
  // directory; the engine must have deleted the counter by its own command.
  EXPECT_EQ(card.files.count(kOtpCounter), 0u);
}

TEST_F(CardosOtpCreate, AFailedCreationRemovesWhatItMade) {
  vxtest::FakeFirmware fw(slot);
  fw.hostToDeviceResult = CKR_DEVICE_ERROR;  // the firmware refuses to arm the generator
  ASSERT_EQ(tAddAttr(&tmpl, CKA_VALUE, key, sizeof key, nullptr), CKR_OK);
  EngineHandle h = 0;
  EXPECT_EQ(cardosCreateOTP(&ctx, &tmpl, &h), CKR_DEVICE_ERROR);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(card.dirs.count(kOtpDir), 0u);
  // Generator files are the ones with four identifiers on this card. The login file, with three,
  // was there before and may stay, so the check covers just what the creation made.
  for (const auto& f : card.files) EXPECT_NE(f.first.size(), 4u);
}

// A counter still open (a creation with a starting value cut short before
// the counter's conditions were closed) is no key: the next creation removes
// it with the rest and makes the generator whole.
TEST_F(CardosOtpCreate, AnOpenCounterLeftBehindIsRemovedByTheNextCreation) {
  vxtest::FakeFirmware fw(slot);
  fw.answer(0xA7, 0, 0, {});
  card.dirs.insert(kOtpDir);
  // No access conditions are given, so the card reports the open default and the counter counts as
  // a leftover. The new value 3 must replace it, stored as 03 followed by zeros.
  card.files[kOtpCounter] = Bytes(8, 0);
  const Bytes counter = hexBytes("00 00 00 00 00 00 00 03");
  ASSERT_EQ(tAddAttr(&tmpl, CKA_VALUE, key, sizeof key, nullptr), CKR_OK);
  ASSERT_EQ(tAddAttr(&tmpl, CKA_OTP_COUNTER, counter.data(), 8, nullptr), CKR_OK);
  EngineHandle h = 0;
  ASSERT_EQ(cardosCreateOTP(&ctx, &tmpl, &h), CKR_OK);
  EXPECT_EQ(h, CARDOS_OTP_HANDLE_FORMAT5);
  EXPECT_EQ(card.files[kOtpCounter], hexBytes("03 00 00 00 00 00 00 00"));
  EXPECT_GE(countSent(0xE4), 2);  // the counter and the DF went first
}

TEST_F(CardosOtpCreate, AnExistingGeneratorIsLeftAlone) {
  card.dirs.insert(kOtpDir);
  card.files[kOtpCounter] = hexBytes("05 00 00 00 00 00 00 00");
  // The closed conditions are what make this counter a finished key; the test before has the same
  // file without them and expects it to be replaced. Here the creation must fail and keep the
  // count of 5, as starting over would put the generator out of step.
  card.acs[kOtpCounter] = hexBytes("00 14 FF FF FF 11 FF FF");
  ASSERT_EQ(tAddAttr(&tmpl, CKA_VALUE, key, sizeof key, nullptr), CKR_OK);
  EngineHandle h = 0;
  EXPECT_NE(cardosCreateOTP(&ctx, &tmpl, &h), CKR_OK);
  EXPECT_EQ(card.dirs.count(kOtpDir), 1u);
  EXPECT_EQ(card.files[kOtpCounter], hexBytes("05 00 00 00 00 00 00 00"));
}

}  // namespace
