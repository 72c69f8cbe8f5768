// Class definitions and template checks (see classdef.h).
#include "PKCS11/classdef.h"

#include <cstring>

#include "TOOL/trace.h"

// Items in chain order; the last item of a definition links to its base.
const ClassDefItem classDef_Root[] = {
    {CKA_CLASS, 0x1u, nullptr},
};
// No item here has a create, generate or unwrap bit, so a template may give or omit each of them.
// 0x50000000 is CD_PUBLIC plus CD_DEFAULT_TRUE, so an omitted VXCKA_DESTROYABLE is completed as
// TRUE. CKA_TOKEN and CKA_PRIVATE have CD_PUBLIC alone, so completion adds them without setting
// TRUE.
const ClassDefItem classDef_Storage[] = {
    {CKA_TOKEN, 0x40000000u, nullptr},
    {CKA_PRIVATE, 0x40000000u, nullptr},
    {CKA_MODIFIABLE, 0x10000000u, nullptr},
    {VXCKA_DESTROYABLE, 0x50000000u, nullptr},
    {CKA_LABEL, 0x100u, classDef_Root},
};
// Base of the public, private and secret key chains. 0x40000011 on CKA_KEY_TYPE splits into
// CD_PUBLIC, CD_REQUIRED_UNWRAP and CD_REQUIRED_CREATE. 0x2A on CKA_LOCAL is 0x20, 0x8 and 0x2,
// the three forbidden bits, so a caller who gives it is refused under each of those masks.
const ClassDefItem classDef_Key[] = {
    {CKA_KEY_TYPE, 0x40000011u, nullptr},
    {CKA_ID, 0x100u, nullptr},
    {CKA_START_DATE, 0x100u, nullptr},
    {CKA_END_DATE, 0x100u, nullptr},
    {CKA_DERIVE, 0x100u, nullptr},
    {CKA_LOCAL, 0x2Au, classDef_Storage},
};
// Unlike the CKA_VALUE of a secret key, this one has no CD_SENSITIVE bit, and nothing in the
// definition is required.
const ClassDefItem classDef_Data[] = {
    {CKA_APPLICATION, 0x100u, nullptr},
    {CKA_VALUE, 0x100u, classDef_Storage},
};
// Only subject, value and certificate type are required at creation. Issuer and serial number have
// no flags, so a template without them is completed instead of refused.
const ClassDefItem classDef_CertX509[] = {
    {CKA_CERTIFICATE_TYPE, 0x40000001u, nullptr},
    {CKA_CERTIFICATE_CATEGORY, 0, nullptr},
    {CKA_START_DATE, 0x100u, nullptr},
    {CKA_END_DATE, 0x100u, nullptr},
    {CKA_SUBJECT, 0x1u, nullptr},
    {CKA_ID, 0x100u, nullptr},
    {CKA_ISSUER, 0, nullptr},
    {CKA_SERIAL_NUMBER, 0, nullptr},
    {CKA_VALUE, 0x1u, classDef_Storage},
};
// CKA_MODULUS and CKA_MODULUS_BITS mirror each other. 0x9 requires the modulus at creation and
// forbids it at generation, while 0x6 forbids the bit count at creation and requires it at
// generation.
const ClassDefItem classDef_PubKeyRsa[] = {
    {CKA_SUBJECT, 0x100u, nullptr},
    {CKA_ENCRYPT, 0x10000100u, nullptr},
    {CKA_VERIFY, 0x10000100u, nullptr},
    {CKA_VERIFY_RECOVER, 0x10000100u, nullptr},
    {CKA_WRAP, 0x10000100u, nullptr},
    {CKA_MODULUS, 0x9u, nullptr},
    {CKA_MODULUS_BITS, 0x6u, nullptr},
    {CKA_PUBLIC_EXPONENT, 0x1u, classDef_Key},
};
// CKA_SENSITIVE (0x50000900) and CKA_EXTRACTABLE (0x50001100) both default to TRUE and may be
// changed, but 0x800 keeps the first from leaving TRUE and 0x1000 keeps the second from leaving
// FALSE. The private parts have 0xA9, which is CD_SENSITIVE plus required at creation and
// forbidden at generation and unwrap. Modulus and public exponent swap the sensitive bit for
// CD_PUBLIC.
const ClassDefItem classDef_PrvKeyRsa[] = {
    {CKA_SUBJECT, 0x100u, nullptr},
    {CKA_SENSITIVE, 0x50000900u, nullptr},
    {CKA_DECRYPT, 0x10000100u, nullptr},
    {CKA_SIGN, 0x10000100u, nullptr},
    {CKA_SIGN_RECOVER, 0x10000100u, nullptr},
    {CKA_UNWRAP, 0x10000100u, nullptr},
    {CKA_EXTRACTABLE, 0x50001100u, nullptr},
    {CKA_ALWAYS_SENSITIVE, 0x1000002Au, nullptr},
    {CKA_NEVER_EXTRACTABLE, 0x2Au, nullptr},
    {CKA_ALWAYS_AUTHENTICATE, 0x40000000u, nullptr},
    {VXCKA_2NDAUTH_PIN, 0x80u, nullptr},
    {CKA_MODULUS, 0x40000029u, nullptr},
    {CKA_PUBLIC_EXPONENT, 0x40000029u, nullptr},
    {CKA_PRIVATE_EXPONENT, 0xA9u, nullptr},
    {CKA_PRIME_1, 0xA9u, nullptr},
    {CKA_PRIME_2, 0xA9u, nullptr},
    {CKA_EXPONENT_1, 0xA9u, nullptr},
    {CKA_EXPONENT_2, 0xA9u, nullptr},
    {CKA_COEFFICIENT, 0xA9u, nullptr},
    {VXCKA_CAPI_KEY_CONTAINER, 0x40000000u, nullptr},
    {VXCKA_CAPI_KEYSIGNATURE, 0x40000000u, classDef_Key},
};
// CKA_SENSITIVE is 0x900 here, without CD_DEFAULT_TRUE, so a secret key is not completed as
// sensitive the way an RSA private key is. CKA_EXTRACTABLE does default to TRUE. Neither has
// CD_PUBLIC.
const ClassDefItem classDef_SecretKey[] = {
    {CKA_SENSITIVE, 0x900u, nullptr},
    {CKA_ENCRYPT, 0x10000100u, nullptr},
    {CKA_DECRYPT, 0x10000100u, nullptr},
    {CKA_SIGN, 0x10000100u, nullptr},
    {CKA_VERIFY, 0x10000100u, nullptr},
    {CKA_WRAP, 0x10000100u, nullptr},
    {CKA_UNWRAP, 0x10000100u, nullptr},
    {CKA_EXTRACTABLE, 0x10001100u, nullptr},
    {CKA_ALWAYS_SENSITIVE, 0x2Au, nullptr},
    {CKA_NEVER_EXTRACTABLE, 0x2Au, nullptr},
    {CKA_VALUE, 0xA9u, classDef_Key},
};
// For key types whose length varies. 0x26 forbids CKA_VALUE_LEN at creation, where CKA_VALUE
// already fixes the length, and requires it at generation.
const ClassDefItem classDef_SecretKeyWithLength[] = {
    {CKA_VALUE_LEN, 0x26u, classDef_SecretKey},
};
// Extends the secret key chain, so CKA_VALUE stays required at creation and CKA_VALUE_LEN stays
// forbidden there. Most items have 0x28, which blocks them at generation and unwrap but lets a
// creating caller supply them.
const ClassDefItem classDef_HOTP[] = {
    {CKA_ALLOWED_MECHANISMS, 0, nullptr},
    {CKA_OTP_FORMAT, 0x28u, nullptr},
    {CKA_OTP_LENGTH, 0x28u, nullptr},
    {CKA_OTP_USER_FRIENDLY_MODE, 0x10000028u, nullptr},
    {CKA_OTP_CHALLENGE_REQUIREMENT, 0x28u, nullptr},
    {CKA_OTP_TIME_REQUIREMENT, 0x28u, nullptr},
    {CKA_OTP_COUNTER_REQUIREMENT, 0x28u, nullptr},
    {CKA_OTP_PIN_REQUIREMENT, 0x28u, nullptr},
    {CKA_OTP_COUNTER, 0, nullptr},
    {CKA_OTP_TIME, 0x28u, nullptr},
    {CKA_OTP_USER_IDENTIFIER, 0x28u, nullptr},
    {CKA_OTP_SERVICE_IDENTIFIER, 0x28u, nullptr},
    {CKA_OTP_SERVICE_LOGO, 0x28u, nullptr},
    {CKA_OTP_SERVICE_LOGO_TYPE, 0x28u, nullptr},
    {VXCKA_OTP_DURATION, 0x100u, nullptr},
    {VXCKA_OTP_MAY_SET_DURATION, 0x10000000u, classDef_SecretKeyWithLength},
};
// Links straight to classDef_Root and so skips classDef_Storage. Feature objects therefore have no
// CKA_TOKEN, CKA_PRIVATE or VXCKA_DESTROYABLE, and a definition that needs CKA_LABEL or
// CKA_MODIFIABLE must list it itself.
const ClassDefItem classDef_HwFeature[] = {
    {CKA_HW_FEATURE_TYPE, 0x1u, classDef_Root},
};
// Items with 0x2 are refused in a caller's template, but completion still adds them without a
// value. VXCKA_CRYPTO_LOCK_STATE has 0x102, so it cannot be given at creation yet may be set
// later; obWrite_TokenObject limits that change further.
const ClassDefItem classDef_TokenObject[] = {
    {CKA_LABEL, 0x100u, nullptr},
    {VXCKA_PRODUCT_NAME, 0x2u, nullptr},
    {VXCKA_MODEL, 0x2u, nullptr},
    {VXCKA_FW_REVISION, 0x2u, nullptr},
    {VXCKA_HW_INTERNAL, 0x2u, nullptr},
    {VXCKA_PRODUCTION_DATE, 0x2u, nullptr},
    {VXCKA_CASE_MODEL, 0x2u, nullptr},
    {VXCKA_TOKEN_ID, 0x2u, nullptr},
    {VXCKA_CARD_ID, 0x2u, nullptr},
    {VXCKA_CARD_TYPE, 0x2u, nullptr},
    {VXCKA_CARD_VERSION, 0x2u, nullptr},
    {VXCKA_COLOR, 0, nullptr},
    {VXCKA_RETRY_USER, 0, nullptr},
    {VXCKA_RETRY_SO, 0, nullptr},
    {VXCKA_RETRY_USER_MAX, 0, nullptr},
    {VXCKA_RETRY_SO_MAX, 0, nullptr},
    {VXCKA_HAS_LCD, 0x2u, nullptr},
    {VXCKA_HAS_SO, 0, nullptr},
    {VXCKA_FIPS, 0, nullptr},
    {VXCKA_INIT_PIN_REQ, 0x2u, nullptr},
    {VXCKA_RSA_2048, 0, nullptr},
    {VXCKA_RSA_2048_SUPPORTED, 0x2u, nullptr},
    {VXCKA_HMAC_SHA1, 0, nullptr},
    {VXCKA_HMAC_SHA1_SUPPORTED, 0x2u, nullptr},
    {VXCKA_REAL_COLOR, 0x2u, nullptr},
    {VXCKA_MAY_INIT, 0x2u, nullptr},
    {VXCKA_MASS_STORAGE_PRESENT, 0x2u, nullptr},
    {VXCKA_MASS_STORAGE_SECURED, 0x2u, nullptr},
    {VXCKA_ONE_FACTOR, 0, nullptr},
    {VXCKA_VXV_TEMPORARY, 0, nullptr},
    {VXCKA_INIT_PKI_VERSION, 0x2u, nullptr},
    {VXCKA_CLIENTLESS_VERSION, 0x2u, nullptr},
    {VXCKA_OS_RELEASE_VERSION, 0x2u, nullptr},
    {VXCKA_CARD_REVISION, 0x2u, nullptr},
    {VXCKA_CRYPTO_LOCK_MODE, 0, nullptr},
    {VXCKA_CRYPTO_LOCK_STATE, 0x102u, nullptr},
    {VXCKA_RSA_AREA_SIZE, 0, nullptr},
    {VXCKA_FORMAT_VERSION, 0, nullptr},
    {VXCKA_FIPS_SUPPORTED, 0x2u, nullptr},
    {VXCKA_OVERRIDE_RETRY_MAX, 0x2u, nullptr},
    {VXCKA_USER_PIN_AGE, 0x2u, nullptr},
    {VXCKA_USER_PIN_ITER, 0, nullptr},
    {VXCKA_CARDMODULE_AREA_SIZE, 0, nullptr},
    {VXCKA_HASHVAL, 0x2u, nullptr},
    {VXCKA_OS_NAME, 0x2u, nullptr},
    {VXCKA_MINIDRIVER_COMPATIBLE, 0, classDef_HwFeature},
};
// CKA_MODIFIABLE has no CD_DEFAULT_TRUE here, in contrast to classDef_Storage. tAdjust_PinPolicy
// fills it and VXCKA_OWNER after completion, depending on whether there is an SO PIN.
const ClassDefItem classDef_PinPolicy[] = {
    {CKA_MODIFIABLE, 0, nullptr},
    {VXCKA_OWNER, 0, nullptr},
    {VXCKA_PIN_PROXY, 0x2u, nullptr},
    {VXCKA_PIN_POLICY_TYPE, 0x1u, nullptr},
    {VXCKA_PIN_MIN_LEN, 0x100u, nullptr},
    {VXCKA_PIN_MIX_CHARS, 0x100u, nullptr},
    {VXCKA_PIN_MAX_AGE, 0x100u, nullptr},
    {VXCKA_PIN_MIN_AGE, 0x100u, nullptr},
    {VXCKA_PIN_WARN_PERIOD, 0x100u, nullptr},
    {VXCKA_PIN_HISTORY_SIZE, 0x100u, nullptr},
    {VXCKA_PIN_MAX_REPEATED, 0x100u, nullptr},
    {VXCKA_PIN_NUMBERS, 0x100u, nullptr},
    {VXCKA_PIN_UPPER_CASE, 0x100u, nullptr},
    {VXCKA_PIN_LOWER_CASE, 0x100u, nullptr},
    {VXCKA_PIN_SPECIAL, 0x100u, classDef_HwFeature},
};
const ClassDefItem classDef_PrvCaching[] = {
    {CKA_MODIFIABLE, 0, nullptr},
    {VXCKA_OWNER, 0, nullptr},
    {VXCKA_CACHE_PRIVATE, 0x100u, classDef_HwFeature},
};
const ClassDefItem classDef_2ndAuth[] = {
    {CKA_MODIFIABLE, 0, nullptr},
    {VXCKA_OWNER, 0, nullptr},
    {VXCKA_2NDAUTH_CREATE, 0x100u, classDef_HwFeature},
};
// No item of its own has a flag, so none of the three is required, forbidden or modifiable.
const ClassDefItem classDef_SoUnlock[] = {
    {VXCKA_PBA_MECHANISM, 0, nullptr},
    {VXCKA_PBA_ITERATION, 0, nullptr},
    {VXCKA_PBA_SALT, 0, classDef_HwFeature},
};
const ClassDefItem classDef_Battery[] = {
    {CKA_MODIFIABLE, 0, nullptr},
    {VXCKA_BATTERY_REPLACEABLE, 0, nullptr},
    {VXCKA_BATTERY_VALUE, 0x100u, nullptr},
    {VXCKA_BATTERY_HW_WARN1, 0x100u, nullptr},
    {VXCKA_BATTERY_HW_WARN2, 0x100u, nullptr},
    {VXCKA_BATTERY_HW_WARN3, 0x100u, classDef_HwFeature},
};
const ClassDefItem classDef_Capi[] = {
    {VXCKA_CAPI_DEFAULT_KC, 0x100u, nullptr},
    {VXCKA_CAPI_ENROLL_KC, 0x100u, nullptr},
    {VXCKA_CAPI_AUX_KC, 0x100u, classDef_HwFeature},
};

