// format5 token features on simulated cards of both kinds: the PIN-quality
// file in its two sizes and byte orders, the private-caching and
// second-authentication bytes, the key containers, who may change them, and
// the PIN-quality image for formatting.
#include <gtest/gtest.h>

#include <cstring>

#include "support/doubles/card_slot.h"
#include "support/doubles/f5obj_card.h"

using f5test::Answer;
using f5test::ask;
using f5test::Bytes;
using f5test::CardFixture;
using f5test::Kind;
using f5test::Tmpl;
using vxtest::hexBytes;
using vxtest::toHex;

namespace {

// Each test lays a policy file with userOwned or makeEf, logs in where writes need it, calls a
// format5 read or write function, and compares either the answered attribute or the raw file
// bytes. Every test runs once per card kind, so expectations that differ between the kinds branch
// on cardos().
class Features : public CardFixture {
 protected:
  // Binds the fixture's context to one of the format5 read functions, so a test names only the
  // function and the attribute type. The Answer keeps two results apart: rv is what the function
  // returned, error is what it noted on the single attribute.
  template <class F>
  Answer read(F reader, CK_ATTRIBUTE_TYPE type) {
    return ask(type, [&](TemplateAttr* a) { return reader(&ctx, a); });
  }
  // A policy file the user owns (update 0x11); the user is logged in.
  void userOwned(const CardPath& p, const Bytes& content) {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without
    // the file.
    ASSERT_EQ(makeEf(p, content, {{FS_AC_UPDATE, 0x11}}), 0ul);
  }
  // Grants the user's condition 0x11 on the card the way a login does: a
  // verified PIN object 0x11 of the user DF on CardOS, an authenticated key
  // 0x11 of the user DF on the applet. The layout sees a logged-in user.
  void loginUser() {
    // This flag is host-side state. The card keeps its own record of what was proved to it, so the
    // steps below must satisfy condition 0x11 there as well; with the flag alone the card would
    // still refuse updates.
    ctx.userLoggedIn = 1;
    const uint8_t open[10] = {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (cardos()) {
      const uint8_t pin[4] = {'1', '2', '3', '4'};
      const uint16_t user[2] = {0x6666, 0x5000};
      // The PIN object is created in the directory selected at that moment, so the user DF must be
      // selected first.
      ASSERT_EQ(os4_SELECT_FILE(&ctx, user, 2, nullptr), 0ul);
      ASSERT_EQ(os4_PUT_DATA_OCI(&ctx, nullptr, 0x11, 0, 0, 0x87, 0, 3, 0, 0, 4, pin, 4, open, nullptr), 0ul);
      // 0x91 is object number 0x11 with the high bit 0x80 set, which in ISO 7816-4 marks reference
      // data belonging to the current directory rather than global data.
      ASSERT_EQ(os4_VERIFY(&ctx, nullptr, 0x91, pin, 4), 0ul);
    } else {
      uint8_t key[FORMAT5_KEY_SIZE];
      std::memset(key, 0x42, sizeof key);
      ASSERT_EQ(cardfs_select(&ctx, &format5UserDir), 0ul);
      ASSERT_EQ(vxj_CREATE_MAC3_TEST(&ctx, nullptr, 0x11, open, nullptr, 0, 0, key), 0ul);
      uint8_t challenge[8], response[8];
      // The order is fixed: the response is computed from this very challenge with the key stored
      // above, and the card compares it with its own calculation. Another command sequence or key
      // would leave 0x11 ungranted.
      ASSERT_EQ(vxj_GET_CHALLENGE(&ctx, 0, challenge, 8), 0ul);
      ASSERT_EQ(calculateResponse(key, challenge, response), 0ul);
      ASSERT_EQ(vxj_EXTERNAL_AUTHENTICATE(&ctx, nullptr, 0x11, response, 8), 0ul);
    }
    // The selects above moved the card's current directory. Length -1 marks the remembered path as
    // unknown, so later file calls select again instead of relying on it.
    ctx.currentPath.length = -1;
  }
  // The PIN-quality file with fields 0..13 and a tail of zeros.
  Bytes pq(size_t size) {
    // The first three fields are 16-bit ages, low byte first on CardOS and high byte first on the
    // applet; from offset 6 on each field is one byte and both kinds agree. A size under 14 cuts
    // the fields: pq(9) ends with offset 8, the mixed-characters flag.
    Bytes b(size, 0);
    const Bytes used = cardos() ? hexBytes("0100 0200 0300 06 07 01 09 0A 0B 0C 0D")
                                : hexBytes("0001 0002 0003 06 07 01 09 0A 0B 0C 0D");
    for (size_t i = 0; i < size && i < used.size(); ++i) b[i] = used[i];
    return b;
  }
};

// No login happens here, so reading the policy must work without one. The owner and the modifiable
// flag are not stored in the file: they follow from its update condition, 0x11 giving CKU_USER and
// 1.
TEST_P(Features, PinQualityFieldsInBothFormsAndByteOrders) {
  userOwned(format5PinPolicyFile, pq(30));
  struct Row {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG value;
  } rows[] = {{VXCKA_PIN_MIN_AGE, 1},      {VXCKA_PIN_MAX_AGE, 2},    {VXCKA_PIN_WARN_PERIOD, 3},
              {VXCKA_PIN_MIN_LEN, 6},      {VXCKA_PIN_HISTORY_SIZE, 7}, {VXCKA_PIN_MIX_CHARS, 1},
              {VXCKA_PIN_MAX_REPEATED, 9}, {VXCKA_PIN_NUMBERS, 10},   {VXCKA_PIN_SPECIAL, 11},
              {VXCKA_PIN_UPPER_CASE, 12},  {VXCKA_PIN_LOWER_CASE, 13}, {VXCKA_PIN_POLICY_TYPE, 1},
              {VXCKA_PIN_PROXY, 0},        {CKA_CLASS, CKO_HW_FEATURE}, {CKA_PRIVATE, 0},
              {CKA_HW_FEATURE_TYPE, vxckh_PinPolicy}, {CKA_MODIFIABLE, 1}, {VXCKA_OWNER, CKU_USER}};
  for (const Row& r : rows) {
    const Answer a = read(format5ReadPQAttr, r.type);
    EXPECT_EQ(a.rv, 0ul);
    EXPECT_EQ(a.error, 0u) << std::hex << r.type;
    EXPECT_EQ(a.number(), r.value) << std::hex << r.type;
  }
  // An attribute the feature does not have is reported on the attribute itself while the function
  // still returns 0, so callers must look at both results.
  const Answer bad = read(format5ReadPQAttr, CKA_LABEL);
  EXPECT_EQ(bad.rv, 0ul);
  EXPECT_EQ(bad.error, CKR_ATTRIBUTE_TYPE_INVALID);
}

// Checks that a write is a read-modify-write of the whole file: bytes of attributes missing from
// the template must survive from one write to the next.
TEST_P(Features, PinQualityWritesChangeOnlyWhatTheTemplateNames) {
  userOwned(format5PinPolicyFile, Bytes(30, 0));
  loginUser();
  Tmpl len;
  len.val(VXCKA_PIN_MIN_LEN, 8);
  ASSERT_EQ(format5WritePQ(&ctx, len.t()), 0ul);
  Bytes expect(30, 0);
  // The minimum length is the single byte at offset 6, after three two-byte ages.
  expect[6] = 8;
  EXPECT_EQ(toHex(onCard(format5PinPolicyFile)), toHex(expect));
  Tmpl age;
  age.val(VXCKA_PIN_MAX_AGE, 90).val(VXCKA_PIN_MIX_CHARS, 1).val(VXCKA_PIN_LOWER_CASE, 0xFF);
  ASSERT_EQ(format5WritePQ(&ctx, age.t()), 0ul);
  // 90 is 0x5A. The maximum age occupies offsets 2 and 3, so the low byte lands at 2 on CardOS and
  // at 3 on the applet, and the other byte stays 0.
  if (cardos()) {
    expect[2] = 0x5A;
  } else {
    expect[3] = 0x5A;
  }
  expect[8] = 1;
  expect[13] = 0xFF;
  EXPECT_EQ(toHex(onCard(format5PinPolicyFile)), toHex(expect));
  EXPECT_EQ(read(format5ReadPQAttr, VXCKA_PIN_MAX_AGE).number(), 90u);
  // A zero given explicitly is a value to store, unlike an absent attribute, which leaves the
  // field alone. The length of 8 from the first write must still be there afterwards.
  Tmpl unmix;
  unmix.val(VXCKA_PIN_MIX_CHARS, 0);
  ASSERT_EQ(format5WritePQ(&ctx, unmix.t()), 0ul);
  EXPECT_EQ(read(format5ReadPQAttr, VXCKA_PIN_MIX_CHARS).number(), 0u);
  EXPECT_EQ(read(format5ReadPQAttr, VXCKA_PIN_MIN_LEN).number(), 8u);
}

TEST_P(Features, ShortPinQualityFileKeepsItsSize) {
  userOwned(format5PinPolicyFile, pq(9));
  loginUser();
  // The digits field sits at offset 10, past the end of a 9-byte file, so it answers 0 without an
  // error; the history size at offset 7 is still inside.
  EXPECT_EQ(read(format5ReadPQAttr, VXCKA_PIN_NUMBERS).number(), 0u);
  EXPECT_EQ(read(format5ReadPQAttr, VXCKA_PIN_HISTORY_SIZE).number(), 7u);
  Tmpl t;
  // One template names a field outside the file and one inside. The write succeeds, stores the
  // length at offset 6, and neither grows the file nor reports the field it could not keep.
  t.val(VXCKA_PIN_NUMBERS, 3).val(VXCKA_PIN_MIN_LEN, 5);
  ASSERT_EQ(format5WritePQ(&ctx, t.t()), 0ul);
  Bytes expect = pq(9);
  expect[6] = 5;
  EXPECT_EQ(toHex(onCard(format5PinPolicyFile)), toHex(expect));
  EXPECT_EQ(read(format5ReadPQAttr, VXCKA_PIN_NUMBERS).number(), 0u);
}

TEST_P(Features, PinQualityRefusals) {
  // Shorter than 9 bytes: invalid; reads answer zeros, writes fail.
  userOwned(format5PinPolicyFile, Bytes(8, 5));
  loginUser();
  // Offset 6 of this file does hold 5, so the answer 0 shows that the content of an undersized
  // file is disregarded as a whole.
  EXPECT_EQ(read(format5ReadPQAttr, VXCKA_PIN_MIN_LEN).number(), 0u);
  Tmpl t;
  t.val(VXCKA_PIN_MIN_LEN, 8);
  // The login has already been granted, so this error comes from the file's size and not from
  // missing rights.
  EXPECT_EQ(format5WritePQ(&ctx, t.t()), CKR_DEVICE_ERROR);
}

// Values a field cannot hold are refused, never cut, and nothing is written:
// the ages are 16 bits, the other fields one byte.
TEST_P(Features, PinQualityValuesBeyondTheirFieldsAreRefused) {
  userOwned(format5PinPolicyFile, pq(14));
  loginUser();
  // The pairs straddle each limit: 65535 fills 16 bits and 255 fills a byte. Cut instead of
  // refused, 65536 and 256 would both become 0, and 300 would become 44, a plausible but wrong
  // policy.
  const struct {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG value;
    CK_RV expected;
  } cases[] = {
      {VXCKA_PIN_MAX_AGE, 65535, CKR_OK},       {VXCKA_PIN_MAX_AGE, 65536, CKR_ATTRIBUTE_VALUE_INVALID},
      {VXCKA_PIN_MIN_AGE, 70000, CKR_ATTRIBUTE_VALUE_INVALID}, {VXCKA_PIN_WARN_PERIOD, 0x10000, CKR_ATTRIBUTE_VALUE_INVALID},
      {VXCKA_PIN_MIN_LEN, 255, CKR_OK},         {VXCKA_PIN_MIN_LEN, 256, CKR_ATTRIBUTE_VALUE_INVALID},
      {VXCKA_PIN_HISTORY_SIZE, 300, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Accepted values stay in the file for the following rounds, so the comparison needs a fresh
    // copy each time and not the initial content.
    const Bytes before = onCard(format5PinPolicyFile);
    Tmpl t;
    t.val(c.type, c.value);
    EXPECT_EQ(format5WritePQ(&ctx, t.t()), c.expected);
    if (c.expected != CKR_OK) {
      EXPECT_EQ(toHex(onCard(format5PinPolicyFile)), toHex(before));
    } else {
      EXPECT_EQ(read(format5ReadPQAttr, c.type).number(), c.value);
    }
    // The image builder used for formatting must apply the same limits and return the same codes
    // as a write to an existing file.
    uint8_t image[FORMAT5_PQ_IMAGE_SIZE];
    CK_ULONG size = 0;
    EXPECT_EQ(format5ConstructPQ(&ctx, t.t(), image, &size), c.expected);
  }
}

TEST_P(Features, PinQualityThatNobodyMayChange) {
  ASSERT_EQ(makeEf(format5PinPolicyFile, pq(14), {{FS_AC_UPDATE, 0xFF}}), 0ul);
  EXPECT_EQ(read(format5ReadPQAttr, CKA_MODIFIABLE).number(), 0u);
  // 0 is also the value of CKU_SO, so an owner of 0 does not by itself say that the security
  // officer may change the file; CKA_MODIFIABLE has to be read with it.
  EXPECT_EQ(read(format5ReadPQAttr, VXCKA_OWNER).number(), 0u);
  Tmpl t;
  t.val(VXCKA_PIN_MIN_LEN, 8);
  // There is no user file in this test, so no login is demanded and the refusal is a device error
  // instead of CKR_USER_NOT_LOGGED_IN.
  EXPECT_EQ(format5WritePQ(&ctx, t.t()), CKR_DEVICE_ERROR);
  EXPECT_EQ(toHex(onCard(format5PinPolicyFile)), toHex(pq(14)));
}

TEST_P(Features, WritesNeedTheOwnersLogin) {
  userOwned(format5PinPolicyFile, pq(14));
  ASSERT_EQ(makeEf(format5UserFile, Bytes(43, 0)), 0ul);  // the token needs a login
  Tmpl t;
  t.val(VXCKA_PIN_MIN_LEN, 8);
  EXPECT_EQ(format5WritePQ(&ctx, t.t()), CKR_USER_NOT_LOGGED_IN);
  // Condition 0x21 is the security officer's. The refusal code is the same as for a user-owned
  // file, while the owner reads as CKU_SO and the file still counts as modifiable.
  ASSERT_EQ(makeEf(format52ndAuthPolicyFile, {1}, {{FS_AC_UPDATE, 0x21}}), 0ul);
  Tmpl s;
  s.val(VXCKA_2NDAUTH_CREATE, 2);
  EXPECT_EQ(format5Write2ndAuth(&ctx, s.t()), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(read(format5Read2ndAuthAttr, VXCKA_OWNER).number(), 0u);
  EXPECT_EQ(read(format5Read2ndAuthAttr, CKA_MODIFIABLE).number(), 1u);
}

TEST_P(Features, PrivateCachingAndSecondAuthenticationBytes) {
  // No files: caching 2, second authentication 0, nobody may change them.
  EXPECT_EQ(read(format5ReadPrvCacheAttr, VXCKA_CACHE_PRIVATE).number(), 2u);
  EXPECT_EQ(read(format5Read2ndAuthAttr, VXCKA_2NDAUTH_CREATE).number(), 0u);
  EXPECT_EQ(read(format5ReadPrvCacheAttr, CKA_MODIFIABLE).number(), 0u);
  // Writing does not create a missing policy file; the feature stays unchangeable until formatting
  // has laid the file.
  Tmpl none;
  none.val(VXCKA_CACHE_PRIVATE, 1);
  EXPECT_EQ(format5WritePrvCache(&ctx, none.t()), CKR_DEVICE_ERROR);

  // 7 is outside the values either feature knows and reads as 0. For caching this differs from a
  // missing file, which reads as 2.
  userOwned(format5PrvCachePolicyFile, {7});
  userOwned(format52ndAuthPolicyFile, {7});
  EXPECT_EQ(read(format5ReadPrvCacheAttr, VXCKA_CACHE_PRIVATE).number(), 0u);
  EXPECT_EQ(read(format5Read2ndAuthAttr, VXCKA_2NDAUTH_CREATE).number(), 0u);
  loginUser();
  // 0 comes last on purpose of order: it follows a stored 2, so reading 0 back proves the write,
  // whereas at the start the byte 7 already read as 0.
  for (CK_ULONG v : {1ul, 2ul, 0ul}) {
    Tmpl t;
    t.val(VXCKA_CACHE_PRIVATE, v);
    ASSERT_EQ(format5WritePrvCache(&ctx, t.t()), 0ul);
    EXPECT_EQ(read(format5ReadPrvCacheAttr, VXCKA_CACHE_PRIVATE).number(), v);
  }
  for (CK_ULONG v : {1ul, 2ul, 3ul}) {
    Tmpl t;
    t.val(VXCKA_2NDAUTH_CREATE, v);
    ASSERT_EQ(format5Write2ndAuth(&ctx, t.t()), 0ul);
    EXPECT_EQ(read(format5Read2ndAuthAttr, VXCKA_2NDAUTH_CREATE).number(), v);
  }
  Tmpl empty;  // absent value writes 0
  // The loop left 3 in the file, so the 0 found afterwards was really written.
  ASSERT_EQ(format5Write2ndAuth(&ctx, empty.t()), 0ul);
  EXPECT_EQ(onCard(format52ndAuthPolicyFile), Bytes({0}));
  EXPECT_EQ(read(format5ReadPrvCacheAttr, CKA_HW_FEATURE_TYPE).number(), vxckh_PrivateCaching);
  EXPECT_EQ(read(format5Read2ndAuthAttr, CKA_HW_FEATURE_TYPE).number(), vxckh_2ndAuth);
  EXPECT_EQ(read(format5ReadPrvCacheAttr, VXCKA_OWNER).number(), CKU_USER);
  EXPECT_EQ(read(format5Read2ndAuthAttr, VXCKA_PIN_POLICY_TYPE).error, CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST_P(Features, KeyContainersByNameIgnoringCase) {
  // The file holds three 16-bit key ids: default at offset 0, enrollment at 2, auxiliary at 4.
  // They are high byte first on both kinds, unlike the PIN-quality ages, and 0000 means no key.
  userOwned(format5CapiFile, Bytes(6, 0));
  // Two private-key records of the card's kind with container names.
  auto key = [&](uint16_t id, const std::string& name) {
    CardPath dir;
    format5GetRegularDir(&dir, id);
    makeDf(dir, 0x200);
    Tmpl t;
    t.val(CKA_CLASS, CKO_PRIVATE_KEY).val(CKA_PRIVATE, 0).text(CKA_START_DATE, "").text(CKA_END_DATE, "")
        .text(CKA_LABEL, "k").text(CKA_SUBJECT, "").text(CKA_ID, "").text(VXCKA_CAPI_KEY_CONTAINER, name);
    if (cardos()) t.bytes(CKA_MODULUS, Bytes(128, 1)).bytes(CKA_PUBLIC_EXPONENT, {3});
    ASSERT_EQ(format5CreateRegularFile(&ctx, id, t.t()), 0ul);
  };
  key(0x3001, "Container-One");
  key(0x3002, "second");
  key(0x3003, std::string(300, 'L'));  // longer than any name answered
  loginUser();
  // Other card software's state file on applet cards goes when containers change.
  auto stateFileExists = [&] {
    // Dropping the cache first makes the lookup ask the card, so a file deleted a moment ago is
    // not reported from memory.
    FsFileInfo i{};
    (void)cardfs_invalidateCache(&ctx);
    return cardfs_getFileInfo(&ctx, &cmPkiFile, &i) == 0;
  };
  ASSERT_EQ(makeEf(cmPkiFile, {1}), 0ul);
  Tmpl t;
  t.text(VXCKA_CAPI_DEFAULT_KC, "container-ONE").text(VXCKA_CAPI_AUX_KC, "SECOND");
  ASSERT_EQ(format5WriteCapi(&ctx, t.t()), 0ul);
  // The same file was created on both kinds; it must survive on CardOS and be gone on the applet.
  EXPECT_EQ(stateFileExists(), cardos());
  EXPECT_EQ(toHex(onCard(format5CapiFile)), toHex(hexBytes("3001 0000 3002")));
  const Answer def = read(format5ReadCapiAttr, VXCKA_CAPI_DEFAULT_KC);
  // The file stores the key id, not the text, so the answer carries the spelling in the key's own
  // record and not the one used to choose it.
  EXPECT_EQ(std::string(def.value.begin(), def.value.end()), "Container-One");
  const Answer enroll = read(format5ReadCapiAttr, VXCKA_CAPI_ENROLL_KC);
  EXPECT_TRUE(enroll.done);
  EXPECT_EQ(enroll.size, 0);
  // An unknown name clears the entry; a name over 256 bytes matches nothing.
  Tmpl u;
  u.text(VXCKA_CAPI_AUX_KC, "nobody").text(VXCKA_CAPI_ENROLL_KC, std::string(300, 'L'));
  ASSERT_EQ(format5WriteCapi(&ctx, u.t()), 0ul);
  EXPECT_EQ(toHex(onCard(format5CapiFile)), toHex(hexBytes("3001 0000 0000")));
  // A stored handle whose key has a name too long to answer stays unanswered.
  ASSERT_EQ(cardfs_write(&ctx, &format5CapiFile, 2, hexBytes("3003").data(), 2), 0ul);
  const Answer longName = read(format5ReadCapiAttr, VXCKA_CAPI_ENROLL_KC);
  EXPECT_EQ(longName.rv, 0ul);
  EXPECT_FALSE(longName.done);
  // Another attribute stops the walk; what was set before stays set.
  if (!cardos()) {
    ASSERT_EQ(makeEf(cmPkiFile, {1}), 0ul);
  }
  // (Nodes are walked newest first: AUX, then the label, then DEFAULT.)
  Tmpl bad;
  // AUX is stored first as 3002, then the label ends the walk with an error, so the empty DEFAULT
  // is never reached and 3001 remains. The 3003 in the middle is the direct write above.
  bad.text(VXCKA_CAPI_DEFAULT_KC, "").text(CKA_LABEL, "x").text(VXCKA_CAPI_AUX_KC, "second");
  EXPECT_EQ(format5WriteCapi(&ctx, bad.t()), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_TRUE(stateFileExists());  // not told
  EXPECT_EQ(toHex(onCard(format5CapiFile)), toHex(hexBytes("3001 3003 3002")));
  EXPECT_EQ(read(format5ReadCapiAttr, CKA_MODIFIABLE).number(), 1u);
  EXPECT_EQ(read(format5ReadCapiAttr, CKA_HW_FEATURE_TYPE).number(), vxckh_Capi);
  EXPECT_EQ(read(format5ReadCapiAttr, VXCKA_OWNER).error, CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST_P(Features, KeyContainerWritesNeedTheUser) {
  userOwned(format5CapiFile, Bytes(6, 0));
  ASSERT_EQ(makeEf(format5UserFile, Bytes(43, 0)), 0ul);
  Tmpl t;
  // No key carries this name, which would normally just clear the entry; without a login the call
  // is refused all the same.
  t.text(VXCKA_CAPI_DEFAULT_KC, "x");
  EXPECT_EQ(format5WriteCapi(&ctx, t.t()), CKR_USER_NOT_LOGGED_IN);
}

TEST_P(Features, PinQualityImageForFormatting) {
  uint8_t out[FORMAT5_PQ_IMAGE_SIZE];
  CK_ULONG size = 0;
  // A null template yields the defaults: 30 bytes of zero except a minimum length of 4. No policy
  // file exists here, so the image does not come from the card; the context still decides the byte
  // order.
  ASSERT_EQ(format5ConstructPQ(&ctx, nullptr, out, &size), 0ul);
  EXPECT_EQ(size, 30u);
  Bytes expect(30, 0);
  expect[6] = 4;
  EXPECT_EQ(toHex(Bytes(out, out + 30)), toHex(expect));
  Tmpl t;
  t.val(VXCKA_PIN_MAX_AGE, 90).val(VXCKA_PIN_MIX_CHARS, 1).val(VXCKA_PIN_MIN_LEN, 6).val(VXCKA_PIN_SPECIAL, 2);
  ASSERT_EQ(format5ConstructPQ(&ctx, t.t(), out, &size), 0ul);
  // A given length replaces the default 4, and fields the template leaves out remain 0.
  expect[6] = 6;
  expect[8] = 1;
  expect[11] = 2;
  expect[cardos() ? 2 : 3] = 0x5A;
  EXPECT_EQ(toHex(Bytes(out, out + 30)), toHex(expect));
}

INSTANTIATE_TEST_SUITE_P(Cards, Features, ::testing::Values(Kind::CardOS, Kind::Applet), f5test::kindName);

}  // namespace
