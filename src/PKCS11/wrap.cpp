// Key wrapping and unwrapping (C_WrapKey, C_UnwrapKey) and the refused key
// derivation (C_DeriveKey).
//
// Both working calls run their cipher on a private operation state that lives
// for the one call, so the session's operation slots are neither needed nor
// disturbed. A secret key travels as its CKA_VALUE, an RSA private key as a
// PKCS#8 PrivateKeyInfo.
#include <openssl/crypto.h>

#include <cstring>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/login.h"
#include "PKCS11/mech.h"
#include "TOOL/trace.h"
#include "asn1/pkcs8.h"
#include "varnex/vxtool.h"

// Turns a key into encrypted bytes and encrypted bytes back into a new key object. Each exported
// call checks arguments and mechanism, enters the token through PkcsCall, then hands over to
// wrapWork or unwrapWork. Wrapping gathers the key's plaintext in a SecretBuffer and encrypts it
// with an operation state local to the call. Unwrapping first lets planTemplate settle class, type
// and size, then decrypts, fills the template's prepared empty nodes and creates the object. The
// weak hook declared here runs, when linked in, on the filled template just before creation.
CK_RV uiCheck2ndAuthCreate(PkcsToken* token, PkcsSession* session, Template* prvTemplate) noexcept
    __attribute__((weak));

