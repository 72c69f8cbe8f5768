// In-memory token engine for the object layer's tests (see objects_engine.h).
#include "support/doubles/objects_engine.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

namespace objdouble {

namespace {

// Keeps token objects in memory as copies of templates and runs engine operations on them. An
// object enters through addObject(), directly from a test or by way of createObject() and
// genKeyPair(), and gets a handle by which the other operations find it. The map in g owns the
// objects while the order list holds the handles for listing, so both must change together. RSA
// operations use OpenSSL on the stored attributes, whereas random bytes and OTPs are fixed.
// Counters and preset results in g let a test observe calls or force errors, and reset() frees
// everything between tests.
State g;

// Asks the module's own token record, where a negative login means that nobody is logged in; this
// double keeps no login state itself.
bool loggedIn(TokenContext* ctx) { return tokenOfContext(ctx)->login >= 0; }

Stored* find(EngineHandle h) {
  auto it = g.objects.find(h);
  return it == g.objects.end() ? nullptr : it->second;
}

// Errors are reported per attribute: one that is missing or set to fail is marked, the rest are
// still filled, and the call itself returns CKR_OK. Only an unknown handle fails the whole call.
CK_RV readObject(TokenContext*, EngineHandle h, Template* t) noexcept {
  ++g.readCalls;
  Stored* s = find(h);
  if (s == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  T_FOR_EACH(t, a) {
    // Attributes already answered are left alone, so neither a stored value nor an error replaces
    // them.
    if (a->done) continue;
    auto err = g.readErrors.find(a->type);
    if (err != g.readErrors.end()) {
      aError(a, err->second);
      continue;
    }
    TemplateAttr* v = tFind(&s->t, a->type);
    // A size of 0 is a valid empty value; a negative size means that no value is present.
    if (v != nullptr && v->size >= 0) aStore(a, v->data, v->size);
    else aError(a, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  return CKR_OK;
}

CK_RV writeObject(TokenContext* ctx, EngineHandle h, Template* t) noexcept {
  ++g.writeCalls;
  Stored* s = find(h);
  if (s == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  bool feature = tGet(&s->t, CKA_CLASS, 0) == CKO_HW_FEATURE;
  bool priv = tGet(&s->t, CKA_PRIVATE, 0) != 0;
  // Checked before the first attribute is touched, so a refused write leaves the object unchanged.
  if ((feature || priv) && !loggedIn(ctx)) return CKR_USER_NOT_LOGGED_IN;
  T_FOR_EACH(t, a) {
    TemplateAttr* v = tFind(&s->t, a->type);
    // An attribute the object lacks is added, and one it has is resized to the new length. A
    // negative size in the request is stored as an empty value.
    if (v == nullptr && tAdd(&s->t, a->type, &v) != CKR_OK) return CKR_HOST_MEMORY;
    int32_t len = a->size < 0 ? 0 : a->size;
    if (aAlloc(v, len) != CKR_OK) return CKR_HOST_MEMORY;
    if (len > 0) std::memcpy(v->data, a->data, size_t(len));
  }
  return CKR_OK;
}

CK_RV createObject(TokenContext* ctx, Template* t, EngineHandle* out) noexcept {
  ++g.createCalls;
  // Only feature objects need a login here; private objects are refused without one in
  // writeObject(), not on creation.
  if (tGet(t, CKA_CLASS, 0) == CKO_HW_FEATURE && !loggedIn(ctx)) return CKR_USER_NOT_LOGGED_IN;
  *out = addObject(t);
  return *out != 0 ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV destroyObject(TokenContext*, EngineHandle h) noexcept {
  Stored* s = find(h);
  if (s == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  tFree(&s->t);
  delete s;
  g.objects.erase(h);
  // The handle must leave the order list too, or findObjects() would go on listing an object that
  // no longer exists.
  std::erase(g.order, h);
  return CKR_OK;
}

CK_RV getObjectSize(TokenContext*, EngineHandle h, CK_ULONG* size) noexcept {
  Stored* s = find(h);
  if (s == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  CK_ULONG n = 0;
  // Sums the value lengths only: values of 8 and 1 bytes plus one without a value (negative size)
  // give 9.
  T_FOR_EACH(&s->t, a) n += a->size > 0 ? CK_ULONG(a->size) : 0;
  *size = n;
  return CKR_OK;
}

// The search template is ignored and every handle is returned, so matching is up to the caller.
CK_RV findObjects(TokenContext*, Template*, ListNode* found) noexcept {
  for (EngineHandle h : g.order) {
    if (ptrListInsertBefore(h, found) != 0) return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

// Flags other than these two are answered with 0, whereas the login double leaves the caller's
// value for a flag it does not know.
CK_RV getTokenFlag(TokenContext*, CK_FLAGS flag, CK_ULONG* value) noexcept {
  if (flag == CKF_LOGIN_REQUIRED) *value = g.loginRequired;
  else if (flag == CKF_USER_PIN_INITIALIZED) *value = g.pinInitialized;
  else *value = 0;
  return CKR_OK;
}

CK_RV getHardwareCaps(TokenContext*, HardwareCaps* caps) noexcept {
  *caps = g.caps;
  return CKR_OK;
}

CK_RV getKeyTypeSupported(TokenContext*, CK_KEY_TYPE) noexcept { return g.keyTypeResult; }

// Returns null for a missing or empty attribute. The caller owns the result and must free it.
BIGNUM* bnOf(Template* t, CK_ATTRIBUTE_TYPE type) {
  TemplateAttr* a = tFind(t, type);
  if (a == nullptr || a->size <= 0) return nullptr;
  return BN_bin2bn(static_cast<const unsigned char*>(a->data), a->size, nullptr);
}

CK_RV rsaExecPrv(TokenContext*, EngineHandle h, const unsigned char* in, CK_ULONG len, unsigned char* out) noexcept {
  ++g.rsaExecCalls;
  if (g.rsaExecResult != CKR_OK) return g.rsaExecResult;
  Stored* s = find(h);
  if (s == nullptr) return CKR_KEY_HANDLE_INVALID;
  BIGNUM* n = bnOf(&s->t, CKA_MODULUS);
  BIGNUM* d = bnOf(&s->t, CKA_PRIVATE_EXPONENT);
  BIGNUM* x = BN_bin2bn(in, int(len), nullptr);
  BIGNUM* y = BN_new();
  BN_CTX* bc = BN_CTX_new();
  CK_RV rv = CKR_DEVICE_ERROR;
  // Computes in^d mod n, which needs an input below n. With n = 33, d = 7 and input 4 the result
  // is 16; BN_bn2binpad puts zeros in front to fill len bytes, so a len of 2 gives 00 10.
  if (n != nullptr && d != nullptr && BN_cmp(x, n) < 0 && BN_mod_exp(y, x, d, n, bc) == 1 &&
      BN_bn2binpad(y, out, int(len)) == int(len))
    rv = CKR_OK;
  // Failure and success both end here, as the OpenSSL free functions accept null. The private
  // exponent and the result are wiped as well as freed.
  BN_free(n);
  BN_clear_free(d);
  BN_free(x);
  BN_clear_free(y);
  BN_CTX_free(bc);
  return rv;
}

CK_RV setBn(Template* t, CK_ATTRIBUTE_TYPE type, EVP_PKEY* k, const char* name) {
  BIGNUM* v = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &v) != 1) return CKR_DEVICE_ERROR;
  // Takes the shortest form without leading zeros, so the exponent 65537 is stored as the 3 bytes
  // 01 00 01.
  std::vector<unsigned char> b(size_t(BN_num_bytes(v)));
  BN_bn2bin(v, b.data());
  BN_clear_free(v);
  TemplateAttr* a = tFind(t, type);
  if (a == nullptr && tAdd(t, type, &a) != CKR_OK) return CKR_HOST_MEMORY;
  if (aAlloc(a, int32_t(b.size())) != CKR_OK) return CKR_HOST_MEMORY;
  std::memcpy(a->data, b.data(), b.size());
  return CKR_OK;
}

CK_RV genKeyPair(TokenContext*, CK_ULONG bits, Template* prv, CK_ULONG e, EngineHandle* out) noexcept {
  ++g.genKeyPairCalls;
  if (g.genKeyPairResult != CKR_OK) return g.genKeyPairResult;
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* k = nullptr;
  BIGNUM* be = BN_new();
  // An exponent of 0 asks for the default, 65537.
  BN_set_word(be, e != 0 ? e : 65537);
  bool ok = pc != nullptr && EVP_PKEY_keygen_init(pc) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(pc, int(bits)) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(pc, be) == 1 && EVP_PKEY_keygen(pc, &k) == 1;
  BN_free(be);
  EVP_PKEY_CTX_free(pc);
  if (!ok) return CKR_DEVICE_ERROR;
  Template t;
  tInit(&t);
  // Works on a copy, so the caller's private template does not receive the key values. addObject()
  // copies again, which is why t is freed below in either case.
  CK_RV rv = tCopy(&t, prv);
  if (rv == CKR_OK) rv = setBn(&t, CKA_MODULUS, k, OSSL_PKEY_PARAM_RSA_N);
  if (rv == CKR_OK) rv = setBn(&t, CKA_PUBLIC_EXPONENT, k, OSSL_PKEY_PARAM_RSA_E);
  if (rv == CKR_OK) rv = setBn(&t, CKA_PRIVATE_EXPONENT, k, OSSL_PKEY_PARAM_RSA_D);
  EVP_PKEY_free(k);
  if (rv == CKR_OK) {
    *out = addObject(&t);
    if (*out == 0) rv = CKR_HOST_MEMORY;
  }
  tFree(&t);
  return rv;
}

CK_RV generateRandom(TokenContext*, unsigned char* out, CK_ULONG len) noexcept {
  ++g.randomCalls;
  // The pattern starts again at 0 after 255. The buffer is filled even when randomResult holds an
  // error.
  for (CK_ULONG i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(i);
  return g.randomResult;
}

CK_RV calculateOtp(TokenContext*, CK_ULONG excludeCounter, unsigned char out[6]) noexcept {
  ++g.otpCalls;
  g.lastExcludeCounter = excludeCounter;
  // Writes six digit characters without a terminator, whatever the counter; the counter is only
  // recorded for the test.
  std::memcpy(out, "123456", 6);
  return CKR_OK;
}

TokenEngine makeEngine() {
  // Operations not assigned below stay null in the table.
  TokenEngine e{};
  e.GetTokenFlag = getTokenFlag;
  e.GetHardwareCaps = getHardwareCaps;
  e.GetKeyTypeSupported = getKeyTypeSupported;
  e.DestroyObject = destroyObject;
  e.ReadObject = readObject;
  e.GetObjectSize = getObjectSize;
  e.FindObjects = findObjects;
  e.CreateObject = createObject;
  e.WriteObject = writeObject;
  e.RsaExecPrv = rsaExecPrv;
  e.GenKeyPair = genKeyPair;
  e.GenerateRandom = generateRandom;
  e.CalculateOTP = calculateOtp;
  return e;
}

}  // namespace

// Visible to other source files only because the header declares it extern; a const at namespace
// scope is otherwise local to its file.
const TokenEngine engine = makeEngine();

State& state() { return g; }

void reset() {
  // The map holds raw owning pointers, so the objects must be freed before g is overwritten.
  // Handles then start again at 0x100, so one kept from before the reset may name a new object.
  for (auto& [h, s] : g.objects) {
    tFree(&s->t);
    delete s;
  }
  g = State{};
  g.caps.rsaMinKeyBitSize = 0;  // a software token reports no lower bound
  g.caps.rsaMaxKeyBitSize = 2048;
  g.caps.hotpMinKeySize = 20;
  g.caps.hotpMaxKeySize = 32;
}

// Stores a copy, so the caller keeps and frees its own template. It returns 0 when copying fails,
// which cannot be mistaken for a handle because numbering starts at 0x100.
EngineHandle addObject(Template* t) {
  auto* s = new Stored;
  tInit(&s->t);
  if (tCopy(&s->t, t) != CKR_OK) {
    tFree(&s->t);
    delete s;
    return 0;
  }
  EngineHandle h = g.next++;
  g.objects[h] = s;
  g.order.push_back(h);
  return h;
}

// Points into the live object: changes made through it show in later reads, and it is valid only
// until the object is destroyed or reset() runs.
Template* stored(EngineHandle h) {
  Stored* s = find(h);
  return s == nullptr ? nullptr : &s->t;
}

}  // namespace objdouble
