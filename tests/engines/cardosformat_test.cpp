// CardOS card formatting: on the simulated CardOS card of the simulate slot
// engine (the dry run and the real pass, progress and cancellation,
// transport code, system and load keys, packages, option completion and
// checks, the resulting format5 card read back with plain CardOS commands),
// and on the scripted card slot for what the simulator cannot show (OS
// 0x02C8, life cycles, card answers to package scripts).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "TOOL/threaddata.h"
#include "card/fsengine.h"
#include "card/os4keys.h"
#include "engines/cardos.h"
#include "engines/cardosformat.h"
#include "support/doubles/card_slot.h"
#include "support/doubles/fmt_simcard.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

namespace {

using vxtest::Bytes;
using vxtest::CardSlot;
using vxtest::FmtRequest;
using vxtest::FmtSimCard;

// Checks the CardOS format at three depths. Most direct is cardosProcessCSF, fed short scripts;
// above it formatToken runs single passes with a chosen card state; at the top cardosInitToken
// reads the state, does a dry run to count bytes and then the real pass. The tests judge a run by
// the commands recorded in the sent list, the fields left in the card context and, on the
// simulated card, the files that can be read afterwards. The instruction bytes below serve to find
// commands in that list.
constexpr uint8_t INS_CHANGE_SYSTEM_KEY = 0x24;
constexpr uint8_t INS_ERASE_FILES = 0x06;
constexpr uint8_t INS_FORMAT = 0x40;
constexpr uint8_t INS_PHASE_CONTROL = 0x10;
constexpr uint8_t INS_PUT_DATA = 0xDA;
constexpr uint8_t INS_CREATE_FILE = 0xE0;
constexpr uint8_t INS_LOAD_EXECUTABLE = 0x20;
constexpr uint8_t INS_GET_DATA = 0xCA;
constexpr uint8_t INS_SELECT = 0xA4;
constexpr uint8_t INS_UPDATE_BINARY = 0xD6;

// Gives names such as V06C8 for 0x06C8. GoogleTest accepts only letters, digits and underscores in
// a parameter name, and the names must differ within a suite.
std::string versionName(const ::testing::TestParamInfo<int>& i) {
  char b[8];
  std::snprintf(b, sizeof b, "V%04X", unsigned(i.param));
  return b;
}

// Byte 4 is the length and the data starts at byte 5: 80 E0 00 00 03 01 02 03 gives 01 02 03. A
// command of five bytes or fewer has no data and gives an empty result. The length byte is taken
// as it stands, so the command must hold that many data bytes.
Bytes dataOf(const Bytes& command) {
  if (command.size() <= 5) return {};
  return Bytes(command.begin() + 5, command.begin() + 5 + command[4]);
}

// The card after the two reads of the card state (GET DATA 0x83, 0x96).
size_t afterStateReads(const FmtSimCard& card) {
  const int at = card.find(INS_GET_DATA, 0x96);
  // Without the second read the result is the size of the list, so a caller has to compare it with
  // the size before using it as an index.
  return at < 0 ? card.sent.size() : size_t(at) + 1;
}

// ---- The whole format on the simulated card ----------------------------------------------------

class CardosFormatSim : public ::testing::TestWithParam<int> {};

// Formats a fresh card for each OS version and checks it three ways: the order of the commands
// sent, the content of the files written, and logins with both PINs.
TEST_P(CardosFormatSim, Format5CardWithBothPinsReadsBackAndLogsIn) {
  const uint16_t os = uint16_t(GetParam());
  FmtSimCard card;
  ASSERT_TRUE(card.setUp(os));
  FmtRequest req;
  // The second argument of userPin and soPin is the retry maximum, 7 and 3 here. They differ so
  // that the reads at the end of the test would show a mix-up of the two PINs.
  req.give(VXCKA_FORMAT_VERSION, 5).label("Formatted").userPin("1234abcd", 7).soPin("SoSecret99", 3);
  ASSERT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);
  EXPECT_EQ(card.ctx.layoutKind, 5u);
  EXPECT_EQ(card.ctx.dryRun, 0u);
  EXPECT_EQ(card.ctx.progressCallback, nullptr);
  // Both passes walk the same sequence.
  EXPECT_EQ(card.ctx.bytesSent, card.ctx.bytesTotal);
  EXPECT_GT(card.ctx.bytesTotal, 500u);