namespace {

constexpr const char* kComponent = "PKCS11.crypt";

// The eight components of an RSA private key, in PKCS#8 order.
constexpr CK_ATTRIBUTE_TYPE kRsaParts[8] = {CKA_MODULUS,     CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                            CKA_PRIME_1,     CKA_PRIME_2,         CKA_EXPONENT_1,
                                            CKA_EXPONENT_2,  CKA_COEFFICIENT};

// The private operation state of one call: wiped and zeroed on scope exit.
struct PrivateOp {
  // The zeroing in the constructor must come before any use, because freeOperationState runs on
  // every exit path, including returns taken before softMechInit has filled anything in.
  OperationState op;
  PrivateOp() noexcept { std::memset(&op, 0, sizeof op); }
  ~PrivateOp() { freeOperationState(&op); }
  PrivateOp(const PrivateOp&) = delete;
  PrivateOp& operator=(const PrivateOp&) = delete;
};

// A heap buffer that is wiped when released.
struct SecretBuffer {
  unsigned char* p = nullptr;
  CK_ULONG len = 0;
  SecretBuffer() noexcept = default;
  ~SecretBuffer() { release(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  bool allocate(CK_ULONG n) noexcept {
    release();
    // One byte at least, so that an empty result still has a valid address.
    if (n > 0x7FFFFFFFUL) return false;
    // The upper limit tested above keeps n within a signed 32-bit value, so the cast to long keeps
    // its value even where long has 32 bits.
    p = static_cast<unsigned char*>(vxAllocateMemory(long(n == 0 ? 1 : n)));
    if (p == nullptr) return false;
    std::memset(p, 0, n == 0 ? 1 : n);
    // Records the requested length, not the allocated one: for n = 0 the pointer is valid while
    // len stays 0.
    len = n;
    return true;
  }
  void release() noexcept {
    if (p != nullptr) vxFreeMemory(p);  // wipes the block
    p = nullptr;
    len = 0;
  }
};

// One attribute read into a wiped heap copy.
struct ReadAttr {
  TemplateAttr a;
  ReadAttr() noexcept { aInit(&a, 0); }
  ~ReadAttr() { aFree(&a); }
  ReadAttr(const ReadAttr&) = delete;
  ReadAttr& operator=(const ReadAttr&) = delete;
  CK_RV read(PkcsObject* o, CK_ATTRIBUTE_TYPE type) noexcept {
    a.type = type;
    // A failure can arrive in two ways, as the return value or in the attribute's own error field.
    // Both are folded into one result so that callers need a single test.
    CK_RV rv = obAllocAndReadAttr(o, &a, type);
    if (rv == CKR_OK && a.error != 0) rv = a.error;
    return rv;
  }
};

// Mechanisms that take whole blocks only (no padding).
bool isUnpaddedBlockMech(CK_MECHANISM_TYPE m) noexcept {
  switch (m) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_AES_ECB:
    case CKM_AES_CBC: return true;
    default: return false;
  }
}

void traceMech(vx::Trace& t, CK_MECHANISM_PTR m) noexcept {
  if (t.on() && m != nullptr) vxLogStruct(t.handle(), "pMechanism", logMech, m, nullptr);
}

// The PKCS#8 PrivateKeyInfo of an RSA private key into buf (sized by the
// bound that the caller computed). Components shorter than their full size
// (leading zero bytes dropped by whoever stored them) are padded again.
CK_RV packRsaKey(PkcsObject* key, int bits, SecretBuffer& buf, vx::Trace& tr) noexcept {
  // All eight parts are read before any is used, so an unreadable one ends the call before
  // anything is written to buf. Index i here matches index i in kRsaParts.
  ReadAttr parts[8];
  for (int i = 0; i < 8; ++i) {
    CK_RV rv = parts[i].read(key, kRsaParts[i]);
    if (rv != CKR_OK) return rv;
  }
  const unsigned char* p;
  int32_t n;
  aBigInt(&parts[1].a, &p, &n);
  // The encoder takes the public exponent as a number, so its big-endian bytes are folded into 32
  // bits: 01 00 01 gives 1, then 256, then 65537. An exponent of more than four bytes leaves e at
  // 0 and is refused, as is a real zero.
  uint32_t e = 0;
  if (n <= 4)
    for (int32_t i = 0; i < n; ++i) e = (e << 8) | p[i];
  if (e == 0 || n > 4) {
    tr.num("e", e).out("Invalid public exponent");
    return CKR_KEY_NOT_WRAPPABLE;
  }
  // n, d at full size; p, q, dP, dQ, qInv at half size (e is passed apart),
  // both rounded up: p of a key of 1032 bits has 516 bits, 65 bytes.
  const int32_t full = (bits + 7) / 8, half = (bits + 15) / 16;
  // Index 1, the public exponent, is left out because it was converted above. The same order
  // drives both the size check and the copying.
  static const int kOrder[7] = {0, 2, 3, 4, 5, 6, 7};
  int32_t sizes[8] = {};
  bool fits = true;
  // The loop does not stop at the first misfit, so that the trace below can show the sizes of all
  // parts. The decision rests on n from aBigInt, while sizes[] holds the stored attribute size
  // with negative values shown as 0.
  for (int idx : kOrder) {
    aBigInt(&parts[idx].a, &p, &n);
    sizes[idx] = parts[idx].a.size < 0 ? 0 : parts[idx].a.size;
    int32_t want = (idx == 0 || idx == 2) ? full : half;
    if (n > want || n == 0) fits = false;
  }
  if (!fits) {
    tr.num("bits", uint64_t(bits))
        .num("N->size", uint64_t(sizes[0]))
        .num("D->size", uint64_t(sizes[2]))
        .num("P->size", uint64_t(sizes[3]))
        .num("Q->size", uint64_t(sizes[4]))
        .num("DP->size", uint64_t(sizes[5]))
        .num("DQ->size", uint64_t(sizes[6]))
        .num("QINV->size", uint64_t(sizes[7]))
        .out("Invalid size of key component");
    return CKR_KEY_NOT_WRAPPABLE;
  }
  // Right-aligned copies: two full-size and five half-size numbers.
  SecretBuffer work;
  // For 2048 bits full is 256 and half is 128, so the block holds 2 * 256 + 5 * 128 = 1152 bytes.
  if (!work.allocate(CK_ULONG(2 * full + 5 * half))) return CKR_HOST_MEMORY;
  unsigned char* at[8] = {};
  unsigned char* cursor = work.p;
  for (int idx : kOrder) {
    int32_t want = (idx == 0 || idx == 2) ? full : half;
    aBigInt(&parts[idx].a, &p, &n);
    // The block starts zeroed, so moving the copy right by want - n leaves the leading zeros in
    // place: a 127-byte prime in a 128-byte field starts at offset 1. The earlier fit check
    // guarantees that want - n is not negative.
    std::memcpy(cursor + (want - n), p, size_t(n));
    at[idx] = cursor;
    cursor += want;
  }
  unsigned long written = 0;
  unsigned long r = asn1_packPrivateKeyInfo(bits, at[0], e, at[2], at[3], at[4], at[5], at[6], at[7], buf.p, &written);
  if (r == 0 || written > buf.len) return CKR_KEY_NOT_WRAPPABLE;
  // From here len is the real encoding length, which the block-size test and the encryption in
  // wrapWork use.
  buf.len = written;
  return CKR_OK;
}

// A null pOut makes this a size query that passes the same permission checks as the real call.
// *produced is set only for CKR_OK and CKR_BUFFER_TOO_SMALL; on other results it keeps the
// caller's value.
CK_RV wrapWork(PkcsToken* token, PkcsObject* wkey, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
               CK_MECHANISM_PTR pMechanism, const MechanismDef* row, unsigned char* pOut, CK_ULONG avail,
               CK_ULONG* produced, vx::Trace& tr) noexcept {
  CK_RV rv = checkPrivateAccess(wkey);
  if (rv != CKR_OK) return rv;
  // Wrapping is an encryption, so the wrapping key is a public or a secret key; unwrapWork accepts
  // a private or a secret key instead.
  CK_OBJECT_CLASS cls = obRead(wkey, CKA_CLASS);
  if (cls != CKO_PUBLIC_KEY && cls != CKO_SECRET_KEY) {
    tr.hex("clazz", cls).out("Invalid object class");
    return CKR_KEY_HANDLE_INVALID;
  }
  if (!mechanismForKeyType(row, obRead(wkey, CKA_KEY_TYPE))) return CKR_KEY_TYPE_INCONSISTENT;
  if (obRead(wkey, CKA_WRAP) == 0) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  const CK_MECHANISM_TYPE mech = pMechanism->mechanism;
  PrivateOp state;
  OperationState* op = &state.op;
  // The cipher is set up before hKey is looked up, so a bad mechanism parameter is reported ahead
  // of a bad handle for the key to be wrapped.
  rv = softMechInit(op, mech, VX_ENCRYPT, wkey, pMechanism->pParameter, pMechanism->ulParameterLen);
  if (rv != CKR_OK) return rv;
  op->hKey = hWrappingKey;

  PkcsObject* key = findPkcsObject(token, hKey);
  if (key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  rv = checkPrivateAccess(key);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_CLASS wrapped = obRead(key, CKA_CLASS);
  if (wrapped != CKO_PRIVATE_KEY && wrapped != CKO_SECRET_KEY) {
    tr.hex("clazzToBeWrapped", wrapped).out("Invalid object class");
    return CKR_KEY_HANDLE_INVALID;
  }
  CK_ULONG extractable = obRead(key, CKA_EXTRACTABLE);
  if (extractable == 0) {
    tr.num("extr", extractable).out("Key is not extractable");
    return CKR_KEY_NOT_WRAPPABLE;
  }

  SecretBuffer plain;
  // Tells whether plain.len is the true length. For the size query of an RSA key it is only an
  // upper bound, so testing it against the block size would prove nothing. For a secret key it is
  // exact: 24 bytes under CKM_AES_CBC with 16-byte blocks leave 8 over and give
  // CKR_DATA_LEN_RANGE.
  bool realPlaintext = true;
  if (wrapped == CKO_SECRET_KEY) {
    ReadAttr value;
    rv = value.read(key, CKA_VALUE);
    if (rv != CKR_OK) return rv;
    // A negative size counts as an empty value, so the conversion to the unsigned type cannot
    // yield a huge length.
    CK_ULONG n = value.a.size < 0 ? 0 : CK_ULONG(value.a.size);
    if (!plain.allocate(n)) return CKR_HOST_MEMORY;
    if (n > 0) std::memcpy(plain.p, value.a.data, n);
  } else {
    CK_ULONG bits = obGetRsaBits(key);
    if (mech == CKM_RSA_X_509) {
      tr.out("Can't wrap RSA key by CKM_RSA_X_509");
      return CKR_FUNCTION_FAILED;
    }
    // With a null output the encoder only reports the room needed. The range test on bits stands
    // first in the condition, so the cast to int is reached only for 1 to 16384.
    unsigned long bound = 0;
    if (bits == 0 || bits > 16384 ||
        asn1_packPrivateKeyInfo(int(bits), nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                &bound) == 0) {
      tr.num("bits", bits).out("Invalid size of key component");
      return CKR_KEY_NOT_WRAPPABLE;
    }
    if (!plain.allocate(bound)) return CKR_HOST_MEMORY;
    if (pOut != nullptr) {
      rv = packRsaKey(key, int(bits), plain, tr);
      if (rv != CKR_OK) return rv;
    } else {
      // A size query reads no private component: the largest encoding of
      // this key size stands in (zeros) for the length.
      realPlaintext = false;
    }
  }
  // Unpadded block modes: a length that is no multiple of the block fails
  // the size query too, so the query never promises what the call refuses.
  if (realPlaintext && isUnpaddedBlockMech(mech) && op->ctx.blockSize > 0 &&
      plain.len % CK_ULONG(op->ctx.blockSize) != 0)
    return CKR_DATA_LEN_RANGE;

  CK_ULONG n = 0;
  // Raw RSA mechanisms go through rsaEncrypt, which also receives the token; the others encrypt
  // the whole plaintext in one final step on the state prepared above.
  if (isRawRsaMech(mech)) rv = rsaEncrypt(token, op, plain.p, plain.len, pOut, avail, &n);
  else rv = softMechFinal(op, plain.p, plain.len, pOut, avail, &n);
  // A buffer that is too small still reports the length, so the caller can allocate and try again.
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *produced = n;
  return rv;
}

// Steps of C_UnwrapKey on the caller's template before the token is entered:
// the class, the key type and the expected key size are settled and the
// template completed for the new object.
struct UnwrapPlan {
  CK_OBJECT_CLASS cls = 0;
  CK_KEY_TYPE keyType = 0;
  // True makes size an exact demand on the decrypted length. False, with size 0, accepts whatever
  // length the unwrapped data has.
  bool sizeSet = false;
  CK_ULONG size = 0;
};

// Must run before unwrapWork: it adds the empty value nodes that storeOwned later looks up and
// fills. It also rejects templates in which the caller supplies key material that has to come from
// the wrapped data.
CK_RV planTemplate(Template* t, CK_MECHANISM_TYPE mech, UnwrapPlan* plan, vx::Trace& tr) noexcept {
  TemplateAttr* vl = tFind(t, CKA_VALUE_LEN);
  bool haveLen = vl != nullptr;
  // The number is taken out here because the next step removes the node; vl must not be followed
  // after that, and only haveLen and inputSize are used.
  CK_ULONG inputSize = haveLen ? aGet(vl) : 0;
  tRemove(t, CKA_VALUE_LEN);
  TemplateAttr* kt = tFind(t, CKA_KEY_TYPE);
  if (kt == nullptr) {
    tr.out("CKA_KEY_TYPE absent");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  plan->keyType = aGet(kt);
  if (plan->keyType != CKK_RSA) {
    if (tFind(t, CKA_VALUE) != nullptr) {
      tr.out("CKA_VALUE is present");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    // DES types have a fixed length that needs no CKA_VALUE_LEN. Other secret types depend on the
    // caller's value, if one was given.
    switch (plan->keyType) {
      case CKK_DES: plan->sizeSet = true, plan->size = 8; break;
      case CKK_DES2: plan->sizeSet = true, plan->size = 16; break;
      case CKK_DES3: plan->sizeSet = true, plan->size = 24; break;
      default: plan->sizeSet = haveLen, plan->size = inputSize; break;
    }
    // Only the fixed-size types can fail here, for example CKK_DES3 with a length of 16 against
    // 24. In the default case both numbers are the same.
    if (haveLen && inputSize != plan->size) {
      tr.num("inputKeySize", inputSize).num("keySize", plan->size).out("Key size missing or mismatch");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    // An empty node stands in for the value, so the template adjustment below sees the attribute
    // as present and storeOwned has a place to write.
    CK_RV rv = tAddAttr(t, CKA_VALUE, nullptr, 0, nullptr);
    if (rv != CKR_OK) return rv;
    plan->cls = CKO_SECRET_KEY;
  } else {
    if (haveLen) {
      tr.out("CKA_VALUE_LEN is present");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    for (CK_ATTRIBUTE_TYPE type : kRsaParts) {
      if (tFind(t, type) != nullptr) {
        tr.hex("type", type).out("Private key component is present");
        return CKR_TEMPLATE_INCONSISTENT;
      }
    }
    for (CK_ATTRIBUTE_TYPE type : kRsaParts) {
      CK_RV rv = tAddAttr(t, type, nullptr, 0, nullptr);
      if (rv != CKR_OK) return rv;
    }
    plan->sizeSet = false;
    plan->cls = CKO_PRIVATE_KEY;
  }
  // Raw RSA carries no padding that would mark where the key begins, so the length must be known
  // beforehand. As sizeSet is false for CKK_RSA, an RSA private key cannot be unwrapped this way,
  // matching the refusal in wrapWork.
  if (!plan->sizeSet && mech == CKM_RSA_X_509) {
    tr.out("Unspecified size of the key wrapped by CKM_RSA_X_509");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  return tAdjust_Regular(t, plan->cls, plan->keyType, CD_REQUIRED_CREATE, CD_FORBIDDEN_CREATE);
}

// Copies bytes into a template node as an owned (wiped when freed) value.
CK_RV storeOwned(Template* t, CK_ATTRIBUTE_TYPE type, const unsigned char* p, CK_ULONG len) noexcept {
  TemplateAttr* a = tFind(t, type);
  // Fills existing nodes only; a missing one means planTemplate did not prepare the template for
  // this type.
  if (a == nullptr) return CKR_FUNCTION_FAILED;
  if (len > 0x7FFFFFFFUL) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_RV rv = aAlloc(a, int32_t(len));
  if (rv != CKR_OK) return rv;
  if (len > 0) std::memcpy(a->data, p, len);
  return CKR_OK;
}

// Expects a template already completed by planTemplate and the matching plan. Nothing is created
// until the last step, so a failure in decryption, parsing or the hook leaves no new object
// behind.
CK_RV unwrapWork(PkcsToken* token, PkcsSession* s, PkcsObject* ukey, CK_OBJECT_HANDLE hUnwrappingKey,
                 CK_MECHANISM_PTR pMechanism, const MechanismDef* row, const unsigned char* pWrapped,
                 CK_ULONG wrappedLen, Template* t, const UnwrapPlan& plan, CK_OBJECT_HANDLE* phKey,
                 vx::Trace& tr) noexcept {
  CK_RV rv = checkPrivateAccess(ukey);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_CLASS cls = obRead(ukey, CKA_CLASS);
  if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) {
    tr.hex("clazz", cls).out("Invalid key object class");
    return CKR_KEY_HANDLE_INVALID;
  }
  if (!mechanismForKeyType(row, obRead(ukey, CKA_KEY_TYPE))) return CKR_KEY_TYPE_INCONSISTENT;
  if (obRead(ukey, CKA_UNWRAP) == 0) return CKR_KEY_FUNCTION_NOT_PERMITTED;

  PrivateOp state;
  OperationState* op = &state.op;
  // Set ahead of the second-authentication check, which receives this state, although no cipher
  // has been set up yet.
  op->hKey = hUnwrappingKey;
  // A context-specific C_Login made from the dialog finds the key here.
  s->unwrapKey = hUnwrappingKey;
  rv = check2ndAuth(token, s, op);
  // Cleared before the result is examined, so the handle does not stay in the session when the
  // check fails.
  s->unwrapKey = 0;
  if (rv == CKR_OBJECT_HANDLE_INVALID) return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  if (rv != CKR_OK) return rv;

  const CK_MECHANISM_TYPE mech = pMechanism->mechanism;
  SecretBuffer buf;
  const unsigned char* data = nullptr;
  CK_ULONG dataLen = 0;
  if (isRawRsaMech(mech)) {
    if (mech == CKM_RSA_X_509) {
      rv = checkStrictFips(ukey, mech, 0);
      if (rv != CKR_OK) return rv;
    }
    // This branch does not go through softMechInit, so the mechanism is entered into the state by
    // hand before rsaDecrypt uses it.
    op->mechanism = mech;
    CK_ULONG n = 0;
    // For a token key this runs the card once and keeps the result in the
    // private state for the second call.
    rv = rsaDecrypt(token, op, pWrapped, wrappedLen, nullptr, 0, &n);
    if (rv != CKR_OK) return rv;
    if (!buf.allocate(n)) return CKR_HOST_MEMORY;
    // n goes in as the room available and comes back as the bytes written, so the length is taken
    // again from this call.
    rv = rsaDecrypt(token, op, pWrapped, wrappedLen, buf.p, n, &n);
    if (rv != CKR_OK) return rv;
    buf.len = n;
    data = buf.p;
    dataLen = n;
    if (mech == CKM_RSA_X_509) {
      // Has to precede the subtraction below: both numbers are unsigned, and a plan.size above n
      // would wrap round to a huge loop count.
      if (plan.size > n) return CKR_ATTRIBUTE_VALUE_INVALID;
      // The key sits at the end of the block and everything before it must be zero. With n = 256
      // and a 16-byte key, bytes 0 to 239 are ORed together and the key is taken from offset 240.
      unsigned char lead = 0;
      for (CK_ULONG i = 0; i < n - plan.size; ++i) lead |= buf.p[i];
      if (lead != 0) return CKR_DATA_INVALID;
      data = buf.p + (n - plan.size);
      dataLen = plan.size;
    }
  } else {
    rv = softMechInit(op, mech, VX_DECRYPT, ukey, pMechanism->pParameter, pMechanism->ulParameterLen);
    if (rv != CKR_OK) return rv;
    CK_ULONG n = 0;
    // The first pass with a null output yields the length to allocate, the second decrypts into
    // the buffer. As above, the second pass sets the final length.
    rv = softMechFinal(op, pWrapped, wrappedLen, nullptr, 0, &n);
    if (rv != CKR_OK) return rv;
    if (!buf.allocate(n)) return CKR_HOST_MEMORY;
    rv = softMechFinal(op, pWrapped, wrappedLen, buf.p, n, &n);
    if (rv != CKR_OK) return rv;
    data = buf.p;
    dataLen = n;
  }

  if (plan.cls == CKO_SECRET_KEY) {
    // After raw RSA this cannot fail, because dataLen was set to plan.size. It matters for the
    // other mechanisms, where the length comes from the decrypted data.
    if (plan.sizeSet && plan.size != dataLen) {
      tr.num("keySize", plan.size).num("keyDataSize", dataLen).out("Key size mismatch");
      return CKR_TEMPLATE_INCONSISTENT;
    }
    rv = storeOwned(t, CKA_VALUE, data, dataLen);
    if (rv != CKR_OK) return rv;
  } else {
    // The pointer and length pairs follow the order of kRsaParts, which lets the loop below match
    // each one to its attribute by index. Changing either order alone would store components under
    // the wrong types.
    const uint8_t* ptr[8] = {};
    unsigned long len[8] = {};
    rv = asn1_unpackPrivateKeyInfo(data, dataLen, &ptr[0], &len[0], &ptr[1], &len[1], &ptr[2], &len[2], &ptr[3],
                                   &len[3], &ptr[4], &len[4], &ptr[5], &len[5], &ptr[6], &len[6], &ptr[7], &len[7]);
    if (rv != CKR_OK) return rv;
    for (int i = 0; i < 8; ++i) {
      rv = storeOwned(t, kRsaParts[i], ptr[i], len[i]);
      if (rv != CKR_OK) return rv;
    }
  }
  // A weak function without a definition has a null address, so a program linked without the hook
  // skips this step. It comes after the key values are stored because the hook is given the
  // finished template.
  if (uiCheck2ndAuthCreate != nullptr) {
    rv = uiCheck2ndAuthCreate(token, s, t);
    if (rv != CKR_OK) return rv;
  }
  return obCreate(s, t, phKey);
}

}  // namespace

VX_API CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                       CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  vx::Trace tr(kComponent, "C_WrapKey");
  tr.hex("hSession", hSession).hex("hWrappingKey", hWrappingKey).hex("hKey", hKey);
  traceMech(tr, pMechanism);
  tr.enter();
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  if (pulWrappedKeyLen == nullptr || pMechanism == nullptr) return tr.leave(call.finish(CKR_ARGUMENTS_BAD));
  // Reads the caller's length, so it must stay behind the null check above.
  CK_ULONG avail = availableLength(*pulWrappedKeyLen);
  // The mechanism is judged before any handle is resolved; an unknown one, or one without the wrap
  // flag, ends the call without entering the token.
  const MechanismDef* row = findMechanism(pMechanism->mechanism);
  if (row == nullptr || (row->flags & CKF_WRAP) == 0) return tr.leave(call.finish(CKR_MECHANISM_INVALID));
  PkcsSession* s = nullptr;
  PkcsObject* wkey = nullptr;
  CK_RV rv = call.enterObject(hSession, &s, hWrappingKey, &wkey);
  if (rv != CKR_OK) return tr.leave(call.finish(rv));
  if (s->formatting != 0) {
    tr.out("Formatting sesison");
    return tr.leave(call.finish(CKR_SESSION_HANDLE_INVALID));
  }
  CK_ULONG n = 0;
  rv = wrapWork(call.token(), wkey, hWrappingKey, hKey, pMechanism, row, pWrappedKey, avail, &n, tr);
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
    *pulWrappedKeyLen = n;
    tr.leaving().num("*pulWrappedKeyLen", n);
  }
  return tr.leave(call.finish(rv));
}

VX_API CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                         CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                         CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  vx::Trace tr(kComponent, "C_UnwrapKey");
  tr.hex("hSession", hSession).hex("hUnwrappingKey", hUnwrappingKey).num("ulWrappedKeyLen", ulWrappedKeyLen);
  traceMech(tr, pMechanism);
  if (tr.on())
    vxLogStruct(tr.handle(), "pTemplate", logOutTemplate, pTemplate, reinterpret_cast<void*>(uintptr_t(ulAttributeCount)));
  tr.enter();
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  // A null data pointer is accepted together with a length of zero; any other length needs real
  // data.
  if (pMechanism == nullptr || (pWrappedKey == nullptr && ulWrappedKeyLen != 0) || phKey == nullptr)
    return tr.leave(call.finish(CKR_ARGUMENTS_BAD));
  TemplateHolder holder;
  Template* t = holder.get();
  // An empty template skips checking and import, but planTemplate then refuses it with
  // CKR_TEMPLATE_INCOMPLETE because the key type is absent.
  CK_RV rv = ulAttributeCount == 0 ? CKR_OK : templCheckInput(pTemplate, ulAttributeCount);
  if (rv == CKR_OK && ulAttributeCount != 0) rv = tImport(t, pTemplate, ulAttributeCount);
  if (rv != CKR_OK) return tr.leave(call.finish(rv));
  const MechanismDef* row = findMechanism(pMechanism->mechanism);
  if (row == nullptr || (row->flags & CKF_UNWRAP) == 0) return tr.leave(call.finish(CKR_MECHANISM_INVALID));
  UnwrapPlan plan;
  rv = planTemplate(t, pMechanism->mechanism, &plan, tr);
  if (rv != CKR_OK) return tr.leave(call.finish(rv));

  PkcsSession* s = nullptr;
  PkcsObject* ukey = nullptr;
  rv = call.enterObject(hSession, &s, hUnwrappingKey, &ukey);
  // The general handle error is turned into the one specific to unwrapping. unwrapWork does the
  // same for the result of the second-authentication check.
  if (rv == CKR_OBJECT_HANDLE_INVALID) rv = CKR_UNWRAPPING_KEY_HANDLE_INVALID;
  if (rv != CKR_OK) return tr.leave(call.finish(rv));
  if (s->formatting != 0) {
    tr.out("Formatting sesison");
    return tr.leave(call.finish(CKR_SESSION_HANDLE_INVALID));
  }
  // Gives zero-length input a valid address, so the decryption functions do not receive a null
  // input pointer.
  static const unsigned char empty = 0;
  // The new handle is kept local, so the caller's *phKey stays untouched unless the whole call
  // succeeds.
  CK_OBJECT_HANDLE h = 0;
  rv = unwrapWork(call.token(), s, ukey, hUnwrappingKey, pMechanism, row, pWrappedKey != nullptr ? pWrappedKey : &empty,
                  ulWrappedKeyLen, t, plan, &h, tr);
  // Runs whatever unwrapWork returned, so a second authentication gained for this call does not
  // outlast it.
  logout2ndAuth(call.token());
  if (rv == CKR_OK) {
    *phKey = h;
    tr.leaving().hex("*phKey", h);
  }
  return tr.leave(call.finish(rv));
}

VX_API CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  vx::Trace tr(kComponent, "C_DeriveKey");
  tr.hex("hSession", hSession).hex("hBaseKey", hBaseKey);
  tr.enter();
  (void)pMechanism;
  (void)pTemplate;
  (void)ulAttributeCount;
  (void)phKey;
  // The call frame is opened even though nothing is derived, so a failure reported by PkcsCall
  // takes precedence over CKR_FUNCTION_NOT_SUPPORTED.
  PkcsCall call;
  if (!call.ok()) return tr.leave(call.result());
  return tr.leave(call.finish(CKR_FUNCTION_NOT_SUPPORTED));
}
