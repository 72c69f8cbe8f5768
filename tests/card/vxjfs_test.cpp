// Applet file-system engine: the table, the access-kind positions, file
// creation rules, the records filled from select and object information,
// public keys, and the commands each adapter sends.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "PKCS11/pkcs.h"
#include "card/fsengine.h"
#include "card/vxj.h"
#include "card/vxjfs.h"
#include "support/doubles/applet_reference.h"
#include "support/doubles/card_slot.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

using vxjref::cat;
using vxjref::range;
using vxtest::Bytes;
using vxtest::CardSlot;
using vxtest::hexBytes;
using vxtest::toHex;

namespace {

// Gives each test a context on a fresh scripted slot and reaches the adapters through the engine
// table. A test of an adapter thus also exercises the table entry that leads to it.
struct AppletFs : ::testing::Test {
  CardSlot slot;
  CardContext ctx{};
  const FileSystemEngine& fs = vxj_FileSystemEngine;
  void SetUp() override {
    slot.attach(&ctx);
    ctx.appletSelected = 1;
  }
};

// The compiler accepts swapped entries when their function types agree, and a caller would then
// run the wrong operation. Comparing every pointer with the adapter of its name catches that.
TEST_F(AppletFs, TableHoldsTheAdaptersInSlotOrder) {
  EXPECT_EQ(fs.kind, 2u);
  EXPECT_EQ(Bytes(fs.fileType, fs.fileType + 4), hexBytes("01 02 14 00"));
  EXPECT_EQ(fs.acIndex, &vxj_fs_acIndex);
  EXPECT_EQ(fs.SetMarker, &vxjSetMarker);
  EXPECT_EQ(fs.select, &vxj_fs_select);
  EXPECT_EQ(fs.directory, &vxj_fs_directory);
  EXPECT_EQ(fs.deleteFile, &vxj_fs_delete);
  EXPECT_EQ(fs.create, &vxj_fs_create);
  EXPECT_EQ(fs.resize, &vxj_fs_resize);
  EXPECT_EQ(fs.read, &vxj_fs_read);
  EXPECT_EQ(fs.write, &vxj_fs_write);
  EXPECT_EQ(fs.setAC, &vxj_fs_setAC);
  EXPECT_EQ(fs.getData, &vxj_fs_getData);
  EXPECT_EQ(fs.getCfgBlock, &vxj_fs_getCfgBlock);
  EXPECT_EQ(fs.getObjectInfo, &vxj_fs_getObjectInfo);
  EXPECT_EQ(fs.setObjectAC, &vxj_fs_setObjectAC);
  EXPECT_EQ(fs.getPubKey, &vxj_fs_getPubKey);
  EXPECT_EQ(fs.deleteObject, &vxj_fs_deleteObject);
  EXPECT_EQ(fs.getChallenge, &vxj_fs_getChallenge);
  EXPECT_EQ(fs.extAuthenticate, &vxj_fs_extAuthenticate);
}

TEST_F(AppletFs, AccessKindPositions) {
  // The index is the access kind, the value its position in the applet's access array, and -1
  // means that the kind has none. Several kinds may share a position: 3, 8 and 11 all lead to 0.
  const int expected[] = {-1, 1, 4, 0, 2, 3, -1, -1, 0, 2, -1, 0, 3, 5, 4, -1, -1, -1};
  for (int kind = 0; kind < int(std::size(expected)); ++kind) EXPECT_EQ(fs.acIndex(kind), expected[kind]) << kind;
  // Values outside the table, negative ones included, must give -1 as well and not read beyond it.
  EXPECT_EQ(fs.acIndex(-3), -1);
  EXPECT_EQ(fs.acIndex(255), -1);
}

TEST_F(AppletFs, CreateRules) {
  // The engine's array has ten positions while the applet takes eight. The distinct values show
  // which are used: 00 to 44 are sent, 55 to 77 are replaced by FF and then trimmed, and 88 and 99
  // never reach the command.
  const uint8_t ac[FS_AC_SIZE] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  const Bytes d200 = range(200, 1), d201 = range(201, 1);
  // Positions 5 to 7 become FF and are not sent.
  slot.expect("80 16 01 00 12 01 01 02 02 02 50 01 03 02 00 10 04 05 00 11 22 33 44", "90 00");
  EXPECT_EQ(fs.create(&ctx, 2, 0x5001, 0x10, ac, nullptr, nullptr), 0UL);
  // A directory is created with size 0.
  slot.expect("80 16 01 00 12 01 01 01 02 02 50 00 03 02 00 00 04 05 00 11 22 33 44", "90 00");
  // The caller asks for 0x40, but the command carries 03 02 00 00.
  EXPECT_EQ(fs.create(&ctx, 1, 0x5000, 0x40, ac, nullptr, nullptr), 0UL);
  EXPECT_TRUE(slot.ok()) << slot.report();
  // Initial data: never for a directory, at most 200 bytes for a file.
  EXPECT_EQ(fs.create(&ctx, 1, 0x5000, 0, ac, nullptr, d200.data()), VX_E_GENERIC);
  // One byte above the limit gives its own error code, which lets a caller tell this from a failed
  // creation.
  EXPECT_EQ(fs.create(&ctx, 2, 0x5002, 201, ac, nullptr, d201.data()), FS_E_NOT_OFFERED);
  // Only the two creations above reached the card, so both refusals came before any command was
  // sent.
  EXPECT_EQ(slot.apduCalls, 2);
  // The size doubles as the length of the initial data, so C8 appears in tag 03 and again after
  // tag 10. The total is 3 + 4 + 4 + 7 + 3 + 202 = 223, or DF. The SM array is trimmed to its
  // first byte, 07.
  slot.expect(cat({hexBytes("80 16 01 00 DF 01 01 02 02 02 50 02 03 02 00 C8 04 05 00 11 22 33 44 05 01 07 10 C8"),
                   d200}),
              hexBytes("90 00"));
  const uint8_t sm[24] = {0x07};
  EXPECT_EQ(fs.create(&ctx, 2, 0x5002, 200, ac, sm, d200.data()), 0UL);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

TEST_F(AppletFs, SelectFillsTheFileRecord) {
  const uint16_t path[2] = {0x6666, 0x5000};
  slot.expect("00 A4 08 04 04 66 66 50 00 00", "01 01 02 02 02 50 00 03 02 01 02 04 08 00 11 22 33 44 FF FF FF 90 00");
  FsFileInfo info;
  std::memset(&info, 0, sizeof info);
  // Marks the two positions that the applet's eight-byte access array cannot fill, so that an
  // overlong copy would be seen.
  info.ac[8] = 0xAB;
  info.ac[9] = 0xCD;
  ASSERT_EQ(fs.select(&ctx, path, 2, &info), 0UL);
  EXPECT_EQ(fsInfoFid(&info), 0x5000);
  EXPECT_EQ(fsInfoSize(&info), 0x0102);
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(info.zero, 0);
  // Positions 8 and 9 stay as they were.
  EXPECT_EQ(Bytes(info.ac, info.ac + 10), hexBytes("00 11 22 33 44 FF FF FF AB CD"));
  // Without a record: no information asked.
  slot.expect("00 A4 00 0C", "90 00");
  EXPECT_EQ(fs.select(&ctx, nullptr, 0, nullptr), 0UL);
  // A failure leaves the record alone.
  slot.expect("00 A4 08 04 04 66 66 50 00 00", "6A 82");
  // The whole record is compared afterwards, so a partial update before the error would be
  // noticed, whichever field it touched.
  FsFileInfo before = info;
  EXPECT_EQ(fs.select(&ctx, path, 2, &info), VX_E_NOT_FOUND);
  EXPECT_EQ(0, std::memcmp(&before, &info, sizeof info));
  EXPECT_TRUE(slot.ok()) << slot.report();
}

TEST_F(AppletFs, DirectoryAllocatesOrFillsTheCallersArray) {
  slot.expect("80 01 00 00 04 09 02 00 00 00", "0A 04 00 01 00 02 0B 01 00 90 00");
  // A null list asks the adapter to allocate, and the block then belongs to the caller. The count
  // is only a result in this mode: the 99 is replaced and does not act as a limit.
  uint16_t* list = nullptr;
  CK_ULONG count = 99;
  ASSERT_EQ(fs.directory(&ctx, &list, &count), 0UL);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::vector<uint16_t>(list, list + 2), (std::vector<uint16_t>{1, 2}));
  vxFreeMemory(list);

  // With a list of the caller's own, the count enters as its capacity. The pointer must stay the
  // same, which shows that the array was filled in place and nothing was allocated.
  uint16_t mine[2] = {};
  uint16_t* p = mine;
  count = 2;
  slot.expectAny("0A 04 00 05 00 06 0B 01 00 90 00");
  ASSERT_EQ(fs.directory(&ctx, &p, &count), 0UL);
  EXPECT_EQ(p, mine);
  EXPECT_EQ(mine[1], 6);
  count = 1;
  slot.expectAny("0A 04 00 05 00 06 0B 01 00 90 00");
  // Two identifiers do not fit in a capacity of 1. The call fails but stores the needed count, so
  // the caller can provide a larger array and try again.
  EXPECT_EQ(fs.directory(&ctx, &p, &count), VX_E_BAD_LENGTH);
  EXPECT_EQ(count, 2u);
}

TEST_F(AppletFs, ObjectInformationRecord) {
  slot.expect("80 07 00 11 06 10 04 04 20 23 06 00",
              "04 08 00 11 22 33 44 55 66 FF 20 01 01 23 01 02 06 01 13 90 00");
  FsObjectInfo info;
  // The filler shows that the adapter writes all the bytes compared below: the last two come out
  // as 00, not EE. The 02 and 03 are the tries left and the maximum, the latter from the low four
  // bits of 13.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(fs.getObjectInfo(&ctx, 0x11, &info), 0UL);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&info);
  EXPECT_EQ(Bytes(b, b + 14), hexBytes("11 00 02 03 00 11 22 33 44 55 66 FF 00 00"));
}

TEST_F(AppletFs, PublicKeyOnlyReadsWhatIsAsked) {
  // No modulus wanted: only the key size.
  slot.expect("80 07 00 41 03 10 01 1A 00", "1A 03 05 04 00 90 00");
  uint32_t bits = 0, e = 0;
  // A null modulus pointer saves the export command. The size comes from tag 1A alone, and the
  // exponent is not read from the card, so it stays 0.
  ASSERT_EQ(fs.getPubKey(&ctx, 0x41, 0, &bits, &e, nullptr), 0UL);
  EXPECT_EQ(bits, 2048u);
  EXPECT_EQ(e, 0u);
  EXPECT_TRUE(slot.ok()) << slot.report();

  const Bytes n = range(128, 0x21);
  // The size has to be asked first, because it determines the form of the export command and the
  // length of the block for the modulus.
  slot.expect("80 07 00 42 03 10 01 1A 00", "1A 03 05 00 00 90 00");
  slot.expect(hexBytes("80 08 00 42 00"), cat({hexBytes("28 03 01 00 01 29 80"), n, hexBytes("90 00")}));
  uint8_t* mod = nullptr;
  ASSERT_EQ(fs.getPubKey(&ctx, 0x42, 0, &bits, &e, &mod), 0UL);
  EXPECT_EQ(bits, 1024u);
  EXPECT_EQ(e, 65537u);
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(Bytes(mod, mod + 128), n);
  vxFreeMemory(mod);

  // A failed export frees the block and hands none out.
  slot.expect("80 07 00 42 03 10 01 1A 00", "1A 03 05 00 00 90 00");
  // The exponent is present but tag 29 is missing, so the failure occurs after the size is already
  // known. The caller has nothing to free in this case.
  slot.expect("80 08 00 42 00", "28 03 01 00 01 90 00");
  mod = nullptr;
  EXPECT_EQ(fs.getPubKey(&ctx, 0x42, 0, &bits, &e, &mod), VX_E_GENERIC);
  EXPECT_EQ(mod, nullptr);
  // When the size query fails, the export is not attempted. Status 6A 88 gives the same error as
  // 6A 82 does for a file.
  slot.expect("80 07 00 43 03 10 01 1A 00", "6A 88");
  EXPECT_EQ(fs.getPubKey(&ctx, 0x43, 0, &bits, &e, &mod), VX_E_NOT_FOUND);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

TEST_F(AppletFs, ThinAdaptersSendOneCommandEach) {
  // The FF run is trimmed and the 33 and 44 in positions 8 and 9 are dropped, so both access
  // commands carry just 04 02 00 11.
  const uint8_t ac[FS_AC_SIZE] = {0x00, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x33, 0x44};
  const Bytes marker = range(16, 0x50);
  const Bytes crypt = range(8, 0x90);
  uint8_t buf[256];
  CK_ULONG len = sizeof buf;
  // The order of the steps matters, because they share the buffer and the length. The write sends
  // the AA BB that the read before it stored, and getCfgBlock resets the length that getData
  // reduced to 2.
  struct Step {
    const char* name;
    std::function<CK_RV()> call;
    const char* command;
    const char* answer;
  } steps[] = {
      {"SetMarker", [&] { return fs.SetMarker(&ctx, marker.data()); },
       "80 1B 00 00 12 10 10 50 51 52 53 54 55 56 57 58 59 5A 5B 5C 5D 5E 5F", "90 00"},
      {"delete", [&] { return fs.deleteFile(&ctx, 0x5001); }, "00 E4 00 00 02 50 01", "90 00"},
      {"resize", [&] { return fs.resize(&ctx, 0x0200); }, "80 1A 01 00 04 03 02 02 00", "90 00"},
      {"setAC", [&] { return fs.setAC(&ctx, 0x38, ac); }, "80 0A 00 00 04 04 02 00 11", "90 00"},
      {"setObjectAC", [&] { return fs.setObjectAC(&ctx, 0x21, ac); }, "80 0B 00 21 04 04 02 00 11", "90 00"},
      {"deleteObject", [&] { return fs.deleteObject(&ctx, 0x21); }, "80 12 00 21", "90 00"},
      {"getChallenge", [&] { return fs.getChallenge(&ctx, buf, 8); }, "80 17 00 00 08",
       "01 02 03 04 05 06 07 08 90 00"},
      {"extAuthenticate", [&] { return fs.extAuthenticate(&ctx, 0x11, crypt.data(), 8); },
       "80 11 00 11 0A 10 08 90 91 92 93 94 95 96 97", "90 00"},
      {"getData", [&] { return fs.getData(&ctx, 0x14, buf, &len); }, "00 CA 01 14 00", "14 02 1F F0 90 00"},
      {"getCfgBlock", [&] { len = sizeof buf; return fs.getCfgBlock(&ctx, buf, &len); }, "00 CA 01 07 00",
       "07 03 01 01 05 90 00"},
      {"read", [&] { return fs.read(&ctx, 0x20, buf, 2, 0x02); }, "80 18 00 00 04 0E 02 00 20 02", "AA BB 90 00"},
      {"write", [&] { return fs.write(&ctx, 0x20, buf, 2, 0x02); }, "80 15 00 00 08 0E 02 00 20 10 02 AA BB",
       "90 00"},
  };
  for (const Step& s : steps) {
    slot.clear();
    slot.expect(s.command, s.answer);
    EXPECT_EQ(s.call(), 0UL) << s.name;
    EXPECT_TRUE(slot.ok()) << s.name << ": " << slot.report();
  }
  // The length is the one from getCfgBlock, whose value was 01 01 05. The read then replaced the
  // first two bytes, which leaves AA BB 05.
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(Bytes(buf, buf + 3), hexBytes("AA BB 05"));
}

}  // namespace