  // The dry run sent nothing: the real pass follows the state reads at once,
  // in order transport code, ERASE FILES, [load key], FORMAT, [ATR],
  // packages, layout.
  const size_t start = afterStateReads(card);
  // The index is checked first, because the next line takes a reference into the list.
  ASSERT_LT(start, card.sent.size());
  const Bytes& first = card.sent[start];
  EXPECT_EQ(first[1], INS_CHANGE_SYSTEM_KEY);
  EXPECT_EQ(first[3], 0);
  uint8_t code[OS4_KEY_BLOCK_SIZE];
  ASSERT_TRUE(os4TransportCode(os, code));
  EXPECT_EQ(dataOf(first), Bytes(code, code + sizeof code));
  const int erase = card.find(INS_ERASE_FILES);
  const int format = card.find(INS_FORMAT);
  // The search starts at FORMAT, so a CREATE FILE sent earlier could not be taken for the start of
  // the layout.
  const int layout = card.find(INS_CREATE_FILE, -1, size_t(format));
  ASSERT_GT(erase, int(start));
  ASSERT_GT(format, erase);
  ASSERT_GT(layout, format);
  const int loadKey = card.find(INS_CHANGE_SYSTEM_KEY, 1);
  // Of the three versions only this one gets the load key, and it must come after the erase and
  // before FORMAT.
  if (os == OS4_V43B) {
    EXPECT_GT(loadKey, erase);
    EXPECT_LT(loadKey, format);
  } else {
    EXPECT_EQ(loadKey, -1);
  }
  // The start keys are the card's default keys: no system key change.
  EXPECT_EQ(card.count(INS_CHANGE_SYSTEM_KEY, 0), 1);  // the transport code only
  // Plain 4.2 cards get the new ATR and the RSA-2048 package (no display).
  const int atr = card.find(INS_PUT_DATA, 0xC0);
  if (os == OS4_V42B) {
    ASSERT_GT(atr, format);
    EXPECT_EQ(dataOf(card.sent[size_t(atr)]), Bytes(OS4_NEW_ATR, OS4_NEW_ATR + 12));
    EXPECT_EQ(cardosHasRsa2048(&card.ctx), 1);
  } else {
    EXPECT_EQ(atr, -1);
    EXPECT_EQ(card.count(INS_LOAD_EXECUTABLE), 0);  // service packs only
  }

  // Reads the six bytes of the format's version file. Bytes 0 and 4 both hold 5 for this layout,
  // and the zeros stand for options that were not chosen.
  const Bytes version = card.read({0x6666, 0x5000, 0x000A}, 6);
  ASSERT_EQ(version.size(), 6u);
  EXPECT_EQ(version[0], 5);
  EXPECT_EQ(version[1], 0);  // not FIPS
  EXPECT_EQ(version[3], 0);  // no HMAC-SHA1 without a display
  EXPECT_EQ(version[4], 5);
  EXPECT_EQ(version[5], 0);
  const Bytes label = card.read({0x6666, 0x5000, 0x0002}, 32);
  ASSERT_EQ(label.size(), 32u);
  EXPECT_EQ(std::string(label.begin(), label.begin() + 9), "Formatted");
  // The 9 letters are followed by 23 zero bytes, which makes 32; on the card the label is filled
  // with zeros, not blanks.
  EXPECT_EQ(Bytes(label.begin() + 9, label.end()), Bytes(23, 0));
  for (const std::vector<uint16_t>& p : std::vector<std::vector<uint16_t>>{{0x6666, 0x000F},
                                                                          {0x6666, 0x1000, 0x0001},
                                                                          {0x6666, 0x5000, 0x000F},
                                                                          {0x6666, 0x5000, 0x0001},
                                                                          {0x6666, 0x5000, 0x0220},
                                                                          {0x6666, 0x5000, 0x0201}})
    EXPECT_TRUE(card.exists(p)) << std::hex << p.back();

  // The new PINs log in; the retry maximum is the requested one.
  card.forgetCaches();
  EXPECT_EQ(format5LoginUser(&card.ctx, reinterpret_cast<const unsigned char*>("1234abcd"), 8), CKR_OK);
  // The second argument selects the PIN, 0 for the user and 1 for the SO, so 7 and 3 must come
  // back as they were requested.
  EXPECT_EQ(format5GetRetry(&card.ctx, 0, 1), 7);
  EXPECT_EQ(format5LoginSo(&card.ctx, reinterpret_cast<const unsigned char*>("SoSecret99"), 10), CKR_OK);
  EXPECT_EQ(format5GetRetry(&card.ctx, 1, 1), 3);
}

INSTANTIATE_TEST_SUITE_P(OsVersions, CardosFormatSim, ::testing::Values(0x06C8, 0x07C8, 0x09C8), versionName);

// Reports must start at 0 and never fall. More than 20 of them are required, so that a format
// reporting only its start and end would not pass.
TEST(CardosFormat, ProgressReportsTheShareOfCommandBytesSent) {
  FmtSimCard card;
  ASSERT_TRUE(card.setUp(OS4_V43B));
  FmtRequest req;
  req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd").soPin("SoSecret99").progress();
  ASSERT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);
  ASSERT_GT(req.percents.size(), 20u);
  EXPECT_EQ(req.percents.front(), 0u);
  for (size_t i = 1; i < req.percents.size(); ++i) EXPECT_GE(req.percents[i], req.percents[i - 1]) << i;
  // A report is made before its command goes out, so the last one cannot count the last command
  // and stays under 100. The closing 100 is left to the caller.
  EXPECT_LT(req.percents.back(), 100u);
  EXPECT_GT(req.percents.back(), 80u);
  EXPECT_EQ(card.ctx.progressCallback, nullptr);
}

