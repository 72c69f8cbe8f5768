// format5 formatting: the CardOS format-request check, and the format5 file
// system laid by format5FormatFS, on the simulated CardOS card (through the
// CardOS format, read back with plain commands and from the command log)
// and on the simulated token applet (format5FormatFS on an erased applet).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "TOOL/threaddata.h"
#include "TOOL/timeconv.h"
#include "card/fsengine.h"
#include "card/os4.h"
#include "card/vxj.h"
#include "cardfs/cache.h"
#include "cardfs/cardfs.h"
#include "engines/cardosformat.h"
#include "engines/cardtoken.h"
#include "simulators/vxjsim.h"
#include "support/doubles/fmt_simcard.h"
#include "varnex/vxck.h"
#include "varnex/vxtool.h"

namespace {

using vxtest::Bytes;
using vxtest::FmtRequest;
using vxtest::FmtSimCard;

// Logged commands keep the ISO 7816 shape: class at index 0, instruction at 1, parameters at 2 and
// 3, data length at 4, data from 5. The helpers below recognise commands by the byte at index 1.
constexpr uint8_t INS_CREATE_FILE = 0xE0;
constexpr uint8_t INS_PUT_DATA = 0xDA;
constexpr uint8_t INS_UPDATE_BINARY = 0xD6;

// Positions of the CardOS access-condition array.
constexpr int kRead = 0;
constexpr int kUpdate = 1;

// The CREATE FILE of an EF with the id, -1 none.
int createOf(const FmtSimCard& card, uint16_t fid) {
  // The log is in sending order, so the first matching creation wins even if the same id is
  // created again later.
  for (size_t i = 0; i < card.sent.size(); ++i) {
    const Bytes& c = card.sent[i];
    if (c.size() > 16 && c[1] == INS_CREATE_FILE) {
      // Looks for the file identifier object, tag 83 with length 2 and the id high byte first. It
      // is a plain byte search and not a walk over nested objects.
      for (size_t k = 5; k + 3 < c.size(); ++k)
        if (c[k] == 0x83 && c[k + 1] == 0x02 && c[k + 2] == uint8_t(fid >> 8) && c[k + 3] == uint8_t(fid)) {
          // Index 5 and 6 hold the outer tag and length, so index 7 is the first inner tag. A
          // directory with the same id lacks the size tag there; the break then leaves only the
          // inner loop and the search goes on with the next command.
          if (k >= 7 && c[7] == 0x80) return int(i);  // an EF (size tag 80)
          break;
        }
    }
  }
  return -1;
}

// The access-condition object (tag 86) of a command's data.
Bytes acOf(const Bytes& c) {
  // The length check skips a stray 86 whose claimed length would run past the command. A command
  // without such an object gives an empty result.
  for (size_t k = 5; k + 1 < c.size(); ++k)
    if (c[k] == 0x86 && k + 2 + c[k + 1] <= c.size()) return Bytes(c.begin() + long(k) + 2, c.begin() + long(k) + 2 + c[k + 1]);
  return {};
}

// The commands sent for one feature file: its CREATE FILE up to the next CREATE FILE or SELECT.
std::vector<Bytes> commandsOf(const FmtSimCard& card, uint16_t fid) {
  std::vector<Bytes> out;
  const int at = createOf(card, fid);
  // An empty list therefore means the file was never created, while a single entry means it was
  // created and nothing more was sent for it.
  if (at < 0) return out;
  out.push_back(card.sent[size_t(at)]);
  for (size_t i = size_t(at) + 1; i < card.sent.size(); ++i) {
    const uint8_t ins = card.sent[i][1];
    // A created file stays selected, so its writes follow without a SELECT; the next SELECT or
    // creation means the layout has moved on to something else.
    if (ins == INS_CREATE_FILE || ins == 0xA4) break;
    out.push_back(card.sent[i]);
  }
  return out;
}

// ---- The CardOS format check ----------------------------------------------------------------------

struct Check {
  const char* name;
  uint16_t os;
  bool fips;
  bool rsa2048;
  CK_RV result;
  // The extended error expected beside the result; 0 stands for "must be left as it was".
  unsigned long ext;
};

// GoogleTest finds this overload by argument type and prints the case name in failures instead of
// the struct's raw bytes.
void PrintTo(const Check& c, std::ostream* os) { *os << c.name; }

class F5FormatCheck : public ::testing::TestWithParam<Check> {};

TEST_P(F5FormatCheck, RefusesWhatTheCardCannotCarry) {
  const Check& c = GetParam();
  FmtSimCard card;
  ASSERT_TRUE(card.setUp(c.os));
  FmtRequest req;
  // The flags are added only when set, so a false here tests an absent attribute and not one with
  // value 0.
  if (c.fips) req.give(VXCKA_FIPS, 1);
  if (c.rsa2048) req.give(VXCKA_RSA_2048, 1);
  // Plants a recognisable value beforehand: a passing check must leave 0x77 in place, and a
  // refusing one must replace it with its own code.
  setErrorInfo(0, 0x77);
  EXPECT_EQ(cardos_format5CheckFormatParameters(&card.ctx, &req.params.tokenObject), c.result);
  EXPECT_EQ(getExtError(), c.ext != 0 ? c.ext : 0x77u);
  // The verdict rests on the card's version and the request alone, so a refused format leaves the
  // card untouched.
  EXPECT_TRUE(card.sent.empty());
}

// The version test comes out ahead of the others: V401 also asks for 2048-bit RSA yet reports the
// same FF00000C as V42 with no wishes at all. FIPS on too old a card and FIPS combined with
// 2048-bit RSA have separate codes, so callers can tell the reasons apart.
INSTANTIATE_TEST_SUITE_P(Table, F5FormatCheck,
                         ::testing::Values(Check{"V42TooOld", 0x05C8, false, false, CKR_TEMPLATE_INCONSISTENT, 0xFF00000C},
                                           Check{"V401TooOld", 0x03C8, false, true, CKR_TEMPLATE_INCONSISTENT, 0xFF00000C},
                                           Check{"V42B", 0x06C8, false, true, CKR_OK, 0},
                                           Check{"FipsNotOnV42C", 0x07C8, true, false, CKR_TEMPLATE_INCONSISTENT, 0xFF00000D},
                                           Check{"FipsOnV43B", 0x09C8, true, false, CKR_OK, 0},
                                           Check{"FipsWithRsa2048", 0x09C8, true, true, CKR_TEMPLATE_INCONSISTENT, 0xFF00000E}),
                         [](const ::testing::TestParamInfo<Check>& i) { return std::string(i.param.name); });

// ---- The layout on CardOS -------------------------------------------------------------------------

class F5FormatCardos : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(card.setUp(0x07C8)); }
  // Update condition of a file of the user DF as the card reports it.
  int updateAc(uint16_t fid) {
    Os4SelectInfo info{};
    // Conditions are single bytes, so -1 cannot be mistaken for one and signals that the file
    // could not be selected.
    if (card.select({0x6666, 0x5000, fid}, &info) != 0) return -1;
    return info.ac[kUpdate];
  }
  FmtSimCard card;
};

