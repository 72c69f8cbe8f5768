// Class definitions: every kind completes from its least template to the
// expected attribute set with the expected defaults and flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "PKCS11/classdef.h"

namespace {

using Types = std::vector<CK_ATTRIBUTE_TYPE>;

// The rows build their expected sets from these groups. The six storage attributes go into each
// kind except the hardware features, which start from the class and the feature type instead.
const Types kStorage = {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, VXCKA_DESTROYABLE, CKA_LABEL};
const Types kKey = {CKA_KEY_TYPE, CKA_ID, CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_LOCAL};
// CKA_VALUE_LEN is left out because the DES kinds do not have it. The AES, RC4 and generic rows
// add it, and HOTP gets it from kHotp.
const Types kSecret = {CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP,
                       CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_VALUE};
// A boolean that completion adds and that is not listed here must come out FALSE. For secret keys
// this covers CKA_SENSITIVE and CKA_ALWAYS_SENSITIVE, which the RSA private key row expects as
// TRUE.
const Types kSecretTrue = {CKA_MODIFIABLE, VXCKA_DESTROYABLE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY,
                           CKA_WRAP, CKA_UNWRAP, CKA_EXTRACTABLE};
const Types kHotp = {CKA_VALUE_LEN, CKA_ALLOWED_MECHANISMS, CKA_OTP_FORMAT, CKA_OTP_LENGTH,
                     CKA_OTP_USER_FRIENDLY_MODE, CKA_OTP_CHALLENGE_REQUIREMENT, CKA_OTP_TIME_REQUIREMENT,
                     CKA_OTP_COUNTER_REQUIREMENT, CKA_OTP_PIN_REQUIREMENT, CKA_OTP_COUNTER, CKA_OTP_TIME,
                     CKA_OTP_USER_IDENTIFIER, CKA_OTP_SERVICE_IDENTIFIER, CKA_OTP_SERVICE_LOGO,
                     CKA_OTP_SERVICE_LOGO_TYPE, VXCKA_OTP_DURATION, VXCKA_OTP_MAY_SET_DURATION};
const Types kTokenObject = {
    CKA_LABEL, VXCKA_PRODUCT_NAME, VXCKA_MODEL, VXCKA_FW_REVISION, VXCKA_HW_INTERNAL, VXCKA_PRODUCTION_DATE,
    VXCKA_CASE_MODEL, VXCKA_TOKEN_ID, VXCKA_CARD_ID, VXCKA_CARD_TYPE, VXCKA_CARD_VERSION, VXCKA_COLOR,
    VXCKA_RETRY_USER, VXCKA_RETRY_SO, VXCKA_RETRY_USER_MAX, VXCKA_RETRY_SO_MAX, VXCKA_HAS_LCD, VXCKA_HAS_SO,
    VXCKA_FIPS, VXCKA_INIT_PIN_REQ, VXCKA_RSA_2048, VXCKA_RSA_2048_SUPPORTED, VXCKA_HMAC_SHA1,
    VXCKA_HMAC_SHA1_SUPPORTED, VXCKA_REAL_COLOR, VXCKA_MAY_INIT, VXCKA_MASS_STORAGE_PRESENT,
    VXCKA_MASS_STORAGE_SECURED, VXCKA_ONE_FACTOR, VXCKA_VXV_TEMPORARY, VXCKA_INIT_PKI_VERSION,
    VXCKA_CLIENTLESS_VERSION, VXCKA_OS_RELEASE_VERSION, VXCKA_CARD_REVISION, VXCKA_CRYPTO_LOCK_MODE,
    VXCKA_CRYPTO_LOCK_STATE, VXCKA_RSA_AREA_SIZE, VXCKA_FORMAT_VERSION, VXCKA_FIPS_SUPPORTED,
    VXCKA_OVERRIDE_RETRY_MAX, VXCKA_USER_PIN_AGE, VXCKA_USER_PIN_ITER, VXCKA_CARDMODULE_AREA_SIZE, VXCKA_HASHVAL,
    VXCKA_OS_NAME, VXCKA_MINIDRIVER_COMPATIBLE};
const Types kPinPolicy = {CKA_MODIFIABLE, VXCKA_OWNER, VXCKA_PIN_PROXY, VXCKA_PIN_POLICY_TYPE, VXCKA_PIN_MIN_LEN,
                          VXCKA_PIN_MIX_CHARS, VXCKA_PIN_MAX_AGE, VXCKA_PIN_MIN_AGE, VXCKA_PIN_WARN_PERIOD,
                          VXCKA_PIN_HISTORY_SIZE, VXCKA_PIN_MAX_REPEATED, VXCKA_PIN_NUMBERS, VXCKA_PIN_UPPER_CASE,
                          VXCKA_PIN_LOWER_CASE, VXCKA_PIN_SPECIAL};

// Joins the parts in order and keeps duplicates. Parts of an expected set must not overlap,
// because the test compares its size with the node count of the template.
Types cat(std::initializer_list<Types> parts) {
  Types r;
  for (const Types& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// One attribute of a least template. With len -1 the test adds value as an integer; with any other
// len it adds that many bytes, each set to 1, and ignores value.
struct Given {
  CK_ATTRIBUTE_TYPE type;
  int len;  // value bytes (zeros); -1: an integer with the value below
  CK_ULONG value;
};

// What one entry of classDefList must look like. The data kind has no sub-class, so its sub is 0.
struct Row {
  const char* name;
  CK_OBJECT_CLASS cls;
  CK_ULONG sub;
  // The sub-class attribute is left out of these lists on purpose, since completion has to fill it
  // in from the sub argument.
  std::vector<Given> least;  // besides CKA_CLASS
  Types expected;            // whole attribute set
  Types defaultTrue;         // booleans that complete as TRUE
  Types sensitive;           // items with the sensitive flag
  Types modifiable;          // items with the modifiable flag
  Types publicItems;         // items a private object reveals without login
};

// The rows stand in the order of classDefList, because the test compares row i with entry i. A new
// kind has to go in at the same position in both, and CLASSDEF_ROWS has to match the count, 18
// here.
std::vector<Row> rows() {
  const Types storPublic = {CKA_TOKEN, CKA_PRIVATE, VXCKA_DESTROYABLE};
  // Modifiable items common to the RSA and secret keys. CKA_KEY_TYPE and CKA_LOCAL are absent, so
  // neither may carry the flag.
  const Types keyMod = {CKA_LABEL, CKA_ID, CKA_START_DATE, CKA_END_DATE, CKA_DERIVE};
  std::vector<Row> r;
  r.push_back({"data", CKO_DATA, 0, {}, cat({kStorage, {CKA_APPLICATION, CKA_VALUE}}),
               {CKA_MODIFIABLE, VXCKA_DESTROYABLE}, {}, {CKA_LABEL, CKA_APPLICATION, CKA_VALUE}, storPublic});
  // Three arbitrary bytes each for subject and value are enough, so completion must not depend on
  // a parseable certificate. Issuer and serial number are not given and must still appear.
  r.push_back({"cert", CKO_CERTIFICATE, CKC_X_509, {{CKA_SUBJECT, 3, 0}, {CKA_VALUE, 3, 0}},
               cat({kStorage, {CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_CATEGORY, CKA_START_DATE, CKA_END_DATE,
                               CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE}}),
               {CKA_MODIFIABLE, VXCKA_DESTROYABLE}, {}, {CKA_LABEL, CKA_START_DATE, CKA_END_DATE, CKA_ID},
               cat({storPublic, {CKA_CERTIFICATE_TYPE}})});
  // CKA_MODULUS_BITS is expected although it is not given. It has to hold the plain default, not
  // 512 worked out from the 64 modulus bytes.
  r.push_back({"rsa public", CKO_PUBLIC_KEY, CKK_RSA, {{CKA_MODULUS, 64, 0}, {CKA_PUBLIC_EXPONENT, 3, 0}},
               cat({kStorage, kKey,
                    {CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_MODULUS,
                     CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT}}),
               {CKA_MODIFIABLE, VXCKA_DESTROYABLE, CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP}, {},
               cat({keyMod, {CKA_SUBJECT, CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP}}),
               cat({storPublic, {CKA_KEY_TYPE}})});
  // Used three times below: as required input, as part of the expected set and as sensitive items.
  const Types prvParts = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                          CKA_COEFFICIENT};
  std::vector<Given> prvLeast = {{CKA_MODULUS, 64, 0}, {CKA_PUBLIC_EXPONENT, 3, 0}};
  // Each private part is 32 bytes, half of the 64-byte modulus. The least template then has eight
  // entries besides the class.
  for (CK_ATTRIBUTE_TYPE t : prvParts) prvLeast.push_back({t, 32, 0});
  // VXCKA_2NDAUTH_PIN is sensitive like the private parts but need not be given. The modulus and
  // public exponent are among the public items, so they can be read without login.
  r.push_back({"rsa private", CKO_PRIVATE_KEY, CKK_RSA, prvLeast,
               cat({kStorage, kKey,
                    {CKA_SUBJECT, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP,
                     CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_AUTHENTICATE,
                     VXCKA_2NDAUTH_PIN, CKA_MODULUS, CKA_PUBLIC_EXPONENT, VXCKA_CAPI_KEY_CONTAINER,
                     VXCKA_CAPI_KEYSIGNATURE},
                    prvParts}),
               {CKA_MODIFIABLE, VXCKA_DESTROYABLE, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER,
                CKA_UNWRAP, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE},
               cat({{VXCKA_2NDAUTH_PIN}, prvParts}),
               cat({keyMod, {CKA_SUBJECT, CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP,
                             CKA_EXTRACTABLE}}),
               cat({storPublic, {CKA_KEY_TYPE, CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_ALWAYS_AUTHENTICATE, CKA_MODULUS,
                                 CKA_PUBLIC_EXPONENT, VXCKA_CAPI_KEY_CONTAINER, VXCKA_CAPI_KEYSIGNATURE}})});
  // CKA_VALUE is missing here, so a stored secret key must not have its value marked modifiable,
  // unlike the value of a data object.
  const Types secretMod = cat({keyMod, {CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP,
                                        CKA_UNWRAP, CKA_EXTRACTABLE}});
  const Types secretPublic = cat({storPublic, {CKA_KEY_TYPE}});
  // Gives three rows, one for each key type. The same 8-byte value serves DES2 and DES3 too, so
  // completion must not compare the value length with the key type.
  for (CK_ULONG kt : {CKK_DES, CKK_DES2, CKK_DES3})
    r.push_back({"secret", CKO_SECRET_KEY, kt, {{CKA_VALUE, 8, 0}}, cat({kStorage, kKey, kSecret}), kSecretTrue,
                 {CKA_VALUE}, secretMod, secretPublic});
  // These kinds also have CKA_VALUE_LEN. It is not given, and the default check expects 0 for an
  // integer that completion adds, not the 16 of the value.
  for (CK_ULONG kt : {CKK_AES, CKK_RC4, CKK_GENERIC_SECRET})
    r.push_back({"secret with length", CKO_SECRET_KEY, kt, {{CKA_VALUE, 16, 0}},
                 cat({kStorage, kKey, kSecret, {CKA_VALUE_LEN}}), kSecretTrue, {CKA_VALUE}, secretMod,
                 secretPublic});
  r.push_back({"hotp", CKO_OTP_KEY, CKK_HOTP, {{CKA_VALUE, 20, 0}}, cat({kStorage, kKey, kSecret, kHotp}),
               cat({kSecretTrue, {CKA_OTP_USER_FRIENDLY_MODE, VXCKA_OTP_MAY_SET_DURATION}}), {CKA_VALUE},
               cat({secretMod, {VXCKA_OTP_DURATION}}), secretPublic});
  // Takes the place of kStorage in the feature rows. Where a feature lists CKA_MODIFIABLE itself,
  // it must complete as FALSE, since these rows name no TRUE defaults.
  const Types feature = {CKA_CLASS, CKA_HW_FEATURE_TYPE};
  r.push_back({"token object", CKO_HW_FEATURE, vxckh_TokenObject, {}, cat({feature, kTokenObject}), {}, {},
               {CKA_LABEL, VXCKA_CRYPTO_LOCK_STATE}, {}});
  // The only row with an integer in its least template: the policy type has no default and must be
  // given. It, the owner, the proxy and CKA_MODIFIABLE stay outside the modifiable items.
  r.push_back({"pin policy", CKO_HW_FEATURE, vxckh_PinPolicy, {{VXCKA_PIN_POLICY_TYPE, -1, 1}},
               cat({feature, kPinPolicy}), {}, {},
               {VXCKA_PIN_MIN_LEN, VXCKA_PIN_MIX_CHARS, VXCKA_PIN_MAX_AGE, VXCKA_PIN_MIN_AGE, VXCKA_PIN_WARN_PERIOD,
                VXCKA_PIN_HISTORY_SIZE, VXCKA_PIN_MAX_REPEATED, VXCKA_PIN_NUMBERS, VXCKA_PIN_UPPER_CASE,
                VXCKA_PIN_LOWER_CASE, VXCKA_PIN_SPECIAL},
               {}});
  r.push_back({"private caching", CKO_HW_FEATURE, vxckh_PrivateCaching, {},
               cat({feature, {CKA_MODIFIABLE, VXCKA_OWNER, VXCKA_CACHE_PRIVATE}}), {}, {}, {VXCKA_CACHE_PRIVATE}, {}});
  r.push_back({"second authentication", CKO_HW_FEATURE, vxckh_2ndAuth, {},
               cat({feature, {CKA_MODIFIABLE, VXCKA_OWNER, VXCKA_2NDAUTH_CREATE}}), {}, {}, {VXCKA_2NDAUTH_CREATE},
               {}});
  r.push_back({"so unlock", CKO_HW_FEATURE, vxckh_SoUnlock, {},
               cat({feature, {VXCKA_PBA_MECHANISM, VXCKA_PBA_ITERATION, VXCKA_PBA_SALT}}), {}, {}, {}, {}});
  r.push_back({"battery", CKO_HW_FEATURE, vxckh_Battery, {},
               cat({feature, {CKA_MODIFIABLE, VXCKA_BATTERY_REPLACEABLE, VXCKA_BATTERY_VALUE, VXCKA_BATTERY_HW_WARN1,
                              VXCKA_BATTERY_HW_WARN2, VXCKA_BATTERY_HW_WARN3}}),
               {}, {}, {VXCKA_BATTERY_VALUE, VXCKA_BATTERY_HW_WARN1, VXCKA_BATTERY_HW_WARN2, VXCKA_BATTERY_HW_WARN3},
               {}});
  r.push_back({"capi", CKO_HW_FEATURE, vxckh_Capi, {},
               cat({feature, {VXCKA_CAPI_DEFAULT_KC, VXCKA_CAPI_ENROLL_KC, VXCKA_CAPI_AUX_KC}}), {}, {},
               {VXCKA_CAPI_DEFAULT_KC, VXCKA_CAPI_ENROLL_KC, VXCKA_CAPI_AUX_KC}, {}});
  return r;
}

// Drops order and duplicates, so rows may list attributes in any order.
std::set<CK_ATTRIBUTE_TYPE> asSet(const Types& v) { return {v.begin(), v.end()}; }

// Collects the types from the definition itself, not from a template. A flag argument with several
// bits would select items that have at least one of them.
std::set<CK_ATTRIBUTE_TYPE> itemsWith(const ClassDefListEntry* row, uint32_t flag) {
  std::set<CK_ATTRIBUTE_TYPE> s;
  cdForEachItem(row, [&](const ClassDefItem* it) {
    if (it->flags & flag) s.insert(it->type);
  });
  return s;
}

}  // namespace

// The key test of the class tables: each kind, created from its least
// template, has exactly the expected attributes, defaults and flags.
TEST(ClassDef, EveryKindCompletesToItsAttributeSet) {
  auto table = rows();
  // Fatal on a mismatch, because the loop indexes classDefList with the row number.
  ASSERT_EQ(table.size(), size_t(CLASSDEF_ROWS));
  for (size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    SCOPED_TRACE(row.name);
    const ClassDefListEntry* def = tFindClassDef(row.cls, row.sub);
    // Comparing addresses shows both that the lookup finds an entry and that it is the one at this
    // position. It also rules out null before def is used below.
    ASSERT_EQ(def, &classDefList[i]);
    Template t;
    tInit(&t);
    // Keeps the value bytes alive until the template is freed. Growing the outer vector moves the
    // inner ones, so data pointers handed out earlier stay valid.
    std::vector<std::vector<unsigned char>> bufs;
    ASSERT_EQ(tAddValue(&t, CKA_CLASS, row.cls), CKR_OK);
    // Zero marks the attribute as given by the caller. Nodes that are still non-zero after
    // completion are the ones whose defaults are checked.
    tFind(&t, CKA_CLASS)->adjusted = 0;
    for (const Given& g : row.least) {
      TemplateAttr* a;
      if (g.len < 0) {
        ASSERT_EQ(tAddValue(&t, g.type, g.value, &a), CKR_OK);
      } else {
        bufs.emplace_back(size_t(g.len), 1);
        ASSERT_EQ(tAddAttr(&t, g.type, bufs.back().data(), g.len, &a), CKR_OK);
      }
      a->adjusted = 0;
    }
    ASSERT_EQ(tAdjust_Regular(&t, row.cls, row.sub, CD_REQUIRED_CREATE, CD_FORBIDDEN_CREATE), CKR_OK);
    std::set<CK_ATTRIBUTE_TYPE> got;
    T_FOR_EACH(&t, a) got.insert(a->type);
    EXPECT_EQ(got, asSet(row.expected));
    // The set above would hide a second node of the same type, so the number of nodes is compared
    // as well.
    EXPECT_EQ(tCount(&t), row.expected.size()) << "one node per type";
    // Sub-class value filled in although not given.
    if (def->subType != 0) {
      EXPECT_EQ(tGet(&t, def->subType, 0xDEAD), row.sub);
    }
    T_FOR_EACH(&t, a) {
      // Given attributes keep their own values. The class and sub-class hold the values of the row
      // instead of a default: CKA_KEY_TYPE of an AES key is CKK_AES, not 0.
      if (!a->adjusted || a->type == CKA_CLASS || a->type == def->subType) continue;
      uint32_t f = tGetAttrFormat(a->type);
      bool wantTrue = asSet(row.defaultTrue).count(a->type) != 0;
      if (f == ATTR_FMT_BOOL || f == ATTR_FMT_INT) {
        EXPECT_EQ(aGet(a), wantTrue ? 1u : 0u) << std::hex << a->type;
      } else {
        // Only booleans and integers can default to 1. Other formats must complete as present but
        // empty, with no data and size 0.
        EXPECT_FALSE(wantTrue) << std::hex << a->type;
        EXPECT_EQ(a->data, nullptr) << std::hex << a->type;
        EXPECT_EQ(a->size, 0) << std::hex << a->type;
      }
    }
    EXPECT_EQ(itemsWith(def, CD_SENSITIVE), asSet(row.sensitive));
    EXPECT_EQ(itemsWith(def, CD_MODIFIABLE), asSet(row.modifiable));
    EXPECT_EQ(itemsWith(def, CD_PUBLIC), asSet(row.publicItems));
    tFree(&t);
  }
}

// Attributes that creation must not take and those required.
TEST(ClassDef, CreationMasks) {
  const ClassDefListEntry* prv = tFindClassDef(CKO_PRIVATE_KEY, CKK_RSA);
  // These three describe the history of a key, so a caller who imports one may not claim them.
  EXPECT_EQ(itemsWith(prv, CD_FORBIDDEN_CREATE),
            asSet({CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}));
  const ClassDefListEntry* pub = tFindClassDef(CKO_PUBLIC_KEY, CKK_RSA);
  // Import and generation mirror each other here. An import brings the modulus and may not state
  // its bit count, while generation needs the bit count and may not be given a modulus.
  EXPECT_EQ(itemsWith(pub, CD_FORBIDDEN_CREATE), asSet({CKA_LOCAL, CKA_MODULUS_BITS}));
  EXPECT_EQ(itemsWith(pub, CD_REQUIRED_GENERATE), asSet({CKA_MODULUS_BITS}));
  EXPECT_EQ(itemsWith(pub, CD_FORBIDDEN_GENERATE), asSet({CKA_LOCAL, CKA_MODULUS}));
  const ClassDefListEntry* aes = tFindClassDef(CKO_SECRET_KEY, CKK_AES);
  EXPECT_EQ(itemsWith(aes, CD_FORBIDDEN_CREATE),
            asSet({CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_VALUE_LEN}));
  // CKA_KEY_TYPE carries the required flag, yet the least templates complete without it, because
  // the sub-class passed as an argument supplies it.
  EXPECT_EQ(itemsWith(aes, CD_REQUIRED_CREATE), asSet({CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE}));
  // That is 28 of the 48 attributes of the token object; a caller may set only the rest.
  EXPECT_EQ(itemsWith(tFindClassDef(CKO_HW_FEATURE, vxckh_TokenObject), CD_FORBIDDEN_CREATE).size(), 28u);
}

TEST(ClassDef, Lookups) {
  // A key type without an entry gives null, not a generic secret key definition.
  EXPECT_EQ(tFindClassDef(CKO_SECRET_KEY, CKK_RC2), nullptr);
  EXPECT_EQ(tFindClassDef(vxcko_ShadowPrivateKey, 0), nullptr);
  // The data class has no sub-class, so the sub argument is ignored and 1234 still finds the
  // definition.
  EXPECT_EQ(tFindClassDef(CKO_DATA, 1234)->def, classDef_Data);
  EXPECT_EQ(tGetSubClassType(CKO_SECRET_KEY), CKA_KEY_TYPE);
  // Zero means that the class has no sub-class attribute.
  EXPECT_EQ(tGetSubClassType(CKO_DATA), 0u);
  EXPECT_EQ(tGetSubClassType(CKO_HW_FEATURE), CKA_HW_FEATURE_TYPE);
  const ClassDefListEntry* hotp = tFindClassDef(CKO_OTP_KEY, CKK_HOTP);
  // The item lookup covers the attributes shared by all kinds as well as those of the kind itself.
  EXPECT_NE(tFindClassDefItem(hotp, CKA_CLASS), nullptr);
  EXPECT_NE(tFindClassDefItem(hotp, CKA_VALUE_LEN), nullptr);
  EXPECT_EQ(tFindClassDefItem(hotp, CKA_MODULUS), nullptr);
}

namespace {

// types[i] and lens[i] belong together. The loop runs over types, so lens needs at least as many
// entries.
struct Case {
  const char* what;
  std::vector<CK_ATTRIBUTE_TYPE> types;
  std::vector<CK_ULONG> lens;
  CK_RV expect;
};

}  // namespace

TEST(ClassDef, InputCheck) {
  // Every attribute points to these zero bytes, so lengths must not exceed 64. The refusals below
  // come from the type, the length or a repetition.
  unsigned char buf[64] = {};
  // The two integer cases need a CK_ULONG wider than 4 bytes. Modulus and value length are each
  // known types, but no kind has both, so together they are refused.
  const Case cases[] = {
      {"duplicate", {CKA_LABEL, CKA_LABEL}, {1, 1}, CKR_TEMPLATE_INCONSISTENT},
      {"unknown type", {CKA_TRUSTED}, {1}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"boolean of 4 bytes", {CKA_TOKEN}, {4}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"integer of 4 bytes", {CKA_CLASS}, {4}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"integer of CK_ULONG", {CKA_CLASS}, {sizeof(CK_ULONG)}, CKR_OK},
      {"label any length", {CKA_LABEL}, {37}, CKR_OK},
      {"modulus and value length", {CKA_MODULUS, CKA_VALUE_LEN}, {8, sizeof(CK_ULONG)}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"mechanisms not whole", {CKA_ALLOWED_MECHANISMS}, {5}, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Case& c : cases) {
    std::vector<CK_ATTRIBUTE> a;
    for (size_t i = 0; i < c.types.size(); ++i) a.push_back({c.types[i], buf, c.lens[i]});
    EXPECT_EQ(templCheckInput(a.data(), a.size()), c.expect) << c.what;
  }
  // A null array is fine only when the count is 0.
  EXPECT_EQ(templCheckInput(nullptr, 0), CKR_OK);
  EXPECT_EQ(templCheckInput(nullptr, 1), CKR_ARGUMENTS_BAD);
  CK_ATTRIBUTE nul = {CKA_LABEL, nullptr, 3};
  EXPECT_EQ(templCheckInput(&nul, 1), CKR_ARGUMENTS_BAD);
  // An integer value that does not fit the inside width is refused.
  CK_ULONG big = 0x100000000UL, neg = CK_ULONG(-5);
  CK_ATTRIBUTE wide = {CKA_VALUE_LEN, &big, sizeof(big)};
  EXPECT_EQ(templCheckInput(&wide, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_ATTRIBUTE negative = {VXCKA_PIN_MIN_AGE, &neg, sizeof(neg)};
  EXPECT_EQ(templCheckFormat(&negative, 1), CKR_OK);
}

namespace {

// Runs one completion on a template made from pairs and returns its result. The second number is
// the value for booleans and integers but the length for other formats, so {CKA_VALUE, 8} means
// eight bytes.
CK_RV adjust(std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG>> values, CK_ULONG cls, CK_ULONG sub,
             uint32_t req = CD_REQUIRED_CREATE, uint32_t forb = CD_FORBIDDEN_CREATE) {
  Template t;
  tInit(&t);
  // A length in the pairs must not exceed 8, the size of this array.
  static unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto& [type, v] : values) {
    TemplateAttr* a;
    uint32_t f = tGetAttrFormat(type);
    if (f == ATTR_FMT_BOOL || f == ATTR_FMT_INT) tAddValue(&t, type, v, &a);
    else tAddAttr(&t, type, bytes, int32_t(v), &a);
    // Without this the attribute would not count as given by the caller. CKA_LOCAL, for example,
    // may be added by completion but not supplied.
    a->adjusted = 0;
  }
  CK_RV rv = tAdjust_Regular(&t, cls, sub, req, forb);
  tFree(&t);
  return rv;
}

}  // namespace

TEST(ClassDef, AdjustRefusals) {
  EXPECT_EQ(adjust({{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_RC2}}, CKO_SECRET_KEY, CKK_RC2),
            CKR_TEMPLATE_INCONSISTENT);
  // CKA_SUBJECT is missing, and the X.509 row needs it besides the value.
  EXPECT_EQ(adjust({{CKA_CLASS, CKO_CERTIFICATE}, {CKA_VALUE, 4}}, CKO_CERTIFICATE, CKC_X_509),
            CKR_TEMPLATE_INCOMPLETE);
  // CKA_LOCAL belongs to the kind but is forbidden at creation, hence inconsistent. CKA_MODULUS in
  // the next case does not belong to it at all, which gives a different error.
  EXPECT_EQ(adjust({{CKA_CLASS, CKO_SECRET_KEY}, {CKA_VALUE, 8}, {CKA_LOCAL, 1}}, CKO_SECRET_KEY, CKK_DES),
            CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(adjust({{CKA_CLASS, CKO_SECRET_KEY}, {CKA_VALUE, 8}, {CKA_MODULUS, 8}}, CKO_SECRET_KEY, CKK_DES),
            CKR_ATTRIBUTE_TYPE_INVALID);
  // Class and key type in the template must agree with the arguments; here the class differs and
  // in the next case the key type.
  EXPECT_EQ(adjust({{CKA_CLASS, CKO_DATA}}, CKO_SECRET_KEY, CKK_DES), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(adjust({{CKA_KEY_TYPE, CKK_AES}, {CKA_VALUE, 8}}, CKO_SECRET_KEY, CKK_DES), CKR_TEMPLATE_INCONSISTENT);
  // Refused although 8 is the true length of the value: the attribute itself may not be given at
  // creation.
  EXPECT_EQ(adjust({{CKA_VALUE, 8}, {CKA_VALUE_LEN, 8}}, CKO_SECRET_KEY, CKK_AES), CKR_TEMPLATE_INCONSISTENT);
  // Copying takes no required attributes.
  EXPECT_EQ(adjust({{CKA_LABEL, 3}}, CKO_CERTIFICATE, CKC_X_509, 0, CD_FORBIDDEN_CREATE), CKR_OK);
}