TEST(CardosFormat, CallbackCancelsBeforeTheFirstCommandAndTheFormatCanRunAgain) {
  FmtSimCard card;
  ASSERT_TRUE(card.setUp(OS4_V43B));
  {
    FmtRequest req;
    // The first argument is the percentage from which the callback objects, the second its answer.
    // With 0 it objects at the very first report, and 0x1234 must come back unchanged as the
    // result of the format.
    req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd").progress(0, 0x1234);
    EXPECT_EQ(cardosInitToken(&card.ctx, &req.params), 0x1234u);
    EXPECT_EQ(req.percents, std::vector<unsigned long>{0});
    EXPECT_EQ(card.sent.size(), afterStateReads(card));  // nothing after the state reads
    // A cancelled format must leave neither a layout kind nor a callback in the context, since the
    // same context is used for the next attempt below.
    EXPECT_EQ(card.ctx.layoutKind, 0u);
    EXPECT_EQ(card.ctx.progressCallback, nullptr);
  }
  card.sent.clear();
  FmtRequest again;
  again.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd");
  EXPECT_EQ(cardosInitToken(&card.ctx, &again.params), CKR_OK);
  EXPECT_EQ(card.ctx.layoutKind, 5u);
}

TEST(CardosFormat, CancelHalfWayLeavesAPartlyFormattedCardThatFormatsAgain) {
  FmtSimCard card;
  ASSERT_TRUE(card.setUp(OS4_V42C));
  {
    FmtRequest req;
    // From 50 percent on the callback answers with the cancel code. By then the erase is done and
    // the layout has begun, so the card is left between two states.
    req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd").soPin("SoSecret99").progress(50, CKR_FUNCTION_CANCELED);
    EXPECT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_FUNCTION_CANCELED);
    EXPECT_EQ(card.ctx.layoutKind, 0u);
    EXPECT_GE(req.percents.back(), 50u);
  }
  EXPECT_TRUE(card.exists({0x6666}));                      // the layout was begun
  EXPECT_FALSE(card.exists({0x6666, 0x5000, 0x000A}));     // and not finished
  FmtRequest again;
  again.give(VXCKA_FORMAT_VERSION, 5).userPin("5678efgh");
  // The unfinished card must be accepted as a starting point, with no repair step in between.
  ASSERT_EQ(cardosInitToken(&card.ctx, &again.params), CKR_OK);
  card.forgetCaches();
  EXPECT_EQ(format5LoginUser(&card.ctx, reinterpret_cast<const unsigned char*>("5678efgh"), 8), CKR_OK);
  // The cancelled request had an SO PIN and this one has none, so the file must be absent whatever
  // the first attempt had already written.
  EXPECT_FALSE(card.exists({0x6666, 0x000F}));  // no SO this time
}

// Both codes are used up by the first format. The second one has to see this in the card state and
// leave them out, though its request is the same.
TEST(CardosFormat, SecondFormatSendsNoTransportCodeOrLoadKey) {
  FmtSimCard card;
  ASSERT_TRUE(card.setUp(OS4_V43B));
  FmtRequest req;
  req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd");
  ASSERT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);
  EXPECT_EQ(card.count(INS_CHANGE_SYSTEM_KEY, 0), 1);
  EXPECT_EQ(card.count(INS_CHANGE_SYSTEM_KEY, 1), 1);
  // The formatted card is in its administration phase with both codes used.
  EXPECT_EQ(card.lifeCycle(), 0x20);
  card.sent.clear();
  FmtRequest again;
  again.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd");
  ASSERT_EQ(cardosInitToken(&card.ctx, &again.params), CKR_OK);
  EXPECT_EQ(card.count(INS_CHANGE_SYSTEM_KEY), 0);
  // Life cycle 0x20: the master file is opened (PUT DATA FCI) before ERASE FILES.
  const size_t start = afterStateReads(card);
  // Two commands are looked at from here, so the list must reach at least one past the start.
  ASSERT_LT(start + 1, card.sent.size());
  EXPECT_EQ(card.sent[start][1], INS_PUT_DATA);
  EXPECT_EQ(card.sent[start][2], 0x01);
  EXPECT_EQ(card.sent[start + 1][1], INS_ERASE_FILES);
  EXPECT_EQ(card.ctx.layoutKind, 5u);
}

// Three formats run on one card, each depending on the key the one before left: set a new key,
// fail with the default key, then succeed with the new key as the start key.
TEST(CardosFormat, NewSystemKeyIsNeededForTheNextFormat) {
  const Bytes key = vxtest::hexBytes("00112233445566778899AABBCCDDEEFF");
  FmtSimCard card;
  ASSERT_TRUE(card.setUp(OS4_V43B));
  {
    FmtRequest req;
    // The third argument names the template that receives the value. Here only the new key is
    // given, so the start key falls back to the default.
    req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd").giveBytes(CKA_VALUE, key, &req.params.newKey);
    ASSERT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);
    // The transport code, then the change from the default to the new key
    // after ERASE FILES.
    EXPECT_EQ(card.count(INS_CHANGE_SYSTEM_KEY, 0), 2);
    // The search begins at ERASE FILES and so passes over the transport code, which uses the same
    // instruction and the same P2 of 0.
    EXPECT_GT(card.find(INS_CHANGE_SYSTEM_KEY, 0, size_t(card.find(INS_ERASE_FILES))), 0);
  }
  {
    // The default start key no longer opens the card.
    setErrorInfo(0, 0);
    FmtRequest req;
    req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd");
    EXPECT_NE(cardosInitToken(&card.ctx, &req.params), CKR_OK);
    EXPECT_EQ(getExtError(), 0xFF00001Du);
    EXPECT_EQ(card.ctx.layoutKind, 0u);
  }
  {
    // OLDKEY = NEWKEY = the card's key: erased and formatted, no key change.
    card.sent.clear();
    FmtRequest req;
    req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd");
    // Old and new key are equal, so there is nothing to change; the old key is still needed to
    // open the card.
    req.giveBytes(CKA_VALUE, key, &req.params.oldKey).giveBytes(CKA_VALUE, key, &req.params.newKey);
    ASSERT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);
    EXPECT_EQ(card.count(INS_CHANGE_SYSTEM_KEY), 0);
    EXPECT_EQ(card.ctx.layoutKind, 5u);
  }
}