// Rows of one object class must share one subType, because tGetSubClassType takes it from the
// first match. Several key types may share a chain, as DES, DES2 and DES3 do. CLASSDEF_ROWS must
// grow with the table: too many rows do not compile, and too few would leave zeroed rows with a
// null chain.
const ClassDefListEntry classDefList[CLASSDEF_ROWS] = {
    {classDef_Data, CKO_DATA, 0, 0},
    {classDef_CertX509, CKO_CERTIFICATE, CKA_CERTIFICATE_TYPE, CKC_X_509},
    {classDef_PubKeyRsa, CKO_PUBLIC_KEY, CKA_KEY_TYPE, CKK_RSA},
    {classDef_PrvKeyRsa, CKO_PRIVATE_KEY, CKA_KEY_TYPE, CKK_RSA},
    {classDef_SecretKey, CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_DES},
    {classDef_SecretKey, CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_DES2},
    {classDef_SecretKey, CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_DES3},
    {classDef_SecretKeyWithLength, CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_AES},
    {classDef_SecretKeyWithLength, CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_RC4},
    {classDef_SecretKeyWithLength, CKO_SECRET_KEY, CKA_KEY_TYPE, CKK_GENERIC_SECRET},
    {classDef_HOTP, CKO_OTP_KEY, CKA_KEY_TYPE, CKK_HOTP},
    {classDef_TokenObject, CKO_HW_FEATURE, CKA_HW_FEATURE_TYPE, vxckh_TokenObject},
    {classDef_PinPolicy, CKO_HW_FEATURE, CKA_HW_FEATURE_TYPE, vxckh_PinPolicy},
    {classDef_PrvCaching, CKO_HW_FEATURE, CKA_HW_FEATURE_TYPE, vxckh_PrivateCaching},
    {classDef_2ndAuth, CKO_HW_FEATURE, CKA_HW_FEATURE_TYPE, vxckh_2ndAuth},
    {classDef_SoUnlock, CKO_HW_FEATURE, CKA_HW_FEATURE_TYPE, vxckh_SoUnlock},
    {classDef_Battery, CKO_HW_FEATURE, CKA_HW_FEATURE_TYPE, vxckh_Battery},
    {classDef_Capi, CKO_HW_FEATURE, CKA_HW_FEATURE_TYPE, vxckh_Capi},
};

