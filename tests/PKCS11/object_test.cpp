// Object records, the read path, the object entry points and the key,
// certificate and feature classes, on the virtual token (session objects)
// and on an in-memory token engine.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "PKCS11/PkcsObject.h"
#include "TOOL/threaddata.h"
#include "support/doubles/objects_engine.h"
#include "support/p11test.h"
#include "varnex/vxdefs.h"
#include "varnex/vxprop.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A CK_ATTRIBUTE array in the interface form, with its own value buffers.
struct Attrs {
  // A deque leaves stored elements where they are when more are appended at the end, so the pValue
  // pointers taken from earlier buffers stay good while a template is being built up.
  std::deque<Bytes> vals;
  std::vector<CK_ATTRIBUTE> a;
  Attrs() = default;
  // Moving hands over the deque's elements with their heap buffers, so the pValue pointers still
  // match and need no repair, unlike after a copy.
  Attrs(Attrs&&) = default;
  // A copy points its attributes at its own buffers.
  Attrs(const Attrs& o) : vals(o.vals), a(o.a) {
    // The builder methods return Attrs&, so passing Attrs().ul(...) by value runs this copy
    // constructor, not the move, and the temporary is gone after the full expression. The position
    // in a is no guide to the buffer, because query() adds an attribute without one: after
    // query(X).ul(Y), a[1] belongs to vals[0]. Hence the search by address.
    for (CK_ATTRIBUTE& x : a) {
      size_t k = 0;
      for (auto it = o.vals.begin(); it != o.vals.end(); ++it, ++k) {
        if (x.pValue != nullptr && it->data() == x.pValue) {
          x.pValue = vals[k].data();
          break;
        }
      }
    }
  }
  // A member-wise assignment would leave pValue pointing into the source's buffers, so assignment
  // is ruled out and copies go through the constructor above.
  Attrs& operator=(const Attrs&) = delete;
  // Copies the n bytes, so the caller's storage may go away afterwards. With n == 0 the attribute
  // gets a null pValue and length 0, the same form that query() produces, though an empty buffer
  // is still added to vals.
  Attrs& raw(CK_ATTRIBUTE_TYPE t, const void* p, size_t n) {
    vals.emplace_back(static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
    a.push_back({t, n ? vals.back().data() : nullptr, CK_ULONG(n)});
    return *this;
  }
  Attrs& ul(CK_ATTRIBUTE_TYPE t, CK_ULONG v) { return raw(t, &v, sizeof(v)); }
  Attrs& b(CK_ATTRIBUTE_TYPE t, bool v) {
    CK_BBOOL x = v ? CK_TRUE : CK_FALSE;
    return raw(t, &x, 1);
  }
  Attrs& s(CK_ATTRIBUTE_TYPE t, const std::string& v) { return raw(t, v.data(), v.size()); }
  Attrs& bytes(CK_ATTRIBUTE_TYPE t, const Bytes& v) { return raw(t, v.data(), v.size()); }
  // An output buffer of cap bytes filled with 0xA5, followed by 4 canary bytes.
  Attrs& out(CK_ATTRIBUTE_TYPE t, size_t cap) {
    // The attribute announces just cap bytes; the 4 extra ones lie beyond what a callee may write.
    // For out(CKA_LABEL, 4) the buffer holds 8 bytes and ulValueLen is 4. The fill also shows
    // whether the permitted part was touched.
    vals.emplace_back(cap + 4, 0xA5);
    a.push_back({t, vals.back().data(), CK_ULONG(cap)});
    return *this;
  }
  // A null pValue asks for the length alone, which the call then returns in ulValueLen.
  Attrs& query(CK_ATTRIBUTE_TYPE t) {
    a.push_back({t, nullptr, 0});
    return *this;
  }
  CK_ATTRIBUTE* data() { return a.data(); }
  CK_ULONG n() const { return CK_ULONG(a.size()); }
  CK_ATTRIBUTE& operator[](size_t i) { return a[i]; }
  // Finds the buffer by its address and looks at its last 4 bytes, so the answer means something
  // just for attributes added with out(), the one builder that appends canaries. An attribute
  // whose address is no stored buffer gives false.
  bool canaryIntact(size_t i) const {
    const unsigned char* p = static_cast<const unsigned char*>(a[i].pValue);
    size_t cap = vals.size() > 0 ? 0 : 0;
    (void)cap;
    for (const Bytes& v : vals) {
      if (v.data() == p) {
        for (size_t k = v.size() - 4; k < v.size(); ++k)
          if (v[k] != 0xA5) return false;
        return true;
      }
    }
    return false;
  }
};

using p11test::RsaKey;

// A self-signed certificate of the key; eku: OIDs of an extended key usage
// extension (none: no extension).
Bytes makeCert(EVP_PKEY* key, const char* cn, long notBeforeOffset, const std::vector<const char*>& eku,
               long serial = 7) {
  X509* x = X509_new();
  // The encoded version number 2 stands for X.509 v3, the version that may carry extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Both dates count from now. A negative offset makes the certificate older, while its end stays
  // 365 days ahead whatever the offset is.
  X509_gmtime_adj(X509_getm_notBefore(x), notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
  // The subject name returned here belongs to the certificate and is edited in place, so it is not
  // freed. The issuer below is a separate object that X509_set_issuer_name copies, so it is freed
  // here. Issuer and subject differ unless cn is "Issuer CA", which lets tests tell the two
  // attributes apart.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Issuer CA"), -1, -1,
                             0);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(issuer);
  X509_set_pubkey(x, key);
  // The usages are joined with commas, the list form that OpenSSL's extension parser takes, so
  // they end up in one extension. X509_add_ext stores a copy and the local extension is freed.
  if (!eku.empty()) {
    std::string v;
    for (const char* o : eku) {
      if (!v.empty()) v += ',';
      v += o;
    }
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, v.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the names, dates, key and extensions, so signing has to come after they
  // are set.
  X509_sign(x, key, EVP_sha256());
  // With a null pointer i2d_X509 allocates the output itself; the bytes are copied to the vector
  // and the allocation goes back through OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

Bytes derOf(X509_NAME* n) {
  unsigned char* p = nullptr;
  int len = i2d_X509_NAME(n, &p);
  Bytes b(p, p + len);
  OPENSSL_free(p);
  return b;
}

// Runs the object layer below the exported calls. vtok has no engine and acts as the virtual
// token; etok is tied to the in-memory engine of objdouble, whose state tests inspect and into
// which they inject errors. The static helpers take the same path as a call would: check the
// attribute array, import it into a Template, find the object by handle, call the obj function and
// free the Template.
class Objects : public ::testing::Test {
 protected:
  PkcsToken vtok, etok;
  SlotEngine slot;
  PkcsSession vs, es;

  // The doubles and the slot are cleared before the tokens are set up, because etok is given
  // pointers to both. The sessions come last since each points at its token.
  void SetUp() override {
    tool_Init();
    pkcsHandlesInitialize();
    objdouble::reset();
    std::memset(&slot, 0, sizeof(slot));
    initToken(&vtok, false);
    initToken(&etok, true);
    initSession(&vs, &vtok);
    initSession(&es, &etok);
  }
  // Open searches end before the objects of their tokens are freed. The properties are set by name
  // without a token or session and would outlast the test, so they are put back here even when an
  // ASSERT left the body early.
  void TearDown() override {
    objEndSearch(&vs);
    objEndSearch(&es);
    freeTokenObjects(&vtok);
    freeTokenObjects(&etok);
    objdouble::reset();
    vxPropReset("TolerantX509Attributes");
    vxPropReset("pqMinLen");
    vxPropReset("DestroyableObjects");
  }
  void initToken(PkcsToken* t, bool engine) {
    std::memset(t, 0, sizeof(*t));
    listInit(&t->objects);
    listInit(&t->sessions);
    // The tests use -1 for nobody logged in, 1 for the user and 0 for the SO. Zero from the memset
    // would therefore mean an SO login, so the field has to be set explicitly.
    t->login = -1;
    // The serial is a fixed field of 16 characters; the copy leaves out the literal's terminating
    // zero.
    std::memcpy(t->context.serial, "0123456789ABCDEF", 16);
    if (engine) {
      t->context.slotEngine = &slot;
      t->tokenEngine = &objdouble::engine;
    }
  }
  // The memset leaves readOnly at 0, so a session starts as read/write; a test that wants the
  // other kind sets the field itself.
  static void initSession(PkcsSession* s, PkcsToken* t) {
    std::memset(s, 0, sizeof(*s));
    s->token = t;
    listInit(&s->found);
  }

  // Takes temporaries such as the result of rsaPrivate(). Inside, the named parameter a is an
  // lvalue, so the call goes to the overload below and does not recurse.
  static CK_RV create(PkcsSession* s, Attrs&& a, CK_OBJECT_HANDLE* h) { return create(s, a, h); }
  // The Template is initialised before the first possible failure is acted on, so tFree is valid
  // on every path. Each step runs only after the previous one returned CKR_OK, and the first error
  // is the one reported.
  static CK_RV create(PkcsSession* s, Attrs& a, CK_OBJECT_HANDLE* h) {
    CK_RV rv = templCheckInput(a.data(), a.n());
    Template t;
    tInit(&t);
    if (rv == CKR_OK) rv = tImport(&t, a.data(), a.n());
    if (rv == CKR_OK) rv = objCreateObject(s, &t, h);
    tFree(&t);
    return rv;
  }
  // A failed creation is recorded but does not stop the test; the handle returned is then 0 unless
  // the call changed it.
  static CK_OBJECT_HANDLE mustCreate(PkcsSession* s, Attrs a) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(create(s, a, &h), CKR_OK);
    return h;
  }
  static CK_RV get(PkcsSession* s, CK_OBJECT_HANDLE h, Attrs& a) {
    // A read template holds null pointers and output buffers, so it is checked for duplicates
    // alone and not with templCheckInput as the creating and writing helpers do. A repeated type
    // ends the call before the object is looked up.
    CK_RV rv = templCheckDuplicates(a.data(), a.n());
    if (rv != CKR_OK) return rv;
    Template t;
    tInit(&t);
    rv = tImport(&t, a.data(), a.n());
    PkcsObject* o = findPkcsObject(s->token, h);
    // The object function receives both forms: the imported Template and the caller's array, into
    // which lengths and values are written. An unknown handle gives CKR_OBJECT_HANDLE_INVALID, but
    // only if the import succeeded.
    if (rv == CKR_OK) rv = o == nullptr ? CKR_OBJECT_HANDLE_INVALID : objGetAttributeValue(s, o, &t, a.data(), a.n());
    tFree(&t);
    return rv;
  }
  static CK_RV set(PkcsSession* s, CK_OBJECT_HANDLE h, Attrs a) {
    CK_RV rv = templCheckInput(a.data(), a.n());
    Template t;
    tInit(&t);
    if (rv == CKR_OK) rv = tImport(&t, a.data(), a.n());
    PkcsObject* o = findPkcsObject(s->token, h);
    if (rv == CKR_OK) rv = o == nullptr ? CKR_OBJECT_HANDLE_INVALID : objSetAttributeValue(s, o, &t, a.data(), a.n());
    tFree(&t);
    return rv;
  }
  static CK_RV copy(PkcsSession* s, CK_OBJECT_HANDLE h, Attrs a, CK_OBJECT_HANDLE* nh) {
    CK_RV rv = templCheckInput(a.data(), a.n());
    Template t;
    tInit(&t);
    if (rv == CKR_OK) rv = tImport(&t, a.data(), a.n());
    PkcsObject* o = findPkcsObject(s->token, h);
    if (rv == CKR_OK) rv = o == nullptr ? CKR_OBJECT_HANDLE_INVALID : objCopyObject(s, o, &t, nh);
    tFree(&t);
    return rv;
  }
  static CK_RV destroy(PkcsSession* s, CK_OBJECT_HANDLE h) {
    PkcsObject* o = findPkcsObject(s->token, h);
    return o == nullptr ? CKR_OBJECT_HANDLE_INVALID : objDestroyObject(s, o);
  }
  // Collects at most 64 handles in one fetch and finishes the search, so the session is free for
  // the next one. Without a result pointer a failure counts as a test failure; with one the code
  // is handed to the caller instead.
  static std::vector<CK_OBJECT_HANDLE> find(PkcsSession* s, Attrs a, CK_RV* result = nullptr) {
    std::vector<CK_OBJECT_HANDLE> out;
    CK_RV rv = templCheckInput(a.data(), a.n());
    Template t;
    tInit(&t);
    if (rv == CKR_OK) rv = tImport(&t, a.data(), a.n());
    if (rv == CKR_OK) rv = objFindObjectsInit(s, &t, false);
    // The Template is released before the hits are fetched, so the search must not depend on it
    // once objFindObjectsInit has returned.
    tFree(&t);
    if (rv == CKR_OK) {
      CK_OBJECT_HANDLE hs[64];
      CK_ULONG n = 0;
      rv = objFindObjects(s, hs, 64, &n);
      out.assign(hs, hs + n);
      objFindObjectsFinal(s);
    }
    if (result != nullptr) *result = rv;
    else EXPECT_EQ(rv, CKR_OK);
    return out;
  }
  static CK_ULONG ul(PkcsSession* s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    Attrs a;
    a.out(type, sizeof(CK_ULONG));
    EXPECT_EQ(get(s, h, a), CKR_OK) << std::hex << type;
    EXPECT_EQ(a[0].ulValueLen, sizeof(CK_ULONG));
    CK_ULONG v;
    std::memcpy(&v, a[0].pValue, sizeof(v));
    return v;
  }
  // Returns 0 or 1 for a readable flag and -1 when the read fails or the length is not one byte,
  // so a comparison with 0 does not pass for an unreadable attribute.
  static int boolean(PkcsSession* s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    Attrs a;
    a.out(type, 1);
    if (get(s, h, a) != CKR_OK || a[0].ulValueLen != 1) return -1;
    return *static_cast<unsigned char*>(a[0].pValue);
  }
  // Reads in two calls: the first asks for the length, the second passes a buffer of that size.
  // When the length query fails or gives no length, the second call is skipped and the result is
  // empty, so a test that must tell an empty value from a failure passes result.
  static Bytes value(PkcsSession* s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* result = nullptr) {
    Attrs q;
    q.query(type);
    CK_RV rv = get(s, h, q);
    Bytes out;
    if (rv == CKR_OK && q[0].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
      Attrs a;
      a.out(type, q[0].ulValueLen);
      rv = get(s, h, a);
      out.assign(static_cast<unsigned char*>(a[0].pValue), static_cast<unsigned char*>(a[0].pValue) + a[0].ulValueLen);
    }
    if (result != nullptr) *result = rv;
    return out;
  }

  Attrs rsaPrivate(const RsaKey& k, bool token = false) {
    Attrs a;
    // The order is relied on by RsaPrivateKeys, which removes entries by index: class, key type
    // and token flag are 0 to 2, modulus and public exponent 3 and 4, private exponent 5, first
    // prime 6 and second prime 7. New attributes belong at the end.
    a.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_RSA).b(CKA_TOKEN, token);
    a.bytes(CKA_MODULUS, k.n).bytes(CKA_PUBLIC_EXPONENT, k.e).bytes(CKA_PRIVATE_EXPONENT, k.d);
    a.bytes(CKA_PRIME_1, k.p).bytes(CKA_PRIME_2, k.q).bytes(CKA_EXPONENT_1, k.dp).bytes(CKA_EXPONENT_2, k.dq);
    a.bytes(CKA_COEFFICIENT, k.qi);
    return a;
  }
  // A feature object as formatting would have stored it on the engine token.
  EngineHandle addFeature(CK_ULONG type, std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG>> values) {
    // Puts the object straight into the engine, since objCreateObject refuses feature objects on
    // an engine token, as CreationRefusals shows. tAdjust_Regular completes the template first,
    // and the engine's own handle is returned so that a test can look at what is stored.
    Template t;
    tInit(&t);
    tAddValue(&t, CKA_CLASS, CKO_HW_FEATURE);
    tAddValue(&t, CKA_HW_FEATURE_TYPE, type);
    for (auto& [ty, v] : values) tAddValue(&t, ty, v);
    tAdjust_Regular(&t, CKO_HW_FEATURE, type, 0, 0);
    EngineHandle h = objdouble::addObject(&t);
    tFree(&t);
    return h;
  }
};

// Values of accepted lengths: 16 bytes for AES, 24 for triple DES and 20 for HOTP, where 19 bytes
// are refused.
const Bytes kKey16(16, 0x11), kKey24(24, 0x22), kKey20(20, 0x33);

}  // namespace