// With neither a user PIN nor the one-factor option the format still erases the card and loads its
// package, but lays no files. It counts as a success, and a layout kind of 0 tells the caller that
// there is no file system.
TEST(CardosFormat, NoPinAndNoOneFactorLeavesTheCardWithoutFileSystem) {
  FmtSimCard card;
  ASSERT_TRUE(card.setUp(OS4_V42B));
  FmtRequest req;
  req.give(VXCKA_FORMAT_VERSION, 5);
  ASSERT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);
  EXPECT_EQ(card.ctx.layoutKind, 0u);
  EXPECT_GT(card.count(INS_FORMAT), 0);
  EXPECT_EQ(card.count(INS_LOAD_EXECUTABLE), 1);  // the RSA-2048 package
  EXPECT_FALSE(card.exists({0x6666}));
}

TEST(CardosFormat, OptionsLeftOpenAreCompleted) {
  FmtSimCard card;
  ASSERT_TRUE(card.setUp(OS4_V42B));
  // The property supplies the format version only because the request leaves it out.
  ASSERT_EQ(vxPropSetInt("LEGACY-FORMAT-VERSION", 5), 0u);
  FmtRequest req;
  req.userPin("1234abcd");
  // The result is kept until the property has been reset. An ASSERT placed here would leave the
  // test on failure and pass the setting on to later tests.
  const CK_RV rv = cardosInitToken(&card.ctx, &req.params);
  (void)vxPropReset("LEGACY-FORMAT-VERSION");
  ASSERT_EQ(rv, CKR_OK);
  Template* tok = &req.params.tokenObject;
  // 99 is the fallback for a missing attribute. It tells an option that was completed with 0 from
  // one that was never filled in.
  EXPECT_EQ(tGet(tok, VXCKA_FORMAT_VERSION, 99), 5u);
  EXPECT_EQ(tGet(tok, VXCKA_HMAC_SHA1, 99), 0u);  // no display
  EXPECT_EQ(tGet(tok, VXCKA_RSA_2048, 99), 1u);   // 4.2 without display
  EXPECT_EQ(tGet(&req.params.secondAuth, VXCKA_OWNER, 99), 1u);
  EXPECT_EQ(tGet(&req.params.secondAuth, CKA_MODIFIABLE, 99), CK_ULONG(CK_TRUE));
  EXPECT_EQ(tGet(&req.params.prvCaching, VXCKA_CACHE_PRIVATE, 99), 2u);
  EXPECT_EQ(tGet(&req.params.prvCaching, VXCKA_OWNER, 99), 1u);
  EXPECT_EQ(card.ctx.layoutKind, 5u);
  // The file holds the same 2 that was completed as the private caching mode above, so the choice
  // reached the card and not only the template.
  EXPECT_EQ(card.read({0x6666, 0x5000, 0x0007}, 1), Bytes{2});

  // Without the property the legacy layout with its marker file is laid.
  FmtRequest legacy;
  legacy.userPin("1234abcd");
  EXPECT_EQ(cardosInitToken(&card.ctx, &legacy.params), CKR_OK);
  // A request that names no version ends up as layout 4, and the same number is written back into
  // the token object.
  EXPECT_EQ(card.ctx.layoutKind, 4u);
  EXPECT_TRUE(card.exists({0x6666, 0x0001}));
  EXPECT_EQ(tGet(&legacy.params.tokenObject, VXCKA_FORMAT_VERSION, 99), 4u);
}

// ---- Refused requests ------------------------------------------------------------------------------

struct Refusal {
  // Becomes the last part of the test name, so it must be unique in the table and free of blanks
  // and punctuation.
  const char* name;
  uint16_t os;
  // Fills an empty request with just the options that clash.
  std::function<void(FmtRequest&)> build;
  CK_RV result;
  unsigned long ext;  // 0: left alone
};