// Checks the result on the card itself: every file is selected and its reported size and
// conditions are compared, then the contents that depend on the request are read back.
TEST_F(F5FormatCardos, TwoFactorFilesTheirSizesAndConditions) {
  FmtRequest req;
  req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd").soPin("SoSecret99");
  // The third argument picks the template that receives the attribute; without it the attribute
  // goes to the token object, as with the format version above.
  req.give(VXCKA_PIN_MIN_LEN, 6, &req.params.pinPolicy).give(CKA_MODIFIABLE, CK_TRUE, &req.params.pinPolicy);
  req.give(VXCKA_OWNER, CKU_USER, &req.params.pinPolicy);
  req.give(VXCKA_2NDAUTH_CREATE, 1, &req.params.secondAuth);
  req.params.toBeChanged = 1;
  // Days since 1970, the unit the card's date file uses. It is taken before formatting, so the
  // stored day can be the same or a later one.
  const int64_t today = std_time() / 86400;
  ASSERT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);

  struct Row {
    uint16_t fid;
    uint16_t size;
    int update;
  };
  for (const Row& r : {Row{0x0001, 16, 0x00}, Row{0x0002, 32, 0x11}, Row{0x0003, 30, 0x11}, Row{0x0005, 2, 0x11},
                       Row{0x0006, 1, 0x11}, Row{0x0007, 1, 0x11}, Row{0x0008, 6, 0x11}, Row{0x0009, 1, 0x11},
                       Row{0x000A, 6, -2}}) {
    Os4SelectInfo info{};
    ASSERT_EQ(card.select({0x6666, 0x5000, r.fid}, &info), 0u) << std::hex << r.fid;
    EXPECT_EQ(info.size, r.size) << std::hex << r.fid;
    EXPECT_EQ(info.ac[kRead], 0x00) << std::hex << r.fid;
    // -2 leaves the update condition unchecked. That applies to the version file, whose closing is
    // followed in the command log by the next test.
    if (r.update != -2) {
      EXPECT_EQ(info.ac[kUpdate], r.update) << std::hex << r.fid;
    }
  }
  EXPECT_FALSE(card.exists({0x6666, 0x5000, 0x000D}));  // default iterations
  EXPECT_FALSE(card.exists({0x6666, 0x5000, 0x0004}));  // no history file on CardOS

  const Bytes age = card.read({0x6666, 0x5000, 0x0005}, 2);
  ASSERT_EQ(age.size(), 2u);
  // The day is stored high byte first. A difference of one is accepted because midnight may pass
  // between the two clock readings.
  const int64_t day = (age[0] << 8) | age[1];
  EXPECT_LE(std::llabs(day - today), 1);
  EXPECT_EQ(card.read({0x6666, 0x5000, 0x0006}, 1), Bytes{1});
  EXPECT_EQ(card.read({0x6666, 0x5000, 0x0009}, 1), Bytes{1});
  EXPECT_EQ(card.read({0x6666, 0x5000, 0x0007}, 1), Bytes{2});  // the completed default
  // The PIN-quality image as the policy code builds it.
  uint8_t pq[FORMAT5_PQ_IMAGE_SIZE] = {};
  CK_ULONG pqSize = sizeof pq;
  // The expectation comes from the same builder and template as the format, so this proves that
  // the image reaches the card whole and in the right file. It says nothing on whether the builder
  // places its fields correctly.
  ASSERT_EQ(format5ConstructPQ(&card.ctx, &req.params.pinPolicy, pq, &pqSize), CKR_OK);
  EXPECT_EQ(card.read({0x6666, 0x5000, 0x0003}, 30), Bytes(pq, pq + 30));

  // The user DF: creating files always, updating and adding objects for the SO.
  Os4SelectInfo dir{};
  ASSERT_EQ(card.select({0x6666, 0x5000}, &dir), 0u);
  EXPECT_EQ(dir.ac[0], 0x00);
  EXPECT_EQ(dir.ac[7], 0x00);
  EXPECT_EQ(dir.ac[kUpdate], 0x21);
  EXPECT_EQ(dir.ac[2], 0x21);
  for (int i : {3, 4, 5, 6}) EXPECT_EQ(dir.ac[i], 0xFF) << i;
  // The private DF of CardOS: position 0 open, the rest never.
  Os4SelectInfo priv{};
  ASSERT_EQ(card.select({0x6666, 0x5000, 0x0201}, &priv), 0u);
  EXPECT_EQ(priv.ac[0], 0x00);
  EXPECT_EQ(priv.ac[1], 0xFF);
}