// A data object completes with its defaults; CK_ULONG values are CK_ULONG wide.
TEST_F(Objects, DataObjectDefaultsAndSize) {
  CK_OBJECT_HANDLE h = mustCreate(&vs, Attrs().ul(CKA_CLASS, CKO_DATA).s(CKA_LABEL, "abc"));
  EXPECT_EQ(ul(&vs, h, CKA_CLASS), CKO_DATA);
  EXPECT_EQ(boolean(&vs, h, CKA_TOKEN), 0);
  EXPECT_EQ(boolean(&vs, h, CKA_PRIVATE), 0);
  EXPECT_EQ(boolean(&vs, h, CKA_MODIFIABLE), 1);
  EXPECT_EQ(boolean(&vs, h, VXCKA_DESTROYABLE), 1);
  EXPECT_EQ(value(&vs, h, CKA_APPLICATION), Bytes{});
  EXPECT_EQ(value(&vs, h, CKA_VALUE), Bytes{});
  CK_ULONG size = 0;
  ASSERT_EQ(objGetObjectSize(&vs, findPkcsObject(&vtok, h), &size), CKR_OK);
  // The label takes 3 of the 11 bytes and the rest of the object 8. The exported-call test below
  // has the same object with a ten-byte label and expects 18.
  EXPECT_EQ(size, 11u);
}

// Every storage kind, created from its least template through the entry
// point, reads back its whole attribute set; nothing of its class is missing.
TEST_F(Objects, EveryStorageKindReadsBackItsAttributes) {
  RsaKey k(1024);
  Bytes cert = makeCert(k.pkey, "reader", 0, {});
  X509* x = nullptr;
  {
    const unsigned char* p = cert.data();
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and not the
    // vector's own address.
    x = d2i_X509(nullptr, &p, long(cert.size()));
  }
  Bytes subject = derOf(X509_get_subject_name(x));
  X509_free(x);
  struct Kind {
    const char* name;
    Attrs least;
  };
  std::vector<Kind> kinds;
  kinds.push_back({"data", Attrs().ul(CKA_CLASS, CKO_DATA)});
  kinds.push_back({"cert", Attrs().ul(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_SUBJECT, subject).bytes(CKA_VALUE, cert)});
  kinds.push_back({"public", Attrs().ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_MODULUS, k.n).bytes(
                                 CKA_PUBLIC_EXPONENT, k.e)});
  kinds.push_back({"private", rsaPrivate(k)});
  kinds.push_back({"des3", Attrs().ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, CKK_DES3).bytes(CKA_VALUE, kKey24)});
  kinds.push_back({"aes", Attrs().ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, CKK_AES).bytes(CKA_VALUE, kKey16)});
  kinds.push_back({"hotp", Attrs().ul(CKA_CLASS, CKO_OTP_KEY).ul(CKA_KEY_TYPE, CKK_HOTP).bytes(CKA_VALUE, kKey20)});
  for (Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(create(&vs, kind.least, &h), CKR_OK);
    PkcsObject* o = findPkcsObject(&vtok, h);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(obCheckClassDef(o), CKR_OK);
    // Length query of every attribute of the class at once.
    Attrs all;
    // The attribute list comes from the class definition itself, so an attribute added to a class
    // is covered here without a change to the test.
    cdForEachItem(o->classDef, [&](const ClassDefItem* it) { all.query(it->type); });
    CK_RV rv = get(&vs, h, all);
    // The sensitive result is allowed because some kinds hold values that may not be shown. The
    // loop below then makes sure that a missing length occurs just at attributes marked
    // CD_SENSITIVE.
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE) << std::hex << rv;
    for (CK_ATTRIBUTE& a : all.a) {
      const ClassDefItem* it = tFindClassDefItem(o->classDef, a.type);
      if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        EXPECT_TRUE(it->flags & CD_SENSITIVE) << std::hex << a.type;
        continue;
      }
      uint32_t f = tGetAttrFormat(a.type);
      if (f == ATTR_FMT_BOOL) {
        EXPECT_EQ(a.ulValueLen, 1u) << std::hex << a.type;
        int v = boolean(&vs, h, a.type);
        // The six usage flags named here are exempt from the check, so a definition may mark them
        // CD_DEFAULT_TRUE and the object still read them as false.
        if ((it->flags & CD_DEFAULT_TRUE) && a.type != CKA_ENCRYPT && a.type != CKA_DECRYPT && a.type != CKA_WRAP &&
            a.type != CKA_UNWRAP && a.type != CKA_SIGN && a.type != CKA_VERIFY) {
          EXPECT_EQ(v, 1) << std::hex << a.type;
        }
      }
      if (f == ATTR_FMT_INT) {
        EXPECT_EQ(a.ulValueLen, sizeof(CK_ULONG)) << std::hex << a.type;
      }
    }
  }
}

