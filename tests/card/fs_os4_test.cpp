// CardOS file-system engine: the access-kind positions, the table, and the
// byte-exact commands of each adapter against the scripted card slot.
#include <gtest/gtest.h>

#include <cstring>

#include "PKCS11/pkcs.h"
#include "card/fsengine.h"
#include "support/doubles/card_slot.h"
#include "varnex/vxdefs.h"
#include "varnex/vxtool.h"

using vxtest::Bytes;
using vxtest::CardSlot;
using vxtest::hexBytes;
using vxtest::toHex;

namespace {

// Each test gets a fresh slot and context. Commands are scripted with expect, and slot.ok() then
// tells whether the calls sent just those, byte for byte.
struct Os4Fs : ::testing::Test {
  CardSlot slot;  // ATR of a CardOS 4.2 (0x05C8) card
  CardContext ctx{};
  const FileSystemEngine* fs = &os4_FileSystemEngine;
  void SetUp() override { slot.attach(&ctx); }
};

// Maps an access kind to its place in the ten access bytes of a file, with -1 for kinds without
// one. Several kinds share a place: 3, 7 and 11 use 0, 2 and 15 use 6, and 10 and 14 use 8.
TEST(Os4FsTable, AccessKindPositions) {
  const int expected[17] = {-1, 5, 6, 0, 1, -1, 4, 0, 7, 2, 8, 0, -1, -1, 8, 6, -1};
  for (int kind = 0; kind <= 16; ++kind) EXPECT_EQ(os4_fs_acIndex(kind), expected[kind]) << "kind " << kind;
  // Values outside the table have to be caught before the lookup, on both sides of it.
  EXPECT_EQ(os4_fs_acIndex(-1), -1);
  EXPECT_EQ(os4_fs_acIndex(255), -1);
}

// Callers reach CardOS only through this table, so two swapped entries of the same signature would
// compile and go wrong at run time. Comparing the addresses catches that.
TEST(Os4FsTable, KindFileTypesAndOperations) {
  const FileSystemEngine& e = os4_FileSystemEngine;
  EXPECT_EQ(e.kind, 1u);
  EXPECT_EQ(toHex(e.fileType, 4), toHex(hexBytes("38 01 8A 00")));
  EXPECT_EQ(e.acIndex, &os4_fs_acIndex);
  EXPECT_NE(e.SetMarker, nullptr);
  EXPECT_EQ(e.select, &os4_fs_select);
  EXPECT_EQ(e.directory, &os4_fs_directory);
  EXPECT_EQ(e.deleteFile, &os4_fs_delete);
  EXPECT_EQ(e.create, &os4_fs_create);
  EXPECT_EQ(e.resize, &os4_fs_resize);
  EXPECT_EQ(e.read, &os4_fs_read);
  EXPECT_EQ(e.write, &os4_fs_write);
  EXPECT_EQ(e.setAC, &os4_fs_setAC);
  EXPECT_EQ(e.getData, &os4_fs_getData);
  EXPECT_EQ(e.getCfgBlock, &os4_fs_getCfgBlock);
  EXPECT_EQ(e.getObjectInfo, &os4_fs_getObjectInfo);
  EXPECT_EQ(e.setObjectAC, &os4_fs_setObjectAC);
  EXPECT_EQ(e.getPubKey, &os4_fs_getPubKey);
  EXPECT_EQ(e.deleteObject, &os4_fs_deleteObject);
  EXPECT_EQ(e.getChallenge, &os4_fs_getChallenge);
  EXPECT_EQ(e.extAuthenticate, &os4_fs_extAuthenticate);
}

// The answer holds size (80), type (82), id (83) and access bytes (86). Id and size arrive high
// byte first and are stored low byte first, so 50 01 becomes 01 50. Access bytes the card leaves
// out are filled with FF, here seven of ten.
TEST_F(Os4Fs, SelectWithInformationCopiesIdSizeTypeAndAccessConditions) {
  slot.expect("00 A4 08 00 04 6666 5001 00", "62 10 80 02 01 20 82 01 01 83 02 50 01 86 03 00 01 07 9000");
  const uint16_t ids[2] = {0x6666, 0x5001};
  FsFileInfo info{};
  ASSERT_EQ(fs->select(&ctx, ids, 2, &info), 0ul);
  EXPECT_TRUE(slot.ok()) << slot.report();
  EXPECT_EQ(toHex(reinterpret_cast<uint8_t*>(&info), sizeof info),
            toHex(hexBytes("0150 2001 01 00 000107FFFFFFFFFFFFFF")));
  // The two helpers turn the stored bytes back into numbers, so callers need not know their order.
  EXPECT_EQ(fsInfoFid(&info), 0x5001);
  EXPECT_EQ(fsInfoSize(&info), 0x0120);
}

TEST_F(Os4Fs, SelectWithoutInformationAndOfTheMasterFile) {
  // P2 is 0C when no information is wanted and 00 when it is. An empty path selects the master
  // file, with P1 0 and no data.
  slot.expect("00 A4 08 0C 02 6666", "9000");
  slot.expect("00 A4 00 0C", "9000");
  slot.expect("00 A4 00 00 00", "62 0B 81 02 40 00 82 01 38 83 02 3F 00 9000");
  const uint16_t df = 0x6666;
  EXPECT_EQ(fs->select(&ctx, &df, 1, nullptr), 0ul);
  EXPECT_EQ(fs->select(&ctx, nullptr, 0, nullptr), 0ul);
  FsFileInfo info{};
  ASSERT_EQ(fs->select(&ctx, nullptr, 0, &info), 0ul);
  EXPECT_TRUE(slot.ok()) << slot.report();
  EXPECT_EQ(info.type, 0x38);
  EXPECT_EQ(fsInfoFid(&info), 0x3F00);
  // This answer has no tag 80, so the size comes from tag 81.
  EXPECT_EQ(fsInfoSize(&info), 0x4000);
}

TEST_F(Os4Fs, SelectOfAMissingFileLeavesTheRecord) {
  slot.expect("00 A4 08 00 04 6666 5009 00", "6A82");
  const uint16_t ids[2] = {0x6666, 0x5009};
  FsFileInfo info{};
  // A pattern instead of zeros shows that a failed select does not even clear the record.
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(fs->select(&ctx, ids, 2, &info), VX_E_NOT_FOUND);
  EXPECT_EQ(info.fid[0], 0x5A);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

TEST_F(Os4Fs, CreateSendsCreateFileOrRefusesInitialData) {
  const Bytes ac = hexBytes("00 01 FF FF FF FF FF FF FF FF");
  const uint8_t data[4] = {1, 2, 3, 4};
  // Initial data is refused before any command goes out, so no file is left behind without its
  // content.
  EXPECT_EQ(fs->create(&ctx, 0x01, 0x0201, 4, ac.data(), nullptr, data), FS_E_NOT_OFFERED);
  EXPECT_EQ(slot.apduCalls, 0);
  // The ten access bytes are sent without their trailing FF, which leaves 00 01. The inner length
  // is 4 + 3 + 4 + 3 + 4 = 18, or 12 hex.
  slot.expect("00 E0 00 00 14 62 12 80 02 00 40 82 01 01 83 02 02 01 85 01 00 86 02 00 01", "9000");
  EXPECT_EQ(fs->create(&ctx, 0x01, 0x0201, 0x40, ac.data(), nullptr, nullptr), 0ul);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

TEST_F(Os4Fs, ReadOfATransparentFileInPieces) {
  Bytes first(225, 0x11), second(75, 0x22);
  Bytes a = first, b = second;
  a.push_back(0x90), a.push_back(0x00);
  b.push_back(0x90), b.push_back(0x00);
  // At most 225 bytes (E1) go into one command. The remaining 75 (4B) are read at offset 0x10 +
  // 225 = 241, which is F1.
  slot.expect(hexBytes("00 B0 00 10 E1"), a);
  slot.expect(hexBytes("00 B0 00 F1 4B"), b);
  Bytes out(300);
  ASSERT_EQ(fs->read(&ctx, 0x10, out.data(), 300, 0x01), 0ul);
  EXPECT_TRUE(slot.ok()) << slot.report();
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(out, first);
}

// Records are asked by tag from 10 hex upwards and stored with their tag and length byte, so each
// costs two bytes more than its content.
TEST_F(Os4Fs, ReadOfARecordFileBoundsEachRecordByTheRoomLeft) {
  // 40 bytes: the first record of 10 bytes leaves 28, of which 26 for the second.
  slot.expect("00 B2 10 00 00", "10 0A 00112233445566778899 9000");
  // 27 bytes of content, one more than fits.
  slot.expect("00 B2 11 00 00", "11 1B" + std::string(27 * 2, 'A') + "9000");
  Bytes out(40, 0xEE);
  EXPECT_EQ(fs->read(&ctx, 0, out.data(), 40, 5), VX_E_BAD_LENGTH);
  EXPECT_TRUE(slot.ok()) << slot.report();

  slot.clear();
  slot.expect("00 B2 10 00 00", "10 0A 00112233445566778899 9000");
  slot.expect("00 B2 11 00 00", "11 1A" + std::string(26 * 2, 'B') + "9000");
  // The offset 7 changes nothing: the commands and the place of the data are the same as for
  // offset 0.
  ASSERT_EQ(fs->read(&ctx, 7, out.data(), 40, 5), 0ul);
  EXPECT_TRUE(slot.ok()) << slot.report();
  EXPECT_EQ(toHex(out.data(), 12), toHex(hexBytes("10 0A 00112233445566778899")));
  EXPECT_EQ(out[12], 0x11);
  EXPECT_EQ(out[13], 26);
  EXPECT_EQ(out[14], 0xBB);
  EXPECT_EQ(out[39], 0xBB);

  // Less than a record header of room is left after the first record.
  slot.clear();
  slot.expect("00 B2 10 00 00", "10 0A 00112233445566778899 9000");
  // The first record takes 12 of the 13 bytes. The one left cannot hold tag and length, so no
  // second command is sent.
  Bytes small(13);
  EXPECT_EQ(fs->read(&ctx, 0, small.data(), 13, 5), VX_E_BAD_LENGTH);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

TEST_F(Os4Fs, WriteOfARecordFileAppendsUntilTagZero) {
  slot.expect("00 E2 00 00 04 10 02 AA BB", "9000");
  // Each record is appended by a command of its own. The zero tag ends the data, so the record 11
  // 01 CC behind it is not sent.
  const Bytes data = hexBytes("10 02 AA BB 00 11 01 CC");
  ASSERT_EQ(fs->write(&ctx, 0, data.data(), uint16_t(data.size()), 5), 0ul);
  EXPECT_TRUE(slot.ok()) << slot.report();

  slot.clear();
  slot.expect("00 E2 00 00 04 10 02 AA BB", "9000");
  slot.expect("00 E2 00 00 03 11 01 CC", "9000");
  const Bytes two = hexBytes("10 02 AA BB 11 01 CC");
  ASSERT_EQ(fs->write(&ctx, 0, two.data(), uint16_t(two.size()), 5), 0ul);
  EXPECT_TRUE(slot.ok()) << slot.report();

  // A record running past the data is refused before anything is sent.
  slot.clear();
  // The first sample promises 5 bytes and has 2. The second starts with a good record followed by
  // a lone tag; as not even the good one is sent, the whole buffer is checked before the first
  // append.
  for (const char* bad : {"10 05 AA BB", "10 02 AA BB 11"}) {
    const Bytes b = hexBytes(bad);
    EXPECT_EQ(fs->write(&ctx, 0, b.data(), uint16_t(b.size()), 5), VX_E_GENERIC) << bad;
  }
  EXPECT_EQ(slot.apduCalls, 0);
}

TEST_F(Os4Fs, WriteOfATransparentFile) {
  // The file offset is P1 and P2 of the command, and the data follows in one piece.
  slot.expect("00 D6 00 10 03 01 02 03", "9000");
  const uint8_t data[3] = {1, 2, 3};
  ASSERT_EQ(fs->write(&ctx, 0x10, data, 3, 0x01), 0ul);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

// The calls below come in the order in which the commands are scripted here.
TEST_F(Os4Fs, OtherCommands) {
  slot.expect("00 DA 01 62 03 86 01 00", "9000");          // setAC: PUT DATA FCI, trimmed AC
  slot.expect("00 CA 01 8A 00", "01 02 9000");             // getData
  slot.expect("00 84 00 00 08", "0102030405060708 9000");  // getChallenge
  slot.expect("00 82 00 81 08 1122334455667788", "9000");  // extAuthenticate of key 1
  slot.expect("00 E4 00 00 02 50 01", "9000");             // delete
  slot.expect("80 16 02 00 00", "6F 07 82 01 01 86 02 50 01 6F 07 82 01 38 86 02 50 02 9000");  // directory
  // Trailing FF bytes are dropped as in create, so one access byte remains and goes out as 86 01
  // 00.
  const Bytes ac = hexBytes("00 FF FF FF FF FF FF FF FF FF");
  EXPECT_EQ(fs->setAC(&ctx, 0x01, ac.data()), 0ul);
  uint8_t buf[16];
  // Room on entry, number of data bytes on return; the status word 90 00 is not counted.
  CK_ULONG len = sizeof buf;
  EXPECT_EQ(fs->getData(&ctx, 0x8A, buf, &len), 0ul);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[1], 0x02);
  uint8_t challenge[8];
  EXPECT_EQ(fs->getChallenge(&ctx, challenge, 8), 0ul);
  EXPECT_EQ(challenge[7], 8);
  const Bytes crypt = hexBytes("1122334455667788");
  // Key 1 is sent as 81, the key number with the top bit set.
  EXPECT_EQ(fs->extAuthenticate(&ctx, 0x01, crypt.data(), 8), 0ul);
  EXPECT_EQ(fs->deleteFile(&ctx, 0x5001), 0ul);
  // The directory call allocates the list and the caller owns it, hence vxFreeMemory below. The
  // ids come from tag 86 of each entry.
  uint16_t* list = nullptr;
  CK_ULONG count = 0;
  ASSERT_EQ(fs->directory(&ctx, &list, &count), 0ul);
  // Has to stop the test on a wrong count, as the next lines read two entries.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[0], 0x5001);
  EXPECT_EQ(list[1], 0x5002);
  vxFreeMemory(list);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

// The refusals use two codes: resize answers FS_E_NOT_OFFERED, the object calls
// VX_E_NOT_SUPPORTED. A caller that tests for one of them does not catch the other.
TEST_F(Os4Fs, WhatCardOsDoesNotOfferSendsNothing) {
  FsObjectInfo oi{};
  uint32_t bits = 0, exponent = 0;
  uint8_t* modulus = nullptr;
  const Bytes ac(10, 0);
  EXPECT_EQ(fs->resize(&ctx, 100), FS_E_NOT_OFFERED);
  EXPECT_EQ(fs->getObjectInfo(&ctx, 1, &oi), VX_E_NOT_SUPPORTED);
  EXPECT_EQ(fs->setObjectAC(&ctx, 1, ac.data()), VX_E_NOT_SUPPORTED);
  EXPECT_EQ(fs->getPubKey(&ctx, 1, 0, &bits, &exponent, &modulus), VX_E_NOT_SUPPORTED);
  // The pointer stays null on refusal, so there is nothing to release.
  EXPECT_EQ(modulus, nullptr);
  // Unlike its neighbours this one reports success without sending anything, so a caller cannot
  // take the result as proof that an object was removed.
  EXPECT_EQ(fs->deleteObject(&ctx, 1), 0ul);
  EXPECT_EQ(slot.apduCalls, 0);
}

}  // namespace