TEST_F(F5FormatCardos, FilesWithDataAreWrittenOpenThenClosedAndZeroFilesAreNotWritten) {
  FmtRequest req;
  // Only a user PIN is given and caching is set to 0 explicitly; an absent value would be
  // completed to 2 and would need a write.
  req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd").give(VXCKA_CACHE_PRIVATE, 0, &req.params.prvCaching);
  ASSERT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);
  // Private caching 0 and the key-container file: created with their final
  // conditions, nothing written.
  for (uint16_t fid : {uint16_t(0x0007), uint16_t(0x0008), uint16_t(0x0001)}) {
    const std::vector<Bytes> cmds = commandsOf(card, fid);
    // One command means the creation alone. A file whose content is all zeros needs no write, so
    // it can be created closed from the start.
    ASSERT_EQ(cmds.size(), 1u) << std::hex << fid;
  }
  // The version file: created updatable, written, then closed (update and
  // change of conditions never).
  const std::vector<Bytes> v = commandsOf(card, 0x000A);
  ASSERT_EQ(v.size(), 3u);
  const Bytes created = acOf(v[0]);
  // Position 6 is read below, and an array with trailing FF left out could be shorter than that.
  ASSERT_GE(created.size(), 7u);
  EXPECT_EQ(created[kUpdate], 0x00);
  // Position 6 must be open at creation, because the closing PUT DATA changes the conditions.
  // Closing has to come last: once update is set to never, the card would refuse the content.
  EXPECT_EQ(created[6], 0x00);
  EXPECT_EQ(v[1][1], INS_UPDATE_BINARY);
  EXPECT_EQ(v[2][1], INS_PUT_DATA);
  EXPECT_EQ(acOf(v[2]), Bytes{0x00});  // read always; the rest (trailing FF) never
  // An empty label writes nothing: created under the user's condition.
  const std::vector<Bytes> l = commandsOf(card, 0x0002);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(acOf(l[0])[kUpdate], 0x11);
}