// GoogleTest finds this through the namespace of the type and prints the name in failure messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class CardosFormatRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CardosFormatRefusal, IsRefusedBeforeTheCardIsTouched) {
  const Refusal& r = GetParam();
  FmtSimCard card;
  ASSERT_TRUE(card.setUp(r.os));
  FmtRequest req;
  r.build(req);
  // 0x77 is a marker: rows with ext 0 expect to find it again, which shows that the refusal left
  // the extended error alone.
  setErrorInfo(0, 0x77);
  EXPECT_EQ(cardosInitToken(&card.ctx, &req.params), r.result);
  EXPECT_EQ(getExtError(), r.ext != 0 ? r.ext : 0x77u);
  // Reading the card state is allowed before a refusal; erasing or spending a key is not.
  EXPECT_EQ(card.count(INS_ERASE_FILES), 0);
  EXPECT_EQ(card.count(INS_CHANGE_SYSTEM_KEY), 0);
  EXPECT_EQ(card.ctx.layoutKind, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CardosFormatRefusal,
    ::testing::Values(
        Refusal{"Minidriver", OS4_V43B, [](FmtRequest& q) { q.give(VXCKA_MINIDRIVER_COMPATIBLE, 1); },
                CKR_TEMPLATE_INCONSISTENT, 0},
        Refusal{"CardModuleArea", OS4_V43B, [](FmtRequest& q) { q.give(VXCKA_CARDMODULE_AREA_SIZE, 4096); },
                CKR_TEMPLATE_INCONSISTENT, 0},
        Refusal{"FormatVersion3", OS4_V43B, [](FmtRequest& q) { q.give(VXCKA_FORMAT_VERSION, 3); },
                CKR_TEMPLATE_INCONSISTENT, 0xFF000003},
        Refusal{"FipsAndOneFactor", OS4_V43B,
                [](FmtRequest& q) { q.give(VXCKA_FORMAT_VERSION, 5).give(VXCKA_FIPS, 1).give(VXCKA_ONE_FACTOR, 1); },
                CKR_TEMPLATE_INCONSISTENT, 0xFF000004},
        Refusal{"OneFactorLegacy0", OS4_V43B,
                [](FmtRequest& q) { q.give(VXCKA_FORMAT_VERSION, 0).give(VXCKA_ONE_FACTOR, 1); },
                CKR_TEMPLATE_INCONSISTENT, 0xFF000005},
        Refusal{"LegacyWithoutUserPin", OS4_V43B,
                [](FmtRequest& q) { q.give(VXCKA_FORMAT_VERSION, 0).soPin("SoSecret99"); },
                CKR_TEMPLATE_INCONSISTENT, 0xFF000006},
        Refusal{"HmacWithoutDisplay", OS4_V43B,
                [](FmtRequest& q) { q.give(VXCKA_FORMAT_VERSION, 5).give(VXCKA_HMAC_SHA1, 1); },
                CKR_TEMPLATE_INCONSISTENT, 0xFF000007},
        Refusal{"Rsa2048OnV42", OS4_V42,
                [](FmtRequest& q) { q.give(VXCKA_FORMAT_VERSION, 5).give(VXCKA_RSA_2048, 1); },
                CKR_TEMPLATE_INCONSISTENT, 0xFF000008},
        Refusal{"OneFactorSecondAuth", OS4_V43B,
                [](FmtRequest& q) {
                  q.give(VXCKA_FORMAT_VERSION, 5).give(VXCKA_ONE_FACTOR, 1);
                  // Goes into the second authentication template, not the token object, so the
                  // clash is between two templates of one request.
                  q.give(VXCKA_2NDAUTH_CREATE, 1, &q.params.secondAuth);
                },
                CKR_TEMPLATE_INCONSISTENT, 0xFF000009},
        Refusal{"LockMode", OS4_V43B,
                [](FmtRequest& q) { q.give(VXCKA_FORMAT_VERSION, 5).give(VXCKA_CRYPTO_LOCK_MODE, 1); },
                CKR_DEVICE_ERROR, 0xFF00000B},
        Refusal{"Format5OnV42", OS4_V42, [](FmtRequest& q) { q.give(VXCKA_FORMAT_VERSION, 5).userPin("1234"); },
                CKR_TEMPLATE_INCONSISTENT, 0xFF00000C}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// ---- One pass on the scripted card slot -------------------------------------------------------------

// A card that answers 9000 to everything except the commands the test picks.
class ScriptedPass : public ::testing::Test {
 protected:
  // Builds an ATR that carries the version low byte first: 0x07C8 becomes C8 07. The low byte is
  // fixed, so only versions ending in C8 can be started, and the closing assertion checks that the
  // engine reads the same version back.
  void start(uint16_t os) {
    slot.atr = {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, uint8_t(os >> 8), 0x00};
    slot.fallback = [this](const Bytes& c) {
      // The refuse function is looked up at each command, so a test can set or replace it after
      // start. The answer 6982 reaches the caller as VX_E_ACCESS_DENIED.
      if (refuse && refuse(c)) return Bytes{0x69, 0x82};
      return Bytes{0x90, 0x00};
    };
    slot.attach(&ctx);
    ctx.fsEngine = &os4_FileSystemEngine;
    ctx.currentPath.length = -1;
    ASSERT_EQ(os4_getOsVersion(&ctx), os);
  }
  // A p2 of -1 matches any value. The size test comes first because the instruction and P2 are
  // read from bytes 1 and 3.
  int count(uint8_t ins, int p2 = -1) const {
    int n = 0;
    for (const Bytes& c : slot.sent)
      if (c.size() >= 4 && c[1] == ins && (p2 < 0 || c[3] == p2)) ++n;
    return n;
  }
  CardSlot slot;
  CardContext ctx{};
  std::function<bool(const Bytes&)> refuse;
};

// P2 of 0 separates the transport code from the load key, which shares the instruction but has P2
// 1. The command needs its full four-byte header.
bool isTransportCode(const Bytes& c) { return c[0] == 0x84 && c[1] == INS_CHANGE_SYSTEM_KEY && c[3] == 0; }

// A card whose ATR gives no OS version cannot have its options and packages
// chosen: the format fails as a device error and sends nothing.
TEST_F(ScriptedPass, CardWithoutOsVersionIsNotFormatted) {
  slot.atr = {0x3B, 0x00};
  // The card would accept whatever it is sent, so the failure can come only from the missing
  // version.
  slot.fallback = [](const Bytes&) { return Bytes{0x90, 0x00}; };
  slot.attach(&ctx);
  ctx.fsEngine = &os4_FileSystemEngine;
  ctx.currentPath.length = -1;
  FmtRequest req;
  req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd");
  EXPECT_EQ(cardosInitToken(&ctx, &req.params), CKR_DEVICE_ERROR);
  EXPECT_TRUE(slot.sent.empty());
}

TEST_F(ScriptedPass, V40AlwaysGetsTheTransportCodeAndIgnoresItsFailure) {
  start(OS4_V40);
  refuse = isTransportCode;
  FmtRequest req;
  const uint8_t state[CARDOS_STATE_SIZE] = {0x34, 0x00, 0x01};  // transport code marked as used
  // The last argument selects the pass: 0 sends the commands, 1 only counts them.
  EXPECT_EQ(formatToken(&ctx, state, &req.params, 0), CKR_OK);
  EXPECT_EQ(slot.sent.front()[1], INS_CHANGE_SYSTEM_KEY);
  EXPECT_EQ(count(INS_FORMAT), 1);
  // Seven V400 packages, each a select of the master file, and the select
  // after each script.
  EXPECT_EQ(count(INS_SELECT), 7 * 2 + 2);
  slot.sent.clear();
  req.give(VXCKA_FIPS, 1);
  EXPECT_EQ(formatToken(&ctx, state, &req.params, 0), CKR_OK);
  EXPECT_EQ(count(INS_SELECT), 6 * 2 + 2);  // no key-pair generation package on FIPS cards
}

// Byte 2 of the state decides: 1 means the code is used and nothing is sent, 0 means it is sent
// first. Unlike on V40, a refusal counts here.
TEST_F(ScriptedPass, TransportCodeFollowsTheFormatFlags) {
  start(OS4_V42C);
  FmtRequest req;
  const uint8_t used[CARDOS_STATE_SIZE] = {0x34, 0x00, 0x01};
  EXPECT_EQ(formatToken(&ctx, used, &req.params, 0), CKR_OK);
  EXPECT_EQ(count(INS_CHANGE_SYSTEM_KEY), 0);
  slot.sent.clear();
  const uint8_t fresh[CARDOS_STATE_SIZE] = {0x34, 0x00, 0x00};
  refuse = isTransportCode;
  EXPECT_EQ(formatToken(&ctx, fresh, &req.params, 0), VX_E_ACCESS_DENIED);
  // The refused transport code is the only command, so the pass ended before anything was erased.
  EXPECT_EQ(slot.sent.size(), 1u);
}

// Byte 0 of the state is the life cycle, which decides how the card is prepared for the erase.
// 0x10 needs a phase change and the opened master file, 0x29 can be erased at once, and an unknown
// value fails before any command is sent.
TEST_F(ScriptedPass, LifeCycles) {
  start(OS4_V42C);
  FmtRequest req;
  const uint8_t operational[CARDOS_STATE_SIZE] = {0x10, 0x00, 0x01};
  EXPECT_EQ(formatToken(&ctx, operational, &req.params, 0), CKR_OK);
  // Stops the test before the three indexed reads if the pass ended early.
  ASSERT_GE(slot.sent.size(), 3u);
  EXPECT_EQ(slot.sent[0][1], INS_PHASE_CONTROL);
  EXPECT_EQ(slot.sent[1][1], INS_PUT_DATA);
  EXPECT_EQ(slot.sent[2][1], INS_ERASE_FILES);
  slot.sent.clear();
  const uint8_t personalised[CARDOS_STATE_SIZE] = {0x29, 0x00, 0x01};
  EXPECT_EQ(formatToken(&ctx, personalised, &req.params, 0), CKR_OK);
  EXPECT_EQ(slot.sent[0][1], INS_ERASE_FILES);
  slot.sent.clear();
  const uint8_t unknown[CARDOS_STATE_SIZE] = {0x3F, 0x00, 0x01};
  EXPECT_EQ(formatToken(&ctx, unknown, &req.params, 0), CKR_DEVICE_ERROR);
  EXPECT_TRUE(slot.sent.empty());
  // A refused PHASE CONTROL ends the pass.
  refuse = [](const Bytes& c) { return c[1] == INS_PHASE_CONTROL; };
  EXPECT_EQ(formatToken(&ctx, operational, &req.params, 0), VX_E_ACCESS_DENIED);
  EXPECT_EQ(count(INS_ERASE_FILES), 0);
}

TEST_F(ScriptedPass, AtrOfMakerTokensStaysAndHmacPackageByVersion) {
  start(OS4_V42B);
  FmtRequest req;
  const uint8_t state[CARDOS_STATE_SIZE] = {0x29, 0x00, 0x01};
  // The product id alone decides here: with 0x0700 the ATR is kept, and with 0 the same card and
  // state get the new one.
  ctx.productId = 0x0700;  // a token of the maker
  EXPECT_EQ(formatToken(&ctx, state, &req.params, 0), CKR_OK);
  EXPECT_EQ(count(INS_PUT_DATA, 0xC0), 0);
  ctx.productId = 0;
  slot.sent.clear();
  EXPECT_EQ(formatToken(&ctx, state, &req.params, 0), CKR_OK);
  EXPECT_EQ(count(INS_PUT_DATA, 0xC0), 1);
  EXPECT_EQ(count(INS_LOAD_EXECUTABLE), 0);  // service pack only: no RSA-2048, no HMAC asked

  // A second slot and context are used for the other version, so nothing learned about the first
  // card can affect the result.
  CardSlot other(1);
  CardContext c9{};
  other.atr = {0x3B, 0xF2, 0x18, 0x00, 0x02, 0xC1, 0x0A, 0x31, 0xFE, 0x58, 0xC8, 0x09, 0x75};
  other.fallback = [](const Bytes&) { return Bytes{0x90, 0x00}; };
  other.attach(&c9);
  c9.fsEngine = &os4_FileSystemEngine;
  req.give(VXCKA_HMAC_SHA1, 1);
  const uint8_t keysUsed[CARDOS_STATE_SIZE] = {0x29, 0x01, 0x01};
  EXPECT_EQ(formatToken(&c9, keysUsed, &req.params, 0), CKR_OK);
  int loads = 0;
  Bytes id;
  for (const Bytes& c : other.sent) {
    if (c[0] == 0x80 && c[1] == INS_LOAD_EXECUTABLE) ++loads;
    // Each UPDATE BINARY overwrites the value, so what remains is the data of the last one.
    if (c[1] == INS_UPDATE_BINARY) id = dataOf(c);
  }
  EXPECT_EQ(loads, 1);  // no service pack on 0x09C8, only V42B_HMAC
  // The last two bytes are the version with its low byte first, C8 09 for 0x09C8, as in the ATR
  // above.
  EXPECT_EQ(id, vxtest::hexBytes("40 04 64 03 C8 09"));
  EXPECT_EQ(c9.osVersion, OS4_V43B);
}

TEST_F(ScriptedPass, DryRunSendsNothingAndCountsTheSameBytes) {
  start(OS4_V42B);
  FmtRequest req;
  req.give(VXCKA_RSA_2048, 1);
  const uint8_t state[CARDOS_STATE_SIZE] = {0x34, 0x00, 0x00};
  EXPECT_EQ(formatToken(&ctx, state, &req.params, 1), CKR_OK);
  EXPECT_TRUE(slot.sent.empty());
  EXPECT_EQ(slot.resetCalls, 0);
  // Saved because the real pass counts from zero again; were the count carried on, it would end at
  // twice this value. The check for more than 0 rules out two empty passes being equal.
  const uint32_t dry = ctx.bytesSent;
  EXPECT_GT(dry, 0u);
  EXPECT_EQ(formatToken(&ctx, state, &req.params, 0), CKR_OK);
  EXPECT_EQ(ctx.bytesSent, dry);
  EXPECT_FALSE(slot.sent.empty());
}

// ---- Package scripts -----------------------------------------------------------------------------------

class CsfScript : public ::testing::Test {
 protected:
  void SetUp() override {
    slot.attach(&ctx);
    ctx.fsEngine = &os4_FileSystemEngine;
    ctx.currentPath.length = -1;
  }
  CardSlot slot;
  CardContext ctx{};
  // Two commands: one with 3 data bytes, one header-only (Lc 0).
  const Bytes script = vxtest::hexBytes("80 E0 00 00 03 01 02 03   80 20 00 00 00");
};

// The context is the vector that collects the reports. From 40 percent on the answer is 0x55, a
// value the engine has no use for itself, so it is easy to recognise as the result.
CK_RV recordPercent(void* context, uint32_t percent) {
  static_cast<std::vector<uint32_t>*>(context)->push_back(percent);
  return percent >= 40 ? CK_RV(0x55) : CK_RV(0);
}

TEST_F(CsfScript, SendsEachCommandAsStoredThenSelectsTheMasterFile) {
  // The second command is stored with a length byte of 0 but goes out as the bare four-byte
  // header.
  slot.expect("80 E0 00 00 03 01 02 03", "9000").expect("80 20 00 00", "9000").expect("00 A4 00 0C", "9000");
  EXPECT_EQ(cardosProcessCSF(&ctx, script.data(), uint32_t(script.size())), CKR_OK);
  EXPECT_TRUE(slot.ok()) << slot.report();
  ASSERT_EQ(slot.capacities.size(), 3u);
  // Room for two bytes is all a script command gets, which is just the status word.
  EXPECT_EQ(slot.capacities[0], 2u);
  EXPECT_EQ(ctx.bytesSent, 8u + 5u + 9u);  // Lc + 5 per script command, the select as a CardOS command
}

TEST_F(CsfScript, DryRunCountsWithoutSending) {
  ctx.dryRun = 1;
  EXPECT_EQ(cardosProcessCSF(&ctx, script.data(), uint32_t(script.size())), CKR_OK);
  EXPECT_EQ(slot.apduCalls, 0);
  // The total of 22 is the same as in the real run, and the closing select is part of it.
  EXPECT_EQ(ctx.bytesSent, 8u + 5u + 9u);
}

TEST_F(CsfScript, RefusedOrOddAnswersStopTheScript) {
  // Only the first command is expected, so the check of the slot would also report a second
  // command sent after the refusal.
  slot.expect("80 E0 00 00 03 01 02 03", "6A80");
  EXPECT_EQ(cardosProcessCSF(&ctx, script.data(), uint32_t(script.size())), CKR_DEVICE_ERROR);
  EXPECT_TRUE(slot.ok()) << slot.report();
  // An answer that is not a bare status word is not taken for success.
  slot.clear();
  slot.expect("80 E0 00 00 03 01 02 03", "90");
  EXPECT_EQ(cardosProcessCSF(&ctx, script.data(), uint32_t(script.size())), CKR_DEVICE_ERROR);
  EXPECT_TRUE(slot.ok()) << slot.report();
  slot.clear();
  // A failure of the transport is handed on with its own code, while an unwelcome answer from the
  // card becomes CKR_DEVICE_ERROR.
  slot.expectFail("80 E0 00 00 03 01 02 03", CKR_DEVICE_REMOVED);
  EXPECT_EQ(cardosProcessCSF(&ctx, script.data(), uint32_t(script.size())), CKR_DEVICE_REMOVED);
}

TEST_F(CsfScript, CommandRunningPastTheScriptIsRefusedBeforeSending) {
  // The first entry is complete; the second claims 9 data bytes and has 2. No command may go out,
  // not even the good one, so the lengths of the whole script have to be checked before the first
  // send.
  const Bytes bad = vxtest::hexBytes("80 20 00 00 00   80 E0 00 00 09 01 02");
  EXPECT_EQ(cardosProcessCSF(&ctx, bad.data(), uint32_t(bad.size())), CKR_GENERAL_ERROR);
  EXPECT_EQ(slot.apduCalls, 0);
  // Three bytes are too few even for a header and its length byte.
  const Bytes shortHeader = vxtest::hexBytes("80 20 00");
  EXPECT_EQ(cardosProcessCSF(&ctx, shortHeader.data(), uint32_t(shortHeader.size())), CKR_GENERAL_ERROR);
}

TEST_F(CsfScript, ProgressBeforeEachCommandCancelsWithTheCallbacksAnswer) {
  std::vector<uint32_t> seen;
  ctx.progressCallback = recordPercent;
  ctx.progressContext = &seen;
  // Chosen for a round figure: after the first command 8 of 20 bytes are sent, which is 40
  // percent, just the value at which the callback objects.
  ctx.bytesTotal = 20;
  slot.expect("80 E0 00 00 03 01 02 03", "9000");
  EXPECT_EQ(cardosProcessCSF(&ctx, script.data(), uint32_t(script.size())), 0x55u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 40}));  // 8 of 20 bytes sent before the second command
  EXPECT_TRUE(slot.ok()) << slot.report();
}

