// format5 token level: path constants, handle classes, format check, token
// flags, key types, listing and finding objects, the dispatch of destroy,
// size, read and write by handle, and the token object's attributes and
// label, on the in-process CardOS card and the in-process applet card.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FORMAT5/format5.h"
#include "PKCS11/PkcsTemplate.h"
#include "PKCS11/pkcs.h"
#include "TOOL/memory.h"
#include "card/apdu.h"
#include "card/fsengine.h"
#include "card/vxj.h"
#include "cardfs/cache.h"
#include "cardfs/cardfs.h"
#include "engines/vxjtoken.h"
#include "legacy/legacyPinToKey.h"
#include "simulators/vxjsim.h"
#include "support/doubles/f5core_card.h"
#include "varnex/vxck.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprotect.h"

using vxtest::Bytes;
using vxtest::F5Os4Card;
using vxtest::hexBytes;

namespace {

// Starts from a zeroed path, so the length begins at 0 and each pushed id goes one level deeper:
// path({0x6666, 0x5000}) has length 2 and names the DF 5000 under 6666.
CardPath path(std::initializer_list<uint16_t> ids) {
  CardPath p{};
  for (uint16_t id : ids) sc_pushPath(&p, id);
  return p;
}

// A template that frees itself.
struct Tmpl {
  Template t;
  // The template is initialised before any attribute is added and freed once by the destructor.
  // Pass a Tmpl by reference, as find() does: a plain copy would free the same attributes a second
  // time.
  Tmpl() { tInit(&t); }
  ~Tmpl() { tFree(&t); }
  // Returning the object lets a search be written as one chain, class first and then the narrowing
  // attribute.
  Tmpl& value(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
    tAddValue(&t, type, v);
    return *this;
  }
  // The value is copied into a buffer the node owns.
  Tmpl& bytes(CK_ATTRIBUTE_TYPE type, const std::string& s) {
    // The pointer stays null if no node could be added, and then nothing is copied. An empty
    // string still adds an attribute, of size 0, which the label tests use to ask for an empty
    // label.
    TemplateAttr* a = nullptr;
    tAddAllocAttr(&t, type, int32_t(s.size()), &a);
    if (a != nullptr && !s.empty()) std::memcpy(a->data, s.data(), s.size());
    return *this;
  }
  // An attribute to be answered, with room for the value.
  TemplateAttr* ask(CK_ATTRIBUTE_TYPE type, int32_t room = 64) {
    // The node stays owned by the template, so the returned pointer may be read only while the
    // Tmpl lives. After a read, its size, data and error field hold the answer for this one
    // attribute.
    TemplateAttr* a = nullptr;
    tAddAllocAttr(&t, type, room, &a);
    return a;
  }
};

// A handle list that frees itself.
struct Handles {
  ListNode head;
  Handles() { listInit(&head); }
  // Offset 0 says that the link is the first member of the list's nodes, the same layout the cast
  // in values() relies on.
  ~Handles() { listFreeAllByOffset(&head, 0); }
  std::vector<CK_ULONG> values() const {
    std::vector<CK_ULONG> v;
    // The list is circular and ends at its own head, so an empty list yields no values and a
    // Handles object must not be moved or copied while in use. The order of the list is kept,
    // which the listing tests compare.
    for (const ListNode* n = head.next; n != &head; n = n->next)
      v.push_back(CK_ULONG(reinterpret_cast<const PtrListNode*>(n)->value));
    return v;
  }
};

CK_ULONG num(const TemplateAttr* a) { return aGet(a); }
std::string text(const TemplateAttr* a) {
  // The data carries no terminating zero, so the size gives the length. The size is signed;
  // testing for more than 0 keeps a negative one from turning into a huge length.
  return a->size > 0 ? std::string(static_cast<const char*>(a->data), size_t(a->size)) : std::string();
}

// ---- Constants ------------------------------------------------------------------

TEST(F5Layout, PathConstants) {
  // Pins each path to its literal file ids, because these ids are the layout on the card: a
  // changed constant would miss the files of cards that are already formatted.
  struct Row {
    const CardPath* p;
    std::vector<uint16_t> ids;
  } rows[] = {
      {&format5AdminDir, {0x6666}},
      {&format5AdminFile, {0x6666, 0x000F}},
      {&format5UserDir, {0x6666, 0x5000}},
      {&format5UserFile, {0x6666, 0x5000, 0x000F}},
      {&format5Marker, {0x6666, 0x5000, 0x0001}},
      {&format5LabelFile, {0x6666, 0x5000, 0x0002}},
      {&format5PinPolicyFile, {0x6666, 0x5000, 0x0003}},
      {&format5PinHistoryFile, {0x6666, 0x5000, 0x0004}},
      {&format5PinAgeFile, {0x6666, 0x5000, 0x0005}},
      {&format5PinChangeFile, {0x6666, 0x5000, 0x0006}},
      {&format5PrvCachePolicyFile, {0x6666, 0x5000, 0x0007}},
      {&format5CapiFile, {0x6666, 0x5000, 0x0008}},
      {&format52ndAuthPolicyFile, {0x6666, 0x5000, 0x0009}},
      {&format5VersionFile, {0x6666, 0x5000, 0x000A}},
      {&cmPkiFile, {0x6666, 0x5000, 0x000B}},
      {&format5UserPinIter, {0x6666, 0x5000, 0x000D}},
      {&format5Pkcs11Dir, {0x6666, 0x5000, 0x0220}},
      {&cmFilesDir, {0x6666, 0x5000, 0xB000}},
  };
  for (const Row& r : rows) {
    // Compared first and fatally, since the next line reads as many ids as the length says.
    ASSERT_EQ(r.p->length, int32_t(r.ids.size()));
    EXPECT_EQ(std::vector<uint16_t>(r.p->id, r.p->id + r.p->length), r.ids);
  }
}

// The class of a handle up to 0xFFFF is its top four bits: 0x1FFF >> 12 is 1 and 0xFFFF >> 12 is
// 15. From 0x10000 on there is no class and the answer is -1, also for the fixed handles.
TEST(F5Layout, HandleClassesAndFixedHandles) {
  EXPECT_EQ(format5HandleClass(0x0001), 0);
  EXPECT_EQ(format5HandleClass(0x1FFF), 1);
  EXPECT_EQ(format5HandleClass(0x3001), 3);
  EXPECT_EQ(format5HandleClass(0x5001), 5);
  EXPECT_EQ(format5HandleClass(0xFFFF), 15);
  EXPECT_EQ(format5HandleClass(0x10000), -1);
  EXPECT_EQ(format5HandleClass(0x200000), -1);
  // The fixed handles lie 0x10000 apart from 0x200000 on, with a gap at 0x260000. The refused
  // values below test that gap, the value after the end, and 0x2000, which is an ordinary class 2
  // handle.
  const CK_ULONG fixed[] = {0x200000, 0x210000, 0x220000, 0x230000, 0x240000, 0x250000, 0x270000};
  for (CK_ULONG h : fixed) EXPECT_TRUE(format5IsFixedHandle(h)) << std::hex << h;
  for (CK_ULONG h : {CK_ULONG(0x260000), CK_ULONG(0x280000), CK_ULONG(0x2000), CK_ULONG(0)})
    EXPECT_FALSE(format5IsFixedHandle(h)) << std::hex << h;
}

// ---- CardOS card ----------------------------------------------------------------------

struct F5Token : ::testing::Test {
  F5Os4Card card;
  CardContext* ctx = nullptr;
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(card.setUp(&why)) << why;
    ctx = &card.ctx;
  }
  // The preset is neither 0 nor 1, so a query that leaves the output alone can be told from one
  // that answers. The call must succeed in both cases.
  CK_ULONG flag(CK_FLAGS f, CK_ULONG preset = 0x77) {
    CK_ULONG v = preset;
    EXPECT_EQ(format5GetTokenFlag(ctx, f, &v), 0ul);
    return v;
  }
  // The handles are copied out before the list is freed on return, and finding nothing must still
  // be a success.
  std::vector<CK_ULONG> find(Tmpl& search) {
    Handles h;
    EXPECT_EQ(format5FindObjects(ctx, &search.t, &h.head), 0ul);
    return h.values();
  }
  std::vector<CK_ULONG> findFeature(CK_ULONG type) {
    Tmpl s;
    // Both attributes are needed: a feature search without the type finds nothing, as
    // FindByClassAndFeatureType shows.
    s.value(CKA_CLASS, CKO_HW_FEATURE).value(CKA_HW_FEATURE_TYPE, type);
    return find(s);
  }
  // The object DF with entries of every class, valid or not, in this order.
  void objects() {
    ASSERT_TRUE(card.createDir({0x6666, 0x5000, 0x0220}));
    // The ids are deliberately out of numeric order, so a sorted result would not pass for card
    // order. 0x5001 and 0xF00F have classes 5 and 15, which the listing has to skip.
    for (uint16_t id : {0x0001, 0x2001, 0x5001, 0x4002, 0x0003, 0xF00F, 0x1001, 0x3001}) {
      // The top four bits decide the shape on the card: 0x3001 >> 12 is 3 and gets a directory,
      // while 0x4002 >> 12 is 4 and gets a plain file.
      if ((id >> 12) == 1 || (id >> 12) == 3) {
        // A certificate or private key: its DF with the record.
        ASSERT_TRUE(card.createDir({0x6666, 0x5000, 0x0220, id}));
        ASSERT_TRUE(card.createFile({0x6666, 0x5000, 0x0220, id, 0x0001}, Bytes(4, 0))) << std::hex << id;
      } else {
        ASSERT_TRUE(card.createFile({0x6666, 0x5000, 0x0220, id}, Bytes(4, 0))) << std::hex << id;
      }
    }
  }
};

