// Applet command set: every command byte for byte against the scripted slot,
// argument checks, the answers taken apart (with their bounds checks), the
// directory paging and the piecewise reads and writes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "PKCS11/pkcs.h"
#include "card/vxj.h"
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

// The access array has eight positions, and FF is the filler the commands drop from the end. With
// all eight at FF a single one is still sent, as 04 01 FF.
const uint8_t kAcNever[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The FF between 11 and 63 has to survive, because only the run of FF after the last other value
// is cut. The array goes out as 04 03 11 FF 63.
const uint8_t kAcMixed[8] = {0x11, 0xFF, 0x63, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// An array of zeros differs from a null pointer: the zeros are sent as 05 01 00, while a null
// array leaves tag 05 out of the command.
const uint8_t kSmNone[16] = {};
// The four leading values are sent and the twelve zeros after them are trimmed, which gives 05 04
// 13 15 12 14.
const uint8_t kSmSome[16] = {0x13, 0x15, 0x12, 0x14};
// The 24 bytes run from 40 to 57, so a shifted or shortened key shows up in the expected commands
// at once. Its length is the 18 that follows tag 10.
const Bytes kKey = range(24, 0x40);
const Bytes kData3 = hexBytes("AA BB CC");

// Binds a fresh context to the scripted slot before each test, so the commands under test reach
// the script and are recorded there. The context is marked as having the applet selected, and the
// expected exchanges accordingly contain no selection of it.
struct AppletCmd : ::testing::Test {
  CardSlot slot;
  CardContext ctx{};
  void SetUp() override {
    slot.attach(&ctx);
    ctx.appletSelected = 1;
  }
};

// One command with its complete expected bytes. The call takes the context as a parameter, so the
// table can be built from lambdas that capture nothing unless they need a local such as the path
// or the marker.
struct Golden {
  const char* name;
  std::function<unsigned long(CardContext*)> call;
  const char* command;
};

// Pins the whole encoding, including the order of the tags and the length byte. For CREATE LOGICAL
// TEST the tags take 3 + 3 + 5 + 3 + 3 + 5 = 22 bytes, hence the 16 in fifth place. A change that
// reorders or adds a tag fails here even if the command would still be well formed.
TEST_F(AppletCmd, CommandsAreSentByteForByte) {
  const Bytes marker = range(16, 0x70);
  // Each identifier is sent high byte first, so the two make 66 66 50 00 with a length of 4. An
  // empty path sends neither length nor data.
  const uint16_t path[2] = {0x6666, 0x5000};
  // Optional values vanish rather than being sent as zero: exponent 0 drops tag 28 and access
  // counter 0 drops tag 1D. Exponents use as few bytes as they need, 01 00 01 for 65537 and 03 for
  // 3. A retry count of 0x23 keeps its low four bits, 3, and is sent as 13. Key sizes 512 and 1024
  // both encode as 05 03 00, 2048 as 05 07 00.
  const Golden cases[] = {
      {"CREATE LOGICAL TEST",
       [](CardContext* c) {
         // The last byte is zero on purpose: test data is sent in full as 10 03 01 02 00, without
         // the trimming that the SM array gets.
         const uint8_t v[3] = {1, 2, 0};
         return vxj_CREATE_LOGICAL_TEST(c, nullptr, 0x21, kAcNever, v, 3);
       },
       "80 06 00 00 16 18 01 00 19 01 21 1A 03 02 00 00 06 01 10 04 01 FF 10 03 01 02 00"},
      {"CREATE SM OBJECT, encryption key of the command direction",
       [](CardContext* c) { return vxj_CREATE_SM_OBJECT(c, nullptr, 0x31, 4, 1, kAcMixed, kSmSome, kKey.data()); },
       "80 06 00 00 33 18 01 01 1A 03 04 02 00 19 01 31 06 01 10 04 03 11 FF 63 05 04 13 15 12 14 10 18"
       " 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56 57"},
      {"CREATE SM OBJECT, MAC key of the response direction, no SM array",
       [](CardContext* c) { return vxj_CREATE_SM_OBJECT(c, nullptr, 0x32, 3, 0, kAcNever, nullptr, kKey.data()); },
       "80 06 00 00 2B 18 01 01 1A 03 03 01 00 19 01 32 06 01 10 04 01 FF 10 18"
       " 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56 57"},
      {"CREATE MAC3 TEST, retry 5, no access counter",
       [](CardContext* c) { return vxj_CREATE_MAC3_TEST(c, nullptr, 0x11, kAcNever, kSmNone, 5, 0, kKey.data()); },
       "80 06 00 00 2E 18 01 00 19 01 11 1A 03 03 00 00 06 01 15 04 01 FF 05 01 00 10 18"
       " 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56 57"},
      {"CREATE MAC3 TEST, retry counter cut to 4 bits, access counter",
       [](CardContext* c) { return vxj_CREATE_MAC3_TEST(c, nullptr, 0x12, kAcMixed, nullptr, 0x23, 3, kKey.data()); },
       "80 06 00 00 31 18 01 00 19 01 12 1A 03 03 00 00 06 01 13 04 03 11 FF 63 1D 02 00 03 10 18"
       " 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56 57"},
      {"CREATE RSA KEY 1024 with exponent",
       [](CardContext* c) { return vxj_CREATE_RSA_KEY(c, nullptr, 0x41, kAcNever, kSmNone, 1024, 65537); },
       "80 06 00 00 16 18 01 03 19 01 41 1A 03 05 03 00 04 01 FF 05 01 00 28 03 01 00 01"},
      {"GENERATE KEY PAIR 2048 without exponent",
       [](CardContext* c) { return vxj_GEN_KEY_PAIR(c, nullptr, 0x41, kAcNever, kSmNone, 2048, 0); },
       "80 19 00 00 11 18 01 03 19 01 41 1A 03 05 07 00 04 01 FF 05 01 00"},
      {"GENERATE KEY PAIR 512, exponent 3",
       [](CardContext* c) { return vxj_GEN_KEY_PAIR(c, nullptr, 0x42, kAcMixed, nullptr, 512, 3); },
       "80 19 00 00 13 18 01 03 19 01 42 1A 03 05 03 00 04 03 11 FF 63 28 01 03"},
      {"ADMIN FILE", [](CardContext* c) { return vxj_ADMIN_FILE(c, nullptr, kAcMixed); },
       "80 0A 00 00 05 04 03 11 FF 63"},
      {"ADMIN OBJECT", [](CardContext* c) { return vxj_ADMIN_OBJECT(c, nullptr, 0x22, kAcNever); },
       "80 0B 00 22 03 04 01 FF"},
      {"SET OBJECT DATA",
       [](CardContext* c) { return vxj_SET_OBJECT_DATA(c, nullptr, 0x41, 0x29, kData3.data(), 3); },
       "80 0F 00 41 05 29 03 AA BB CC"},
      {"EXTERNAL AUTHENTICATE",
       [](CardContext* c) {
         // The buffer lives only as long as the lambda, which is enough because the command is
         // sent before the call returns. The length 0A counts the two header bytes 10 08 and the
         // eight data bytes.
         const Bytes d = range(8, 0xE0);
         return vxj_EXTERNAL_AUTHENTICATE(c, nullptr, 0x11, d.data(), 8);
       },
       "80 11 00 11 0A 10 08 E0 E1 E2 E3 E4 E5 E6 E7"},
      {"DELETE OBJECT", [](CardContext* c) { return vxj_DELETE_OBJECT(c, nullptr, 0x41); }, "80 12 00 41"},
      {"UNBLOCK OBJECT", [](CardContext* c) { return vxj_UNBLOCK_OBJECT(c, nullptr, 0x11, kKey.data()); },
       "80 13 00 11 1A 10 18 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56 57"},
      {"UPDATE BINARY", [](CardContext* c) { return vxj_UPDATE_BINARY(c, nullptr, 0x0102, kData3.data(), 3); },
       "80 15 00 00 09 0E 02 01 02 10 03 AA BB CC"},
      {"CREATE FILE with SM array and data",
       [](CardContext* c) {
         // The three data bytes fit in the file size of 0x20. Here all the optional parts are
         // present, and the length is 3 + 4 + 4 + 5 + 6 + 5 = 27, or 1B.
         return vxj_CREATE_FILE(c, nullptr, 2, 0x5001, 0x20, kAcMixed, kSmSome, kData3.data(), 3);
       },
       "80 16 01 00 1B 01 01 02 02 02 50 01 03 02 00 20 04 03 11 FF 63 05 04 13 15 12 14 10 03 AA BB CC"},
      {"CREATE FILE, a directory, nothing optional",
       [](CardContext* c) { return vxj_CREATE_FILE(c, nullptr, 1, 0x6666, 0, kAcNever, nullptr, nullptr, 0); },
       "80 16 01 00 0E 01 01 01 02 02 66 66 03 02 00 00 04 01 FF"},
      {"RESIZE BINARY", [](CardContext* c) { return vxj_RESIZE_BINARY(c, nullptr, 0x0100); },
       "80 1A 01 00 04 03 02 01 00"},
      {"PUT VOLATILE DATA", [&](CardContext* c) { return vxj_PUT_VOLATILE_DATA(c, marker.data(), 16); },
       "80 1B 00 00 12 10 10 70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F"},
      {"SELECT FILE by path without information",
       [&](CardContext* c) { return vxj_SELECT_FILE(c, path, 2, nullptr); }, "00 A4 08 0C 04 66 66 50 00"},
      {"SELECT FILE of the master file", [](CardContext* c) { return vxj_SELECT_FILE(c, nullptr, 0, nullptr); },
       "00 A4 00 0C"},
      {"DELETE FILE", [](CardContext* c) { return vxj_DELETE_FILE(c, nullptr, 0x5001); }, "00 E4 00 00 02 50 01"},
  };
  for (const Golden& g : cases) {
    // Forgets what the previous case sent, so that the count and the index 0 below refer to this
    // case alone.
    slot.clear();
    slot.expectAny("90 00");
    EXPECT_EQ(g.call(&ctx), 0UL) << g.name;
    // Must stop the test on failure, since the next line reads the first element. It also catches
    // a command that is sent twice or split in two.
    ASSERT_EQ(slot.sent.size(), 1u) << g.name;
    // Both sides pass through the same formatter, so spacing in the table has no influence and a
    // mismatch prints as readable hex.
    EXPECT_EQ(toHex(slot.sent[0]), toHex(hexBytes(g.command))) << g.name;
  }
}

// The two arrays have different fillers: trailing FF is cut from the access array and trailing 00
// from the SM array, with at least one byte left in each. So eight zeros stay eight bytes in the
// first, an FF is kept in the second, and a last byte that is not the filler keeps the full 8 or
// 16 bytes.
TEST_F(AppletCmd, AccessAndSecureMessagingArraysAreTrimmed) {
  struct Case {
    uint8_t ac[8];
    uint8_t sm[16];
    const char* tail;  // the AC and SM TLVs of ADMIN FILE / CREATE RSA KEY
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}, "04 01 FF 05 01 00"},
      {{0x11, 0xFF, 0x63, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x13, 0x15, 0x12, 0x14}, "04 03 11 FF 63 05 04 13 15 12 14"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "04 08 00 00 00 00 00 00 00 00 05 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, {0xFF}, "04 08 FF FF FF FF FF FF FF 00 05 01 FF"},
  };
  for (const Case& k : cases) {
    slot.clear();
    slot.expectAny("90 00");
    // Exponent 0 leaves out tag 28, which would otherwise follow. The access and SM tags are then
    // the last bytes of the command, and comparing its end is sufficient.
    ASSERT_EQ(vxj_CREATE_RSA_KEY(&ctx, nullptr, 1, k.ac, k.sm, 1024, 0), 0UL);
    const Bytes& c = slot.sent.at(0);
    const Bytes tail = hexBytes(k.tail);
    // Guards the iterator arithmetic below: with a command shorter than the expected tail, the
    // subtraction would point before its beginning.
    ASSERT_GE(c.size(), tail.size());
    EXPECT_EQ(toHex(Bytes(c.end() - long(tail.size()), c.end())), toHex(tail));
  }
}

// Each entry spoils one argument of an otherwise acceptable call, so the refusal can be traced to
// that argument. No answers are scripted, because a refused call must return before it reaches the
// slot.
TEST_F(AppletCmd, ArgumentChecksSendNothing) {
  // Large enough for the longest length passed with it, 0x101 or 257 bytes in the read past 64 KB.
  uint8_t out[300] = {};
  int len = 10;
  uint16_t* list = nullptr;
  int count = 0;
  const uint8_t v3[3] = {1, 2, 0};
  VxjObjectInfo oi{};
  int is2048 = 0;
  // The limits are tested from just outside: 0xFF00 + 0x101 and 0xFFFF + 2 both end at 0x10001,
  // beyond the 65536 bytes that a 16-bit offset can address. A challenge of 256 is one more than a
  // length byte can hold, and three bytes of initial data do not fit in a file of size 2.
  const std::pair<const char*, std::function<unsigned long()>> cases[] = {
      {"UNBLOCK no value", [&] { return vxj_UNBLOCK_OBJECT(&ctx, nullptr, 1, nullptr); }},
      {"SET OBJECT DATA no value", [&] { return vxj_SET_OBJECT_DATA(&ctx, nullptr, 1, 0x10, nullptr, 3); }},
      {"EXTERNAL AUTH no data", [&] { return vxj_EXTERNAL_AUTHENTICATE(&ctx, nullptr, 1, nullptr, 8); }},
      {"PUT VOLATILE no data", [&] { return vxj_PUT_VOLATILE_DATA(&ctx, nullptr, 16); }},
      {"GET VOLATILE no output", [&] { return vxj_GET_VOLATILE_DATA(&ctx, nullptr, &len); }},
      {"GET VOLATILE no length", [&] { return vxj_GET_VOLATILE_DATA(&ctx, out, nullptr); }},
      {"GET DATA no output", [&] { return vxj_GET_DATA(&ctx, 7, nullptr, &len); }},
      {"GET CHALLENGE no output", [&] { return vxj_GET_CHALLENGE(&ctx, 0, nullptr, 8); }},
      {"GET CHALLENGE length 0", [&] { return vxj_GET_CHALLENGE(&ctx, 0, out, 0); }},
      {"GET CHALLENGE length 256", [&] { return vxj_GET_CHALLENGE(&ctx, 0, out, 256); }},
      {"READ BINARY no output", [&] { return vxj_READ_BINARY(&ctx, nullptr, 0, nullptr, 4); }},
      {"READ BINARY length 0", [&] { return vxj_READ_BINARY(&ctx, nullptr, 0, out, 0); }},
      {"UPDATE BINARY no data", [&] { return vxj_UPDATE_BINARY(&ctx, nullptr, 0, nullptr, 4); }},
      {"RSA DECRYPT no input", [&] { return vxj_RSA_DECRYPT(&ctx, nullptr, 1, nullptr, out, 128); }},
      {"RSA DECRYPT no output", [&] { return vxj_RSA_DECRYPT(&ctx, nullptr, 1, out, nullptr, 128); }},
      {"RSA DECRYPT length 0", [&] { return vxj_RSA_DECRYPT(&ctx, nullptr, 1, out, out, 0); }},
      {"ADMIN FILE no AC", [&] { return vxj_ADMIN_FILE(&ctx, nullptr, nullptr); }},
      {"ADMIN OBJECT no AC", [&] { return vxj_ADMIN_OBJECT(&ctx, nullptr, 1, nullptr); }},
      {"LOGICAL TEST no data", [&] { return vxj_CREATE_LOGICAL_TEST(&ctx, nullptr, 1, kAcNever, nullptr, 3); }},
      {"LOGICAL TEST length 0", [&] { return vxj_CREATE_LOGICAL_TEST(&ctx, nullptr, 1, kAcNever, v3, 0); }},
      {"LOGICAL TEST no AC", [&] { return vxj_CREATE_LOGICAL_TEST(&ctx, nullptr, 1, nullptr, v3, 3); }},
      {"SM OBJECT no key", [&] { return vxj_CREATE_SM_OBJECT(&ctx, nullptr, 1, 3, 1, kAcNever, nullptr, nullptr); }},
      {"SM OBJECT alg 5",
       [&] { return vxj_CREATE_SM_OBJECT(&ctx, nullptr, 1, 5, 1, kAcNever, nullptr, kKey.data()); }},
      {"SM OBJECT no AC", [&] { return vxj_CREATE_SM_OBJECT(&ctx, nullptr, 1, 3, 1, nullptr, nullptr, kKey.data()); }},
      {"MAC3 no key", [&] { return vxj_CREATE_MAC3_TEST(&ctx, nullptr, 1, kAcNever, nullptr, 3, 0, nullptr); }},
      {"MAC3 no AC", [&] { return vxj_CREATE_MAC3_TEST(&ctx, nullptr, 1, nullptr, nullptr, 3, 0, kKey.data()); }},
      {"RSA KEY bits 0", [&] { return vxj_CREATE_RSA_KEY(&ctx, nullptr, 1, kAcNever, nullptr, 0, 0); }},
      {"RSA KEY no AC", [&] { return vxj_CREATE_RSA_KEY(&ctx, nullptr, 1, nullptr, nullptr, 1024, 0); }},
      {"GEN KEY PAIR bits -1", [&] { return vxj_GEN_KEY_PAIR(&ctx, nullptr, 1, kAcNever, nullptr, -1, 0); }},
      {"CREATE FILE no AC", [&] { return vxj_CREATE_FILE(&ctx, nullptr, 2, 1, 10, nullptr, nullptr, nullptr, 0); }},
      {"CREATE FILE length without data",
       [&] { return vxj_CREATE_FILE(&ctx, nullptr, 2, 1, 10, kAcNever, nullptr, nullptr, 3); }},
      {"CREATE FILE data over size",
       [&] { return vxj_CREATE_FILE(&ctx, nullptr, 2, 1, 2, kAcNever, nullptr, kData3.data(), 3); }},
      {"DIRECTORY no list", [&] { return vxj_DIRECTORY(&ctx, 0, nullptr, &count); }},
      {"DIRECTORY no count", [&] { return vxj_DIRECTORY(&ctx, 0, &list, nullptr); }},
      {"OBJECT INFO no record", [&] { return vxj_GET_TEST_OBJECT_INFO(&ctx, 1, nullptr); }},
      {"KEY SIZE no output", [&] { return vxj_GET_PUB_KEY_SIZE(&ctx, 1, nullptr); }},
      {"READ past 64 KB", [&] { return vxj_READ(&ctx, nullptr, 0xFF00, out, 0x101); }},
      {"WRITE past 64 KB", [&] { return vxj_WRITE(&ctx, nullptr, 0xFFFF, out, 2); }},
      {"no context", [&] { return vxj_GET_TEST_OBJECT_INFO(nullptr, 1, &oi); }},
      {"no context for a key size", [&] { return vxj_GET_PUB_KEY_SIZE(nullptr, 1, &is2048); }},
  };
  for (const auto& [name, call] : cases) EXPECT_EQ(call(), VX_E_BAD_ARGUMENT) << name;
  // The slot is not cleared between the cases, so this one count covers the whole table. If it
  // fails, the report helps to find the call that got through.
  EXPECT_EQ(slot.apduCalls, 0) << slot.report();
}

// The request names the wanted tags as a list under tag 10: 04, 20, 23 and 06. The answer is then
// taken apart by tag, where 20 gives the granted state, 23 the tries left and 06 the maximum.
TEST_F(AppletCmd, ObjectInformationIsTakenFromItsTags) {
  slot.expect("80 07 00 11 06 10 04 04 20 23 06 00",
              "04 08 11 FF 63 FF FF FF FF FF 20 01 01 23 01 02 06 01 13 90 00");
  VxjObjectInfo info{};
  ASSERT_EQ(vxj_GET_TEST_OBJECT_INFO(&ctx, 0x11, &info), 0UL);
  // The identifier is the one passed by the caller, as the answer carries no tag for it.
  EXPECT_EQ(info.id, 0x11);
  EXPECT_EQ(info.granted, 1);
  EXPECT_EQ(info.retry, 2);
  EXPECT_EQ(info.retryMax, 3);  // low 4 bits of 0x13
  EXPECT_EQ(Bytes(info.ac, info.ac + 8), hexBytes("11 FF 63 FF FF FF FF FF"));

  // All four tags are required. A tag of the wrong size counts as much as a missing one: the
  // two-byte tag 23 is refused instead of being read by its first or last byte.
  struct Bad {
    const char* name;
    const char* answer;
  } bad[] = {
      {"no tag 20", "04 01 00 23 01 02 06 01 13 90 00"},
      {"tag 23 of two bytes", "04 01 00 20 01 01 23 02 00 02 06 01 13 90 00"},
      {"no tag 06", "04 01 00 20 01 01 23 01 02 90 00"},
      {"no AC", "20 01 01 23 01 02 06 01 13 90 00"},
  };
  for (const Bad& b : bad) {
    slot.clear();
    slot.expectAny(b.answer);
    EXPECT_EQ(vxj_GET_TEST_OBJECT_INFO(&ctx, 0x11, &info), VX_E_GENERIC) << b.name;
  }
  // A short AC tag fills the rest with FF.
  slot.clear();
  // This reverses the trimming done on sending: the card may return 00 11 alone, and the caller
  // still gets eight positions. A granted state of 0 is an ordinary value here, not an error.
  slot.expectAny("04 02 00 11 20 01 00 23 01 03 06 01 03 90 00");
  ASSERT_EQ(vxj_GET_TEST_OBJECT_INFO(&ctx, 0x12, &info), 0UL);
  EXPECT_EQ(Bytes(info.ac, info.ac + 8), hexBytes("00 11 FF FF FF FF FF FF"));
}

TEST_F(AppletCmd, PublicKeySizeAndExport) {
  // Only tag 1A is requested. Its middle byte decides the result, 04 for a 2048-bit key and 00 for
  // a smaller one, and the value must have its full three bytes.
  slot.expect("80 07 00 41 03 10 01 1A 00", "1A 03 05 04 00 90 00");
  int is2048 = 0;
  ASSERT_EQ(vxj_GET_PUB_KEY_SIZE(&ctx, 0x41, &is2048), 0UL);
  EXPECT_EQ(is2048, 1);
  slot.expectAny("1A 03 05 00 00 90 00");
  ASSERT_EQ(vxj_GET_PUB_KEY_SIZE(&ctx, 0x41, &is2048), 0UL);
  EXPECT_EQ(is2048, 0);
  slot.expectAny("1A 02 05 04 90 00");
  EXPECT_EQ(vxj_GET_PUB_KEY_SIZE(&ctx, 0x41, &is2048), VX_E_GENERIC);

  // 1024 bits: short form; 2048 bits: the extended form for the long answer.
  const Bytes n128 = range(128, 1), n256 = range(256, 5);
  slot.clear();
  // The size flag passed by the caller selects the form of the command. With 0 it ends in the
  // single length byte 00, with 1 in the three bytes 00 00 00. The flag has to match the key,
  // since it also fixes the modulus length that is accepted.
  slot.expect(hexBytes("80 08 00 41 00"), cat({hexBytes("28 03 01 00 01 29 80"), n128, hexBytes("90 00")}));
  uint8_t mod[256];
  uint32_t e = 0;
  ASSERT_EQ(vxj_EXPORT_PUB_KEY(&ctx, nullptr, 0x41, 0, &e, mod), 0UL);
  EXPECT_EQ(e, 65537u);
  EXPECT_EQ(Bytes(mod, mod + 128), n128);
  // A length byte of FF announces a two-byte length, so FF 01 00 stands for 256 bytes. Shorter
  // values carry their length directly, as in 29 80 above.
  slot.expect(hexBytes("80 08 00 42 00 00 00"), cat({hexBytes("28 01 03 29 FF 01 00"), n256, hexBytes("90 00")}));
  ASSERT_EQ(vxj_EXPORT_PUB_KEY(&ctx, nullptr, 0x42, 1, &e, mod), 0UL);
  EXPECT_EQ(e, 3u);
  EXPECT_EQ(Bytes(mod, mod + 256), n256);
  EXPECT_TRUE(slot.ok()) << slot.report();

  // The flags choose which outputs are requested, so that most cases ask just for the part that is
  // wrong. In the case of the longer modulus, 81 is a plain length of 129: one zero byte and the
  // 128 bytes after it. It is refused even though the extra byte is a leading zero.
  struct Bad {
    const char* name;
    Bytes answer;
    bool wantModulus, wantExponent;
  } bad[] = {
      {"exponent 0", cat({hexBytes("28 01 00 29 80"), n128, hexBytes("90 00")}), true, true},
      {"no exponent", cat({hexBytes("29 80"), n128, hexBytes("90 00")}), false, true},
      {"exponent of 5 significant bytes", hexBytes("28 05 01 00 00 00 01 90 00"), false, true},
      {"modulus one byte short", cat({hexBytes("28 01 03 29 7F"), range(127), hexBytes("90 00")}), true, false},
      {"modulus longer than the key", cat({hexBytes("28 01 03 29 81 00"), n128, hexBytes("90 00")}), true, false},
      {"no modulus", hexBytes("28 01 03 90 00"), true, false},
  };
  for (const Bad& b : bad) {
    slot.clear();
    slot.expectAny(b.answer);
    // Marks both outputs, so that a write on the failure path becomes visible. The first case
    // matters most: its modulus is well formed and requested, yet it must not be copied, because
    // the exponent 0 makes the whole answer invalid.
    std::memset(mod, 0xEE, sizeof mod);
    e = 7;
    EXPECT_EQ(vxj_EXPORT_PUB_KEY(&ctx, nullptr, 0x41, 0, b.wantExponent ? &e : nullptr,
                                 b.wantModulus ? mod : nullptr),
              VX_E_GENERIC)
        << b.name;
    EXPECT_EQ(e, 7u) << b.name;
    EXPECT_EQ(mod[0], 0xEE) << b.name;
  }
}

// Covers both command forms and then the refusals. The input and output patterns differ, so a call
// that merely returned its input would fail the comparison.
TEST_F(AppletCmd, RsaDecryptChecksTheAnswerLength) {
  const Bytes in128 = range(128, 9), out128 = range(128, 77);
  // The short form: Lc 130, the value's one-byte length 0x80.
  slot.expect(cat({hexBytes("80 0C 03 41 82 10 80"), in128, hexBytes("00")}),
              cat({hexBytes("10 80"), out128, hexBytes("90 00")}));
  uint8_t out[256];
  ASSERT_EQ(vxj_RSA_DECRYPT(&ctx, nullptr, 0x41, in128.data(), out, 128), 0UL);
  EXPECT_TRUE(slot.ok()) << slot.report();
  EXPECT_EQ(Bytes(out, out + 128), out128);

  // 2048 bits: the long length form and the extended APDU.
  const Bytes in256 = range(256, 3), out256 = range(256, 4);
  // The length 00 01 04 is 260: four bytes for tag 10 with its long length, and 256 for the data.
  // The answer uses the same long form and its header must not end up in the output.
  slot.expect(cat({hexBytes("80 0C 03 41 00 01 04 10 FF 01 00"), in256, hexBytes("00 00")}),
              cat({hexBytes("10 FF 01 00"), out256, hexBytes("90 00")}));
  ASSERT_EQ(vxj_RSA_DECRYPT(&ctx, nullptr, 0x41, in256.data(), out, 256), 0UL);
  EXPECT_EQ(Bytes(out, out + 256), out256);
  EXPECT_TRUE(slot.ok()) << slot.report();

  // The answer is well formed and has a good status, but 127 bytes are not the 128 asked for. The
  // length has its own error code, distinct from the one for a status the card reports, as in the
  // refusal with 69 82 below.
  slot.expectAny(cat({hexBytes("10 7F"), range(127), hexBytes("90 00")}));
  EXPECT_EQ(vxj_RSA_DECRYPT(&ctx, nullptr, 0x41, in128.data(), out, 128), VX_E_BAD_LENGTH);
  slot.expectAny("69 82");
  EXPECT_EQ(vxj_RSA_DECRYPT(&ctx, nullptr, 0x41, in128.data(), out, 128), VX_E_ACCESS_DENIED);
}

// The second argument travels in P1 and the requested length in the last byte. A card that returns
// seven bytes with status 90 00 is still refused, because the caller would otherwise use an eighth
// byte that was never filled.
TEST_F(AppletCmd, ChallengeMustHaveTheLengthAsked) {
  uint8_t out[8];
  slot.expect("80 17 00 00 08", "01 02 03 04 05 06 07 08 90 00");
  ASSERT_EQ(vxj_GET_CHALLENGE(&ctx, 0, out, 8), 0UL);
  EXPECT_EQ(Bytes(out, out + 8), range(8, 1));
  slot.expect("80 17 01 00 08", "01 02 03 04 05 06 07 90 00");
  EXPECT_EQ(vxj_GET_CHALLENGE(&ctx, 1, out, 8), VX_E_BAD_LENGTH);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

TEST_F(AppletCmd, ReadBinaryAnswersOfAnotherLengthAreRefused) {
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  slot.expect("80 18 00 00 04 0E 02 00 10 04", "01 02 03 04 90 00");
  ASSERT_EQ(vxj_READ_BINARY(&ctx, nullptr, 0x10, out, 4), 0UL);
  // Five bytes are compared although four were read: the EE shows that nothing was written past
  // the requested length.
  EXPECT_EQ(Bytes(out, out + 5), hexBytes("01 02 03 04 EE"));
  std::memset(out, 0xEE, sizeof out);
  slot.expectAny("01 02 90 00");  // the end of the file came first
  EXPECT_EQ(vxj_READ_BINARY(&ctx, nullptr, 0x10, out, 4), VX_E_BAD_LENGTH);
  slot.expectAny("01 02 03 04 05 90 00");
  EXPECT_EQ(vxj_READ_BINARY(&ctx, nullptr, 0x10, out, 4), VX_E_BAD_LENGTH);
  // The buffer was refilled with EE before the short answer, so this covers both refusals. Neither
  // the two bytes nor the five were copied before the length was checked.
  EXPECT_EQ(out[0], 0xEE);
  slot.expectAny("67 04");
  EXPECT_EQ(vxj_READ_BINARY(&ctx, nullptr, 0x10, out, 4), VX_E_BAD_ARGUMENT);
}

// With offset 100 the 500 bytes split into 240 + 240 + 20, read at 0x0064, 0x0154 and 0x0244. The
// last piece asks for 14, exactly the rest, because an answer of another length would be refused.
TEST_F(AppletCmd, LongTransfersGoInPiecesOf240Bytes) {
  // The pattern repeats after 256 bytes, not after 240, so the pieces start with different values
  // and a swapped or repeated piece is noticed.
  const Bytes file = range(500, 0x31);
  slot.expect(hexBytes("80 18 00 00 04 0E 02 00 64 F0"), cat({Bytes(file.begin(), file.begin() + 240), hexBytes("90 00")}));
  slot.expect(hexBytes("80 18 00 00 04 0E 02 01 54 F0"),
              cat({Bytes(file.begin() + 240, file.begin() + 480), hexBytes("90 00")}));
  slot.expect(hexBytes("80 18 00 00 04 0E 02 02 44 14"), cat({Bytes(file.begin() + 480, file.end()), hexBytes("90 00")}));
  Bytes out(500);
  ASSERT_EQ(vxj_READ(&ctx, nullptr, 100, out.data(), 500), 0UL);
  EXPECT_TRUE(slot.ok()) << slot.report();
  EXPECT_EQ(out, file);

  // Writing stops at the first failing piece; earlier pieces stay written.
  slot.clear();
  // The length F6 is 246: four bytes for the offset tag, two for the header of the data tag and
  // 240 of data. The whole still fits in a one-byte length.
  slot.expect(cat({hexBytes("80 15 00 00 F6 0E 02 00 00 10 F0"), Bytes(file.begin(), file.begin() + 240)}),
              hexBytes("90 00"));
  slot.expect(cat({hexBytes("80 15 00 00 F6 0E 02 00 F0 10 F0"), Bytes(file.begin() + 240, file.begin() + 480)}),
              hexBytes("6A 84"));
  EXPECT_EQ(vxj_WRITE(&ctx, nullptr, 0, file.data(), 500), VX_E_CARD_MEMORY_FULL);
  EXPECT_TRUE(slot.ok()) << slot.report();

  // Nothing to do sends nothing.
  slot.clear();
  // A length of 0 is a success for the piecewise calls, even with a null buffer. The single READ
  // BINARY command treats the same length as a bad argument.
  EXPECT_EQ(vxj_READ(&ctx, nullptr, 0, nullptr, 0), 0UL);
  EXPECT_EQ(vxj_WRITE(&ctx, nullptr, 0, nullptr, 0), 0UL);
  EXPECT_EQ(slot.apduCalls, 0);
}

// The first request starts at 0. Tag 0B with 01 says that more follow, and the second request
// starts at 2, the number of identifiers already received. The pages are joined into one block,
// which the caller releases with vxFreeMemory.
TEST_F(AppletCmd, DirectoryPagesUntilTheCardHasNoMore) {
  slot.expect("80 01 00 00 04 09 02 00 00 00", "0A 04 00 01 00 02 0B 01 01 90 00");
  slot.expect("80 01 00 00 04 09 02 00 02 00", "0A 02 00 03 0B 01 00 90 00");
  uint16_t* list = nullptr;
  int count = -1;
  ASSERT_EQ(vxj_DIRECTORY(&ctx, 0, &list, &count), 0UL);
  EXPECT_TRUE(slot.ok()) << slot.report();
  ASSERT_EQ(count, 3);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::vector<uint16_t>(list, list + 3), (std::vector<uint16_t>{1, 2, 3}));
  vxFreeMemory(list);

  // An unusable tag 0A ends the listing as an empty success, even when tag 0B promises more. A
  // missing tag 0B means that this was the last page. An error on a later page discards what was
  // collected: the identifier 7 from the first page is not returned.
  struct Case {
    const char* name;
    std::vector<const char*> answers;
    unsigned long rv;
    int count;
  } cases[] = {
      {"no tag 0A", {"0B 01 00 90 00"}, 0, 0},
      {"empty tag 0A", {"0A 00 0B 01 01 90 00"}, 0, 0},
      {"odd tag 0A", {"0A 03 00 01 00 0B 01 01 90 00"}, 0, 0},
      {"no tag 0B", {"0A 02 00 07 90 00"}, 0, 1},
      {"error on the second page", {"0A 02 00 07 0B 01 01 90 00", "6A 82"}, VX_E_NOT_FOUND, 0},
      {"error at once", {"69 82"}, VX_E_ACCESS_DENIED, 0},
  };
  for (const Case& k : cases) {
    slot.clear();
    for (const char* a : k.answers) slot.expectAny(a);
    // Neither start value is a possible result, so the null list and the count of 0 must have been
    // stored by the call, on the error paths too.
    list = reinterpret_cast<uint16_t*>(1);
    count = -1;
    EXPECT_EQ(vxj_DIRECTORY(&ctx, 2, &list, &count), k.rv) << k.name;
    EXPECT_EQ(count, k.count) << k.name;
    EXPECT_EQ(list == nullptr, k.count == 0) << k.name;
    EXPECT_TRUE(slot.ok()) << k.name << ": " << slot.report();
    // In the cases with count 0 this passes a null pointer.
    vxFreeMemory(list);
  }
}

TEST_F(AppletCmd, DirectoryOfACardThatNeverEndsIsRefused) {
  // 120 ids per page and always "more": past 65535 ids the listing cannot be
  // paged any further.
  int pages = 0;
  // More pages are scripted than the call may use, so the end has to come from its own limit and
  // not from an exhausted script. Some answers therefore remain, and the state of the slot is not
  // checked at the end.
  for (int i = 0; i < 560; ++i) {
    slot.expectWith([&](const Bytes&) {
      ++pages;
      return cat({hexBytes("0A F0"), range(240), hexBytes("0B 01 01 90 00")});
    });
  }
  uint16_t* list = nullptr;
  int count = -1;
  EXPECT_EQ(vxj_DIRECTORY(&ctx, 0, &list, &count), VX_E_GENERIC);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);
  // 546 pages hold 65520 identifiers, which can still be continued. The next page brings the total
  // to 65640, above 65535, so the call gives up after page 547.
  EXPECT_EQ(pages, 65535 / 120 + 1);
}