// An empty template gives the default key, a value of 16 bytes or more gives its first 16, and a
// shorter one is an error.
TEST(CardosStartKey, TemplateValueOrTheDefaultKey) {
  Template t;
  tInit(&t);
  uint8_t key[16];
  uint8_t def[16];
  os4DefaultSystemKey(def);
  ASSERT_EQ(getStartKeyFromTemplate(&t, key), CKR_OK);
  EXPECT_EQ(std::memcmp(key, def, 16), 0);
  // Eighteen bytes, two more than a key, so that the cut to 16 shows.
  const Bytes value = vxtest::hexBytes("000102030405060708090A0B0C0D0E0F1011");
  ASSERT_EQ(tAddAttr(&t, CKA_VALUE, value.data(), int32_t(value.size()), nullptr), CKR_OK);
  ASSERT_EQ(getStartKeyFromTemplate(&t, key), CKR_OK);
  EXPECT_EQ(Bytes(key, key + 16), Bytes(value.begin(), value.begin() + 16));
  // The long value is taken out first, so that the lookup below can meet only the 8-byte one.
  tRemove(&t, CKA_VALUE);
  ASSERT_EQ(tAddAttr(&t, CKA_VALUE, value.data(), 8, nullptr), CKR_OK);
  EXPECT_EQ(getStartKeyFromTemplate(&t, key), CKR_ATTRIBUTE_VALUE_INVALID);
  tFree(&t);
}

}  // namespace