// The first version byte must be 5 and the second 0 or 1; a second byte of 2, a first byte of 4 or
// a missing file is refused with the same code.
TEST_F(F5Token, FormatCheckByVersionBytes) {
  struct Case {
    Bytes version;
    CK_RV expected;
  } cases[] = {
      {{5, 0, 0, 0, 5, 0}, CKR_OK},
      {{5, 1, 0, 0, 5, 0}, CKR_OK},
      {{5, 2, 0, 0, 5, 0}, CKR_TOKEN_NOT_RECOGNIZED},
      {{4, 0, 0, 0, 5, 0}, CKR_TOKEN_NOT_RECOGNIZED},
      {{}, CKR_TOKEN_NOT_RECOGNIZED},  // no version file
  };
  for (const Case& c : cases) {
    // A new card for each case, so that neither the file nor a cached read of the previous version
    // can answer.
    F5Os4Card other;
    ASSERT_TRUE(other.setUp());
    ASSERT_TRUE(other.format(c.version));
    EXPECT_EQ(format5CheckValidFormat(&other.ctx), c.expected) << vxtest::toHex(c.version);
    // A logged-in user skips the check.
    other.ctx.userLoggedIn = 1;
    // The rejected versions pass here as well, and the unchanged command count shows that the
    // answer came from the login state without asking the card.
    int before = other.commands();
    EXPECT_EQ(format5CheckValidFormat(&other.ctx), 0ul);
    EXPECT_EQ(other.commands(), before);
  }
}

TEST_F(F5Token, VersionFileQueries) {
  // Byte 1 marks FIPS and byte 2 is the colour. The last two bytes, 5 and 0, come back as 0x0005:
  // the major number is in the low byte and the minor in the high byte.
  ASSERT_TRUE(card.format({5, 1, 9, 1, 5, 0}));
  EXPECT_EQ(format5IsCardos(ctx), 1);
  EXPECT_EQ(format5IsFips(ctx), 1);
  EXPECT_EQ(format5GetColor(ctx), -1);  // colour 9 is out of range
  EXPECT_EQ(format5GetPkiInitVersion(ctx), 0x0005);
  EXPECT_EQ(format5IsFipsSupported(ctx), 0);  // OS 0x05C8
  F5Os4Card plain;
  ASSERT_TRUE(plain.setUp());
  ASSERT_TRUE(plain.format({5, 0, 8, 0, 5, 0}));
  EXPECT_EQ(format5IsFips(&plain.ctx), 0);
  // Colour 8 is still accepted while 9 above gives -1, so the two cards test both sides of the
  // limit.
  EXPECT_EQ(format5GetColor(&plain.ctx), 8);
  F5Os4Card none;
  ASSERT_TRUE(none.setUp());
  ASSERT_TRUE(none.format({}));
  EXPECT_EQ(format5IsFips(&none.ctx), 0);
  EXPECT_EQ(format5GetColor(&none.ctx), -1);
  // Without a version file the answer is a default: low byte 0x04 and high byte 0x37, which is 55,
  // so version 4.55. TokenObjectDefaultsWithoutFiles expects the same pair.
  EXPECT_EQ(format5GetPkiInitVersion(&none.ctx), 0x3704);
}

