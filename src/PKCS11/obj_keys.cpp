// Key and certificate classes: creators, writers and readers.
#include <cstdio>
#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "TOOL/trace.h"
#include "varnex/vxasn1.h"
#include "varnex/vxcrypto.h"
#include "varnex/vxtool.h"

namespace {

// Checks, completes and normalises templates for certificates and RSA, secret and HOTP keys before
// they are stored, and computes answers that are not simply read back. A creator settles derived
// values and refuses bad ones in the template itself, then hands it to obCreate_Regular as its
// last step. Writers run any checks of their class before obWriteRaw. Readers answer some
// attributes themselves and leave the rest to obReadTemplateRaw. Two node flags steer this:
// adjusted marks a value that may be filled in here, done one that is already answered.
constexpr const char* kComponent = "PKCS11.object";

bool isOpen(TemplateAttr* a) noexcept { return a != nullptr && !a->done; }

// An adjusted node counts as not given, so defaults may replace its value, while a value that is
// given is kept and only checked.
bool given(Template* t, CK_ATTRIBUTE_TYPE type) noexcept {
  TemplateAttr* a = tFind(t, type);
  return a != nullptr && !a->adjusted;
}

// Significant bits of a big-endian integer.
uint32_t bitLength(const unsigned char* p, int32_t len) noexcept {
  // For 00 01 00 01 the zero byte is skipped and len becomes 3; the two lower bytes give 16 bits
  // and the top byte 01 adds one, so the result is 17. An empty or all-zero value gives 0.
  while (len > 0 && *p == 0) {
    ++p;
    --len;
  }
  if (len <= 0) return 0;
  uint32_t bits = uint32_t(len - 1) * 8;
  for (unsigned char c = *p; c != 0; c >>= 1) ++bits;
  return bits;
}

// A missing, empty or failed node counts as 0 bits, so the creators' lower size limit also refuses
// a key without a modulus.
uint32_t nodeBits(TemplateAttr* a) noexcept {
  if (a == nullptr || a->data == nullptr || a->size <= 0) return 0;
  return bitLength(static_cast<const unsigned char*>(a->data), a->size);
}

// 1 to 4 significant bytes and not zero; the node is rewritten minimal.
CK_RV fixPublicExponent(Template* t) noexcept {
  TemplateAttr* e = tFind(t, CKA_PUBLIC_EXPONENT);
  const unsigned char* p = nullptr;
  int32_t n = 0;
  if (e != nullptr) aBigInt(e, &p, &n);
  if (e == nullptr || p == nullptr || n < 1 || n > 4) {
    vx::Trace tr(kComponent, "checkPublicExponent");
    tr.num("eeLen", n < 0 ? 0 : uint64_t(n)).out("Invalid CKA_PUBLIC_EXPONENT");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // The bytes wait on the stack while aAlloc gives the node n bytes of storage, because p may
  // point into the storage being replaced.
  unsigned char minimal[4];
  std::memcpy(minimal, p, size_t(n));
  CK_RV rv = aAlloc(e, n);
  if (rv != CKR_OK) return rv;
  std::memcpy(e->data, minimal, size_t(n));
  return CKR_OK;
}

CK_RV getCaps(PkcsToken* token, HardwareCaps* caps) noexcept {
  // Zeroed first, so a limit the engine does not fill in reads as 0, which obRsaLimits takes as
  // not reported.
  std::memset(caps, 0, sizeof(*caps));
  const TokenEngine* e = token->tokenEngine;
  if (e == nullptr || e->GetHardwareCaps == nullptr) return CKR_FUNCTION_FAILED;
  return e->GetHardwareCaps(&token->context, caps);
}

// A token without an engine, or an engine without this entry, supports no key type; callers skip
// the question for virtual tokens.
CK_RV keyTypeSupported(PkcsToken* token, CK_KEY_TYPE type) noexcept {
  const TokenEngine* e = token->tokenEngine;
  if (e == nullptr || e->GetKeyTypeSupported == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
  return e->GetKeyTypeSupported(&token->context, type);
}

// Brings a big-integer component to exactly len bytes: a shorter value (a
// minimal encoding) is padded with leading zeros, a longer one refused.
CK_RV fitComponent(Template* t, CK_ATTRIBUTE_TYPE type, int32_t len, const char* message) noexcept {
  TemplateAttr* a = tFind(t, type);
  const unsigned char* p = nullptr;
  int32_t n = 0;
  if (a != nullptr) aBigInt(a, &p, &n);
  if (a == nullptr || p == nullptr || n <= 0 || n > len) {
    vx::Trace tr(kComponent, "obCreate_PrvKey");
    tr.num("aLen", a == nullptr || a->size < 0 ? 0 : uint64_t(a->size)).out(message);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (a->size == len && a->data != nullptr) return CKR_OK;
  auto* buf = static_cast<unsigned char*>(vxAllocateMemory(len));
  if (buf == nullptr) return CKR_HOST_MEMORY;
  // With len 128 and n 127, one zero byte is written and the 127 value bytes follow at offset 1,
  // which keeps the big-endian number the same.
  std::memset(buf, 0, size_t(len - n));
  // Copied before aFree, since p may point into the data that aFree releases.
  std::memcpy(buf + (len - n), p, size_t(n));
  aFree(a);
  a->data = buf;
  a->size = len;
  a->owned = 1;
  return CKR_OK;
}

}  // namespace

// Settles the modulus size range by token and key kind. If an engine reports 1024 to 2048 bits, a
// private key gets 1024 to 2048, a public token object 512 to 2048, and a public session object
// keeps 512 to 4096 because the engine is not asked for its limits.
CK_RV obRsaLimits(PkcsToken* token, bool privateKey, bool tokenObject, uint32_t* minBits, uint32_t* maxBits) noexcept {
  *minBits = 512;
  *maxBits = privateKey ? 2048 : 4096;
  // Has to come before the engine calls: a virtual token keeps the fixed range and needs no
  // engine.
  if (isVirtualToken(token)) return CKR_OK;
  CK_RV rv = keyTypeSupported(token, CKK_RSA);
  if (rv != CKR_OK) return rv;
  if (!privateKey && !tokenObject) return CKR_OK;
  HardwareCaps caps;
  rv = getCaps(token, &caps);
  if (rv != CKR_OK) return rv;
  // An engine that reports no lower bound (0), or one below 512 bits, gets
  // the 512-bit floor; no upper bound keeps the fixed one.
  if (privateKey && caps.rsaMinKeyBitSize > 512) *minBits = caps.rsaMinKeyBitSize;
  if (caps.rsaMaxKeyBitSize != 0) *maxBits = caps.rsaMaxKeyBitSize;
  return CKR_OK;
}

// ---- Data objects ------------------------------------------------------------

CK_RV obCreate_Data(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept { return obCreate_Regular(s, t, h); }
CK_RV obWrite_Data(PkcsObject* o, Template* t) noexcept { return obWriteRaw(o, t); }
CK_RV obRead_Data(PkcsObject* o, Template* t) noexcept { return obReadTemplateRaw(o, t); }

// ---- Certificates --------------------------------------------------------------

namespace {

// The pointers lead into the DER buffer that was parsed and own nothing, so they are valid only as
// long as that buffer.
struct CertSpans {
  const unsigned char* subject = nullptr;
  const unsigned char* issuer = nullptr;
  const unsigned char* serial = nullptr;
  unsigned long subjectLen = 0, issuerLen = 0, serialLen = 0;
};

bool parseCert(const void* der, int32_t len, CertSpans* s) noexcept {
  if (der == nullptr || len <= 0) return false;
  unsigned long l = static_cast<unsigned long>(len);
  // The chain stops at the first failure and leaves the later lengths at 0, which is what the
  // trace in obCreate_Cert then shows.
  return vxX509GetSubject(der, l, &s->subject, &s->subjectLen) == 1 &&
         vxX509GetIssuer(der, l, &s->issuer, &s->issuerLen) == 1 &&
         vxX509GetSerialNumber(der, l, &s->serial, &s->serialLen) == 1;
}

}  // namespace

CK_RV obCreate_Cert(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept {
  vx::Trace tr(kComponent, "obCreate_Cert");
  TemplateAttr* value = tFind(t, CKA_VALUE);
  CertSpans sp;
  if (value == nullptr || !parseCert(value->data, value->size, &sp)) {
    tr.num("subjectSize", sp.subjectLen).num("issuerSize", sp.issuerLen).num("snSize", sp.serialLen);
    tr.out("Certificate value invalid");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // With this property set, a given subject, issuer or serial number that differs from the
  // certificate is accepted and stored as given.
  bool tolerant = obPropInt("TolerantX509Attributes", 0) != 0;
  struct {
    CK_ATTRIBUTE_TYPE type;
    const unsigned char* p;
    unsigned long len;
    const char *givenName, *parsedName, *message;
  } parts[] = {
      {CKA_SUBJECT, sp.subject, sp.subjectLen, "aSubject->size", "subjectSize", "Certificate subject invalid"},
      {CKA_ISSUER, sp.issuer, sp.issuerLen, "aIssuer->size", "issuerSize", "Certificate issuer invalid"},
      {CKA_SERIAL_NUMBER, sp.serial, sp.serialLen, "aSn->size", "snSize", "Certificate serial number invalid"},
  };
  for (auto& part : parts) {
    TemplateAttr* a = tFind(t, part.type);
    if (a == nullptr) continue;
    if (a->adjusted) {
      // The node drops its old data and then borrows the bytes inside CKA_VALUE, so the value node
      // must stay unchanged until obCreate_Regular has used the template.
      aFree(a);
      a->data = const_cast<unsigned char*>(part.p);
      a->size = int32_t(part.len);
    } else if (!tolerant) {
      // The sizes are compared first, so memcmp reads part.len bytes only when both sides have
      // that many; an empty part is equal without a read.
      if (a->size != int32_t(part.len) || (part.len > 0 && std::memcmp(a->data, part.p, part.len) != 0)) {
        tr.num(part.givenName, a->size < 0 ? 0 : uint64_t(a->size)).num(part.parsedName, part.len).out(part.message);
        return CKR_TEMPLATE_INCONSISTENT;
      }
    }
  }
  CK_ULONG category = tGet(t, CKA_CERTIFICATE_CATEGORY, 0);
  if (category != 0 && category != 2) {
    tr.num("category", category).out("Certificate category invalid");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return obCreate_Regular(s, t, h);
}

CK_RV obWrite_Cert(PkcsObject* o, Template* t) noexcept { return obWriteRaw(o, t); }

CK_RV obRead_Cert(PkcsObject* o, Template* t) noexcept {
  TemplateAttr* type = tFind(t, CKA_CERTIFICATE_TYPE);
  if (isOpen(type)) aStore_value(type, CKC_X_509);
  TemplateAttr* subj = tFind(t, CKA_SUBJECT);
  TemplateAttr* iss = tFind(t, CKA_ISSUER);
  TemplateAttr* sn = tFind(t, CKA_SERIAL_NUMBER);
  // The certificate is read and parsed once, and only if one of the three parts is asked for;
  // otherwise the raw read at the end serves CKA_VALUE too.
  if (isOpen(subj) || isOpen(iss) || isOpen(sn)) {
    TemplateAttr v;
    aInit(&v, CKA_VALUE);
    CK_RV rv = obAllocAndReadAttr(o, &v, CKA_VALUE);
    if (rv != CKR_OK) {
      aFree(&v);
      return rv;
    }
    CertSpans sp;
    if (!parseCert(v.data, v.size, &sp)) {
      aFree(&v);
      return CKR_DEVICE_ERROR;
    }
    TemplateAttr* val = tFind(t, CKA_VALUE);
    // CKA_VALUE is answered from the same read, which spares obReadTemplateRaw a second one. All
    // stores come before aFree(&v), since the spans point into v.
    if (isOpen(val)) aStore(val, v.data, v.size);
    if (isOpen(subj)) aStore(subj, sp.subject, int32_t(sp.subjectLen));
    if (isOpen(iss)) aStore(iss, sp.issuer, int32_t(sp.issuerLen));
    if (isOpen(sn)) aStore(sn, sp.serial, int32_t(sp.serialLen));
    aFree(&v);
  }
  return obReadTemplateRaw(o, t);
}

// ---- RSA public keys -----------------------------------------------------------

CK_RV obCreate_PubKey(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept {
  vx::Trace tr(kComponent, "obCreate_PubKey");
  CK_RV rv = fixPublicExponent(t);
  if (rv != CKR_OK) return rv;
  uint32_t minBits, maxBits;
  rv = obRsaLimits(s->token, false, tGet(t, CKA_TOKEN, 0) != 0, &minBits, &maxBits);
  if (rv != CKR_OK) return rv;
  uint32_t bits = nodeBits(tFind(t, CKA_MODULUS));
  if (bits < 512 || bits > maxBits) {
    tr.num("bits", bits).num("hard.rsaMaxKeyBitSize", maxBits).out("Key size invalid");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // The counted size overrides whatever the template says, so a modulus of 129 bytes with a
  // leading zero and a top bit set after it is recorded as 1024 bits.
  tSet(t, CKA_MODULUS_BITS, bits);
  return obCreate_Regular(s, t, h);
}

CK_RV obWrite_PubKey(PkcsObject* o, Template* t) noexcept { return obWriteRaw(o, t); }

namespace {

// Answers a length query, a node without a buffer, with the number of significant bytes instead of
// the stored size: an exponent kept as 00 01 00 01 gives 3. The value is read into a temporary
// 4-byte node first. If that node cannot be allocated, the query stays open and the caller's
// obReadTemplateRaw answers it.
void answerExponentLength(PkcsObject* o, Template* t) noexcept {
  TemplateAttr* e = tFind(t, CKA_PUBLIC_EXPONENT);
  if (!isOpen(e) || e->data != nullptr) return;
  Template tmp;
  tInit(&tmp);
  TemplateAttr* a = nullptr;
  if (tAddAllocAttr(&tmp, CKA_PUBLIC_EXPONENT, 4, &a) == CKR_OK) {
    CK_RV rv = obReadTemplateRaw(o, &tmp);
    if (rv == CKR_OK && a->error == 0) {
      const unsigned char* p;
      int32_t n;
      aBigInt(a, &p, &n);
      aStore(e, nullptr, n);
    } else {
      aError(e, rv != CKR_OK ? rv : a->error);
    }
  }
  tFree(&tmp);
}

}  // namespace

CK_RV obRead_PubKey(PkcsObject* o, Template* t) noexcept {
  answerExponentLength(o, t);
  TemplateAttr* bits = tFind(t, CKA_MODULUS_BITS);
  if (isOpen(bits)) {
    // Counted from the stored value, so that leading zero bytes do not count.
    TemplateAttr m;
    aInit(&m, CKA_MODULUS);
    CK_RV rv = obAllocAndReadAttr(o, &m, CKA_MODULUS);
    // A failure is noted on this attribute alone, and the rest of the template is still read.
    if (rv != CKR_OK) aError(bits, rv);
    else aStore_value(bits, nodeBits(&m));
    aFree(&m);
  }
  return obReadTemplateRaw(o, t);
}

// ---- RSA private keys ----------------------------------------------------------

CK_RV tAdjust_PrvKey(Template* t) noexcept {
  vx::Trace tr(kComponent, "tAdjust_PrvKey");
  TemplateAttr* kc = tFind(t, VXCKA_CAPI_KEY_CONTAINER);
  if (kc == nullptr) {
    CK_RV rv = tAdd(t, VXCKA_CAPI_KEY_CONTAINER, &kc);
    if (rv != CKR_OK) return rv;
  }
  // The generated container name is 8 random bytes written as 16 lowercase hex digits without a
  // terminator, so a byte 0x3f becomes 3f. A name that is given is kept, but may not be empty.
  if (kc->adjusted) {
    unsigned char rnd[8];
    if (vxCryptoRandomGenerate(nullptr, rnd, sizeof(rnd)) != 0) return CKR_FUNCTION_FAILED;
    CK_RV rv = aAlloc(kc, 16);
    if (rv != CKR_OK) return rv;
    static const char hex[] = "0123456789abcdef";
    auto* out = static_cast<char*>(kc->data);
    for (int i = 0; i < 8; ++i) {
      out[2 * i] = hex[rnd[i] >> 4];
      out[2 * i + 1] = hex[rnd[i] & 15];
    }
  } else if (kc->size <= 0) {
    tr.out("Empty key container");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // The rules are tried in order and the first broken one is reported. An always-authenticate key
  // and a second PIN must come together, such a key must be private, and a key that cannot be
  // destroyed must not be modifiable. Missing flags count as destroyable and modifiable.
  bool alwaysAuth = tGet(t, CKA_ALWAYS_AUTHENTICATE, 0) != 0;
  bool pinGiven = given(t, VXCKA_2NDAUTH_PIN);
  const char* msg = nullptr;
  if (alwaysAuth && !pinGiven) msg = "CKA_ALWAYS_AUTHENTICATE and not VXCKA_2NDAUTH_PIN";
  else if (pinGiven && !alwaysAuth) msg = "VXCKA_2NDAUTH_PIN and not CKA_ALWAYS_AUTHENTICATE";
  else if (tGet(t, CKA_PRIVATE, 0) == 0 && alwaysAuth) msg = "not CKA_PRIVATE and CKA_ALWAYS_AUTHENTICATE";
  else if (tGet(t, VXCKA_DESTROYABLE, 1) == 0 && tGet(t, CKA_MODIFIABLE, 1) != 0)
    msg = "Non-destroyable object can't be modifiable";
  if (msg != nullptr) {
    tr.out(msg);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // The configured default applies only if neither flag is given. Both are cleared together,
  // because clearing VXCKA_DESTROYABLE alone would break the rule just checked.
  if (!given(t, VXCKA_DESTROYABLE) && !given(t, CKA_MODIFIABLE) && obPropInt("DestroyableObjects", 1) == 0) {
    tSet(t, VXCKA_DESTROYABLE, 0);
    tSet(t, CKA_MODIFIABLE, 0);
  }
  // Derived from CKA_SENSITIVE, so a value from the caller is overwritten; a missing attribute is
  // not added.
  if (tFind(t, CKA_ALWAYS_SENSITIVE) != nullptr) tSet(t, CKA_ALWAYS_SENSITIVE, tGet(t, CKA_SENSITIVE, 0));
  return CKR_OK;
}

CK_RV obCreate_PrvKey(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept {
  vx::Trace tr(kComponent, "obCreate_PrvKey");
  CK_RV rv = fixPublicExponent(t);
  if (rv != CKR_OK) return rv;
  uint32_t minBits, maxBits;
  rv = obRsaLimits(s->token, true, tGet(t, CKA_TOKEN, 0) != 0, &minBits, &maxBits);
  if (rv != CKR_OK) return rv;
  uint32_t bits = nodeBits(tFind(t, CKA_MODULUS));
  if (bits < minBits || bits > maxBits) {
    tr.num("bits", bits).num("hard.rsaMaxKeyBitSize", maxBits).out("Key size invalid");
    return CKR_KEY_SIZE_RANGE;
  }
  rv = tAdjust_PrvKey(t);
  if (rv != CKR_OK) return rv;
  // Both lengths round up: 1024 bits give 128 and 64 bytes, 1025 bits give 129 and 65.
  int32_t modLen = int32_t((bits + 7) / 8);
  int32_t primeLen = int32_t((bits + 15) / 16);
  struct {
    CK_ATTRIBUTE_TYPE type;
    int32_t len;
    const char* message;
  } parts[] = {
      {CKA_PRIVATE_EXPONENT, modLen, "Invalid CKA_PRIVATE_EXPONENT len"},
      {CKA_PRIME_1, primeLen, "Invalid CKA_PRIME_1 len"},
      {CKA_PRIME_2, primeLen, "Invalid CKA_PRIME_2 len"},
      {CKA_EXPONENT_1, primeLen, "Invalid CKA_EXPONENT_1 len"},
      {CKA_EXPONENT_2, primeLen, "Invalid CKA_EXPONENT_2 len"},
      {CKA_COEFFICIENT, primeLen, "Invalid CKA_COEFFICIENT len"},
  };
  // All six components are required, since fitComponent refuses a missing one. Each ends up at its
  // full length, so their sizes follow from the modulus alone.
  for (auto& p : parts) {
    rv = fitComponent(t, p.type, p.len, p.message);
    if (rv != CKR_OK) return rv;
  }
  return obCreate_Regular(s, t, h);
}

namespace {

// CKA_EXTRACTABLE may only go from true to false and CKA_SENSITIVE only from false to true. The
// stored value is read only when the template asks for the forbidden direction, so writing the
// current value again passes.
CK_RV checkOneWay(PkcsObject* o, Template* t) noexcept {
  vx::Trace tr(kComponent, "obWrite_Key");
  TemplateAttr* ex = tFind(t, CKA_EXTRACTABLE);
  if (ex != nullptr && aGet(ex) != 0 && obRead(o, CKA_EXTRACTABLE) == 0) {
    tr.out("Can't change non extractable to be extractable");
    return CKR_FUNCTION_FAILED;
  }
  TemplateAttr* se = tFind(t, CKA_SENSITIVE);
  if (se != nullptr && aGet(se) == 0 && obRead(o, CKA_SENSITIVE) != 0) {
    tr.out("Can't change sensitive to be non sensitive");
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

}  // namespace

CK_RV obWrite_PrvKey(PkcsObject* o, Template* t) noexcept {
  CK_RV rv = checkOneWay(o, t);
  return rv != CKR_OK ? rv : obWriteRaw(o, t);
}

CK_RV obRead_PrvKey(PkcsObject* o, Template* t) noexcept {
  answerExponentLength(o, t);
  return obReadTemplateRaw(o, t);
}

// ---- Secret keys ---------------------------------------------------------------

CK_RV obCreate_SecretKey(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept {
  vx::Trace tr(kComponent, "obCreate_SecretKey");
  if (obMechHardwareOnly()) {
    tr.out("Non-RSA keys are restricted");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  CK_ULONG keyType = tGet(t, CKA_KEY_TYPE, 0);
  if (!isVirtualToken(s->token)) {
    CK_RV rv = keyTypeSupported(s->token, keyType);
    if (rv != CKR_OK) return rv;
  }
  TemplateAttr* v = tFind(t, CKA_VALUE);
  int32_t len = v == nullptr || v->size < 0 ? 0 : v->size;
  const char* msg = nullptr;
  switch (keyType) {
    case CKK_GENERIC_SECRET:
    case CKK_RC4:
      if (len < 1 || len > 256) msg = "Invalid keySize";
      break;
    case CKK_DES:
      if (len != 8) msg = "Invalid DES keySize";
      break;
    case CKK_DES2:
      if (len != 16) msg = "Invalid DES2 keySize";
      break;
    case CKK_DES3:
      if (len != 24) msg = "Invalid DES3 keySize";
      break;
    case CKK_AES:
      if (len != 16 && len != 24 && len != 32) msg = "Invalid AES keySize";
      break;
    default:
      msg = "Invalid keySize";
      break;
  }
  if (msg != nullptr) {
    if (keyType == CKK_GENERIC_SECRET || keyType == CKK_RC4) tr.hex("keyType", keyType);
    tr.num("keySize", uint64_t(len)).out(msg);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (tFind(t, CKA_VALUE_LEN) != nullptr) tSet(t, CKA_VALUE_LEN, CK_ULONG(len));
  tSet(t, CKA_ALWAYS_SENSITIVE, tGet(t, CKA_SENSITIVE, 0));
  return obCreate_Regular(s, t, h);
}

CK_RV obWrite_SecretKey(PkcsObject* o, Template* t) noexcept {
  CK_RV rv = checkOneWay(o, t);
  return rv != CKR_OK ? rv : obWriteRaw(o, t);
}

CK_RV obRead_SecretKey(PkcsObject* o, Template* t) noexcept { return obReadTemplateRaw(o, t); }

// ---- HOTP keys -----------------------------------------------------------------

CK_RV obCreate_HOTP(PkcsSession* s, Template* t, CK_OBJECT_HANDLE* h) noexcept {
  vx::Trace tr(kComponent, "obCreate_HOTP");
  PkcsToken* token = s->token;
  {
    // A token holds at most one OTP key, so any match ends the creation. The result list is
    // circular and empty when its head points to itself; this has to be noted before the list is
    // freed, and both temporaries are freed before the first return.
    Template q;
    tInit(&q);
    ListNode found;
    listInit(&found);
    CK_RV rv = tAddValue(&q, CKA_CLASS, CKO_OTP_KEY);
    if (rv == CKR_OK) rv = obFind(token, &q, &found);
    bool any = found.next != &found;
    listFreeAllByOffset(&found, 0);
    tFree(&q);
    if (rv != CKR_OK) return rv;
    if (any) {
      tr.out("HOTP object already presents");
      return CKR_DEVICE_MEMORY;
    }
  }
  TemplateAttr* counter = tFind(t, CKA_OTP_COUNTER);
  // A counter that is missing or adjusted starts as eight zero bytes; a given one must have
  // exactly eight.
  if (counter == nullptr || counter->adjusted) {
    if (counter == nullptr && tAdd(t, CKA_OTP_COUNTER, &counter) != CKR_OK) return CKR_HOST_MEMORY;
    if (aAlloc(counter, 8) != CKR_OK) return CKR_HOST_MEMORY;
    std::memset(counter->data, 0, 8);
  } else if (counter->size != 8) {
    tr.num("aCounter->size", counter->size < 0 ? 0 : uint64_t(counter->size)).out("Bad counter size");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  uint32_t minKey = 20, maxKey = 32;
  if (!isVirtualToken(token)) {
    CK_RV rv = keyTypeSupported(token, CKK_HOTP);
    if (rv != CKR_OK) return rv;
    HardwareCaps caps;
    rv = getCaps(token, &caps);
    if (rv != CKR_OK) return rv;
    minKey = caps.hotpMinKeySize;
    maxKey = caps.hotpMaxKeySize;
  }
  TemplateAttr* v = tFind(t, CKA_VALUE);
  int32_t keySize = v == nullptr || v->size < 0 ? 0 : v->size;
  if (uint32_t(keySize) < minKey || uint32_t(keySize) > maxKey) {
    tr.num("hard.hotpMinKeySize", minKey).num("keySize", uint64_t(keySize)).num("hard.hotpMaxKeySize", maxKey);
    tr.out("Bad key size");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  bool tokenKey = tGet(t, CKA_TOKEN, 0) != 0;
  if (given(t, CKA_OTP_COUNTER_REQUIREMENT) && tGet(t, CKA_OTP_COUNTER_REQUIREMENT, 0) == CK_OTP_PARAM_MANDATORY) {
    tr.num("otpReq", CK_OTP_PARAM_MANDATORY).out("Bad CK_OTP_PARAM_MANDATORY");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  struct {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG value;
  } defaults[] = {
      {CKA_OTP_COUNTER_REQUIREMENT, tokenKey ? CK_OTP_PARAM_IGNORED : CK_OTP_PARAM_OPTIONAL},
      {CKA_OTP_FORMAT, CK_OTP_FORMAT_DECIMAL},
      {CKA_OTP_LENGTH, 6},
      {CKA_OTP_PIN_REQUIREMENT, 0},
      {CKA_OTP_TIME_REQUIREMENT, 0},
      {CKA_OTP_CHALLENGE_REQUIREMENT, 0},
      {CKA_OTP_USER_FRIENDLY_MODE, 1},
      {CKA_ENCRYPT, 0},
      {CKA_DECRYPT, 0},
      {CKA_WRAP, 0},
      {CKA_UNWRAP, 0},
      {CKA_DERIVE, 0},
      {VXCKA_OTP_DURATION, 25},
  };
  // Defaults fill only what is not given, and they have to be in place before the checks: a
  // missing CKA_OTP_LENGTH would read as 0 and fail against 6.
  for (auto& d : defaults) {
    if (!given(t, d.type)) tSet(t, d.type, d.value);
  }
  struct {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG bad;  // the check fails when (value != want) == mismatch
    bool failWhenEqual;
    const char* message;
  } checks[] = {
      {CKA_DERIVE, 1, true, "CKA_DERIVE of HOTP should be CK_FALSE"},
      {CKA_ENCRYPT, 1, true, "CKA_ENCRYPT of HOTP should be CK_FALSE"},
      {CKA_DECRYPT, 1, true, "CKA_DECRYPT of HOTP should be CK_FALSE"},
      {CKA_WRAP, 1, true, "CKA_WRAP of HOTP should be CK_FALSE"},
      {CKA_UNWRAP, 1, true, "CKA_UNWRAP of HOTP should be CK_FALSE"},
      {CKA_OTP_FORMAT, 0, false, "CKA_OTP_FORMAT should be CK_OTP_FORMAT_DECIMAL"},
      {CKA_OTP_LENGTH, 6, false, "CKA_OTP_LENGTH should be equal to 6"},
      {CKA_OTP_USER_FRIENDLY_MODE, 1, false, "CKA_OTP_USER_FRIENDLY_MODE should be equal to CK_TRUE"},
      {CKA_OTP_CHALLENGE_REQUIREMENT, 0, false, "CKA_OTP_CHALLENGE_REQUIREMENT should be CK_OTP_PARAM_IGNORED"},
      {CKA_OTP_TIME_REQUIREMENT, 0, false, "CKA_OTP_TIME_REQUIREMENT should be CK_OTP_PARAM_IGNORED"},
      {CKA_OTP_PIN_REQUIREMENT, 0, false, "CKA_OTP_PIN_REQUIREMENT should be CK_OTP_PARAM_IGNORED"},
  };
  for (auto& c : checks) {
    CK_ULONG v = tGet(t, c.type, 0);
    // Booleans are brought to 0 or 1 first, so a CKA_DERIVE of 0xFF still equals the refused 1.
    if (tGetAttrFormat(c.type) == ATTR_FMT_BOOL) v = v != 0;
    // With failWhenEqual, bad is the refused value; without it, bad is the required one, so a
    // CKA_OTP_LENGTH of 8 fails because it is not 6.
    if (c.failWhenEqual ? v == c.bad : v != c.bad) {
      tr.out(c.message);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  if (!tokenKey && tGet(t, CKA_OTP_COUNTER_REQUIREMENT, 0) != CK_OTP_PARAM_OPTIONAL) {
    tr.out("CKA_OTP_COUNTER_REQUIREMENT should be CK_OTP_PARAM_OPTIONAL");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_ULONG duration = tGet(t, VXCKA_OTP_DURATION, 0);
  if (duration < 1 || duration > 255) {
    tr.num("duration", duration).out("VXCKA_OTP_DURATION is invalid");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  tSet(t, CKA_VALUE_LEN, CK_ULONG(keySize));
  tSet(t, CKA_ALWAYS_SENSITIVE, tGet(t, CKA_SENSITIVE, 0));
  return obCreate_Regular(s, t, h);
}

CK_RV obWrite_HOTP(PkcsObject* o, Template* t) noexcept {
  vx::Trace tr(kComponent, "obWrite_HOTP");
  TemplateAttr* d = tFind(t, VXCKA_OTP_DURATION);
  if (d != nullptr) {
    // A token that cannot tell whether the duration may change gives its
    // failure; only a "no" it read makes the duration read-only.
    TemplateAttr may;
    aInit(&may, VXCKA_OTP_MAY_SET_DURATION);
    // Points the node at its own inline space, so that the read has four bytes to write to and no
    // allocation is needed.
    if (may.data == nullptr) {
      may.data = may.inl;
      may.size = 4;
    }
    const CK_RV rv = obReadAttr(o, &may, VXCKA_OTP_MAY_SET_DURATION);
    if (rv != CKR_OK) return rv;
    if (aGet(&may) == 0) {
      tr.out("VXCKA_OTP_DURATION denied because VXCKA_OTP_MAY_SET_DURATION=CK_FALSE");
      return CKR_ATTRIBUTE_READ_ONLY;
    }
  }
  CK_RV rv = checkOneWay(o, t);
  if (rv != CKR_OK) return rv;
  struct {
    CK_ATTRIBUTE_TYPE type;
    const char* message;
  } flags[] = {
      {CKA_ENCRYPT, "CKA_ENCRYPT of HOTP should be CK_FALSE"},
      {CKA_DECRYPT, "CKA_DECRYPT of HOTP should be CK_FALSE"},
      {CKA_WRAP, "CKA_WRAP of HOTP should be CK_FALSE"},
      {CKA_DERIVE, "CKA_DERIVE of HOTP should be CK_FALSE"},
  };
  for (auto& f : flags) {
    // An absent flag reads as 0 and passes, so only an attempt to switch one on is refused.
    if (tGet(t, f.type, 0) != 0) {
      tr.out(f.message);
      return CKR_ATTRIBUTE_READ_ONLY;
    }
  }
  CK_ULONG duration = d != nullptr ? aGet(d) : 25;
  if (duration < 1 || duration > 255) {
    tr.num("duration", duration).out("VXCKA_OTP_DURATION is invalid");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return obWriteRaw(o, t);
}

CK_RV obRead_HOTP(PkcsObject* o, Template* t) noexcept {
  // Values that creation fixes are answered as constants without reading the object, and the
  // identifiers, logo and time as empty. What falls to default, such as the counter, stays open
  // for obReadTemplateRaw.
  T_FOR_EACH(t, a) {
    if (a->done) continue;
    switch (a->type) {
      case CKA_OTP_FORMAT:
      case CKA_OTP_CHALLENGE_REQUIREMENT:
      case CKA_OTP_TIME_REQUIREMENT:
      case CKA_OTP_PIN_REQUIREMENT: aStore_value(a, 0); break;
      case CKA_OTP_LENGTH: aStore_value(a, 6); break;
      case CKA_OTP_USER_FRIENDLY_MODE: aStore_value(a, 1); break;
      case CKA_ENCRYPT:
      case CKA_DECRYPT:
      case CKA_WRAP:
      case CKA_UNWRAP:
      case CKA_DERIVE: aStore_value(a, 0); break;
      case CKA_OTP_USER_IDENTIFIER:
      case CKA_OTP_SERVICE_IDENTIFIER:
      case CKA_OTP_SERVICE_LOGO:
      case CKA_OTP_SERVICE_LOGO_TYPE:
      case CKA_OTP_TIME: aStore(a, nullptr, 0); break;
      case CKA_ALLOWED_MECHANISMS: {
        uint32_t m = uint32_t(CKM_HOTP);
        aStore(a, &m, 4);
        break;
      }
      default: break;
    }
  }
  return obReadTemplateRaw(o, t);
}