TEST_F(AppletCmd, DataObjectsAreCopiedWithinTheOutput) {
  uint8_t out[12];
  std::memset(out, 0xEE, sizeof out);
  // The length works both ways: it enters as the room in the output and leaves as the number of
  // bytes copied. Here twelve bytes meet a room of ten, so nothing is copied and the length keeps
  // its 10.
  int len = 10;
  slot.expect("00 CA 01 14 00", "14 0C 01 02 03 04 05 06 07 08 09 0A 0B 0C 90 00");
  EXPECT_EQ(vxj_GET_DATA(&ctx, 0x14, out, &len), VX_E_BAD_LENGTH);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(out[0], 0xEE);
  len = 12;
  slot.expectAny("14 02 1F F0 90 00");
  ASSERT_EQ(vxj_GET_DATA(&ctx, 0x14, out, &len), 0UL);
  EXPECT_EQ(len, 2);
  // The untouched third byte shows that only the value was copied, without its header and without
  // filling the rest of the room.
  EXPECT_EQ(Bytes(out, out + 3), hexBytes("1F F0 EE"));

  slot.expect("80 1C 00 00 00", "10 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 00");
  uint8_t marker[16];
  len = 16;
  ASSERT_EQ(vxj_GET_VOLATILE_DATA(&ctx, marker, &len), 0UL);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(Bytes(marker, marker + 16), range(16));
  // A present but empty value is a success with length 0, unlike the answers below that lack a
  // complete header.
  slot.expectAny("10 00 90 00");
  ASSERT_EQ(vxj_GET_VOLATILE_DATA(&ctx, marker, &len), 0UL);
  EXPECT_EQ(len, 0);
  // An answer without its two header bytes is refused, not underflowed.
  for (const char* a : {"10 90 00", "90 00"}) {
    slot.expectAny(a);
    len = 16;
    EXPECT_EQ(vxj_GET_VOLATILE_DATA(&ctx, marker, &len), VX_E_GENERIC) << a;
    slot.expectAny(a);
    EXPECT_EQ(vxj_GET_DATA(&ctx, 7, marker, &len), VX_E_GENERIC) << a;
  }
  EXPECT_TRUE(slot.ok()) << slot.report();
}