TEST_F(F5Token, FipsIsSupportedOnlyOnOs09C8) {
  // This card is never formatted, so the answer has to come from the card's operating system and
  // not from the version file, which format5IsFips reads.
  F5Os4Card fips(0x09C8);
  ASSERT_TRUE(fips.setUp());
  EXPECT_EQ(format5IsFipsSupported(&fips.ctx), 1);
}

TEST_F(F5Token, TokenFlags) {
  // The steps build on one another: each added PIN or file changes some of the answers, and the
  // flags are asked again after it. Moving a step changes what the later lines expect.
  ASSERT_TRUE(card.format());
  // One-factor token, nothing initialised but the token itself.
  EXPECT_EQ(flag(CKF_RNG), 1u);
  EXPECT_EQ(flag(CKF_LOGIN_REQUIRED), 0u);
  EXPECT_EQ(flag(CKF_USER_PIN_INITIALIZED), 0u);
  EXPECT_EQ(flag(CKF_TOKEN_INITIALIZED), 1u);
  EXPECT_EQ(flag(CKF_USER_PIN_COUNT_LOW), 0u);
  EXPECT_EQ(flag(CKF_USER_PIN_TO_BE_CHANGED), 0u);
  EXPECT_EQ(flag(CKF_WRITE_PROTECTED, 0x77), 0x77u);  // not the layout's: unchanged
  EXPECT_EQ(flag(CKF_SO_PIN_LOCKED, 0), 0u);

  ASSERT_TRUE(card.addPin(true, "so-pin-1", 3));
  EXPECT_EQ(flag(CKF_LOGIN_REQUIRED), 1u);  // an SO alone requires a login
  EXPECT_EQ(flag(CKF_USER_PIN_INITIALIZED), 0u);
  ASSERT_TRUE(card.addPin(false, "1234", 2));
  EXPECT_EQ(flag(CKF_USER_PIN_INITIALIZED), 1u);
  EXPECT_EQ(flag(CKF_USER_PIN_COUNT_LOW), 1u);  // maximum 2, two left
  // The PIN change file holding a 1 is what turns the flag on; before it existed the answer was 0.
  ASSERT_TRUE(card.createFile({0x6666, 0x5000, 0x0006}, {1}));
  EXPECT_EQ(flag(CKF_USER_PIN_TO_BE_CHANGED), 1u);
}

TEST_F(F5Token, KeyTypes) {
  ASSERT_TRUE(card.format());
  for (CK_KEY_TYPE k : {CKK_RSA, CKK_GENERIC_SECRET, CKK_RC4, CKK_DES, CKK_DES2, CKK_DES3, CKK_AES})
    EXPECT_EQ(format5GetKeyTypeSupported(ctx, k), 0ul) << k;
  // The last value lies in the PKCS#11 vendor-defined range. Unsupported types are refused with
  // the mechanism error, not with one about the key type.
  for (CK_KEY_TYPE k : {CKK_DSA, CKK_EC, CKK_DH, CKK_RC2, CKK_CAST, CK_KEY_TYPE(0x80000001)})
    EXPECT_EQ(format5GetKeyTypeSupported(ctx, k), CKR_MECHANISM_INVALID) << k;
  // HOTP depends on the card's OTP support, which this plain card lacks.
  EXPECT_EQ(format5GetKeyTypeSupported(ctx, CKK_HOTP), CKR_MECHANISM_INVALID);
}

TEST_F(F5Token, ListingKeepsCardOrderAndSkipsNonObjects) {
  ASSERT_TRUE(card.format());
  objects();
  Handles all;
  // Class -1 asks for all the object classes at once. The result is in directory order with 0x5001
  // and 0xF00F left out, so callers must not expect sorted handles.
  ASSERT_EQ(format5ListRegularObj(ctx, -1, &all.head), 0ul);
  EXPECT_EQ(all.values(), (std::vector<CK_ULONG>{0x0001, 0x2001, 0x4002, 0x0003, 0x1001, 0x3001}));
  Handles data;
  ASSERT_EQ(format5ListRegularObj(ctx, 0, &data.head), 0ul);
  EXPECT_EQ(data.values(), (std::vector<CK_ULONG>{0x0001, 0x0003}));
  Handles none;
  // The card does hold 0x5001, but 5 is not a class of objects here: the call succeeds and the
  // list stays empty.
  EXPECT_EQ(format5ListRegularObj(ctx, 5, &none.head), 0ul);
  EXPECT_TRUE(none.values().empty());
}