// With no PINs there is nobody to hold condition 0x11 or 0x21, so the PIN-related files are left
// out and the remaining changeable files must be open to all.
TEST_F(F5FormatCardos, OneFactorWithoutPins) {
  FmtRequest req;
  req.give(VXCKA_FORMAT_VERSION, 5).give(VXCKA_ONE_FACTOR, 1).label("OneFactor");
  ASSERT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);
  EXPECT_EQ(card.ctx.layoutKind, 5u);
  EXPECT_FALSE(card.exists({0x6666, 0x000F}));
  EXPECT_FALSE(card.exists({0x6666, 0x5000, 0x000F}));
  for (uint16_t fid : {0x0003, 0x0004, 0x0005, 0x0006, 0x0007})
    EXPECT_FALSE(card.exists({0x6666, 0x5000, fid})) << std::hex << fid;
  // The same two files carry 0x11 in the two-factor layout.
  EXPECT_EQ(updateAc(0x0002), 0x00);
  EXPECT_EQ(updateAc(0x0008), 0x00);
  // The user DF opens only creation and its position 0. Its conditions are
  // set before the administration DF's and the master file's, and the
  // version file comes last.
  int at = createOf(card, 0x000A);
  ASSERT_GT(at, 0);
  for (int setAcs = 0; at > 0 && setAcs < 3;) {
    --at;
    if (card.sent[size_t(at)][1] == INS_PUT_DATA && card.sent[size_t(at)][2] == 0x01) ++setAcs;
  }
  const Bytes& setAc = card.sent[size_t(at)];
  // PUT DATA acts on whatever is selected, so the directory's SELECT has to be the command
  // immediately before it.
  EXPECT_EQ(card.sent[size_t(at) - 1][1], 0xA4);  // selected 6666/5000 first
  EXPECT_EQ(acOf(setAc), vxtest::hexBytes("00 FF FF FF FF FF FF 00"));
}

struct Policy {
  const char* name;
  // Absent is kept apart from 0 because the layout may treat a missing attribute differently from
  // a false one.
  int modifiable;  // -1 absent
  int owner;       // -1 absent
  // The update condition expected on the PIN policy file once formatting has closed it.
  uint8_t condition;
};

void PrintTo(const Policy& p, std::ostream* os) { *os << p.name; }

class F5FormatPolicy : public ::testing::TestWithParam<Policy> {};

// Runs a whole format for each combination and reads the final condition from the last command
// sent for file 0003, since the creation still shows the temporary open conditions.
TEST_P(F5FormatPolicy, PinPolicyFileCondition) {
  const Policy& p = GetParam();
  FmtSimCard card;
  ASSERT_TRUE(card.setUp(0x07C8));
  FmtRequest req;
  req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd");
  req.give(VXCKA_PIN_MIN_LEN, 6, &req.params.pinPolicy);
  // A negative value adds nothing to the template.
  if (p.modifiable >= 0) req.give(CKA_MODIFIABLE, CK_ULONG(p.modifiable), &req.params.pinPolicy);
  if (p.owner >= 0) req.give(VXCKA_OWNER, CK_ULONG(p.owner), &req.params.pinPolicy);
  ASSERT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);
  const std::vector<Bytes> cmds = commandsOf(card, 0x0003);
  ASSERT_EQ(cmds.size(), 3u);  // create, write, close
  // For a user-owned policy the object is 00 11: read always, update by the user. When update is
  // never, the remaining bytes are all FF and only 00 is sent.
  Bytes want = {0x00, p.condition};
  if (p.condition == 0xFF) want = {0x00};  // trailing FF left out
  EXPECT_EQ(acOf(cmds[2]), want);
}