TEST_F(AppletCmd, SelectWithInformationFillsTheRecordFromItsTags) {
  const uint16_t path[1] = {0x6666};
  // A record makes the command ask for information: P2 is 04 instead of 0C, and a final 00
  // requests the answer. The size 01 20 is read high byte first as 0x120.
  slot.expect("00 A4 08 04 02 66 66 00",
              "01 01 01 02 02 66 66 03 02 01 20 04 08 00 11 22 33 44 FF FF FF 05 10 00 00 00 00 00 00 00 00 00 00 00 "
              "00 00 00 00 00 90 00");
  VxjFileInfo info{};
  ASSERT_EQ(vxj_SELECT_FILE(&ctx, path, 1, &info), 0UL);
  EXPECT_EQ(info.type, 1);
  EXPECT_EQ(info.id, 0x6666);
  EXPECT_EQ(info.size, 0x120);
  EXPECT_EQ(Bytes(info.ac, info.ac + 8), hexBytes("00 11 22 33 44 FF FF FF"));
  // Missing tags, or tags of another size, leave their fields alone.
  slot.expect("00 A4 00 04 00", "01 02 00 02 03 01 02 90 00");
  // Every field starts with a value of its own. The answer has a type of two bytes and a size of
  // one byte, both unusable, and no tags for the identifier and the access array. A caller that
  // needs to recognise missing values must therefore initialise the record first.
  info = VxjFileInfo{9, 0x1234, 0x55, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(vxj_SELECT_FILE(&ctx, nullptr, 0, &info), 0UL);
  EXPECT_EQ(info.type, 9);
  EXPECT_EQ(info.id, 0x1234);
  EXPECT_EQ(info.size, 0x55);
  EXPECT_EQ(info.ac[7], 8);
  EXPECT_TRUE(slot.ok()) << slot.report();
  slot.expectAny("6A 82");
  EXPECT_EQ(vxj_SELECT_FILE(&ctx, path, 1, &info), VX_E_NOT_FOUND);
}

TEST_F(AppletCmd, ProtectedCommandsWrapTheirData) {
  // A command with an AppletSmKeys goes through the secure messaging; here
  // the plain protection with no key in force.
  AppletSmKeys keys{};
  // The class gains the bit 04, turning 80 into 84. The data moves into tag 32, which is sent
  // empty when the command has none, and tag 34 carries the expected length. That makes 2 + 4 = 6
  // bytes.
  slot.expect("84 12 00 41 06 32 00 34 02 00 00 00", "90 00");
  EXPECT_EQ(vxj_DELETE_OBJECT(&ctx, &keys, 0x41), 0UL);
  slot.expect("04 E4 00 00 08 32 02 50 01 34 02 00 00 00", "90 00");  // ISO class 00 with the bit
  EXPECT_EQ(vxj_DELETE_FILE(&ctx, &keys, 0x5001), 0UL);
  // READ BINARY under protection: the expected length travels in tag 0x34.
  slot.expect("84 18 00 00 0A 32 04 0E 02 00 00 34 02 00 03 00", "32 03 AA BB CC 90 00");
  uint8_t out[3];
  ASSERT_EQ(vxj_READ_BINARY(&ctx, &keys, 0, out, 3), 0UL);
  EXPECT_EQ(Bytes(out, out + 3), kData3);
  EXPECT_TRUE(slot.ok()) << slot.report();
}

}  // namespace