namespace {
constexpr const char* kComponent = "PKCS11.object";
}

// The link is tested first because the last item of an array has no neighbour to step to. The rule
// for every table follows: its last item needs a link or must be CKA_CLASS, or item + 1 runs past
// the array. A CKA_CLASS item placed elsewhere would end the chain early.
const ClassDefItem* cdNextItem(const ClassDefItem* item) noexcept {
  if (item->link != nullptr) return item->link;
  if (item->type == CKA_CLASS) return nullptr;
  return item + 1;
}

// Returns 0 both for a class without a sub-class, such as CKO_DATA, and for a class that has no
// row, so the result alone cannot tell the two apart.
CK_ATTRIBUTE_TYPE tGetSubClassType(CK_ULONG objectClass) noexcept {
  for (const auto& row : classDefList) {
    if (row.objectClass == objectClass) return row.subType;
  }
  return 0;
}

// A row with subType 0 matches whatever subValue is passed, so CKO_DATA is found with each value.
// For CKO_SECRET_KEY the key type has to match a row, and an unlisted one gives null.
const ClassDefListEntry* tFindClassDef(CK_ULONG objectClass, CK_ULONG subValue) noexcept {
  for (const auto& row : classDefList) {
    if (row.objectClass == objectClass && (row.subType == 0 || row.subValue == subValue)) return &row;
  }
  return nullptr;
}