// A missing CKA_MODIFIABLE counts as not modifiable, even with the user named as owner. When the
// policy is modifiable but no owner is given, the security officer's 0x21 is used.
INSTANTIATE_TEST_SUITE_P(Table, F5FormatPolicy,
                         ::testing::Values(Policy{"NotModifiable", 0, 1, 0xFF}, Policy{"NoModifiable", -1, 1, 0xFF},
                                           Policy{"UserOwned", 1, CKU_USER, 0x11},
                                           Policy{"SoOwned", 1, CKU_SO, 0x21}, Policy{"NoOwner", 1, -1, 0x21}),
                         [](const ::testing::TestParamInfo<Policy>& i) { return std::string(i.param.name); });

TEST_F(F5FormatCardos, IterationFileOnlyForAnotherCount) {
  FmtRequest req;
  req.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd").give(VXCKA_USER_PIN_ITER, 2000);
  ASSERT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);
  // 2000 is 0x7D0, stored as four bytes with the high byte first.
  EXPECT_EQ(card.read({0x6666, 0x5000, 0x000D}, 4), vxtest::hexBytes("00 00 07 D0"));
  // Without this the login could take the iteration count from values remembered during formatting
  // and would not prove that the file on the card is used.
  card.forgetCaches();
  // The user keys were made with that count: the PIN logs in.
  EXPECT_EQ(format5LoginUser(&card.ctx, reinterpret_cast<const unsigned char*>("1234abcd"), 8), CKR_OK);
  card.sent.clear();
  FmtRequest def;
  // This second format runs on the same card, so the file left by the count of 2000 has to
  // disappear too. With 999 no file is written, just as when no count is given.
  def.give(VXCKA_FORMAT_VERSION, 5).userPin("1234abcd").give(VXCKA_USER_PIN_ITER, 999);
  ASSERT_EQ(cardosInitToken(&card.ctx, &def.params), CKR_OK);
  EXPECT_FALSE(card.exists({0x6666, 0x5000, 0x000D}));
}

// Uses the card version that the format check accepts for FIPS, and follows both the order of
// commands during the format and what the finished card reports.
TEST(F5FormatFips, FipsCardGetsThePackagesTheConfigurationAndTheFipsVersionByte) {
  FmtSimCard card;
  ASSERT_TRUE(card.setUp(0x09C8));
  FmtRequest req;
  req.give(VXCKA_FORMAT_VERSION, 5).give(VXCKA_FIPS, 1).userPin("1234abcd").soPin("SoSecret99");
  ASSERT_EQ(cardosInitToken(&card.ctx, &req.params), CKR_OK);
  EXPECT_EQ(card.ctx.layoutKind, 5u);
  int cd = -1;
  // Later matches overwrite earlier ones, so the last such PUT DATA is the one compared; -1
  // remains if none was sent.
  for (size_t i = 0; i < card.sent.size(); ++i)
    if (card.sent[i][1] == INS_PUT_DATA && card.sent[i][2] == 0x02 && card.sent[i][3] == 0xCB) cd = int(i);
  ASSERT_GE(cd, 0);
  EXPECT_EQ(Bytes(card.sent[size_t(cd)].begin() + 5, card.sent[size_t(cd)].end()), vxtest::hexBytes("03 82 0C CF F0"));
  // The configuration must be sent before files are laid. The creation search starts at the 0x40
  // command, so that files created ahead of it do not count.
  EXPECT_LT(cd, card.find(INS_CREATE_FILE, -1, size_t(card.find(0x40))));
  const Bytes version = card.read({0x6666, 0x5000, 0x000A}, 6);
  ASSERT_EQ(version.size(), 6u);
  // The second byte of the version file marks a FIPS layout; the applet layout below, made without
  // FIPS, has 00 there.
  EXPECT_EQ(version[1], 1);
  // Makes format5IsFips judge by the card and not by what formatting left in memory.
  card.forgetCaches();
  EXPECT_EQ(format5IsFips(&card.ctx), 1);
}