TEST_F(F5Token, FindByClassAndFeatureType) {
  ASSERT_TRUE(card.format());
  objects();
  Tmpl all;
  // No class: the objects, never a feature object.
  EXPECT_EQ(find(all), (std::vector<CK_ULONG>{0x0001, 0x2001, 0x4002, 0x0003, 0x1001, 0x3001}));
  Tmpl certs;
  certs.value(CKA_CLASS, CKO_CERTIFICATE);
  EXPECT_EQ(find(certs), (std::vector<CK_ULONG>{0x1001}));
  Tmpl keys;
  // CKA_TOKEN in the search does not shut out the key: objects on the card count as token objects.
  keys.value(CKA_CLASS, CKO_PRIVATE_KEY).value(CKA_TOKEN, 1);
  EXPECT_EQ(find(keys), (std::vector<CK_ULONG>{0x3001}));
  Tmpl otp;
  otp.value(CKA_CLASS, 8);  // CKO_OTP_KEY, none on this card
  EXPECT_TRUE(find(otp).empty());
  Tmpl other;
  other.value(CKA_CLASS, CKO_DOMAIN_PARAMETERS);
  EXPECT_TRUE(find(other).empty());
  Tmpl featureWithoutType;
  featureWithoutType.value(CKA_CLASS, CKO_HW_FEATURE);
  EXPECT_TRUE(find(featureWithoutType).empty());

  // Feature objects by type, each under its condition.
  EXPECT_EQ(findFeature(vxckh_TokenObject), (std::vector<CK_ULONG>{0x200000}));
  EXPECT_EQ(findFeature(vxckh_2ndAuth), (std::vector<CK_ULONG>{0x240000}));
  EXPECT_EQ(findFeature(vxckh_Capi), (std::vector<CK_ULONG>{0x270000}));
  EXPECT_TRUE(findFeature(vxckh_Battery).empty());
  EXPECT_TRUE(findFeature(vxckh_SoUnlock).empty());
  EXPECT_TRUE(findFeature(vxckh_PinPolicy).empty());
  EXPECT_TRUE(findFeature(vxckh_PrivateCaching).empty());
  // An SO PIN brings up two features at once, the SO unlock and the private caching object. The
  // PIN policy object waits for its own file, created next.
  ASSERT_TRUE(card.addPin(true, "so-pin-1", 3));
  EXPECT_EQ(findFeature(vxckh_SoUnlock), (std::vector<CK_ULONG>{0x220000}));
  EXPECT_EQ(findFeature(vxckh_PrivateCaching), (std::vector<CK_ULONG>{0x230000}));
  ASSERT_TRUE(card.createFile({0x6666, 0x5000, 0x0003}, Bytes(30, 0)));
  EXPECT_EQ(findFeature(vxckh_PinPolicy), (std::vector<CK_ULONG>{0x210000}));
}

TEST_F(F5Token, FindWithoutObjectDirectoryListsNothing) {
  // Formatting alone does not make the object directory. Its absence has to count as an empty
  // token, since find() also checks that the call succeeds.
  ASSERT_TRUE(card.format());
  Tmpl all;
  EXPECT_TRUE(find(all).empty());
}