// Walks from the most derived table towards the root and stops at the first hit, so an item
// repeated in a derived table would hide the base's flags. Null means the class does not have the
// attribute.
const ClassDefItem* tFindClassDefItem(const ClassDefListEntry* row, CK_ATTRIBUTE_TYPE type) noexcept {
  for (const ClassDefItem* it = row->def; it != nullptr; it = cdNextItem(it)) {
    if (it->type == type) return it;
  }
  return nullptr;
}

// Compares each pair once, so 4 attributes take 6 comparisons. With a count of 0 or 1 there is no
// pair and array is never read.
CK_RV templCheckDuplicates(const CK_ATTRIBUTE* array, CK_ULONG count) noexcept {
  for (CK_ULONG i = 0; i < count; ++i) {
    for (CK_ULONG j = i + 1; j < count; ++j) {
      if (array[i].type == array[j].type) {
        vx::Trace t(kComponent, "templCheckDuplicates");
        t.hex("type", array[i].type).out("Attribute duplication");
        return CKR_TEMPLATE_INCONSISTENT;
      }
    }
  }
  return CKR_OK;
}

namespace {

// An interface CK_ULONG value fits the 32-bit inside form when it is a 32-bit
// unsigned value or a sign-extended negative 32-bit value.
bool fits32(CK_ULONG v) noexcept {
  // Where CK_ULONG has 64 bits, all ones is -1 and fits, and 0xFFFFFFFF80000000 is the lowest
  // negative that fits. 0xFFFFFFFF7FFFFFFF and 0x100000000 are refused, since cutting them to 32
  // bits would change their value.
  if (v <= 0xFFFFFFFFUL) return true;
  auto s = static_cast<long long>(v);
  return s < 0 && s >= -0x80000000LL;
}

}  // namespace

