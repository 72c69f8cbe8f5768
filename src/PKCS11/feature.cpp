// Hardware feature objects: token object, PIN policy (with its proxy),
// private caching, second authentication, battery and SO unlock.
#include <openssl/evp.h>

#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "TOOL/conv.h"
#include "TOOL/trace.h"
#include "varnex/vxtool.h"

namespace {

constexpr const char* kComponent = "PKCS11.object";

// True for an attribute that was asked for and has not been answered yet; a null node counts as
// not asked for.
bool isOpen(TemplateAttr* a) noexcept { return a != nullptr && !a->done; }

}  // namespace

// ---- Token object ------------------------------------------------------------

CK_RV tAdjust_TokenObject(Template* t) noexcept {
  // VXCKA_COLOR has no forbidden bit in its class definition, so tAdjust_Regular would let it
  // through. This test is what ties it to the AllowInitColor property, which counts as off when
  // unset.
  if (tFind(t, VXCKA_COLOR) != nullptr && obPropInt("AllowInitColor", 0) == 0) return CKR_ATTRIBUTE_TYPE_INVALID;
  return tAdjust_Regular(t, CKO_HW_FEATURE, vxckh_TokenObject, CD_REQUIRED_CREATE, CD_FORBIDDEN_CREATE);
}

// VXCKA_HASHVAL is computed here and stored, or marked with an error, before the raw read handles
// the template. A failure of the hash marks only that node, and the return value is that of the
// raw read.
CK_RV obRead_TokenObject(PkcsObject* o, Template* t) noexcept {
  TemplateAttr* hv = tFind(t, VXCKA_HASHVAL);
  if (isOpen(hv)) {
    const TokenEngine* e = o->token->tokenEngine;
    if (e != nullptr && e->cardToken) {
      unsigned char in[32], md[20];
      unsigned int mdLen = 0;
      // The digest input is fixed at 32 bytes, the 16 of the serial followed by the 16 of the
      // marker. Changing the order or the lengths would change the value reported for every card.
      std::memcpy(in, o->token->context.serial, 16);
      std::memcpy(in + 16, o->token->context.marker, 16);
      if (EVP_Digest(in, sizeof(in), md, &mdLen, EVP_sha1(), nullptr) == 1 && mdLen == 20) aStore(hv, md, 20);
      else aError(hv, CKR_FUNCTION_FAILED);
    } else {
      aError(hv, CKR_ATTRIBUTE_TYPE_INVALID);
    }
  }
  return obReadTemplateRaw(o, t);
}

// dst must have room for 32 bytes and gets no terminating NUL; the length is returned through len.
// An explicit length above 32 is refused and leaves len untouched, while a NUL-terminated text
// (length -1) is cut at 32. Copying also stops at a NUL inside an explicit length. Trailing blanks
// and control bytes are dropped, so "Card A  " with length 8 gives 6.
CK_RV copyInputLabel(unsigned char* dst, CK_ULONG* len, const unsigned char* src, CK_ULONG srcLen) noexcept {
  const CK_ULONG kNulTerminated = CK_ULONG(-1);
  if (srcLen != kNulTerminated && srcLen > 32) return CKR_ARGUMENTS_BAD;
  CK_ULONG n = 0;
  if (src != nullptr) {
    // The length is tested before src[n] is read, so an explicit length is never overrun. A null
    // src skips the loop and gives an empty label.
    while (n < 32 && (srcLen == kNulTerminated || n < srcLen) && src[n] != 0) {
      dst[n] = src[n];
      ++n;
    }
  }
  // A label cut at 32 bytes ends on a whole character.
  n = utf8_whole_length(dst, n);
  while (n > 0 && dst[n - 1] <= 0x20) --n;
  *len = n;
  return CKR_OK;
}