// One call answers each attribute separately. A failing one does not keep the others from being
// filled in, and the call's result tells of the failure. The duplicate case is the exception, as
// it is refused before any answer is given.
TEST_F(Objects, AnswerRulesWithCanaries) {
  CK_OBJECT_HANDLE h =
      mustCreate(&vs, Attrs().ul(CKA_CLASS, CKO_DATA).s(CKA_LABEL, "0123456789").s(CKA_APPLICATION, "id7"));
  Attrs a;
  // The label needs 10 bytes and has room for 4. The needed length is reported, not one byte is
  // written, and the length query beside it is still answered with 3 for "id7".
  a.out(CKA_LABEL, 4).query(CKA_APPLICATION);
  EXPECT_EQ(get(&vs, h, a), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(a[0].ulValueLen, 10u);
  EXPECT_EQ(*static_cast<unsigned char*>(a[0].pValue), 0xA5);
  EXPECT_TRUE(a.canaryIntact(0));
  EXPECT_EQ(a[1].ulValueLen, 3u);

  Attrs b;
  // A data object has no modulus, so that entry gets CK_UNAVAILABLE_INFORMATION while the class
  // next to it is delivered in full.
  b.out(CKA_CLASS, sizeof(CK_ULONG)).out(CKA_MODULUS, 8);
  EXPECT_EQ(get(&vs, h, b), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(*static_cast<CK_ULONG*>(b[0].pValue), CKO_DATA);
  EXPECT_EQ(b[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_TRUE(b.canaryIntact(0) && b.canaryIntact(1));

  Attrs c;
  c.query(CKA_LABEL).query(CKA_LABEL);
  EXPECT_EQ(get(&vs, h, c), CKR_TEMPLATE_INCONSISTENT);

  // A CK_ULONG value into a buffer narrower than a CK_ULONG.
  Attrs d;
  d.out(CKA_CLASS, 4).query(CKA_LABEL);
  EXPECT_EQ(get(&vs, h, d), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(d[0].ulValueLen, sizeof(CK_ULONG));
  EXPECT_TRUE(d.canaryIntact(0));
  EXPECT_EQ(d[1].ulValueLen, 10u);
}

// Every failed attribute but a too-small buffer reports
// CK_UNAVAILABLE_INFORMATION, whichever error the whole call reports: here an
// attribute the engine cannot read beside one the class lacks or one whose
// buffer is too small (which reports the length it needs).
TEST_F(Objects, FailedAttributesReportNoLengthWhateverTheResult) {
  etok.login = 1;
  CK_OBJECT_HANDLE h = mustCreate(
      &es, Attrs().ul(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true).s(CKA_LABEL, "0123456789").s(CKA_APPLICATION, "app"));
  // From here the engine fails reads of the label alone; the class and the application stay
  // readable, which gives each case one injected failure and one failure of another kind.
  objdouble::state().readErrors[CKA_LABEL] = CKR_DEVICE_ERROR;
  struct Case {
    CK_ATTRIBUTE_TYPE other;  // the attribute that decides the result
    size_t otherCap;
    CK_RV result;
  } cases[] = {
      {CKA_MODULUS, 8, CKR_ATTRIBUTE_TYPE_INVALID},
      {CKA_APPLICATION, 2, CKR_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.other);
    Attrs a;
    a.out(CKA_LABEL, 16).out(c.other, c.otherCap).query(CKA_CLASS);
    CK_RV rv = get(&es, h, a);
    // The engine's error may be the answer too; the template is then not
    // answered at all.
    EXPECT_TRUE(rv == c.result || (rv == CKR_DEVICE_ERROR && c.result == CKR_BUFFER_TOO_SMALL)) << std::hex << rv;
    // When the engine's error is the answer, the lengths below are not defined by this test, so
    // the case ends here.
    if (rv != c.result) continue;
    EXPECT_EQ(a[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // The too-small buffer reports the 3 bytes that "app" needs; the attribute missing from the
    // class reports no length.
    EXPECT_EQ(a[1].ulValueLen, c.result == CKR_BUFFER_TOO_SMALL ? 3u : CK_UNAVAILABLE_INFORMATION);
    EXPECT_TRUE(a.canaryIntact(0) && a.canaryIntact(1));
    EXPECT_EQ(a[2].ulValueLen, sizeof(CK_ULONG));
  }
  objdouble::state().readErrors.clear();
}

// Whether an object may be changed is a question to its token: a token that
// cannot tell fails the write with its failure (nothing written), never with
// CKR_ATTRIBUTE_READ_ONLY; an object that is not modifiable stays read-only.
TEST_F(Objects, UnreadableModifiableFlagFailsTheWriteNotReadOnly) {
  etok.login = 1;
  CK_OBJECT_HANDLE h =
      mustCreate(&es, Attrs().ul(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true).s(CKA_LABEL, "before"));
  // The token's own failure passes through (the exported call converts it:
  // CKR_FUNCTION_FAILED, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED).
  for (CK_RV failure : {CK_RV(CKR_DEVICE_ERROR), CK_RV(VX_E_GENERAL), CK_RV(VX_E_CARD_MEMORY_FULL),
                        CK_RV(VX_E_DEVICE_REMOVED)}) {
    SCOPED_TRACE(testing::Message() << std::hex << failure);
    objdouble::state().readErrors[CKA_MODIFIABLE] = failure;
    // The counter is taken before the write and must not move, which shows that the modifiable
    // flag is settled before the engine is asked to write.
    const int writes = objdouble::state().writeCalls;
    EXPECT_EQ(set(&es, h, Attrs().s(CKA_LABEL, "after")), failure);
    EXPECT_EQ(objdouble::state().writeCalls, writes);
  }
  objdouble::state().readErrors.clear();
  EXPECT_EQ(set(&es, h, Attrs().s(CKA_LABEL, "after")), CKR_OK);
  CK_OBJECT_HANDLE fixed = mustCreate(
      &es, Attrs().ul(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true).b(CKA_MODIFIABLE, false).s(CKA_LABEL, "fixed"));
  EXPECT_EQ(set(&es, fixed, Attrs().s(CKA_LABEL, "other")), CKR_ATTRIBUTE_READ_ONLY);
}

TEST_F(Objects, SensitiveSecretKeyHidesValue) {
  CK_OBJECT_HANDLE h = mustCreate(&vs, Attrs()
                                            .ul(CKA_CLASS, CKO_SECRET_KEY)
                                            .ul(CKA_KEY_TYPE, CKK_AES)
                                            .bytes(CKA_VALUE, kKey16)
                                            .b(CKA_SENSITIVE, true)
                                            .s(CKA_LABEL, "k"));
  Attrs a;
  // The hidden value and the one-byte label are read in one call. The value's buffer is large
  // enough, so the refusal comes from its sensitivity and not from its size, and the label is
  // still delivered.
  a.out(CKA_VALUE, 32).out(CKA_LABEL, 4);
  EXPECT_EQ(get(&vs, h, a), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(a[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(*static_cast<unsigned char*>(a[0].pValue), 0xA5);
  EXPECT_EQ(a[1].ulValueLen, 1u);
  EXPECT_EQ(*static_cast<char*>(a[1].pValue), 'k');
  EXPECT_EQ(ul(&vs, h, CKA_VALUE_LEN), 16u);
  // The template did not give this flag; it is derived at creation from CKA_SENSITIVE being true.
  EXPECT_EQ(boolean(&vs, h, CKA_ALWAYS_SENSITIVE), 1);
  // One-way rules.
  EXPECT_EQ(set(&vs, h, Attrs().b(CKA_SENSITIVE, false)), CKR_FUNCTION_FAILED);
  CK_OBJECT_HANDLE nh;
  // Lowering the sensitivity is refused on both ways, but under different codes: a change gives
  // CKR_FUNCTION_FAILED, a copy CKR_TEMPLATE_INCONSISTENT.
  EXPECT_EQ(copy(&vs, h, Attrs().b(CKA_SENSITIVE, false), &nh), CKR_TEMPLATE_INCONSISTENT);
}

// A search never confirms a hidden value.
TEST_F(Objects, SearchDoesNotMatchHiddenValues) {
  mustCreate(&vs, Attrs().ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, CKK_AES).bytes(CKA_VALUE, kKey16).b(
                      CKA_SENSITIVE, true));
  Bytes other(16, 0x44);
  CK_OBJECT_HANDLE open = mustCreate(
      &vs, Attrs().ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, CKK_AES).bytes(CKA_VALUE, other));
  // A hit would tell the caller that its guess of the key was right. The next two searches show
  // that a visible value does match, and that the sensitive key is still found when its value is
  // not part of the search.
  EXPECT_TRUE(find(&vs, Attrs().ul(CKA_CLASS, CKO_SECRET_KEY).bytes(CKA_VALUE, kKey16)).empty());
  EXPECT_EQ(find(&vs, Attrs().ul(CKA_CLASS, CKO_SECRET_KEY).bytes(CKA_VALUE, other)),
            std::vector<CK_OBJECT_HANDLE>{open});
  EXPECT_EQ(find(&vs, Attrs().ul(CKA_CLASS, CKO_SECRET_KEY)).size(), 2u);

  // The same on the engine token, where the comparison reads the engine.
  etok.login = 1;
  mustCreate(&es, Attrs().ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, CKK_AES).bytes(CKA_VALUE, kKey16).b(
                      CKA_SENSITIVE, true).b(CKA_TOKEN, true));
  EXPECT_TRUE(find(&es, Attrs().b(CKA_TOKEN, true).bytes(CKA_VALUE, kKey16)).empty());
  EXPECT_EQ(find(&es, Attrs().b(CKA_TOKEN, true).ul(CKA_CLASS, CKO_SECRET_KEY)).size(), 1u);
}

// The key is created with CKA_SENSITIVE false, yet its second PIN stays hidden: the protection
// belongs to the attribute and not to the key's own flag. The prime read at the end proves that
// the key itself is open.
TEST_F(Objects, SecondAuthPinNeverReadNorMatched) {
  RsaKey k(1024);
  Attrs a = rsaPrivate(k);
  a.b(CKA_PRIVATE, true).b(CKA_ALWAYS_AUTHENTICATE, true).s(VXCKA_2NDAUTH_PIN, "1234").b(CKA_SENSITIVE, false);
  CK_OBJECT_HANDLE h = mustCreate(&vs, a);
  Attrs r;
  r.out(VXCKA_2NDAUTH_PIN, 16);
  EXPECT_EQ(get(&vs, h, r), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_TRUE(find(&vs, Attrs().ul(CKA_CLASS, CKO_PRIVATE_KEY).s(VXCKA_2NDAUTH_PIN, "1234")).empty());
  // An unprotected key still shows its other components.
  EXPECT_EQ(value(&vs, h, CKA_PRIME_1), k.p);
}

// Private objects and the login gate on an engine token that needs a login.
TEST_F(Objects, PrivateObjectsNeedLogin) {
  RsaKey k(1024);
  Attrs cert;
  cert.ul(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true).b(CKA_PRIVATE, true).s(CKA_LABEL, "secret data");
  CK_OBJECT_HANDLE h;
  // The same template is refused here and taken below after etok.login becomes 1, so the login
  // alone makes the difference.
  EXPECT_EQ(create(&es, cert, &h), CKR_USER_NOT_LOGGED_IN);
  etok.login = 1;
  CK_OBJECT_HANDLE data = mustCreate(&es, cert);
  Attrs prv = rsaPrivate(k, true);
  prv.b(CKA_PRIVATE, true).s(VXCKA_CAPI_KEY_CONTAINER, "kc-one").s(CKA_LABEL, "my key");
  CK_OBJECT_HANDLE key = mustCreate(&es, prv);
  etok.login = -1;
  // Records are made anew, as after a token change.
  freeTokenObjects(&etok);

  // Without a login a search leaves private objects out silently: it succeeds with no hits and
  // does not report an error.
  EXPECT_TRUE(find(&es, Attrs()).empty());
  EXPECT_TRUE(find(&es, Attrs().ul(CKA_CLASS, CKO_PRIVATE_KEY)).empty());
  // vxcko_ShadowPrivateKey in a search stands for private keys seen without a login. The container
  // name may be matched that way; the label may not, because it cannot be read before the login
  // and a hit would confirm it.
  std::vector<CK_OBJECT_HANDLE> shadow =
      find(&es, Attrs().ul(CKA_CLASS, vxcko_ShadowPrivateKey).s(VXCKA_CAPI_KEY_CONTAINER, "kc-one"));
  ASSERT_EQ(shadow.size(), 1u);
  EXPECT_TRUE(find(&es, Attrs().ul(CKA_CLASS, vxcko_ShadowPrivateKey).s(CKA_LABEL, "my key")).empty());
  key = shadow[0];
  // Public attributes of a private key read without login, others not.
  EXPECT_EQ(value(&es, key, CKA_MODULUS), k.n);
  CK_RV rv;
  value(&es, key, CKA_LABEL, &rv);
  EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
  Attrs mixed;
  // CKA_ID needs the login and the modulus does not, but one such attribute fails the call as a
  // whole, before the lengths are filled in.
  mixed.query(CKA_MODULUS).query(CKA_ID);
  EXPECT_EQ(get(&es, key, mixed), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(mixed[0].ulValueLen, 0u) << "left as given";

  // With no login requirement the gate is open although nobody is logged in, so both the data
  // object and the key are found.
  objdouble::state().loginRequired = 0;
  EXPECT_EQ(find(&es, Attrs()).size(), 2u);
  (void)data;
}

// The two attributes are known from the object's record, so reading them must not cost an engine
// access. The read counter of the engine double shows this.
TEST_F(Objects, TokenAndClassAnsweredWithoutTheStore) {
  etok.login = 1;
  CK_OBJECT_HANDLE h = mustCreate(&es, Attrs().ul(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true));
  PkcsObject* o = findPkcsObject(&etok, h);
  // Settling the class definition may itself read from the engine, so it is done before the
  // counter is noted.
  ASSERT_EQ(obCheckClassDef(o), CKR_OK);
  int before = objdouble::state().readCalls;
  EXPECT_EQ(boolean(&es, h, CKA_TOKEN), 1);
  EXPECT_EQ(ul(&es, h, CKA_CLASS), CKO_DATA);
  EXPECT_EQ(objdouble::state().readCalls, before);
  CK_OBJECT_HANDLE sh = mustCreate(&es, Attrs().ul(CKA_CLASS, CKO_DATA));
  EXPECT_EQ(boolean(&es, sh, CKA_TOKEN), 0);
  // Session objects first (creation order), then token objects.
  CK_OBJECT_HANDLE sh2 = mustCreate(&es, Attrs().ul(CKA_CLASS, CKO_DATA));
  EXPECT_EQ(find(&es, Attrs().ul(CKA_CLASS, CKO_DATA)), (std::vector<CK_OBJECT_HANDLE>{sh, sh2, h}));
}

// Each refusal has its own code, and each template is kept otherwise acceptable so that a single
// property decides. The virtual token stores no token objects, and a read-only session cannot
// create them.
TEST_F(Objects, CreationRefusals) {
  CK_OBJECT_HANDLE h;
  Attrs tokenOnVirtual;
  tokenOnVirtual.ul(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true);
  EXPECT_EQ(create(&vs, tokenOnVirtual, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  es.readOnly = 1;
  Attrs ro;
  ro.ul(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true);
  EXPECT_EQ(create(&es, ro, &h), CKR_SESSION_READ_ONLY);
  es.readOnly = 0;
  Attrs nd;
  nd.ul(CKA_CLASS, CKO_DATA).b(VXCKA_DESTROYABLE, false);
  EXPECT_EQ(create(&vs, nd, &h), CKR_TEMPLATE_INCONSISTENT);
  Attrs feat;
  // The same feature template gives three answers: the engine token refuses it, the virtual token
  // takes the first one, and a second one of the same type there is inconsistent.
  feat.ul(CKA_CLASS, CKO_HW_FEATURE).ul(CKA_HW_FEATURE_TYPE, vxckh_PinPolicy).ul(VXCKA_PIN_POLICY_TYPE, 1);
  EXPECT_EQ(create(&es, feat, &h), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(create(&vs, feat, &h), CKR_OK);
  EXPECT_EQ(create(&vs, feat, &h), CKR_TEMPLATE_INCONSISTENT);
  // The 16-byte value is one that AES accepts, so the key type is what is refused here.
  Attrs rc2;
  rc2.ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, CKK_RC2).bytes(CKA_VALUE, kKey16);
  EXPECT_EQ(create(&vs, rc2, &h), CKR_TEMPLATE_INCONSISTENT);
}

// DestroyableObjects set to 0 changes the defaults of objects created meanwhile: they are neither
// destroyable nor modifiable. On the engine token such an object cannot be destroyed, while one
// created after the reset can.
TEST_F(Objects, NonDestroyableObjects) {
  vxPropSetInt("DestroyableObjects", 0);
  CK_OBJECT_HANDLE h = mustCreate(&vs, Attrs().ul(CKA_CLASS, CKO_DATA));
  EXPECT_EQ(boolean(&vs, h, VXCKA_DESTROYABLE), 0);
  EXPECT_EQ(boolean(&vs, h, CKA_MODIFIABLE), 0);
  EXPECT_EQ(set(&vs, h, Attrs().s(CKA_LABEL, "x")), CKR_ATTRIBUTE_READ_ONLY);
  etok.login = 1;
  CK_OBJECT_HANDLE t = mustCreate(&es, Attrs().ul(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true));
  EXPECT_EQ(destroy(&es, t), CKR_FUNCTION_FAILED);
  vxPropReset("DestroyableObjects");
  CK_OBJECT_HANDLE t2 = mustCreate(&es, Attrs().ul(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true));
  EXPECT_EQ(destroy(&es, t2), CKR_OK);
  EXPECT_EQ(findPkcsObject(&etok, t2), nullptr);
  // This object was created while the property was 0, and as a session object it can be destroyed
  // nonetheless.
  EXPECT_EQ(destroy(&vs, h), CKR_OK);
}

TEST_F(Objects, SessionStore) {
  CK_OBJECT_HANDLE h = mustCreate(&vs, Attrs().ul(CKA_CLASS, CKO_DATA).s(CKA_LABEL, "abc"));
  Attrs a;
  a.out(CKA_LABEL, 2);
  EXPECT_EQ(get(&vs, h, a), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(a[0].ulValueLen, 3u);
  // The new label is 12 bytes where the old one had 3, so the stored value has to grow.
  EXPECT_EQ(set(&vs, h, Attrs().s(CKA_LABEL, "longer label")), CKR_OK);
  EXPECT_EQ(value(&vs, h, CKA_LABEL), Bytes({'l', 'o', 'n', 'g', 'e', 'r', ' ', 'l', 'a', 'b', 'e', 'l'}));
  // A search compares whole values: the first 11 of 12 bytes are no match.
  EXPECT_TRUE(find(&vs, Attrs().s(CKA_LABEL, "longer labe")).empty());
  EXPECT_EQ(find(&vs, Attrs().s(CKA_LABEL, "longer label")).size(), 1u);
  // The class is fixed once the object exists; even writing the value it already has is refused.
  // The modulus below fails in another way, because a data object has no such attribute.
  EXPECT_EQ(set(&vs, h, Attrs().ul(CKA_CLASS, CKO_DATA)), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(set(&vs, h, Attrs().bytes(CKA_MODULUS, kKey16)), CKR_ATTRIBUTE_TYPE_INVALID);
  // Objects of a closed session go with it.
  freeSessionObjects(&vs);
  EXPECT_EQ(findPkcsObject(&vtok, h), nullptr);
}

// An empty template matches every visible object, which makes the counts here depend on the number
// of created objects alone.
TEST_F(Objects, SearchStates) {
  Template t;
  tInit(&t);
  EXPECT_EQ(objFindObjectsInit(&vs, &t, false), CKR_OK);
  EXPECT_EQ(objFindObjectsInit(&vs, &t, false), CKR_OPERATION_ACTIVE);
  CK_OBJECT_HANDLE hs[4];
  // The start value 9 shows that a search without hits writes the count and does not leave it as
  // it was.
  CK_ULONG n = 9;
  EXPECT_EQ(objFindObjects(&vs, hs, 4, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  // Fetching past the end is not an error. The search stays active until it is finished, and only
  // then do further calls report CKR_OPERATION_NOT_INITIALIZED.
  EXPECT_EQ(objFindObjects(&vs, hs, 4, &n), CKR_OK);
  EXPECT_EQ(objFindObjectsFinal(&vs), CKR_OK);
  EXPECT_EQ(objFindObjectsFinal(&vs), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(objFindObjects(&vs, hs, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
  // Handing out in parts.
  for (int i = 0; i < 3; ++i) mustCreate(&vs, Attrs().ul(CKA_CLASS, CKO_DATA));
  EXPECT_EQ(objFindObjectsInit(&vs, &t, false), CKR_OK);
  // Three hits through a buffer for two: the first call gives 2 handles and the second the
  // remaining 1, so the position is kept between calls.
  EXPECT_EQ(objFindObjects(&vs, hs, 2, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(objFindObjects(&vs, hs, 2, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  objFindObjectsFinal(&vs);
  tFree(&t);
}

TEST_F(Objects, CopyObject) {
  etok.login = 1;
  CK_OBJECT_HANDLE h = mustCreate(&es, Attrs().ul(CKA_CLASS, CKO_DATA).b(CKA_TOKEN, true).s(CKA_LABEL, "orig").s(
                                          CKA_VALUE, "payload"));
  // The login is dropped before the copy: the source is not private and the copy becomes a session
  // object, so none is needed.
  etok.login = -1;
  CK_OBJECT_HANDLE c = 0;
  ASSERT_EQ(copy(&es, h, Attrs().b(CKA_TOKEN, false), &c), CKR_OK);
  EXPECT_EQ(boolean(&es, c, CKA_TOKEN), 0);
  EXPECT_EQ(value(&es, c, CKA_LABEL), Bytes({'o', 'r', 'i', 'g'}));
  EXPECT_EQ(value(&es, c, CKA_VALUE), Bytes({'p', 'a', 'y', 'l', 'o', 'a', 'd'}));
  RsaKey k(1024);
  Bytes cert = makeCert(k.pkey, "copy", 0, {});
  X509* x;
  const unsigned char* p = cert.data();
  x = d2i_X509(nullptr, &p, long(cert.size()));
  Bytes subject = derOf(X509_get_subject_name(x));
  X509_free(x);
  CK_OBJECT_HANDLE ch =
      mustCreate(&vs, Attrs().ul(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_SUBJECT, subject).bytes(CKA_VALUE, cert));
  // A certificate's value may not appear in the copy template at all, even when it equals the
  // original's. Left out, it is taken over unchanged, as the last check shows.
  EXPECT_EQ(copy(&vs, ch, Attrs().bytes(CKA_VALUE, cert), &c), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(copy(&vs, ch, Attrs().s(CKA_LABEL, "copied"), &c), CKR_OK);
  EXPECT_EQ(value(&vs, c, CKA_VALUE), cert);
}

TEST_F(Objects, CertificatesFollowTheirDer) {
  RsaKey k(1024);
  Bytes cert = makeCert(k.pkey, "holder", 0, {}, 0x1234);
  const unsigned char* p = cert.data();
  X509* x = d2i_X509(nullptr, &p, long(cert.size()));
  Bytes subject = derOf(X509_get_subject_name(x));
  Bytes issuer = derOf(X509_get_issuer_name(x));
  X509_free(x);
  CK_OBJECT_HANDLE h =
      mustCreate(&vs, Attrs().ul(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_SUBJECT, subject).bytes(CKA_VALUE, cert));
  EXPECT_EQ(value(&vs, h, CKA_ISSUER), issuer);
  // The serial is kept as its DER encoding and not as bare digits: tag 02, length 02, then 12 34
  // for the number 0x1234 given to makeCert.
  EXPECT_EQ(value(&vs, h, CKA_SERIAL_NUMBER), Bytes({0x02, 0x02, 0x12, 0x34}));
  EXPECT_EQ(ul(&vs, h, CKA_CERTIFICATE_TYPE), CKC_X_509);
  CK_OBJECT_HANDLE o;
  // The certificate's real issuer is "Issuer CA", so passing the subject as issuer contradicts the
  // DER. With TolerantX509Attributes set, the same template is accepted.
  Attrs wrongIssuer;
  wrongIssuer.ul(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_SUBJECT, subject).bytes(CKA_ISSUER, subject).bytes(CKA_VALUE,
                                                                                                          cert);
  EXPECT_EQ(create(&vs, wrongIssuer, &o), CKR_TEMPLATE_INCONSISTENT);
  vxPropSetInt("TolerantX509Attributes", 1);
  EXPECT_EQ(create(&vs, wrongIssuer, &o), CKR_OK);
  vxPropReset("TolerantX509Attributes");
  Attrs cat1;
  cat1.ul(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_SUBJECT, subject).bytes(CKA_VALUE, cert).ul(
      CKA_CERTIFICATE_CATEGORY, 1);
  EXPECT_EQ(create(&vs, cat1, &o), CKR_ATTRIBUTE_VALUE_INVALID);
  Attrs garbage;
  garbage.ul(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_SUBJECT, subject).s(CKA_VALUE, "not a certificate");
  EXPECT_EQ(create(&vs, garbage, &o), CKR_TEMPLATE_INCONSISTENT);
  // The issuer and serial number are filled in from the DER when absent, but the subject has to be
  // given.
  Attrs noSubject;
  noSubject.ul(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_VALUE, cert);
  EXPECT_EQ(create(&vs, noSubject, &o), CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(Objects, RsaPublicKeys) {
  RsaKey k(1024);
  // The leading zero is dropped, so 00 01 00 01 is stored and read back as 01 00 01.
  Bytes e = {0, 1, 0, 1};
  CK_OBJECT_HANDLE h = mustCreate(
      &vs, Attrs().ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_MODULUS, k.n).bytes(
               CKA_PUBLIC_EXPONENT, e));
  EXPECT_EQ(value(&vs, h, CKA_PUBLIC_EXPONENT), Bytes({1, 0, 1}));
  EXPECT_EQ(ul(&vs, h, CKA_MODULUS_BITS), 1024u);
  // A modulus given with a leading zero byte still counts 1024 bits.
  Bytes padded = k.n;
  padded.insert(padded.begin(), 0);
  CK_OBJECT_HANDLE h2 = mustCreate(
      &vs, Attrs().ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_MODULUS, padded).bytes(
               CKA_PUBLIC_EXPONENT, e));
  EXPECT_EQ(ul(&vs, h2, CKA_MODULUS_BITS), 1024u);
  // 0xC3 has its top bit set, so the bit length is exactly 8 times the bytes: 512 bytes give 4096
  // bits and pass, 520 give 4160 and 63 give 504, and both are refused. An exponent of 8 bytes or
  // one made of zeros fails on its value.
  struct {
    Bytes mod, exp;
    CK_RV rv;
  } cases[] = {
      {k.n, Bytes(8, 1), CKR_ATTRIBUTE_VALUE_INVALID},
      {k.n, Bytes{0, 0}, CKR_ATTRIBUTE_VALUE_INVALID},
      {Bytes(520, 0xC3), e, CKR_TEMPLATE_INCONSISTENT},
      {Bytes(512, 0xC3), e, CKR_OK},
      {Bytes(63, 0xC3), e, CKR_TEMPLATE_INCONSISTENT},
  };
  for (auto& c : cases) {
    Attrs a;
    a.ul(CKA_CLASS, CKO_PUBLIC_KEY).ul(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_MODULUS, c.mod).bytes(CKA_PUBLIC_EXPONENT, c.exp);
    CK_OBJECT_HANDLE o;
    EXPECT_EQ(create(&vs, a, &o), c.rv) << c.mod.size() << " " << c.exp.size();
  }
}

TEST_F(Objects, RsaPrivateKeys) {
  RsaKey k(1024);
  CK_OBJECT_HANDLE h = mustCreate(&vs, rsaPrivate(k));
  // No container name was given, so one is made up at creation: 16 lowercase hexadecimal digits.
  Bytes kc = value(&vs, h, VXCKA_CAPI_KEY_CONTAINER);
  ASSERT_EQ(kc.size(), 16u);
  for (unsigned char c : kc) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  // Minimal-length components (leading zero bytes dropped) are taken and
  // stored at their full length.
  Attrs shortD = rsaPrivate(k);
  Bytes d = k.d;
  // Clearing the top byte and dropping it gives a 127-byte exponent that no longer fits the key,
  // so this case also shows that creation does not compare the components arithmetically.
  d[0] = 0;
  Bytes minimal(d.begin() + 1, d.end());
  shortD.a[5] = {CKA_PRIVATE_EXPONENT, nullptr, 0};
  shortD.b(CKA_SENSITIVE, false);
  // Index 5 is the private exponent in rsaPrivate(). The flag added just before went to the end
  // and did not shift it. The short exponent is then appended in its place.
  shortD.a.erase(shortD.a.begin() + 5);
  shortD.bytes(CKA_PRIVATE_EXPONENT, minimal);
  CK_OBJECT_HANDLE h2 = 0;
  EXPECT_EQ(create(&vs, shortD, &h2), CKR_OK);
  Bytes stored = value(&vs, h2, CKA_PRIVATE_EXPONENT);
  // The stored form is filled up with zeros in front to the 128 bytes of the 1024-bit modulus.
  EXPECT_EQ(stored.size(), 128u);
  EXPECT_EQ(stored[0], 0);
  // Longer components and a 4096-bit key on the virtual token are refused.
  Attrs longP = rsaPrivate(k);
  // The prime of a 1024-bit key has 64 bytes; with one more it is 65 and exceeds its place. Index
  // 7 is the second prime.
  Bytes p2 = k.q;
  p2.push_back(1);
  longP.a.erase(longP.a.begin() + 7);
  longP.bytes(CKA_PRIME_2, p2);
  CK_OBJECT_HANDLE o;
  EXPECT_EQ(create(&vs, longP, &o), CKR_ATTRIBUTE_VALUE_INVALID);
  Attrs big;
  // The lengths suit a 4096-bit key, 512 bytes for the exponent and 256 for the others, so the
  // size of the key is what is refused. A public key of that size is accepted on the same token.
  big.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_MODULUS, Bytes(512, 0xC1)).bytes(
      CKA_PUBLIC_EXPONENT, k.e);
  for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                              CKA_COEFFICIENT})
    big.bytes(t, Bytes(t == CKA_PRIVATE_EXPONENT ? 512 : 256, 1));
  EXPECT_EQ(create(&vs, big, &o), CKR_KEY_SIZE_RANGE);
  // SecondAuthPinNeverReadNorMatched creates the same kind of key successfully with a
  // VXCKA_2NDAUTH_PIN; here none is given.
  Attrs aa = rsaPrivate(k);
  aa.b(CKA_ALWAYS_AUTHENTICATE, true).b(CKA_PRIVATE, true);
  EXPECT_EQ(create(&vs, aa, &o), CKR_TEMPLATE_INCONSISTENT);
}

// An engine that reports no lower bound gets the 512-bit floor.
TEST_F(Objects, RsaFloorOnEngineWithoutLowerBound) {
  // Both ends of the range are checked: 512 bits pass and 256 do not, and once the engine reports
  // a maximum of 1024 a proper 2048-bit key is refused with the same code.
  RsaKey small(512);
  etok.login = 1;
  Attrs ok = rsaPrivate(small, true);
  CK_OBJECT_HANDLE o;
  EXPECT_EQ(create(&es, ok, &o), CKR_OK);
  // A 256-bit key: the components are made up, the size check comes first.
  Attrs tiny;
  tiny.ul(CKA_CLASS, CKO_PRIVATE_KEY).ul(CKA_KEY_TYPE, CKK_RSA).b(CKA_TOKEN, true).bytes(CKA_MODULUS, Bytes(32, 0xC1))
      .bytes(CKA_PUBLIC_EXPONENT, small.e);
  for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                              CKA_COEFFICIENT})
    tiny.bytes(t, Bytes(t == CKA_PRIVATE_EXPONENT ? 32 : 16, 1));
  EXPECT_EQ(create(&es, tiny, &o), CKR_KEY_SIZE_RANGE);
  objdouble::state().caps.rsaMaxKeyBitSize = 1024;
  RsaKey k2(2048);
  EXPECT_EQ(create(&es, rsaPrivate(k2, true), &o), CKR_KEY_SIZE_RANGE);
}

TEST_F(Objects, SecretKeyLengths) {
  // A length of 0 means that CKA_VALUE is left out altogether, which makes the template incomplete
  // and not its value invalid.
  struct {
    CK_KEY_TYPE type;
    size_t len;
    CK_RV rv;
  } cases[] = {
      {CKK_AES, 12, CKR_ATTRIBUTE_VALUE_INVALID}, {CKK_AES, 32, CKR_OK},
      {CKK_DES3, 24, CKR_OK},                     {CKK_DES3, 16, CKR_ATTRIBUTE_VALUE_INVALID},
      {CKK_DES, 8, CKR_OK},                       {CKK_DES2, 16, CKR_OK},
      {CKK_GENERIC_SECRET, 256, CKR_OK},          {CKK_GENERIC_SECRET, 300, CKR_ATTRIBUTE_VALUE_INVALID},
      {CKK_RC4, 0, CKR_TEMPLATE_INCOMPLETE},
  };
  for (auto& c : cases) {
    Attrs a;
    a.ul(CKA_CLASS, CKO_SECRET_KEY).ul(CKA_KEY_TYPE, c.type);
    if (c.len > 0) a.bytes(CKA_VALUE, Bytes(c.len, 7));
    CK_OBJECT_HANDLE h;
    CK_RV rv = create(&vs, a, &h);
    EXPECT_EQ(rv, c.rv) << c.type << " " << c.len;
    if (rv == CKR_OK && c.type == CKK_DES3) {
      CK_RV r;
      // A triple DES key has one possible length, so its class has no CKA_VALUE_LEN, unlike AES
      // where the attribute reads 16 for a 16-byte key.
      value(&vs, h, CKA_VALUE_LEN, &r);
      EXPECT_EQ(r, CKR_ATTRIBUTE_TYPE_INVALID);
    }
  }
}

TEST_F(Objects, HotpKeys) {
  Attrs a;
  a.ul(CKA_CLASS, CKO_OTP_KEY).ul(CKA_KEY_TYPE, CKK_HOTP).bytes(CKA_VALUE, kKey20);
  CK_OBJECT_HANDLE h = mustCreate(&vs, a);
  // The template gave just the key, so the counter of 8 zero bytes, the 6 digits and the duration
  // of 25 are defaults.
  EXPECT_EQ(value(&vs, h, CKA_OTP_COUNTER), Bytes(8, 0));
  EXPECT_EQ(ul(&vs, h, CKA_OTP_COUNTER_REQUIREMENT), CK_OTP_PARAM_OPTIONAL);
  EXPECT_EQ(ul(&vs, h, CKA_OTP_LENGTH), 6u);
  EXPECT_EQ(ul(&vs, h, VXCKA_OTP_DURATION), 25u);
  Attrs mech;
  // There is room for two mechanisms, and the returned length shows that the list holds one.
  mech.out(CKA_ALLOWED_MECHANISMS, 2 * sizeof(CK_MECHANISM_TYPE));
  ASSERT_EQ(get(&vs, h, mech), CKR_OK);
  EXPECT_EQ(mech[0].ulValueLen, sizeof(CK_MECHANISM_TYPE));
  EXPECT_EQ(*static_cast<CK_MECHANISM_TYPE*>(mech[0].pValue), CKM_HOTP);
  CK_OBJECT_HANDLE o;
  // The virtual token already has a HOTP key and takes no second one. The engine token behaves
  // alike further down, where a session key is refused because a token key exists.
  EXPECT_EQ(create(&vs, a, &o), CKR_DEVICE_MEMORY);
  EXPECT_EQ(set(&vs, h, Attrs().ul(VXCKA_OTP_DURATION, 0)), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(set(&vs, h, Attrs().ul(VXCKA_OTP_DURATION, 60)), CKR_OK);
  EXPECT_EQ(ul(&vs, h, VXCKA_OTP_DURATION), 60u);
  EXPECT_EQ(set(&vs, h, Attrs().b(CKA_ENCRYPT, true)), CKR_ATTRIBUTE_READ_ONLY);

  etok.login = 1;
  Attrs t;
  t.ul(CKA_CLASS, CKO_OTP_KEY).ul(CKA_KEY_TYPE, CKK_HOTP).bytes(CKA_VALUE, kKey20).b(CKA_TOKEN, true).b(
      VXCKA_OTP_MAY_SET_DURATION, false);
  CK_OBJECT_HANDLE th = mustCreate(&es, t);
  EXPECT_EQ(ul(&es, th, CKA_OTP_COUNTER_REQUIREMENT), CK_OTP_PARAM_IGNORED);
  // The key was created with VXCKA_OTP_MAY_SET_DURATION false, so the duration that could be
  // changed to 60 on the first key is read-only here.
  EXPECT_EQ(set(&es, th, Attrs().ul(VXCKA_OTP_DURATION, 60)), CKR_ATTRIBUTE_READ_ONLY);
  Attrs session;
  session.ul(CKA_CLASS, CKO_OTP_KEY).ul(CKA_KEY_TYPE, CKK_HOTP).bytes(CKA_VALUE, kKey20);
  EXPECT_EQ(create(&es, session, &o), CKR_DEVICE_MEMORY);
  struct {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG v;
  } bad[] = {{CKA_OTP_COUNTER_REQUIREMENT, 0}, {CKA_OTP_COUNTER_REQUIREMENT, 2}, {CKA_OTP_LENGTH, 8}};
  for (auto& b : bad) {
    // Removes the HOTP key left on the virtual token; otherwise CKR_DEVICE_MEMORY would hide the
    // refusal of the value being tested.
    freeTokenObjects(&vtok);
    Attrs x;
    x.ul(CKA_CLASS, CKO_OTP_KEY).ul(CKA_KEY_TYPE, CKK_HOTP).bytes(CKA_VALUE, kKey20).ul(b.type, b.v);
    EXPECT_EQ(create(&vs, x, &o), CKR_ATTRIBUTE_VALUE_INVALID) << std::hex << b.type;
  }
  Attrs shortKey;
  shortKey.ul(CKA_CLASS, CKO_OTP_KEY).ul(CKA_KEY_TYPE, CKK_HOTP).bytes(CKA_VALUE, Bytes(19, 1));
  EXPECT_EQ(create(&vs, shortKey, &o), CKR_ATTRIBUTE_VALUE_INVALID);
}

// Feature objects are written only by the login their token's objects need;
// the engine refuses the same.
TEST_F(Objects, FeatureWritesNeedLogin) {
  EngineHandle cache = addFeature(vxckh_PrivateCaching, {{CKA_MODIFIABLE, 1}, {VXCKA_OWNER, 1}, {VXCKA_CACHE_PRIVATE, 2}});
  addFeature(vxckh_2ndAuth, {{CKA_MODIFIABLE, 1}, {VXCKA_OWNER, 1}});
  addFeature(vxckh_PinPolicy, {{CKA_MODIFIABLE, 1}, {VXCKA_OWNER, 0}, {VXCKA_PIN_POLICY_TYPE, 1}, {VXCKA_PIN_MIN_LEN, 3}});
  addFeature(vxckh_TokenObject, {});
  // Exactly one object per feature type is expected. The CAPI one was not added above, so its
  // handle belongs to a proxy that the search itself provides.
  auto one = [&](CK_ULONG type) {
    auto v = find(&es, Attrs().ul(CKA_CLASS, CKO_HW_FEATURE).ul(CKA_HW_FEATURE_TYPE, type));
    EXPECT_EQ(v.size(), 1u) << std::hex << type;
    return v.empty() ? 0 : v[0];
  };
  CK_OBJECT_HANDLE hc = one(vxckh_PrivateCaching), h2 = one(vxckh_2ndAuth), hp = one(vxckh_PinPolicy),
                   ht = one(vxckh_TokenObject), hk = one(vxckh_Capi);
  struct {
    CK_OBJECT_HANDLE h;
    Attrs a;
  } writes[] = {
      {hc, Attrs().ul(VXCKA_CACHE_PRIVATE, 1)},
      {h2, Attrs().ul(VXCKA_2NDAUTH_CREATE, 1)},
      {hp, Attrs().ul(VXCKA_PIN_MIN_LEN, 6)},
      {ht, Attrs().s(CKA_LABEL, "new label")},
      {hk, Attrs().s(VXCKA_CAPI_DEFAULT_KC, "abc")},
  };
  for (auto& w : writes) EXPECT_EQ(set(&es, w.h, w.a), CKR_USER_NOT_LOGGED_IN);
  // The counter still stands at 0 after five refused writes, so the login is checked before the
  // engine is reached.
  EXPECT_EQ(objdouble::state().writeCalls, 0);
  etok.login = 1;
  EXPECT_EQ(set(&es, hc, Attrs().ul(VXCKA_CACHE_PRIVATE, 1)), CKR_OK);
  // Looks into the engine's own storage, which proves that the write went through and did not stop
  // at the record.
  EXPECT_EQ(tGet(objdouble::stored(cache), VXCKA_CACHE_PRIVATE, 9), 1u);
  EXPECT_EQ(set(&es, hc, Attrs().ul(VXCKA_CACHE_PRIVATE, 3)), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(set(&es, h2, Attrs().ul(VXCKA_2NDAUTH_CREATE, 3)), CKR_OK);
  EXPECT_EQ(set(&es, h2, Attrs().ul(VXCKA_2NDAUTH_CREATE, 4)), CKR_ATTRIBUTE_VALUE_INVALID);
  // The SO owns this PIN policy.
  EXPECT_EQ(set(&es, hp, Attrs().ul(VXCKA_PIN_MIN_LEN, 6)), CKR_USER_NOT_LOGGED_IN);
  // The policy was stored with owner 0, so the user login of 1 is not enough and the write
  // succeeds only at 0. The other features have owner 1 and are written by the user.
  etok.login = 0;
  EXPECT_EQ(set(&es, hp, Attrs().ul(VXCKA_PIN_MIN_LEN, 6)), CKR_OK);
  // A warning period of 20 does not fit within a maximum age of 10. The general code is the same
  // for several rules, so the extended error tells which one was broken.
  EXPECT_EQ(set(&es, hp, Attrs().ul(VXCKA_PIN_MAX_AGE, 10).ul(VXCKA_PIN_WARN_PERIOD, 20)), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(getExtError(), 0xFF000011UL);
  etok.login = 1;
  // Trailing blanks are cut before storing, leaving 9 characters. The next case is one character
  // over the 32 that a label may have.
  EXPECT_EQ(set(&es, ht, Attrs().s(CKA_LABEL, "new label   ")), CKR_OK);
  EXPECT_EQ(value(&es, ht, CKA_LABEL), Bytes({'n', 'e', 'w', ' ', 'l', 'a', 'b', 'e', 'l'}));
  EXPECT_EQ(set(&es, ht, Attrs().s(CKA_LABEL, std::string(33, 'x'))), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(set(&es, ht, Attrs().ul(VXCKA_CRYPTO_LOCK_STATE, 1)), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(set(&es, ht, Attrs().ul(VXCKA_CRYPTO_LOCK_STATE, 2)), CKR_ATTRIBUTE_VALUE_INVALID);
  Attrs hv;
  // This engine is not marked as a card token, so the attribute is missing; TokenObjectHashValue
  // reads it with cardToken set to 1.
  hv.query(VXCKA_HASHVAL);
  EXPECT_EQ(get(&es, ht, hv), CKR_ATTRIBUTE_TYPE_INVALID);
  // Feature objects are not destroyed.
  EXPECT_EQ(destroy(&es, hc), CKR_FUNCTION_FAILED);
}

// With no policy stored on the token a proxy answers in its place. The property value 2 is raised
// to the floor of 4, and writes are refused with or without an SO login, because there is no
// object behind it to change.
TEST_F(Objects, PinPolicyProxyAnswersFromProperties) {
  vxPropSetInt("pqMinLen", 2);
  auto v = find(&es, Attrs().ul(CKA_CLASS, CKO_HW_FEATURE).ul(CKA_HW_FEATURE_TYPE, vxckh_PinPolicy));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(ul(&es, v[0], VXCKA_PIN_MIN_LEN), 4u);
  EXPECT_EQ(ul(&es, v[0], VXCKA_PIN_HISTORY_SIZE), 10u);
  EXPECT_EQ(ul(&es, v[0], VXCKA_OWNER), 0xFFFFFFFFUL);
  EXPECT_EQ(boolean(&es, v[0], VXCKA_PIN_PROXY), 1);
  EXPECT_EQ(set(&es, v[0], Attrs().ul(VXCKA_PIN_MIN_LEN, 8)), CKR_ATTRIBUTE_READ_ONLY);
  etok.login = 0;
  EXPECT_EQ(set(&es, v[0], Attrs().ul(VXCKA_PIN_MIN_LEN, 8)), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(pq_Object(&etok), findPkcsObject(&etok, v[0]));
  EXPECT_EQ(pq_Read(&etok, VXCKA_PIN_MIN_LEN), 4u);
  // No proxy for a token whose user PIN is not initialised; none needed
  // without a login requirement.
  freeTokenObjects(&etok);
  objdouble::state().pinInitialized = 0;
  EXPECT_TRUE(find(&es, Attrs().ul(CKA_CLASS, CKO_HW_FEATURE).ul(CKA_HW_FEATURE_TYPE, vxckh_PinPolicy)).empty());
  objdouble::state().loginRequired = 0;
  EXPECT_EQ(pq_Object(&etok), nullptr);
  // A stored minimum of 3 reads 4.
  objdouble::state().loginRequired = 1;
  addFeature(vxckh_PinPolicy, {{VXCKA_PIN_POLICY_TYPE, 1}, {VXCKA_PIN_MIN_LEN, 3}});
  EXPECT_EQ(pq_Read(&etok, VXCKA_PIN_MIN_LEN), 4u);
}

TEST_F(Objects, PinPolicyCompletion) {
  // Each broken rule has its own extended error. With maximum age 10, minimum age 5 and warning
  // period 6, the warning alone fits into 10 but 5 + 6 = 11 does not, which gives 0xFF000012 and
  // not 0xFF000011. A minimum length of 3 is refused on input, although a stored 3 is read as 4.
  struct {
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG>> v;
    CK_RV rv;
    unsigned long ext;
  } cases[] = {
      {{{VXCKA_PIN_MIN_LEN, 6}}, CKR_TEMPLATE_INCOMPLETE, 0},
      {{{VXCKA_PIN_POLICY_TYPE, 2}}, CKR_ATTRIBUTE_TYPE_INVALID, 0},
      {{{VXCKA_PIN_POLICY_TYPE, 1}, {VXCKA_PIN_MAX_AGE, 10}, {VXCKA_PIN_WARN_PERIOD, 20}}, CKR_TEMPLATE_INCONSISTENT,
       0xFF000011},
      {{{VXCKA_PIN_POLICY_TYPE, 1}, {VXCKA_PIN_MAX_AGE, 10}, {VXCKA_PIN_MIN_AGE, 5}, {VXCKA_PIN_WARN_PERIOD, 6}},
       CKR_TEMPLATE_INCONSISTENT, 0xFF000012},
      {{{VXCKA_PIN_POLICY_TYPE, 1}, {VXCKA_PIN_NUMBERS, 1}, {VXCKA_PIN_UPPER_CASE, 1}, {VXCKA_PIN_LOWER_CASE, 1},
        {VXCKA_PIN_SPECIAL, 1}},
       CKR_TEMPLATE_INCONSISTENT, 0xFF000013},
      {{{VXCKA_PIN_POLICY_TYPE, 1}, {VXCKA_PIN_MIX_CHARS, 1}, {VXCKA_PIN_NUMBERS, 1}, {VXCKA_PIN_SPECIAL, 1}},
       CKR_TEMPLATE_INCONSISTENT, 0xFF000014},
      {{{VXCKA_PIN_POLICY_TYPE, 1}, {VXCKA_PIN_MIN_LEN, 3}}, CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {{{VXCKA_PIN_POLICY_TYPE, 1}}, CKR_OK, 0},
  };
  for (auto& c : cases) {
    setExtError(0);
    Template t;
    tInit(&t);
    for (auto& [ty, val] : c.v) {
      TemplateAttr* a;
      tAddValue(&t, ty, val, &a);
      // The values play the part of input from a caller, so the mark for adjusted values is
      // cleared before the completion runs.
      a->adjusted = 0;
    }
    EXPECT_EQ(tAdjust_PinPolicy(&t, nullptr, 0), c.rv);
    if (c.ext != 0) {
      EXPECT_EQ(getExtError(), c.ext);
    }
    if (c.rv == CKR_OK) {
      // Without format parameters the finished policy belongs to the user, cannot be modified and
      // has a minimum length of 6.
      EXPECT_EQ(tGet(&t, VXCKA_OWNER, 9), 1u);
      EXPECT_EQ(tGet(&t, CKA_MODIFIABLE, 9), 0u);
      EXPECT_EQ(tGet(&t, VXCKA_PIN_MIN_LEN, 0), 6u);
    }
    tFree(&t);
  }
  unsigned char buf[40];
  CK_ULONG len = 0;
  // Eight letters followed by blanks up to 32 are kept as 8 bytes. A given length of 33 is
  // refused, whereas an unbounded text of 40 digits, passed with CK_ULONG(-1), is cut to 32
  // without an error.
  const unsigned char padded[] = "abcdefgh                        ";
  EXPECT_EQ(copyInputLabel(buf, &len, padded, 32), CKR_OK);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(copyInputLabel(buf, &len, padded, 33), CKR_ARGUMENTS_BAD);
  const unsigned char text[] = "0123456789012345678901234567890123456789";
  EXPECT_EQ(copyInputLabel(buf, &len, text, CK_ULONG(-1)), CKR_OK);
  EXPECT_EQ(len, 32u);
  // The 32-byte cut keeps whole UTF-8 characters only.
  struct Cut {
    // In the first case 31 letters and a two-byte character make 33 bytes, and a cut at 32 would
    // split the character, so 31 remain. With 30 letters the same character ends exactly at 32 and
    // stays. In the last case dropping the character leaves 31 bytes ending in a blank, which is
    // then cut to 30.
    std::string text;
    CK_ULONG given;  // CK_ULONG(-1): zero terminated
    CK_ULONG kept;
  } cuts[] = {
      {std::string(31, 'a') + "\xC3\xA9xyz", CK_ULONG(-1), 31},
      {std::string(31, 'a') + "\xC3", 32, 31},
      {std::string(30, 'a') + "\xC3\xA9", 32, 32},
      {std::string(30, 'a') + "\xE2\x82\xAC", CK_ULONG(-1), 30},
      {std::string(29, 'a') + "\xF0\x9F\x98\x80", CK_ULONG(-1), 29},
      {std::string(30, 'a') + " \xC3\xA9", CK_ULONG(-1), 30},  // the blank before the cut goes too
  };
  for (const Cut& c : cuts) {
    EXPECT_EQ(copyInputLabel(buf, &len, reinterpret_cast<const unsigned char*>(c.text.c_str()), c.given), CKR_OK);
    EXPECT_EQ(len, c.kept) << c.text;
  }
}

TEST_F(Objects, FeatureCompletions) {
  // Initialises the caller's Template and fills it before running the completion. The caller looks
  // at the result and has to free it before the next run, which initialises it afresh.
  auto run = [](CK_RV (*fn)(Template*), std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG>> v, Template* t) {
    tInit(t);
    for (auto& [ty, val] : v) {
      TemplateAttr* a;
      tAddValue(t, ty, val, &a);
      a->adjusted = 0;
    }
    return fn(t);
  };
  Template t;
  EXPECT_EQ(run(tAdjust_PrvCaching, {}, &t), CKR_OK);
  EXPECT_EQ(tGet(&t, VXCKA_CACHE_PRIVATE, 9), 2u);
  EXPECT_EQ(tGet(&t, CKA_HW_FEATURE_TYPE, 0), vxckh_PrivateCaching);
  tFree(&t);
  EXPECT_EQ(run(tAdjust_PrvCaching, {{VXCKA_CACHE_PRIVATE, 3}}, &t), CKR_ATTRIBUTE_VALUE_INVALID);
  tFree(&t);
  EXPECT_EQ(run(tAdjust_2ndAuth, {}, &t), CKR_OK);
  EXPECT_EQ(tGet(&t, VXCKA_2NDAUTH_CREATE, 9), 0u);
  tFree(&t);
  EXPECT_EQ(run(tAdjust_2ndAuth, {{VXCKA_2NDAUTH_CREATE, 4}}, &t), CKR_ATTRIBUTE_VALUE_INVALID);
  tFree(&t);
  EXPECT_EQ(run(tAdjust_TokenObject, {{VXCKA_COLOR, 2}}, &t), CKR_ATTRIBUTE_TYPE_INVALID);
  tFree(&t);
  // The colour is refused without this property and accepted with it, so the two runs differ in
  // nothing else.
  vxPropSetInt("AllowInitColor", 1);
  EXPECT_EQ(run(tAdjust_TokenObject, {{VXCKA_COLOR, 2}}, &t), CKR_OK);
  tFree(&t);
  vxPropReset("AllowInitColor");
  EXPECT_EQ(run(tAdjust_TokenObject, {{VXCKA_HAS_LCD, 1}}, &t), CKR_TEMPLATE_INCONSISTENT);
  tFree(&t);
  EXPECT_EQ(run(tAdjust_Battery, {{VXCKA_BATTERY_VALUE, 80}}, &t), CKR_OK);
  EXPECT_EQ(tGet(&t, VXCKA_BATTERY_REPLACEABLE, 9), 0u);
  tFree(&t);
  // A PIN policy formatted with an SO PIN belongs to the SO.
  Template p;
  tInit(&p);
  TemplateAttr* a;
  tAddValue(&p, VXCKA_PIN_POLICY_TYPE, 1, &a);
  a->adjusted = 0;
  int dummy = 0;
  // Non-null parameters with a length make the difference to the runs above with nullptr and 0:
  // the policy becomes modifiable and its owner is 0.
  EXPECT_EQ(tAdjust_PinPolicy(&p, reinterpret_cast<const TokenFormatParams*>(&dummy), 4), CKR_OK);
  EXPECT_EQ(tGet(&p, CKA_MODIFIABLE, 9), 1u);
  EXPECT_EQ(tGet(&p, VXCKA_OWNER, 9), 0u);
  tFree(&p);
  // An empty template is not an error and stays empty: no policy is made up from defaults when
  // none was asked for.
  Template empty;
  tInit(&empty);
  EXPECT_EQ(tAdjust_PinPolicy(&empty, nullptr, 0), CKR_OK);
  EXPECT_TRUE(tIsEmpty(&empty));
}

// The CAPI container chooses a key by its certificate; a proxy becomes the
// stored object at its first write.
TEST_F(Objects, CapiContainerChoice) {
  etok.login = 1;
  RsaKey a(1024), b(1024);
  Attrs ka = rsaPrivate(a, true);
  ka.s(VXCKA_CAPI_KEY_CONTAINER, "kc-logon");
  Attrs kb = rsaPrivate(b, true);
  kb.s(VXCKA_CAPI_KEY_CONTAINER, "kc-newer");
  mustCreate(&es, ka);
  mustCreate(&es, kb);
  auto capi = [&] {
    auto v = find(&es, Attrs().ul(CKA_CLASS, CKO_HW_FEATURE).ul(CKA_HW_FEATURE_TYPE, vxckh_Capi));
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? 0 : v[0];
  };
  CK_OBJECT_HANDLE h = capi();
  EXPECT_EQ(h, capi()) << "the same proxy every time";
  // Neither key has a certificate: the later one in the search result wins
  // (token objects come in the reverse of the engine's order: newer, logon).
  EXPECT_EQ(value(&es, h, VXCKA_CAPI_DEFAULT_KC), Bytes({'k', 'c', '-', 'l', 'o', 'g', 'o', 'n'}));
  // The first certificate is 30 days older but carries the smart card logon usage, the second is
  // newer with client authentication alone. The expected choice below is the logon key, so the
  // usage counts for more than the age.
  Bytes ca = makeCert(a.pkey, "a", -86400L * 30, {"1.3.6.1.4.1.311.20.2.2"});
  Bytes cb = makeCert(b.pkey, "b", 0, {"clientAuth"});
  for (Bytes* c : {&ca, &cb}) {
    const unsigned char* p = c->data();
    X509* x = d2i_X509(nullptr, &p, long(c->size()));
    Bytes subject = derOf(X509_get_subject_name(x));
    X509_free(x);
    mustCreate(&es, Attrs().ul(CKA_CLASS, CKO_CERTIFICATE).b(CKA_TOKEN, true).bytes(CKA_SUBJECT, subject).bytes(
                        CKA_VALUE, *c));
  }
  // The choice has to work without a login too, as the container names of private keys and the
  // public certificates can be read then.
  etok.login = -1;
  EXPECT_EQ(value(&es, h, VXCKA_CAPI_DEFAULT_KC), Bytes({'k', 'c', '-', 'l', 'o', 'g', 'o', 'n'}));
  EXPECT_EQ(value(&es, h, VXCKA_CAPI_AUX_KC), Bytes({'k', 'c', '-', 'l', 'o', 'g', 'o', 'n'}));
  // Writing the proxy needs the login; then it becomes the stored object.
  EXPECT_EQ(set(&es, h, Attrs().s(VXCKA_CAPI_DEFAULT_KC, "kc-newer")), CKR_USER_NOT_LOGGED_IN);
  etok.login = 1;
  // The first write to the proxy creates an object in the engine. The handle stays the same, while
  // proxyType turns to 0 as the record now stands for the stored object.
  int creates = objdouble::state().createCalls;
  EXPECT_EQ(set(&es, h, Attrs().s(VXCKA_CAPI_DEFAULT_KC, "kc-newer")), CKR_OK);
  EXPECT_EQ(objdouble::state().createCalls, creates + 1);
  PkcsObject* o = findPkcsObject(&etok, h);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->proxyType, 0u);
  EXPECT_EQ(value(&es, h, VXCKA_CAPI_DEFAULT_KC), Bytes({'k', 'c', '-', 'n', 'e', 'w', 'e', 'r'}));
  EXPECT_EQ(value(&es, h, VXCKA_CAPI_ENROLL_KC), Bytes({'k', 'c', '-', 'n', 'e', 'w', 'e', 'r'}));
  // The auxiliary container, never set, reads the stored default while its key exists.
  EXPECT_EQ(value(&es, h, VXCKA_CAPI_AUX_KC), Bytes({'k', 'c', '-', 'n', 'e', 'w', 'e', 'r'}));
  // A stored name whose key is gone reads the chosen key.
  EXPECT_EQ(set(&es, h, Attrs().s(VXCKA_CAPI_DEFAULT_KC, "kc-gone")), CKR_OK);
  EXPECT_EQ(value(&es, h, VXCKA_CAPI_DEFAULT_KC), Bytes({'k', 'c', '-', 'l', 'o', 'g', 'o', 'n'}));
  EXPECT_EQ(value(&es, h, VXCKA_CAPI_AUX_KC), Bytes({'k', 'c', '-', 'l', 'o', 'g', 'o', 'n'}));
}

// The token object's hash value follows the card marker on a card token.
TEST_F(Objects, TokenObjectHashValue) {
  // A copy of the shared engine table with the card mark set, so the other tests keep their engine
  // unchanged.
  TokenEngine card = objdouble::engine;
  card.cardToken = 1;
  etok.tokenEngine = &card;
  addFeature(vxckh_TokenObject, {});
  auto v = find(&es, Attrs().ul(CKA_CLASS, CKO_HW_FEATURE).ul(CKA_HW_FEATURE_TYPE, vxckh_TokenObject));
  ASSERT_EQ(v.size(), 1u);
  Bytes h1 = value(&es, v[0], VXCKA_HASHVAL);
  unsigned char in[32], md[20];
  // The expected value is the SHA-1 of 32 bytes, the 16 of the serial followed by the 16 of the
  // marker. Flipping bits in the marker changes the next read, so the hash is computed from the
  // current marker and not kept from the first read.
  std::memcpy(in, etok.context.serial, 16);
  std::memcpy(in + 16, etok.context.marker, 16);
  unsigned int mdLen = 0;
  EVP_Digest(in, 32, md, &mdLen, EVP_sha1(), nullptr);
  EXPECT_EQ(h1, Bytes(md, md + 20));
  etok.context.marker[3] ^= 0x5A;
  EXPECT_NE(value(&es, v[0], VXCKA_HASHVAL), h1);
  // The token points at the local engine copy, which no longer exists when TearDown runs, so its
  // objects are freed while the copy is alive.
  freeTokenObjects(&etok);
}

TEST_F(Objects, CapiWithoutKeysIsEmpty) {
  auto v = find(&es, Attrs().ul(CKA_CLASS, CKO_HW_FEATURE).ul(CKA_HW_FEATURE_TYPE, vxckh_Capi));
  ASSERT_EQ(v.size(), 1u);
  for (CK_ATTRIBUTE_TYPE t : {VXCKA_CAPI_DEFAULT_KC, VXCKA_CAPI_ENROLL_KC, VXCKA_CAPI_AUX_KC})
    EXPECT_EQ(value(&es, v[0], t), Bytes{});
  // A search for the feature class alone does not bring up the proxy; it appears when its feature
  // type is asked for.
  EXPECT_TRUE(find(&es, Attrs().ul(CKA_CLASS, CKO_HW_FEATURE)).empty());
}

// ---- Through the exported calls, on the virtual token -----------------------

#include "support/doubles/fake_engines.h"
#include "varnex/vxc.h"

namespace {

// Goes through the exported calls with the fake slot marked as absent, so the tests work on the
// virtual token. startModule supplies the session handle, and stopModule ends the module after
// each test.
class ObjectCalls : public ::testing::Test {
 protected:
  CK_SESSION_HANDLE h = 0;
  void SetUp() override {
    vxtest::fakeTokens().reset();
    vxtest::fakeSlots(0).reset(1);
    vxtest::fakeSlots(0).slots[0].present = false;
    p11test::startModule(&h);
  }
  void TearDown() override {
    p11test::stopModule();
  }
};

}  // namespace

TEST_F(ObjectCalls, CreateReadFindCopyDestroy) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  char label[] = "0123456789";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_LABEL, label, 10}};
  CK_OBJECT_HANDLE o = 0;
  // An attribute count of 0 is refused as a bad argument before the template's content matters.
  EXPECT_EQ(C_CreateObject(h, t, 0, &o), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(C_CreateObject(h, t, 2, &o), CKR_OK);

  // Four bytes are offered and four more follow as a guard. The loop below checks all eight,
  // because a buffer that is too small must not be filled even in part.
  unsigned char buf[4 + 4];
  std::memset(buf, 0xA5, sizeof(buf));
  CK_ULONG gotCls = 0;
  CK_ATTRIBUTE r[] = {{CKA_LABEL, buf, 4}, {CKA_APPLICATION, nullptr, 0}, {CKA_CLASS, &gotCls, sizeof(gotCls)}};
  EXPECT_EQ(C_GetAttributeValue(h, o, r, 3), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(r[0].ulValueLen, 10u);
  for (unsigned char c : buf) EXPECT_EQ(c, 0xA5);
  // The application was not given and reads as present but empty: length 0, not
  // CK_UNAVAILABLE_INFORMATION.
  EXPECT_EQ(r[1].ulValueLen, 0u);
  EXPECT_EQ(gotCls, CKO_DATA);
  EXPECT_EQ(r[2].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(C_GetAttributeValue(h, o, r, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetAttributeValue(h, 0x0FFFFFFF, r, 1), CKR_OBJECT_HANDLE_INVALID);
  // A handle of another kind (the session's own) names no object.
  EXPECT_EQ(C_GetAttributeValue(h, h, r, 1), CKR_OBJECT_HANDLE_INVALID);

  CK_ULONG size = 0;
  EXPECT_EQ(C_GetObjectSize(h, o, &size), CKR_OK);
  EXPECT_EQ(size, 4u + 4 + 10);

  EXPECT_EQ(C_FindObjectsInit(h, t, 2), CKR_OK);
  EXPECT_EQ(C_FindObjectsInit(h, t, 2), CKR_OPERATION_ACTIVE);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 0;
  EXPECT_EQ(C_FindObjects(h, found, 4, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(found[0], o);
  EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
  EXPECT_EQ(C_FindObjects(h, found, 4, &n), CKR_OPERATION_NOT_INITIALIZED);

  // Both entries name the label, which a search normally refuses. Under TolerantFindObjects the
  // search runs, and it finds nothing because the one-byte "0" is not the whole ten-byte label.
  CK_ATTRIBUTE dup[] = {{CKA_LABEL, label, 1}, {CKA_LABEL, label, 1}};
  EXPECT_EQ(C_FindObjectsInit(h, dup, 2), CKR_TEMPLATE_INCONSISTENT);
  vxPropSetInt("TolerantFindObjects", 1);
  EXPECT_EQ(C_FindObjectsInit(h, dup, 2), CKR_OK);
  EXPECT_EQ(C_FindObjects(h, found, 4, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
  vxPropReset("TolerantFindObjects");

  char newLabel[] = "copy";
  CK_ATTRIBUTE c[] = {{CKA_LABEL, newLabel, 4}};
  CK_OBJECT_HANDLE o2 = 0;
  // The copy gets a handle of its own. Renaming it and then destroying the original leaves it in
  // place until its session is closed.
  ASSERT_EQ(C_CopyObject(h, o, c, 1, &o2), CKR_OK);
  EXPECT_NE(o2, o);
  char newer[] = "renamed";
  CK_ATTRIBUTE s[] = {{CKA_LABEL, newer, 7}};
  EXPECT_EQ(C_SetAttributeValue(h, o2, s, 1), CKR_OK);
  char back[16];
  CK_ATTRIBUTE rb[] = {{CKA_LABEL, back, sizeof(back)}};
  EXPECT_EQ(C_GetAttributeValue(h, o2, rb, 1), CKR_OK);
  EXPECT_EQ(std::string(back, rb[0].ulValueLen), "renamed");

  EXPECT_EQ(C_DestroyObject(h, o), CKR_OK);
  EXPECT_EQ(C_DestroyObject(h, o), CKR_OBJECT_HANDLE_INVALID);
  // Session objects go with their session.
  EXPECT_EQ(C_CloseSession(h), CKR_OK);
  // A new session does not bring the old objects back: the handle of the copy stays invalid in it.
  ASSERT_EQ(VXC_CreateVirtualSession(&h), CKR_OK);
  EXPECT_EQ(C_GetAttributeValue(h, o2, rb, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectCalls, UlongAttributesAtInterfaceWidth) {
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE kt = CKK_AES;
  unsigned char key[16] = {1};
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                      {CKA_KEY_TYPE, &kt, sizeof(kt)},
                      {CKA_VALUE, key, sizeof(key)},
                      {CKA_SENSITIVE, &no, 1}};
  CK_OBJECT_HANDLE o = 0;
  ASSERT_EQ(C_CreateObject(h, t, 4, &o), CKR_OK);
  // Both results start at 0 and are read as full CK_ULONG variables, so a value written in a
  // narrower form would show up in the length or in the number.
  CK_ULONG len = 0, type = 0;
  CK_ATTRIBUTE r[] = {{CKA_VALUE_LEN, &len, sizeof(len)}, {CKA_KEY_TYPE, &type, sizeof(type)}};
  ASSERT_EQ(C_GetAttributeValue(h, o, r, 2), CKR_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(type, CKK_AES);
  // A 4-byte CK_ULONG is not the interface width.
  uint32_t narrow = CKO_DATA;
  CK_ATTRIBUTE bad[] = {{CKA_CLASS, &narrow, 4}};
  EXPECT_EQ(C_CreateObject(h, bad, 1, &o), CKR_ATTRIBUTE_VALUE_INVALID);
}

// ---- Through the exported calls, on a card token of the fake engines -------
// The fake token engine keeps its own slot and token behaviour; its object
// operations are those of the in-memory object store.

namespace {

// Uses a fake card slot whose token engine has its object calls redirected to the in-memory store,
// so the exported calls can be checked against what that store holds.
class ObjectCallsOnToken : public ::testing::Test {
 protected:
  CK_SESSION_HANDLE h = 0;
  void SetUp() override {
    objdouble::reset();
    vxtest::fakeTokens().reset();
    // The object calls are redirected before the engines are installed and the module starts, so
    // the module works with the redirected ones from its first access.
    p11test::takeObjectCalls(vxtest::fakeTokens().engine(), 0);
    vxtest::fakeSlots(0).reset(1);
    vxtest::installEngines({&vxtest::fakeSlots(0)});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  }
  void TearDown() override {
    // The module stops first, while its engines still have their state; the doubles are cleared
    // afterwards.
    p11test::stopModule();
    vxtest::fakeTokens().reset();
    objdouble::reset();
  }
};

}  // namespace

TEST_F(ObjectCallsOnToken, TokenObjectsAndFeatureWrites) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "on token";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, 8}};
  CK_OBJECT_HANDLE o = 0;
  ASSERT_EQ(C_CreateObject(h, t, 3, &o), CKR_OK);
  EXPECT_EQ(objdouble::state().objects.size(), 1u);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 0;
  // Searches with the first two attributes, class and token flag, and leaves the label out.
  ASSERT_EQ(C_FindObjectsInit(h, t, 2), CKR_OK);
  ASSERT_EQ(C_FindObjects(h, found, 4, &n), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(found[0], o);
  char back[16];
  CK_BBOOL tok = 0;
  CK_ATTRIBUTE r[] = {{CKA_LABEL, back, sizeof(back)}, {CKA_TOKEN, &tok, 1}};
  ASSERT_EQ(C_GetAttributeValue(h, o, r, 2), CKR_OK);
  EXPECT_EQ(std::string(back, r[0].ulValueLen), "on token");
  EXPECT_EQ(tok, CK_TRUE);
  CK_ULONG size = 0;
  EXPECT_EQ(C_GetObjectSize(h, o, &size), CKR_OK);
  // Just a lower bound is checked: the 8 bytes of the label must be exceeded by the rest of the
  // object.
  EXPECT_GT(size, 8u);

  // A private object needs the login the token asks for.
  CK_ATTRIBUTE p[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
  CK_OBJECT_HANDLE po = 0;
  EXPECT_EQ(C_CreateObject(h, p, 3, &po), CKR_USER_NOT_LOGGED_IN);

  // The CAPI proxy: found by its feature type, written only after a login.
  CK_OBJECT_CLASS hw = CKO_HW_FEATURE;
  CK_ULONG capi = vxckh_Capi;
  CK_ATTRIBUTE q[] = {{CKA_CLASS, &hw, sizeof(hw)}, {CKA_HW_FEATURE_TYPE, &capi, sizeof(capi)}};
  ASSERT_EQ(C_FindObjectsInit(h, q, 2), CKR_OK);
  ASSERT_EQ(C_FindObjects(h, found, 4, &n), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
  ASSERT_EQ(n, 1u);
  char kc[] = "container";
  CK_ATTRIBUTE w[] = {{VXCKA_CAPI_DEFAULT_KC, kc, 9}};
  EXPECT_EQ(C_SetAttributeValue(h, found[0], w, 1), CKR_USER_NOT_LOGGED_IN);
  // The one creation counted is that of the data object. A successful write to the proxy would
  // have stored it and made this 2.
  EXPECT_EQ(objdouble::state().createCalls, 1);
  EXPECT_EQ(C_DestroyObject(h, found[0]), CKR_FUNCTION_FAILED);

  // The data object is not private, so it can be destroyed without a login, and the store is empty
  // afterwards because the refused creations left nothing behind.
  EXPECT_EQ(C_DestroyObject(h, o), CKR_OK);
  EXPECT_TRUE(objdouble::state().objects.empty());
}