CK_RV templCheckFormat(const CK_ATTRIBUTE* array, CK_ULONG count) noexcept {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = array[i];
    // The format comes from the type alone, so an unknown type has to be refused before its length
    // or value can be judged.
    uint32_t f = tGetAttrFormat(a.type);
    if (f == ATTR_FMT_UNKNOWN) {
      vx::Trace t(kComponent, "templCheckFormat");
      t.hex("type", a.type).out("Attribute type invalid");
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    bool bad = false;
    if (f == ATTR_FMT_BOOL) {
      bad = a.ulValueLen != 1;
    } else if (f == ATTR_FMT_INT) {
      bad = a.ulValueLen != sizeof(CK_ULONG);
      // The length test comes first so that the copy reads exactly the bytes the caller declared.
      // A null pValue skips only the range test. memcpy is used because the caller's buffer need
      // not be aligned for a CK_ULONG.
      if (!bad && a.pValue != nullptr) {
        CK_ULONG v;
        std::memcpy(&v, a.pValue, sizeof(v));
        bad = !fits32(v);
      }
    } else if (a.type == CKA_ALLOWED_MECHANISMS) {
      // The value is an array of CK_ULONG, and an empty one passes. With 8-byte elements, 16 bytes
      // hold two mechanisms and 12 bytes are refused. Each element must be at most 0xFFFFFFFF; the
      // sign-extended values that fits32 allows are not accepted here.
      bad = a.ulValueLen % sizeof(CK_ULONG) != 0;
      for (CK_ULONG k = 0; !bad && a.pValue != nullptr && k < a.ulValueLen / sizeof(CK_ULONG); ++k) {
        CK_ULONG v;
        std::memcpy(&v, static_cast<const unsigned char*>(a.pValue) + k * sizeof(CK_ULONG), sizeof(v));
        bad = v > 0xFFFFFFFFUL;
      }
    }
    // A value longer than a node can describe is refused as well.
    if (bad || a.ulValueLen > 0x7FFFFFFFUL) {
      vx::Trace t(kComponent, "templCheckFormat");
      t.hex("type", a.type).num("t->ulValueLen", a.ulValueLen).out("Attribute length invalid");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  return CKR_OK;
}

// Looks only at attribute types, not at values or flags, and stops at the first type outside the
// chain. The log switch lets templCheckAnyClassDef try row after row without tracing each expected
// mismatch.
CK_RV templCheckClassDefWithLog(const ClassDefListEntry* row, const CK_ATTRIBUTE* array, CK_ULONG count,
                                bool log) noexcept {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tFindClassDefItem(row, array[i].type) == nullptr) {
      if (log) {
        vx::Trace t(kComponent, "templCheckClassDef");
        t.hex("type", array[i].type).out("Invalid attribute type");
      }
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
  }
  return CKR_OK;
}

CK_RV templCheckClassDef(const ClassDefListEntry* row, const CK_ATTRIBUTE* array, CK_ULONG count) noexcept {
  return templCheckClassDefWithLog(row, array, count, true);
}

// Passes when a single class has all the given types. CKA_MODULUS with CKA_CERTIFICATE_TYPE fails
// because no chain holds both, though each is valid alone. A CKA_CLASS value in the array is not
// compared with the row, and an empty array passes on the first row.
CK_RV templCheckAnyClassDef(const CK_ATTRIBUTE* array, CK_ULONG count) noexcept {
  for (const auto& row : classDefList) {
    if (templCheckClassDefWithLog(&row, array, count, false) == CKR_OK) return CKR_OK;
  }
  return CKR_ATTRIBUTE_TYPE_INVALID;
}

// The pointer checks must run first, because the later checks read the array and copy from pValue.
// A null array is accepted only with a count of 0. After that the first failing check decides the
// result.
CK_RV templCheckInput(const CK_ATTRIBUTE* array, CK_ULONG count) noexcept {
  if (array == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (array[i].ulValueLen != 0 && array[i].pValue == nullptr) return CKR_ARGUMENTS_BAD;
  }
  CK_RV rv = templCheckDuplicates(array, count);
  if (rv == CKR_OK) rv = templCheckFormat(array, count);
  if (rv == CKR_OK) rv = templCheckAnyClassDef(array, count);
  return rv;
}

// Works in two passes: the first judges what the template already holds, the second adds what the
// chain has and the template lacks. The caller picks the operation through the masks, for example
// 0x1 and 0x2 for creation. An error in the second pass can leave the template partly completed.
CK_RV tAdjust_Regular(Template* t, CK_ULONG objectClass, CK_ULONG subValue, uint32_t requiredMask,
                      uint32_t forbiddenMask) noexcept {
  const ClassDefListEntry* row = tFindClassDef(objectClass, subValue);
  if (row == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  vx::Trace tr(kComponent, "tAdjust_Regular");
  T_FOR_EACH(t, a) {
    // Nodes marked as adjusted skip every check below, including the forbidden mask, which is
    // meant for attributes the caller gave.
    if (a->adjusted) continue;
    const ClassDefItem* item = tFindClassDefItem(row, a->type);
    if (item == nullptr) {
      tr.hex("type", a->type).out("Invalid attribute type");
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    // One shared bit is enough. With mask 0x2, CKA_LOCAL (0x2A) is refused and an RSA CKA_MODULUS
    // (0x9) passes; with mask 0x8 both are refused.
    if (item->flags & forbiddenMask) {
      tr.hex("type", a->type).out("Can't set attribute");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    // The row was chosen from the arguments, so a class or sub-class value in the template that
    // disagrees would describe a different object from the one being checked.
    if (a->type == CKA_CLASS) {
      CK_ULONG v = aGet(a);
      if (v != objectClass) {
        tr.hex("x", v).out("Invalid CKA_CLASS");
        return CKR_TEMPLATE_INCONSISTENT;
      }
    } else if (row->subType != 0 && a->type == row->subType) {
      CK_ULONG v = aGet(a);
      if (v != row->subValue) {
        tr.hex("type", a->type).hex("x", v).out("Invalid attribute");
        return CKR_TEMPLATE_INCONSISTENT;
      }
    }
  }
  for (const ClassDefItem* it = row->def; it != nullptr; it = cdNextItem(it)) {
    // An attribute that is present keeps its value, so an explicit FALSE is not replaced by a
    // CD_DEFAULT_TRUE default.
    if (tFind(t, it->type) != nullptr) continue;
    // CKA_CLASS and the sub-class type are never reported missing, even with CD_REQUIRED_CREATE
    // set, because the arguments supply their values just below.
    if (it->type != CKA_CLASS && (it->flags & requiredMask) && it->type != row->subType) {
      tr.hex("type", it->type).out("Missing attribute");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    TemplateAttr* a = nullptr;
    if (tAdd(t, it->type, &a) != CKR_OK) return CKR_HOST_MEMORY;
    if (it->type == CKA_CLASS) aSet(a, objectClass);
    else if (row->subType != 0 && it->type == row->subType) aSet(a, row->subValue);
    else if (it->flags & CD_DEFAULT_TRUE) aSet(a, 1);
  }
  return CKR_OK;
}