// ---- The layout on the token applet -----------------------------------------------------------------

VxjSimContext* g_applet = nullptr;
// The engine's APDU callback receives no pointer to the fixture, so the simulator and the log
// reach it through these globals. They serve one fixture at a time, and a null log turns logging
// off.
std::vector<Bytes>* g_appletLog = nullptr;

CK_RV appletApdu(PkcsSlot*, const unsigned char* cmd, CK_ULONG len, unsigned char* resp, CK_ULONG* respLen) {
  if (g_appletLog != nullptr) g_appletLog->emplace_back(cmd, cmd + len);
  // The length works both ways: it carries the buffer's capacity in and the size of the response
  // out.
  unsigned long l = *respLen;
  const unsigned long rv = vxjSimulateApdu(g_applet, cmd, len, resp, &l);
  *respLen = l;
  return rv;
}

class F5FormatApplet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator has to exist before the first command, since appletApdu passes g_applet
    // straight on.
    ASSERT_EQ(vxjSimulateInit(32768, &g_applet), 0ul);
    g_appletLog = &sent;
    engine.name = "fmtapplet";
    engine.APDU = appletApdu;
    ctx.slotEngine = &engine;
    ctx.fsEngine = &vxj_FileSystemEngine;
    ctx.currentPath.length = -1;
    ctx.markerRenewed = 1;
    uint8_t ch[8];
    // The applet's format command takes a challenge, which is fetched directly before it.
    ASSERT_EQ(vxj_GET_CHALLENGE(&ctx, 0, ch, 8), 0ul);
    const uint8_t open[8] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(vxj_FORMAT(&ctx, open, nullptr, ch, 8), 0ul);
    // Formatting removed whatever was selected, so the remembered path is marked unknown again.
    ctx.currentPath.length = -1;
    // The counter gives each test its own card serial, which keeps cached data of an earlier test
    // from being taken for this card's. Prefix, six digits and four spaces make 16 characters.
    static int n = 0;
    char serial[32];
    std::snprintf(serial, sizeof serial, "fmtapp%06d    ", (++n) % 1000000);
    ASSERT_EQ(vxCacheInit(&ctx.pubCache, 1, serial), 0ul);
    ASSERT_EQ(vxCacheInit(&ctx.prvCache, 0, serial), 0ul);
    const uint8_t marker[16] = {2};
    // Both caches open a transaction under the same marker before any test touches the file
    // system.
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.pubCache, marker), 0ul);
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.prvCache, marker), 0ul);
  }
  void TearDown() override {
    vxCacheFree(&ctx.pubCache);
    vxCacheFree(&ctx.prvCache);
    vxProtectMemFree(ctx.userKey);
    vxProtectMemFree(ctx.soKey);
    vxjSimulateFree(g_applet);
    // Cleared because the simulator is freed and the log is a member of this fixture; the next
    // SetUp sets both anew.
    g_applet = nullptr;
    g_appletLog = nullptr;
  }
  Bytes onCard(std::initializer_list<uint16_t> ids) {
    CardPath p{};
    for (uint16_t id : ids) sc_pushPath(&p, id);
    (void)cardfs_invalidateCache(&ctx);
    uint8_t* data = nullptr;
    CK_ULONG n = 0;
    // A read failure gives the same empty result as an empty file, so tests that care about
    // existence use present().
    if (cardfs_readWholeFile(&ctx, &p, &data, &n) != 0) return {};
    Bytes b(data, data + n);
    // cardfs_readWholeFile hands over a buffer that the caller must release; the bytes are copied
    // out first.
    if (data != nullptr) vxFreeMemory(data);
    return b;
  }
  bool present(std::initializer_list<uint16_t> ids) {
    CardPath p{};
    for (uint16_t id : ids) sc_pushPath(&p, id);
    (void)cardfs_invalidateCache(&ctx);
    FsFileInfo info{};
    return cardfs_getFileInfo(&ctx, &p, &info) == 0;
  }
  uint8_t access(std::initializer_list<uint16_t> ids, int kind) {
    CardPath p{};
    for (uint16_t id : ids) sc_pushPath(&p, id);
    (void)cardfs_invalidateCache(&ctx);
    FsFileInfo info{};
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. After a
    // failure the condition is taken from the zeroed info, but the test is already marked as
    // failed.
    EXPECT_EQ(cardfs_getFileInfo(&ctx, &p, &info), 0ul);
    return cardfs_get_access(&ctx, info.ac, kind);
  }
  std::vector<Bytes> sent;
  SlotEngine engine{};
  CardContext ctx{};
};