// All checks run before obWriteRaw, so a refused lock state or label means that nothing in the
// template is written. The template's label may already have been replaced by its normalised form.
CK_RV obWrite_TokenObject(PkcsObject* o, Template* t) noexcept {
  vx::Trace tr(kComponent, "obWrite_TokenObject");
  TemplateAttr* st = tFind(t, VXCKA_CRYPTO_LOCK_STATE);
  if (st != nullptr) {
    // The lock state can only go from 0 to 1 through this function. The request must be 1, the
    // lock mode must not be 0, and the state read from the object must still be 0, so asking for
    // the lock a second time fails too.
    CK_ULONG v = aGet(st);
    if (v != 1) {
      tr.num("state", v).out("Invalid VXCKA_CRYPTO_LOCK_STATE");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (obRead(o, VXCKA_CRYPTO_LOCK_MODE) == 0) {
      tr.out("VXCKA_CRYPTO_LOCK_MODE is none");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    CK_ULONG cur = obRead(o, VXCKA_CRYPTO_LOCK_STATE);
    if (cur != 0) {
      tr.num("state", cur).out("Invalid VXCKA_CRYPTO_LOCK_STATE");
      return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  TemplateAttr* label = tFind(t, CKA_LABEL);
  if (label != nullptr) {
    if (label->size > 32) {
      tr.buf("aLabel->data", label->data, uint64_t(label->size), VXLOG_TEXT).out("CKA_LABEL is invalid");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Normalised into a buffer of the node's own (the caller's stays as given).
    unsigned char buf[32];
    CK_ULONG n = 0;
    // A negative size is turned into 0 because -1 would be taken as the mark for NUL-terminated
    // text. The result can be ignored, since sizes above 32 were refused above and that is the
    // only error copyInputLabel returns.
    copyInputLabel(buf, &n, static_cast<const unsigned char*>(label->data), CK_ULONG(label->size < 0 ? 0 : label->size));
    // The text has to be in buf before this call, because the node's data is allocated anew and
    // then filled from buf. A label of blanks only has n = 0 and skips the copy.
    CK_RV rv = aAlloc(label, int32_t(n));
    if (rv != CKR_OK) return rv;
    if (n > 0) std::memcpy(label->data, buf, n);
  }
  return obWriteRaw(o, t);
}

PkcsObject* to_Object(PkcsToken* token) noexcept { return findPkcsFeatureObject(token, vxckh_TokenObject); }

// A token without a token object reads as 0, which callers cannot tell from a stored 0.
CK_ULONG to_Read(PkcsToken* token, CK_ATTRIBUTE_TYPE type) noexcept {
  PkcsObject* o = to_Object(token);
  return o == nullptr ? 0 : obRead(o, type);
}

// ---- PIN policy ----------------------------------------------------------------

CK_RV checkPeriods(int32_t minAge, int32_t maxAge, int32_t warnPeriod) noexcept {
  vx::Trace tr(kComponent, "checkPeriods");
  // The callers cast stored 32-bit values to signed, so anything from 0x80000000 up arrives
  // negative and is refused here.
  if (minAge < 0) {
    tr.num("minAge", uint32_t(minAge)).out("Invalid VXCKA_PIN_MIN_AGE");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (maxAge < 0) {
    tr.num("maxAge", uint32_t(maxAge)).out("Invalid VXCKA_PIN_MAX_AGE");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (warnPeriod < 0) {
    tr.num("warnPeriod", uint32_t(warnPeriod)).out("Invalid VXCKA_PIN_WARN_PERIOD");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // This also applies when maxAge is 0, so a warning period needs a maximum age. The extended
  // error tells this case apart from the next one, which returns the same CKR code.
  if (warnPeriod > maxAge) {
    setExtError(0xFF000011UL);
    tr.num("warnPeriod", uint32_t(warnPeriod)).num("maxAge", uint32_t(maxAge));
    tr.out("Password expiry warning period cannot be over the maximum set usage period");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // The warning may not begin before the PIN is old enough to be changed. With minAge 10 and
  // warnPeriod 14, a maxAge of 20 is refused and 24 passes. A maxAge of 0 skips the test. The sum
  // is formed in 64 bits because two large 32-bit values could overflow.
  if (maxAge >= 1 && int64_t(maxAge) < int64_t(minAge) + warnPeriod) {
    setExtError(0xFF000012UL);
    tr.num("minAge", uint32_t(minAge)).num("warnPeriod", uint32_t(warnPeriod)).num("maxAge", uint32_t(maxAge));
    tr.out("Password expiry warning period cannot be less than the minimum set usage period");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

// Each group may be 0, 1 or 2, and 1 means forbidden. Forbidding all four is refused in any mode.
// With mixChars set, at most one may be forbidden: numbers and special both at 1 pass when
// mixChars is 0 and fail when it is 1.
CK_RV checkGroups(CK_ULONG mixChars, CK_ULONG numbers, CK_ULONG lowerCase, CK_ULONG upperCase,
                  CK_ULONG special) noexcept {
  vx::Trace tr(kComponent, "checkGroups");
  struct {
    CK_ULONG v;
    const char *name, *message;
  } groups[] = {
      {numbers, "numbers", "Invalid VXCKA_PIN_NUMBERS"},
      {special, "special", "Invalid VXCKA_PIN_SPECIAL"},
      {lowerCase, "lowerCase", "Invalid VXCKA_PIN_LOWER_CASE"},
      {upperCase, "upperCase", "Invalid VXCKA_PIN_UPPER_CASE"},
  };
  int forbidden = 0;
  for (auto& g : groups) {
    if (g.v >= 3) {
      tr.num(g.name, g.v).out(g.message);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (g.v == 1) ++forbidden;
  }
  if (forbidden == 4) {
    setExtError(0xFF000013UL);
    tr.out("At list one complexity type must be selected");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (mixChars != 0 && forbidden >= 2) {
    setExtError(0xFF000014UL);
    tr.out("Password complexity mode cannot support more then one forbidden constrain");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

namespace {

struct PolicyValue {
  CK_ATTRIBUTE_TYPE type;
  const char* property;
};
// The order matters, because tAdjust_PinPolicy picks values by position, for example 3 for the
// history size and 6 to 9 for the character groups. VXCKA_PIN_MIN_LEN is left out because its
// property goes through pqMinLen.
const PolicyValue kPolicyValues[] = {
    {VXCKA_PIN_MIN_AGE, "pqMinAge"},         {VXCKA_PIN_MAX_AGE, "pqMaxAge"},
    {VXCKA_PIN_WARN_PERIOD, "pqWarnPeriod"}, {VXCKA_PIN_HISTORY_SIZE, "pqHistorySize"},
    {VXCKA_PIN_MIX_CHARS, "pqMixChars"},     {VXCKA_PIN_MAX_REPEATED, "pqMaxRepeated"},
    {VXCKA_PIN_NUMBERS, "pqNumbers"},        {VXCKA_PIN_LOWER_CASE, "pqLowerCase"},
    {VXCKA_PIN_UPPER_CASE, "pqUpperCase"},   {VXCKA_PIN_SPECIAL, "pqSpecial"},
};

// An unset, negative or small property gives 4. There is no upper limit here; tAdjust_PinPolicy
// tests for 255 itself.
CK_ULONG pqMinLen() noexcept {
  int v = obPropInt("pqMinLen", 0);
  return v < 4 ? 4 : CK_ULONG(v);
}

}  // namespace

CK_RV tAdjust_PinPolicy(Template* t, const TokenFormatParams* formatParams, CK_ULONG soPinLen) noexcept {
  vx::Trace tr(kComponent, "tAdjust_PinPolicy");
  CK_ULONG values[std::size(kPolicyValues)];
  // The values are collected before tAdjust_Regular runs, because afterwards every attribute
  // exists and a given one could no longer be told from an added one by tFind. A negative property
  // becomes a large 32-bit value, which the checks below refuse for ages, history size and groups.
  for (size_t i = 0; i < std::size(kPolicyValues); ++i) {
    TemplateAttr* a = tFind(t, kPolicyValues[i].type);
    values[i] = a != nullptr ? aGet(a) : CK_ULONG(uint32_t(obPropInt(kPolicyValues[i].property, 0)));
  }
  bool hasSO = formatParams != nullptr && soPinLen >= 1;
  // An empty template stays empty and succeeds, so no policy attributes are added to it.
  if (tIsEmpty(t)) return CKR_OK;
  TemplateAttr* ml = tFind(t, VXCKA_PIN_MIN_LEN);
  CK_ULONG minLen = ml != nullptr ? aGet(ml) : pqMinLen();
  CK_ULONG policyType = tGet(t, VXCKA_PIN_POLICY_TYPE, 1);
  if (policyType != 1) {
    tr.num("policyType", policyType).out("Invalid VXCKA_PIN_POLICY_TYPE");
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  CK_RV rv = tAdjust_Regular(t, CKO_HW_FEATURE, vxckh_PinPolicy, CD_REQUIRED_CREATE, CD_FORBIDDEN_CREATE);
  if (rv != CKR_OK) return rv;
  CK_ULONG hist = values[3];
  if (minLen < 4 || minLen > 255) {
    tr.num("minLen", minLen).out("Invalid VXCKA_PIN_MIN_LEN");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (hist > 64) {
    tr.num("histSize", hist).out("Invalid VXCKA_PIN_HISTORY_SIZE");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // The cast back to int32_t restores a negative property: -1 was kept as 0xFFFFFFFF and is -1
  // again here, so checkPeriods refuses it.
  rv = checkPeriods(int32_t(values[0]), int32_t(values[1]), int32_t(values[2]));
  if (rv == CKR_OK) rv = checkGroups(values[4], values[6], values[7], values[8], values[9]);
  if (rv != CKR_OK) return rv;
  // Only nodes added by completion are filled, so values the caller gave stay as they were.
  for (size_t i = 0; i < std::size(kPolicyValues); ++i) {
    if (tAdjusted(t, kPolicyValues[i].type)) tSet(t, kPolicyValues[i].type, values[i]);
  }
  if (tAdjusted(t, VXCKA_PIN_MIN_LEN)) tSet(t, VXCKA_PIN_MIN_LEN, minLen);
  // With an SO PIN the policy is modifiable and the owner is 0. Without one, or without format
  // parameters, it is not modifiable and the owner is 1.
  if (tAdjusted(t, CKA_MODIFIABLE)) tSet(t, CKA_MODIFIABLE, hasSO ? 1 : 0);
  if (tAdjusted(t, VXCKA_OWNER)) tSet(t, VXCKA_OWNER, hasSO ? 0 : 1);
  return CKR_OK;
}

// Answers from the properties and constants alone, so the object argument is not used. An
// attribute outside the policy gets an error on its own node and the call still returns CKR_OK.
CK_RV obReadProxy_PinPolicy(PkcsObject*, Template* t) noexcept {
  T_FOR_EACH(t, a) {
    if (a->done) continue;
    const char* prop = nullptr;
    for (const auto& pv : kPolicyValues) {
      if (pv.type == a->type) prop = pv.property;
    }
    if (prop != nullptr) {
      aStore_value(a, CK_ULONG(uint32_t(obPropInt(prop, 0))));
      continue;
    }
    switch (a->type) {
      case CKA_CLASS: aStore_value(a, CKO_HW_FEATURE); break;
      case CKA_HW_FEATURE_TYPE: aStore_value(a, vxckh_PinPolicy); break;
      // Agrees with obWrite_PinPolicy, which refuses each write to a proxy.
      case CKA_MODIFIABLE: aStore_value(a, 0); break;
      case VXCKA_OWNER: aStore_value(a, 0xFFFFFFFFUL); break;
      case VXCKA_PIN_POLICY_TYPE: aStore_value(a, 1); break;
      case VXCKA_PIN_PROXY: aStore_value(a, 1); break;
      case VXCKA_PIN_MIN_LEN: aStore_value(a, pqMinLen()); break;
      default: aError(a, CKR_ATTRIBUTE_TYPE_INVALID); break;
    }
  }
  return CKR_OK;
}

CK_RV obRead_PinPolicy(PkcsObject* o, Template* t) noexcept {
  CK_RV rv = obReadTemplateRaw(o, t);
  if (rv != CKR_OK) return rv;
  TemplateAttr* ml = tFind(t, VXCKA_PIN_MIN_LEN);
  // A stored minimum below 4 is reported as 4, in line with the lower limit used for writing. The
  // compare is signed, so 0xFFFFFFFF is raised to 4 as well. The size test ensures that the 4
  // bytes written fit the node's data.
  if (ml != nullptr && ml->error == 0 && ml->size == 4 && ml->data != nullptr &&
      int32_t(uint32_t(aGet(ml))) <= 3) {
    uint32_t four = 4;
    std::memcpy(ml->data, &four, 4);
  }
  return CKR_OK;
}

CK_RV obWrite_PinPolicy(PkcsObject* o, Template* t) noexcept {
  vx::Trace tr(kComponent, "obWrite_PinPolicy");
  if (o->proxyType == vxckh_PinPolicy) return CKR_ATTRIBUTE_READ_ONLY;
  CK_RV rv = obCheckModifiable(o);
  if (rv != CKR_OK) return rv;
  // The defaults of 0 here and 4 below lie within the limits, so a template that omits these
  // attributes passes both tests.
  CK_ULONG hist = tGet(t, VXCKA_PIN_HISTORY_SIZE, 0);
  if (hist > 64) {
    tr.num("historySize", hist).out("Invalid history size");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_ULONG minLen = tGet(t, VXCKA_PIN_MIN_LEN, 4);
  if (minLen < 4 || minLen > 255) {
    tr.num("minLen", minLen).out("Invalid min length");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Combines the template with what is stored, so a partial write is judged by the policy it would
  // produce. With a stored minimum age of 5 and warning period of 7, writing only a maximum age of
  // 10 fails, because 10 is less than 12.
  auto current = [&](CK_ATTRIBUTE_TYPE type) {
    TemplateAttr* a = tFind(t, type);
    return a != nullptr ? aGet(a) : obRead(o, type);
  };
  // The rules between fields are checked only when one of their fields is written, so an unrelated
  // change does not fail because of values already stored.
  if (tFind(t, VXCKA_PIN_MIN_AGE) || tFind(t, VXCKA_PIN_MAX_AGE) || tFind(t, VXCKA_PIN_WARN_PERIOD)) {
    rv = checkPeriods(int32_t(current(VXCKA_PIN_MIN_AGE)), int32_t(current(VXCKA_PIN_MAX_AGE)),
                      int32_t(current(VXCKA_PIN_WARN_PERIOD)));
    if (rv != CKR_OK) return rv;
  }
  if (tFind(t, VXCKA_PIN_MIX_CHARS) || tFind(t, VXCKA_PIN_NUMBERS) || tFind(t, VXCKA_PIN_LOWER_CASE) ||
      tFind(t, VXCKA_PIN_UPPER_CASE) || tFind(t, VXCKA_PIN_SPECIAL)) {
    rv = checkGroups(current(VXCKA_PIN_MIX_CHARS), current(VXCKA_PIN_NUMBERS), current(VXCKA_PIN_LOWER_CASE),
                     current(VXCKA_PIN_UPPER_CASE), current(VXCKA_PIN_SPECIAL));
    if (rv != CKR_OK) return rv;
  }
  return obWriteRaw(o, t);
}

// Prefers the stored policy object, then an existing proxy, and allocates a new proxy only when
// both are absent. The result is null if that allocation fails or the engine reports that no login
// is required.
PkcsObject* pq_Object(PkcsToken* token) noexcept {
  if (!isVirtualToken(token) && token->tokenEngine != nullptr && token->tokenEngine->GetTokenFlag != nullptr) {
    // Starts at 1 because the call's result is ignored; if the engine leaves v alone, login counts
    // as required.
    CK_ULONG v = 1;
    (void)token->tokenEngine->GetTokenFlag(&token->context, CKF_LOGIN_REQUIRED, &v);
    if (v == 0) return nullptr;
  }
  PkcsObject* o = findPkcsFeatureObject(token, vxckh_PinPolicy);
  if (o == nullptr) o = findPkcsProxyObject(token, vxckh_PinPolicy);
  if (o == nullptr) {
    o = allocatePkcsObject(token, 0);
    if (o != nullptr) o->proxyType = vxckh_PinPolicy;
  }
  return o;
}

CK_ULONG pq_Read(PkcsToken* token, CK_ATTRIBUTE_TYPE type) noexcept {
  PkcsObject* o = pq_Object(token);
  return o == nullptr ? 0 : obRead(o, type);
}

// ---- Private caching, second authentication, battery, SO unlock --------------

namespace {

CK_RV adjustRanged(Template* t, uint32_t featureType, CK_ATTRIBUTE_TYPE type, CK_ULONG defaultValue, CK_ULONG limit,
                   const char* message) noexcept {
  // Has to be noted before completion, since tAdjust_Regular adds the attribute and would hide
  // that the caller left it out.
  bool givenValue = tFind(t, type) != nullptr;
  CK_RV rv = tAdjust_Regular(t, CKO_HW_FEATURE, featureType, CD_REQUIRED_CREATE, CD_FORBIDDEN_CREATE);
  if (rv != CKR_OK) return rv;
  if (!givenValue) tSet(t, type, defaultValue);
  CK_ULONG v = tGet(t, type, 0);
  // The limit is exclusive: a limit of 3 allows 0 to 2.
  if (v >= limit) {
    vx::Trace tr(kComponent, "tAdjust_Feature");
    tr.num("value", v).out(message);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}

CK_RV writeRanged(PkcsObject* o, Template* t, CK_ATTRIBUTE_TYPE type, CK_ULONG limit, const char* message) noexcept {
  CK_RV rv = obCheckModifiable(o);
  if (rv != CKR_OK) return rv;
  // A template without the attribute reads as 0 and passes, so other attributes can still be
  // written.
  CK_ULONG v = tGet(t, type, 0);
  if (v >= limit) {
    vx::Trace tr(kComponent, "obWrite_Feature");
    tr.num("value", v).out(message);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return obWriteRaw(o, t);
}

}  // namespace

CK_RV tAdjust_PrvCaching(Template* t) noexcept {
  // The default is 2, the highest mode allowed. The limit of 3 must match the one in
  // obWrite_PrvCaching, or a mode accepted at creation could be refused on a later write.
  return adjustRanged(t, vxckh_PrivateCaching, VXCKA_CACHE_PRIVATE, 2, 3, "Invalid VXCKA_CACHE_PRIVATE");
}
CK_RV obWrite_PrvCaching(PkcsObject* o, Template* t) noexcept {
  return writeRanged(o, t, VXCKA_CACHE_PRIVATE, 3, "Invalid VXCKA_CACHE_PRIVATE");
}
CK_RV obRead_PrvCaching(PkcsObject* o, Template* t) noexcept { return obReadTemplateRaw(o, t); }

// The private-caching mode of the token's feature object (token release).
CK_RV readPrivateCachingMode(PkcsToken* token, uint32_t* mode) noexcept {
  PkcsObject* o = findPkcsFeatureObject(token, vxckh_PrivateCaching);
  // A missing feature object is an error here and not the default mode. The output is written only
  // after a successful read, so on failure the caller's variable keeps its old value.
  if (o == nullptr) return CKR_FUNCTION_FAILED;
  CK_ULONG v = 0;
  CK_RV rv = obReadRaw(o, VXCKA_CACHE_PRIVATE, &v);
  if (rv == CKR_OK) *mode = uint32_t(v);
  return rv;
}

// Completed as 0 when not given; values 0 to 3 are accepted, the same range as in obWrite_2ndAuth.
CK_RV tAdjust_2ndAuth(Template* t) noexcept {
  return adjustRanged(t, vxckh_2ndAuth, VXCKA_2NDAUTH_CREATE, 0, 4, "Invalid VXCKA_2NDAUTH_CREATE");
}
CK_RV obWrite_2ndAuth(PkcsObject* o, Template* t) noexcept {
  return writeRanged(o, t, VXCKA_2NDAUTH_CREATE, 4, "Invalid VXCKA_2NDAUTH_CREATE");
}
CK_RV obRead_2ndAuth(PkcsObject* o, Template* t) noexcept { return obReadTemplateRaw(o, t); }

CK_RV tAdjust_Battery(Template* t) noexcept {
  return tAdjust_Regular(t, CKO_HW_FEATURE, vxckh_Battery, CD_REQUIRED_CREATE, CD_FORBIDDEN_CREATE);
}
// Depends only on the object being modifiable; the battery value and warning levels are not
// range-checked here.
CK_RV obWrite_Battery(PkcsObject* o, Template* t) noexcept {
  CK_RV rv = obCheckModifiable(o);
  return rv != CKR_OK ? rv : obWriteRaw(o, t);
}
CK_RV obRead_Battery(PkcsObject* o, Template* t) noexcept { return obReadTemplateRaw(o, t); }

// Every write fails whatever the template holds, while reads go through the raw path as for the
// other features.
CK_RV obWrite_SoUnlock(PkcsObject*, Template*) noexcept { return CKR_FUNCTION_FAILED; }
CK_RV obRead_SoUnlock(PkcsObject* o, Template* t) noexcept { return obReadTemplateRaw(o, t); }