TEST_F(F5Token, DestroyAndSizeByHandle) {
  ASSERT_TRUE(card.format());
  // A fixed handle that exists but cannot be destroyed gives a device error; a handle that names
  // nothing, such as the gap 0x260000 or the class 5 handle 0x5001, is invalid. The two codes must
  // stay apart.
  for (CK_ULONG h : {0x200000, 0x210000, 0x220000, 0x230000, 0x240000, 0x270000})
    EXPECT_EQ(format5DestroyObject(ctx, h), CKR_DEVICE_ERROR) << std::hex << h;
  for (CK_ULONG h : {0x260000, 0x5001, 0xF001, 0x10000, 0x280000})
    EXPECT_EQ(format5DestroyObject(ctx, h), CKR_OBJECT_HANDLE_INVALID) << std::hex << h;
  for (CK_ULONG h : {0x200000, 0x210000, 0x220000, 0x230000, 0x240000, 0x250000, 0x270000}) {
    // Starts at 99 so that the 0 expected below must have been written by the call: fixed objects
    // take no space but still answer.
    CK_ULONG size = 99;
    EXPECT_EQ(format5GetObjectSize(ctx, h, &size), 0ul) << std::hex << h;
    EXPECT_EQ(size, 0u);
  }
  CK_ULONG size = 0;
  EXPECT_EQ(format5GetObjectSize(ctx, 0x6001, &size), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(format5GetObjectSize(ctx, 0x260000, &size), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(F5Token, CreateRefusesOtherClassesAndNeedsTheUserForPrivateObjects) {
  ASSERT_TRUE(card.format());
  // With a user PIN on the card and nobody logged in, the private creations below have to stop at
  // the login check.
  ASSERT_TRUE(card.addPin(false, "1234", 5));
  EngineHandle h = 0;
  Tmpl feature;
  feature.value(CKA_CLASS, CKO_HW_FEATURE);
  EXPECT_EQ(format5CreateObject(ctx, &feature.t, &h), CKR_TEMPLATE_INCONSISTENT);
  // A private object or an OTP key needs the user, and nothing is saved.
  Tmpl prv;
  prv.value(CKA_CLASS, CKO_DATA).value(CKA_PRIVATE, 1);
  EXPECT_EQ(format5CreateObject(ctx, &prv.t, &h), CKR_USER_NOT_LOGGED_IN);
  Tmpl otp;
  otp.value(CKA_CLASS, 8);
  EXPECT_EQ(format5CreateObject(ctx, &otp.t, &h), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(F5Token, TokenObjectAttributes) {
  // The label file is longer than its text. Reading has to stop at the first zero, so 40 stored
  // bytes come back as the three letters.
  Bytes label(40, 0);
  label[0] = 'A', label[1] = 'B', label[2] = 'C';
  ASSERT_TRUE(card.format({5, 0, 3, 0, 5, 0}, &label));
  ASSERT_TRUE(card.addPin(false, "1234", 5));
  // All the attributes go into one template and are answered by a single read; each pointer is
  // kept to look at its own answer afterwards.
  Tmpl t;
  TemplateAttr* lbl = t.ask(CKA_LABEL);
  TemplateAttr* token = t.ask(CKA_TOKEN);
  TemplateAttr* retry = t.ask(VXCKA_RETRY_USER);
  TemplateAttr* retryMax = t.ask(VXCKA_RETRY_USER_MAX);
  TemplateAttr* soRetry = t.ask(VXCKA_RETRY_SO);
  TemplateAttr* hasSo = t.ask(VXCKA_HAS_SO);
  TemplateAttr* fips = t.ask(VXCKA_FIPS);
  TemplateAttr* initPin = t.ask(VXCKA_INIT_PIN_REQ);
  TemplateAttr* oneFactor = t.ask(VXCKA_ONE_FACTOR);
  TemplateAttr* area = t.ask(VXCKA_RSA_AREA_SIZE);
  TemplateAttr* cm = t.ask(VXCKA_CARDMODULE_AREA_SIZE);
  TemplateAttr* iter = t.ask(VXCKA_USER_PIN_ITER);
  TemplateAttr* pki = t.ask(VXCKA_INIT_PKI_VERSION);
  ASSERT_EQ(format5ReadObject(ctx, FORMAT5_H_TOKEN_OBJECT, &t.t), 0ul);
  EXPECT_EQ(text(lbl), "ABC");
  EXPECT_EQ(num(token), 1u);
  EXPECT_EQ(num(retry), 5u);
  EXPECT_EQ(num(retryMax), 5u);
  // A counter that does not exist is reported as -1 in an unsigned value, so it is narrowed to a
  // signed 32-bit number before the comparison.
  EXPECT_EQ(int32_t(num(soRetry)), -1);  // no SO key file
  EXPECT_EQ(num(hasSo), 0u);
  EXPECT_EQ(num(fips), 0u);
  EXPECT_EQ(num(initPin), 0u);
  // The user PIN makes this 0. The same query on a card without PINs gives 1 in the next test.
  EXPECT_EQ(num(oneFactor), 0u);
  EXPECT_EQ(num(area), 0u);
  EXPECT_EQ(num(cm), 0u);
  // The default iteration count, the same 999 the applet tests use to derive their keys.
  EXPECT_EQ(num(iter), 999u);
  // The size is checked fatally before the bytes are read as a version structure.
  ASSERT_EQ(pki->size, int32_t(sizeof(CK_VERSION)));
  const CK_VERSION* v = static_cast<const CK_VERSION*>(pki->data);
  EXPECT_EQ(v->major, 5);
  EXPECT_EQ(v->minor, 0);
}

TEST_F(F5Token, TokenObjectDefaultsWithoutFiles) {
  ASSERT_TRUE(card.format({}));
  Tmpl t;
  TemplateAttr* lbl = t.ask(CKA_LABEL);
  TemplateAttr* pki = t.ask(VXCKA_INIT_PKI_VERSION);
  TemplateAttr* fips = t.ask(VXCKA_FIPS);
  TemplateAttr* oneFactor = t.ask(VXCKA_ONE_FACTOR);
  TemplateAttr* rsa2048 = t.ask(VXCKA_RSA_2048);
  ASSERT_EQ(format5ReadObject(ctx, FORMAT5_H_TOKEN_OBJECT, &t.t), 0ul);
  // A missing label file is an empty label: size 0 and no error on the attribute.
  EXPECT_EQ(lbl->size, 0);
  EXPECT_EQ(lbl->error, 0u);
  const CK_VERSION* v = static_cast<const CK_VERSION*>(pki->data);
  EXPECT_EQ(v->major, 4);
  EXPECT_EQ(v->minor, 55);
  EXPECT_EQ(num(fips), 0u);
  EXPECT_EQ(num(oneFactor), 1u);
  EXPECT_EQ(num(rsa2048), 0u);  // OS 0x05C8 lacks RSA-2048
}

TEST_F(F5Token, ReadDispatchAndInvalidHandles) {
  ASSERT_TRUE(card.format());
  {
    // CKA_TOKEN is answered for every handle before the reader is asked.
    Tmpl t;
    TemplateAttr* token = t.ask(CKA_TOKEN);
    EXPECT_EQ(format5ReadObject(ctx, 0x6001, &t.t), 0ul);
    EXPECT_EQ(num(token), 1u);
  }
  // Adding the label is what makes the difference: it needs the object's reader, and no reader
  // exists for these handles, so the whole call fails although the token attribute could be
  // answered.
  for (CK_ULONG h : {0x6001, 0x260000, 0x10000}) {
    Tmpl t;
    t.ask(CKA_TOKEN);
    t.ask(CKA_LABEL);
    EXPECT_EQ(format5ReadObject(ctx, h, &t.t), CKR_OBJECT_HANDLE_INVALID) << std::hex << h;
  }
  // An attribute the token object does not serve is marked, not a failure.
  Tmpl t;
  // The error sits on the attribute while the call returns success, so a caller has to look at
  // each attribute's error field as well as the result.
  TemplateAttr* odd = t.ask(CKA_MODULUS);
  EXPECT_EQ(format5ReadObject(ctx, FORMAT5_H_TOKEN_OBJECT, &t.t), 0ul);
  EXPECT_EQ(odd->error, CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST_F(F5Token, WriteDispatch) {
  ASSERT_TRUE(card.format());
  Tmpl t;
  t.bytes(CKA_LABEL, "x");
  // The SO unlock handle is a valid fixed handle and has a size, yet writing to it is refused with
  // the same code as for an unknown handle.
  EXPECT_EQ(format5WriteObject(ctx, FORMAT5_H_SO_UNLOCK, &t.t), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(format5WriteObject(ctx, 0x5001, &t.t), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(format5WriteObject(ctx, 0x260000, &t.t), CKR_OBJECT_HANDLE_INVALID);
  // A token-object write without a label changes nothing.
  Tmpl empty;
  empty.value(CKA_MODIFIABLE, 1);
  int before = card.commands();
  EXPECT_EQ(format5WriteObject(ctx, FORMAT5_H_TOKEN_OBJECT, &empty.t), 0ul);
  EXPECT_EQ(card.commands(), before);
}

TEST_F(F5Token, LabelWriteOnCardosFillsThirtyTwoBytes) {
  // Filled with 'z' so that bytes left over from the old label would show. The 8 letters of the
  // new one must be followed by 24 zeros, since the file keeps its length of 32 here.
  const Bytes old(32, 'z');
  ASSERT_TRUE(card.format({5, 0, 0, 0, 5, 0}, &old));
  Tmpl t;
  t.bytes(CKA_LABEL, "My token");
  ASSERT_EQ(format5WriteObject(ctx, FORMAT5_H_TOKEN_OBJECT, &t.t), 0ul);
  Bytes expected(32, 0);
  std::memcpy(expected.data(), "My token", 8);
  EXPECT_EQ(card.readRaw({0x6666, 0x5000, 0x0002}, 32), expected);
  Tmpl r;
  TemplateAttr* lbl = r.ask(CKA_LABEL);
  ASSERT_EQ(format5ReadObject(ctx, FORMAT5_H_TOKEN_OBJECT, &r.t), 0ul);
  EXPECT_EQ(text(lbl), "My token");
}

TEST_F(F5Token, LabelWriteNeedsTheUserWhenAPinExists) {
  const Bytes old(32, 'z');
  ASSERT_TRUE(card.format({5, 0, 0, 0, 5, 0}, &old));
  ASSERT_TRUE(card.addPin(false, "1234", 5));
  Tmpl t;
  t.bytes(CKA_LABEL, "Other");
  EXPECT_EQ(format5WriteObject(ctx, FORMAT5_H_TOKEN_OBJECT, &t.t), CKR_USER_NOT_LOGGED_IN);
  // The refused write must leave the old label whole, so the login check has to come before the
  // first byte is written.
  EXPECT_EQ(card.readRaw({0x6666, 0x5000, 0x0002}, 32), old);
  ASSERT_EQ(format5LoginUser(ctx, reinterpret_cast<const unsigned char*>("1234"), 4), 0ul);
  // Another transaction: the saved keys log in again silently.
  ctx->userLoggedIn = 0;
  EXPECT_EQ(format5WriteObject(ctx, FORMAT5_H_TOKEN_OBJECT, &t.t), 0ul);
  EXPECT_EQ(card.readRaw({0x6666, 0x5000, 0x0002}, 5), Bytes({'O', 't', 'h', 'e', 'r'}));
}

// ---- Applet card ---------------------------------------------------------------------

const uint8_t kRootAc[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
const unsigned char kMarker[16] = {0x66, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Runs the format5 code against the applet simulator. The slot passes each command on to it, and
// SetUp builds the least a format5 token needs: the two directories and a version file for a card
// without FIPS. Tests add key files and key objects themselves.
struct F5Applet : ::testing::Test {
  vxtest::CardSlot slot;
  CardContext ctx{};
  VxjSimContext* sim = nullptr;
  // Whether the user DF was the selection when EXTERNAL AUTHENTICATE went out.
  std::vector<std::pair<uint8_t, bool>> auths;

  void SetUp() override {
    ASSERT_EQ(vxjSimulateInit(32768, &sim), 0UL);
    // The selected directory is noted before the command is passed on, so it is the selection at
    // the moment of sending. The length test comes first because the fourth byte, the key id, is
    // read. A simulator failure is turned into status 6F00.
    slot.fallback = [this](const Bytes& cmd) {
      if (cmd.size() > 3 && cmd[0] == 0x80 && cmd[1] == 0x11)
        auths.emplace_back(cmd[3], sc_equPath(&ctx.currentPath, &format5UserDir) == 1);
      unsigned char resp[APDU_MAX_RESPONSE];
      // Goes in as the room in the buffer and comes back as the length of the response.
      unsigned long len = sizeof resp;
      if (vxjSimulateApdu(sim, cmd.data(), cmd.size(), resp, &len) != 0) return Bytes{0x6F, 0x00};
      return Bytes(resp, resp + len);
    };
    slot.attach(&ctx);
    ctx.fsEngine = &vxj_FileSystemEngine;
    // A length of -1 means that the selection is not known, so the next access selects its path
    // anew.
    ctx.currentPath.length = -1;
    ctx.markerRenewed = 1;
    std::memcpy(ctx.marker, kMarker, 16);
    static int n = 0;
    char serial[32];
    // Each test gets its own serial, so that data cached for an earlier card cannot answer for
    // this one. The text is 8 letters, 4 digits and 4 spaces, 16 characters in all; the remainder
    // keeps the number to four digits.
    std::snprintf(serial, sizeof serial, "f5applet%04d    ", (++n) % 10000);
    ASSERT_EQ(vxCacheInit(&ctx.pubCache, 1, serial), 0ul);
    ASSERT_EQ(vxCacheInit(&ctx.prvCache, 0, serial), 0ul);
    // Both caches start their transaction with the marker that was also put into the context, so
    // the three agree.
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.pubCache, kMarker), 0ul);
    ASSERT_EQ(vxCacheBeginTransaction(&ctx.prvCache, kMarker), 0ul);
    uint8_t challenge[8];
    // The challenge has to be fetched first because the format command takes it. Formatting
    // replaces the file system, so the selection is set to unknown again after it.
    ASSERT_EQ(vxj_GET_CHALLENGE(&ctx, 0, challenge, 8), 0UL);
    ASSERT_EQ(vxj_FORMAT(&ctx, kRootAc, nullptr, challenge, 8), 0UL);
    ctx.currentPath.length = -1;
    // Parents come before children: a directory or file can be created only inside one that
    // exists.
    ASSERT_TRUE(dir({0x6666}));
    ASSERT_TRUE(dir({0x6666, 0x5000}));
    ASSERT_TRUE(file({0x6666, 0x5000, 0x000A}, {5, 0, 0, 0, 5, 0}));
  }
  void TearDown() override {
    // The key blocks are filled by the logins of a test, and together with the caches and the
    // simulator they belong to the fixture until here.
    vxCacheFree(&ctx.pubCache);
    vxCacheFree(&ctx.prvCache);
    vxProtectMemFree(ctx.userKey);
    vxProtectMemFree(ctx.soKey);
    vxjSimulateFree(sim);
  }
  bool dir(std::initializer_list<uint16_t> ids) {
    uint8_t ac[FS_AC_SIZE] = {};
    CardPath p = path(ids);
    return cardfs_create(&ctx, &p, vxj_FileSystemEngine.fileType[FS_TYPE_DF], 0, ac, nullptr, nullptr) == 0;
  }
  bool file(std::initializer_list<uint16_t> ids, const Bytes& data) {
    uint8_t ac[FS_AC_SIZE] = {};
    CardPath p = path(ids);
    // The file is made exactly as long as its content and filled in the same call, which is why
    // the resize test can start from a file of 10 bytes.
    return cardfs_create(&ctx, &p, vxj_FileSystemEngine.fileType[FS_TYPE_EF], uint16_t(data.size()), ac,
                         nullptr, data.data()) == 0;
  }
  Bytes fileBytes(std::initializer_list<uint16_t> ids) {
    CardPath p = path(ids);
    uint8_t* data = nullptr;
    CK_ULONG n = 0;
    // A failed read gives an empty result, so comparing with the expected bytes also catches a
    // missing file. The buffer is allocated by the read and has to be freed here.
    if (cardfs_readWholeFile(&ctx, &p, &data, &n) != 0) return {};
    Bytes b(data, data + n);
    vxFreeMemory(data);
    return b;
  }
  // A PIN key object (MAC3 test object) in the DF.
  bool key(std::initializer_list<uint16_t> df, uint8_t id, const Bytes& value, uint8_t retries) {
    const uint8_t ac[8] = {0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    CardPath p = path(df);
    // The key object is created in the selected directory, so the selection has to come first. No
    // length is passed with the value: callers hand in a whole key of 24 bytes.
    if (cardfs_select(&ctx, &p) != 0) return false;
    return vxj_CREATE_MAC3_TEST(&ctx, nullptr, id, ac, nullptr, retries, 0, value.data()) == 0;
  }
};

TEST_F(F5Applet, LabelFileIsResizedToTheLabel) {
  ASSERT_TRUE(file({0x6666, 0x5000, 0x0002}, Bytes(10, 'q')));
  EXPECT_EQ(format5IsCardos(&ctx), 0);
  Tmpl t;
  t.bytes(CKA_LABEL, "AB");
  // Unlike on CardOS, where the label is padded, the file shrinks from 10 bytes to the 2 of the
  // label.
  ASSERT_EQ(format5WriteObject(&ctx, FORMAT5_H_TOKEN_OBJECT, &t.t), 0ul);
  EXPECT_EQ(fileBytes({0x6666, 0x5000, 0x0002}), Bytes({'A', 'B'}));
  Tmpl e;
  e.bytes(CKA_LABEL, "");
  ASSERT_EQ(format5WriteObject(&ctx, FORMAT5_H_TOKEN_OBJECT, &e.t), 0ul);
  // A file of no length is avoided: an empty label is stored as a single zero byte, and the read
  // below turns that back into size 0.
  EXPECT_EQ(fileBytes({0x6666, 0x5000, 0x0002}), Bytes({0}));
  Tmpl r;
  TemplateAttr* lbl = r.ask(CKA_LABEL);
  ASSERT_EQ(format5ReadObject(&ctx, FORMAT5_H_TOKEN_OBJECT, &r.t), 0ul);
  EXPECT_EQ(lbl->size, 0);
}

TEST_F(F5Applet, NonFipsLoginUsesOneKeyAndSavesTwentyFourBytes) {
  const std::string pin = "4321";
  const Bytes salt(20, 0x3C);
  ASSERT_TRUE(file({0x6666, 0x5000, 0x000F}, salt));
  // Without FIPS one derived key, number 3, is both the card's key object and the saved login key.
  // The salt is the content of the key file created above.
  const Bytes key0 = vxtest::f5Pbe(pin, salt, 999, 3);
  ASSERT_TRUE(key({0x6666, 0x5000}, 0x11, key0, 3));
  // The wrong PIN comes first to show that a failed try saves no keys and does not block the right
  // PIN afterwards.
  EXPECT_EQ(format5LoginUser(&ctx, reinterpret_cast<const unsigned char*>("0000"), 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(ctx.userKey, nullptr);
  ASSERT_EQ(format5LoginUser(&ctx, reinterpret_cast<const unsigned char*>(pin.data()), pin.size()), 0ul);
  EXPECT_EQ(ctx.userLoggedIn, 1u);
  EXPECT_EQ(ctx.appletRetryInfo[0], 1u);
  long n = 0;
  // With no buffer the call only reports the length. That length, 24, is then passed back in as
  // the room for the copy.
  ASSERT_EQ(vxProtectMemGet(ctx.userKey, nullptr, &n), 0ul);
  ASSERT_EQ(n, 24);
  Bytes got(24);
  ASSERT_EQ(vxProtectMemGet(ctx.userKey, got.data(), &n), 0ul);
  EXPECT_EQ(got, key0);
  // The object information was read again after the failed try: the cache
  // holds the card's counter.
  FsObjectInfo info{};
  ASSERT_EQ(cardfs_getCachedObjectInfo(&ctx, &format5UserDir, 0x11, &info), 0ul);
  EXPECT_EQ(info.retryMax, 3);
  ctx.userLoggedIn = 0;
  // With the login flag cleared, the saved key alone has to log in again, since no PIN is given.
  EXPECT_EQ(format5EnsureLoginUser(&ctx), 0ul);
}

TEST_F(F5Applet, SoAuthenticatesFromTheUserDirectory) {
  const std::string soPin = "admin-pin";
  ASSERT_TRUE(file({0x6666, 0x000F}, Bytes(20, 0x21)));
  uint8_t key0[24];
  // The SO key is derived from the PIN alone, without the salt of the key file, unlike the user
  // key in the previous test.
  legacyPinToKeyNormal(soPin.data(), int(soPin.size()), key0);
  ASSERT_TRUE(key({0x6666}, 0x21, Bytes(key0, key0 + 24), 3));
  auths.clear();
  ASSERT_EQ(format5LoginSo(&ctx, reinterpret_cast<const unsigned char*>(soPin.data()), soPin.size()), 0ul);
  // One authentication is expected, with key 0x21. That key lies in 6666, yet the command must go
  // out while the user directory below it is selected; the recorded pair checks both.
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].first, 0x21);
  EXPECT_TRUE(auths[0].second);
  EXPECT_EQ(ctx.soLoggedIn, 1u);
  EXPECT_EQ(ctx.appletRetryInfo[1], 1u);
}

}  // namespace

namespace {

TEST_F(F5Applet, FipsLoginSavesAllFiveKeysInTheSavedOrder) {
  // Version byte 1 marks a FIPS-formatted card: five keys per PIN, saved as
  // key0, key1, key3, key2, key4 (PBE ids 0, 1, 2, 3, 4).
  const Bytes fips = {5, 1, 0, 0, 5, 0};
  CardPath version = path({0x6666, 0x5000, 0x000A});
  ASSERT_EQ(cardfs_write(&ctx, &version, 0, fips.data(), 6), 0ul);
  // Checks that the rewritten version byte is seen, not an older copy of the file. The rest of the
  // test depends on it.
  ASSERT_EQ(format5IsFips(&ctx), 1);
  const std::string pin = "fips-pin";
  // The key file is 43 bytes: the first set's salt at 0, the second set's at 20, and at 40 the
  // flag for an unfinished change, followed by two more bytes.
  Bytes keyFile(20, 0x4D);
  keyFile.insert(keyFile.end(), 20, 0x5E);
  keyFile.insert(keyFile.end(), {0, 0, 0});
  ASSERT_TRUE(file({0x6666, 0x5000, 0x000F}, keyFile));
  const Bytes salt(20, 0x4D);
  // On a FIPS card the key object 0x11 takes derived key 0, where a card without FIPS takes key 3.
  ASSERT_TRUE(key({0x6666, 0x5000}, 0x11, vxtest::f5Pbe(pin, salt, 999, 0), 3));
  ASSERT_EQ(format5LoginUser(&ctx, reinterpret_cast<const unsigned char*>(pin.data()), pin.size()), 0ul);
  long n = 0;
  ASSERT_EQ(vxProtectMemGet(ctx.userKey, nullptr, &n), 0ul);
  // Five keys of 24 bytes each.
  ASSERT_EQ(n, 120);
  Bytes got(120);
  ASSERT_EQ(vxProtectMemGet(ctx.userKey, got.data(), &n), 0ul);
  Bytes expected;
  for (int id : {0, 1, 2, 3, 4}) {
    Bytes k = vxtest::f5Pbe(pin, salt, 999, id);
    expected.insert(expected.end(), k.begin(), k.end());
  }
  EXPECT_EQ(got, expected);
  // The same block loads back into the context's key slots.
  PinContext pc;
  ASSERT_EQ(initPinContext_saved(&pc, 0, 0, &ctx), 0ul);
  // Loading swaps the middle pair: saved bytes 48 to 71 hold derived key 2 and go to slot 3, while
  // bytes 72 to 95 hold derived key 3 and go to slot 2.
  EXPECT_EQ(Bytes(pc.keys[2], pc.keys[2] + 24), vxtest::f5Pbe(pin, salt, 999, 3));
  EXPECT_EQ(Bytes(pc.keys[3], pc.keys[3] + 24), vxtest::f5Pbe(pin, salt, 999, 2));
  wipePinContext(&pc);
  // A FIPS card whose key file says a change is half done goes through the
  // second set first: a wrong second set fails the login.
  CardPath kf = path({0x6666, 0x5000, 0x000F});
  const uint8_t one = 1;
  // Sets the flag although no change was made, so the right PIN now fails and the user stays
  // logged out.
  ASSERT_EQ(cardfs_write(&ctx, &kf, 40, &one, 1), 0ul);
  ctx.userLoggedIn = 0;
  EXPECT_NE(format5LoginUser(&ctx, reinterpret_cast<const unsigned char*>(pin.data()), pin.size()), 0ul);
  EXPECT_EQ(ctx.userLoggedIn, 0u);
}

}  // namespace

namespace {

TEST_F(F5Applet, FipsInterruptedChangeIsCompletedUnderSecureMessaging) {
  // Key objects as the PIN creation makes them, then the first half of a
  // change (second set re-keyed under the first set's secure messaging, flag
  // set); the next login with the new PIN completes it on the card.
  const Bytes fips = {5, 1, 0, 0, 5, 0};
  CardPath version = path({0x6666, 0x5000, 0x000A});
  ASSERT_EQ(cardfs_write(&ctx, &version, 0, fips.data(), 6), 0ul);
  const std::string oldPin = "old-pin", newPin = "new-pin";
  // The pointer leads into the string itself, so it is good only while that string lives and is
  // unchanged.
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  Bytes image(20, 0x2B);
  image.insert(image.end(), 20, 0x3C);
  image.insert(image.end(), {0, 5, 5});
  ASSERT_TRUE(file({0x6666, 0x5000, 0x000F}, image));
  CardPath user = path({0x6666, 0x5000});
  // The key objects made below go into the selected directory.
  ASSERT_EQ(cardfs_select(&ctx, &user), 0ul);
  {
    // The applet engine's key objects of the first set from the old PIN.
    PinContext pc;
    initPinContext_raw(&pc, 0, 0, nullptr, 1, &ctx);
    // The raw context does not take its salt from the card. It must be the salt written to the key
    // file, or the login below would derive other keys than the ones created here.
    std::memcpy(pc.salt, image.data(), 20);
    ASSERT_EQ(derive_raw(&pc, bytes(oldPin), oldPin.size(), 999), 0ul);
    ASSERT_EQ(vxjCreateKey(&pc, 5), 0ul);
    wipePinContext(&pc);
  }
  ASSERT_EQ(format5LoginUser(&ctx, bytes(oldPin), oldPin.size()), 0ul);

  PinContext first, second;
  initPinContext(&first, 0, 0, &ctx);
  // The keys are derived before they are used to authenticate, and this context must be logged in
  // before it can carry the change of the second set.
  ASSERT_EQ(pinToKey(&first, bytes(oldPin), oldPin.size()), 0ul);
  ASSERT_EQ(loginKey(&first), 0ul);
  initPinContext(&second, 1, 0, &ctx);
  // Re-keys set 1 with the new PIN while set 0 still holds the old one, which is the state an
  // interrupted change leaves.
  ASSERT_EQ(changePin(&second, &first, bytes(newPin), newPin.size()), 0ul);
  wipePinContext(&first);
  wipePinContext(&second);
  CardPath kf = path({0x6666, 0x5000, 0x000F});
  const uint8_t one = 1;
  // The flag is written after the second set is complete, so a flagged card can be finished from
  // that set.
  ASSERT_EQ(cardfs_write(&ctx, &kf, 40, &one, 1), 0ul);

  ctx.userLoggedIn = 0;
  // With the flag set, the second set decides, and it already belongs to the new PIN.
  EXPECT_EQ(format5LoginUser(&ctx, bytes(oldPin), oldPin.size()), CKR_PIN_INCORRECT);
  ASSERT_EQ(format5LoginUser(&ctx, bytes(newPin), newPin.size()), 0ul);
  // Starts at a value that is neither 0 nor 1, so the 0 expected below must have been read from
  // the card.
  uint8_t flag = 0xEE;
  ASSERT_EQ(cardfs_read(&ctx, &kf, 40, &flag, 1), 0ul);
  EXPECT_EQ(flag, 0);
  ctx.userLoggedIn = 0;
  // The flag is now clear, so this login goes through the first set and shows that it was re-keyed
  // too. The last call then logs in from the saved keys without a PIN.
  ASSERT_EQ(format5LoginUser(&ctx, bytes(newPin), newPin.size()), 0ul);
  ctx.userLoggedIn = 0;
  EXPECT_EQ(format5EnsureLoginUser(&ctx), 0ul);
}

}  // namespace