// Calls format5FormatFS directly on the erased applet, so the layout is tested without the steps a
// full token initialisation adds around it.
TEST_F(F5FormatApplet, OneFactorLayoutWithTheMinidriverRecord) {
  FmtRequest req;
  req.give(VXCKA_ONE_FACTOR, 1).give(VXCKA_COLOR, 3).label("Applet");
  uint8_t state[CARD_MD_STATE_SIZE] = {};
  const uint16_t c1 = 5, c2 = 10;  // previous record 4 and 9, each plus one
  // The counters are copied in as 16-bit host values, and the caller has already added the one;
  // format5FormatFS stores them as they are.
  std::memcpy(state + CARD_MD_STATE_COUNTER1, &c1, 2);
  std::memcpy(state + CARD_MD_STATE_COUNTER2, &c2, 2);
  ASSERT_EQ(format5FormatFS(&ctx, state, &req.params), CKR_OK);

  // The 06 is the length of the name that follows, the letters "cardcf". The last four bytes are
  // the counters, low byte first: 05 00 is 5 and 0A 00 is 10.
  EXPECT_EQ(onCard({0x6666, 0x5000, 0xB000, 0x0002}),
            vxtest::hexBytes("00 06 63 61 72 64 63 66 00 00 00 00 05 00 0A 00"));
  // The label file holds the label's bytes only.
  EXPECT_EQ(onCard({0x6666, 0x5000, 0x0002}), Bytes({'A', 'p', 'p', 'l', 'e', 't'}));
  // Without a user to log in, the label and the key-container file must be open for update.
  EXPECT_EQ(access({0x6666, 0x5000, 0x0002}, FS_AC_UPDATE), 0x00);
  EXPECT_EQ(access({0x6666, 0x5000, 0x0008}, FS_AC_UPDATE), 0x00);
  EXPECT_EQ(onCard({0x6666, 0x5000, 0x000A}), vxtest::hexBytes("05 00 03 00 05 00"));
  EXPECT_TRUE(present({0x6666, 0x5001}));
  EXPECT_TRUE(present({0x6666, 0x5000, 0x0220}));
  for (uint16_t fid : {0x0001, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x000D, 0x000F})
    EXPECT_FALSE(present({0x6666, 0x5000, fid})) << std::hex << fid;
  EXPECT_FALSE(present({0x6666, 0x000F}));
}

TEST_F(F5FormatApplet, EmptyLabelIsOneZeroByteAndTwoFactorGetsTheHistoryFile) {
  FmtRequest req;
  uint8_t state[CARD_MD_STATE_SIZE] = {};
  // An empty request means two factors, since one factor has to be asked for.
  ASSERT_EQ(format5FormatFS(&ctx, state, &req.params), CKR_OK);
  EXPECT_EQ(onCard({0x6666, 0x5000, 0x0002}), Bytes{0});
  EXPECT_EQ(access({0x6666, 0x5000, 0x0002}, FS_AC_UPDATE), 0x11);
  // On the applet the key-container file has its own condition, where CardOS uses the user's 0x11
  // for the same file.
  EXPECT_EQ(access({0x6666, 0x5000, 0x0008}, FS_AC_UPDATE), 0x63);
  EXPECT_TRUE(present({0x6666, 0x5000, 0x0004}));
  // The history file exists only in the applet's layout and, unlike the files checked on CardOS,
  // even reading it takes the user's login.
  EXPECT_EQ(access({0x6666, 0x5000, 0x0004}, FS_AC_READ), 0x11);
  // With an all-zero state the record is still written, with both counters at 0.
  EXPECT_EQ(onCard({0x6666, 0x5000, 0xB000, 0x0002}),
            vxtest::hexBytes("00 06 63 61 72 64 63 66 00 00 00 00 00 00 00 00"));
}

}  // namespace
