// Helper exports: the product text, RSA key lists, key and certificate
// pairing with OpenSSL-made certificates, the special-key choices, and the
// software token helpers (free soft slot, plug-in of token files with its
// undo, wiping) on real token files in soft slots.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "PKCS11/PkcsObject.h"
#include "support/doubles/login_engine.h"
#include "varnex/kral.h"
#include "varnex/vxc.h"
#include "varnex/vxprop.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Casts the const away because the PKCS#11 calls take non-const pointers. The result points into
// the string, so the string must outlive the call. A temporary such as P(std::string("bound"))
// lasts just until the end of the full expression, which covers the call it is passed to.
CK_UTF8CHAR_PTR P(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

TEST(HelperExports, ProductText) {
  char buf[64];
  // The text has 22 characters and its zero makes 23, so a length of 22 is the largest that must
  // still be refused. The failed call reports the needed 23 in len.
  CK_ULONG len = 22;
  EXPECT_EQ(vxGetProductInfo(buf, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 23u);
  len = 0;
  // With no buffer the call is a size query: the incoming 0 is not judged as a capacity, and len
  // comes back as 23, which the next call then passes as an exact fit.
  EXPECT_EQ(vxGetProductInfo(nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 23u);
  ASSERT_EQ(vxGetProductInfo(buf, &len), CKR_OK);
  EXPECT_STREQ(buf, "Varnex Suite 5.00.44-0");
  EXPECT_EQ(vxGetProductInfo(buf, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(vxUpdatePathForTalvorShared(), CKR_OK);
}

// Returns a key number as big-endian bytes without leading zeros, the form PKCS#11 uses for big
// integers; a public exponent of 65537 becomes 01 00 01. OpenSSL allocates the BIGNUM because b
// starts as null, so it is freed here.
Bytes bn(const EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &b), 1);
  Bytes out(BN_num_bytes(b));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

// A self-signed certificate of the key, valid from notBefore (seconds from now).
Bytes certificate(EVP_PKEY* key, long notBefore, bool agentEku, const char* cn) {
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which the extension added below
  // requires.
  X509_set_version(x, 2);
  // The serial follows from the start offset, so -60 gives 940 and -7200 gives -6200. Certificates
  // with different offsets therefore differ in serial as well as in date.
  ASN1_INTEGER_set(X509_get_serialNumber(x), notBefore + 1000);
  X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
  // The validity is one day from notBefore. Even the offset -86000 used below leaves 400 seconds,
  // so that certificate is old but not yet expired; an offset below -86400 would give an expired
  // one.
  X509_gmtime_adj(X509_getm_notAfter(x), notBefore + 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The issuer is copied from the subject, so the CN must already be in the name. The name pointer
  // belongs to the certificate and is not freed.
  X509_set_issuer_name(x, name);
  // When set, the certificate is limited to clientAuth. When not set, it has no extended key usage
  // at all, which is a different case from a usage list that lacks a purpose.
  if (agentEku) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, "clientAuth");
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so this one still has to be freed here.
    X509_EXTENSION_free(ext);
  }
  // Signing comes after the fields and the extension are in place, because the signature covers
  // them; a later change would invalidate it.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  // A null output pointer makes OpenSSL allocate the DER buffer, which is copied into the result
  // and then released with OPENSSL_free.
  int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// Gives each test a single token on the in-memory login engine and a read/write session with the
// user logged in. Tests put keys and certificates on it through storeKey and storeCert, then call
// the helper exports on the same session.
class Helpers : public ::testing::Test {
 protected:
  // The double is reset, given its token object and installed before C_Initialize, so the module
  // starts up on it and not on the regular engines.
  void SetUp() override {
    logindouble::reset();
    logindouble::addTokenObject({{VXCKA_HAS_SO, 1}, {VXCKA_USER_PIN_AGE, 0}}, "Helper token");
    logindouble::install(1);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Room for one slot: if more than one held a token, C_GetSlotList would answer
    // CKR_BUFFER_TOO_SMALL and the setup would stop.
    CK_ULONG n = 1;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
    ASSERT_EQ(C_Login(rw, CKU_USER, P("user1234"), 8), CKR_OK);
  }
  // The module is finalised while the double is still installed; the regular engines return and
  // the stored objects go only after that.
  void TearDown() override {
    C_Finalize(nullptr);
    vxtest::restoreEngines();
    objdouble::reset();
    for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
  }
  // The fixture keeps the key and frees it in TearDown, so callers must not free it.
  EVP_PKEY* newKey() {
    EVP_PKEY* k = EVP_RSA_gen(1024);
    keys.push_back(k);
    return k;
  }
  // Stores the whole RSA key, CRT values included, as a private token object. The attributes point
  // at the local byte vectors, so those must stay alive and unresized until C_CreateObject
  // returns. An empty container name leaves the container attribute out instead of storing an
  // empty one.
  CK_OBJECT_HANDLE storeKey(EVP_PKEY* k, const std::string& container) {
    const CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    const CK_KEY_TYPE kt = CKK_RSA;
    const CK_BBOOL yes = CK_TRUE;
    Bytes n = bn(k, OSSL_PKEY_PARAM_RSA_N), e = bn(k, OSSL_PKEY_PARAM_RSA_E), d = bn(k, OSSL_PKEY_PARAM_RSA_D),
          p = bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1), q = bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2),
          dp = bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2),
          qi = bn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls},
                                   {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&kt), sizeof kt},
                                   {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                                   {CKA_PRIVATE, const_cast<CK_BBOOL*>(&yes), 1},
                                   {CKA_SIGN, const_cast<CK_BBOOL*>(&yes), 1},
                                   {CKA_MODULUS, n.data(), n.size()},
                                   {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                                   {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                                   {CKA_PRIME_1, p.data(), p.size()},
                                   {CKA_PRIME_2, q.data(), q.size()},
                                   {CKA_EXPONENT_1, dp.data(), dp.size()},
                                   {CKA_EXPONENT_2, dq.data(), dq.size()},
                                   {CKA_COEFFICIENT, qi.data(), qi.size()}};
    if (!container.empty()) t.push_back({VXCKA_CAPI_KEY_CONTAINER, const_cast<char*>(container.data()), container.size()});
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(rw, t.data(), t.size(), &h), CKR_OK);
    return h;
  }
  // Stores the DER with the subject taken from the certificate itself, so the two attributes
  // agree.
  CK_OBJECT_HANDLE storeCert(const Bytes& der) {
    const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    const CK_CERTIFICATE_TYPE ct = CKC_X_509;
    const CK_BBOOL yes = CK_TRUE;
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate
    // variable.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    unsigned char* subj = nullptr;
    int sl = i2d_X509_NAME(X509_get_subject_name(x), &subj);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls},
                        {CKA_CERTIFICATE_TYPE, const_cast<CK_CERTIFICATE_TYPE*>(&ct), sizeof ct},
                        {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                        {CKA_SUBJECT, subj, CK_ULONG(sl)},
                        {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(rw, t, 5, &h), CKR_OK);
    OPENSSL_free(subj);
    X509_free(x);
    return h;
  }
  std::vector<EVP_PKEY*> keys;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE rw = 0;
};

TEST_F(Helpers, ListKeysCountsAndCopies) {
  logindouble::addPrivateKey(false);
  logindouble::addPrivateKey(false);
  CK_ULONG n = 0;
  ASSERT_EQ(vxListKeys(rw, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  CK_OBJECT_HANDLE list[2] = {0, 0};
  // One place for two keys: the call fails but sets n to 2, and the next call uses that value as
  // its capacity.
  n = 1;
  EXPECT_EQ(vxListKeys(rw, list, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(vxListKeys(rw, list, &n), CKR_OK);
  EXPECT_NE(list[0], 0u);
  // Only distinct, non-zero handles are expected; the order of the list is left open.
  EXPECT_NE(list[0], list[1]);
  EXPECT_EQ(vxListKeys(rw, list, nullptr), CKR_ARGUMENTS_BAD);
  // Listed without a login too (the shadow class).
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  n = 0;
  ASSERT_EQ(vxListKeys(rw, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
}

TEST_F(Helpers, CertificatesAndKeysPairByModulus) {
  EVP_PKEY* k1 = newKey();
  EVP_PKEY* k2 = newKey();
  const CK_OBJECT_HANDLE key1 = storeKey(k1, "");
  const CK_OBJECT_HANDLE key2 = storeKey(k2, "");
  // The certificate with the latest start is stored second of three, so picking the first or the
  // last one found would not pass. The newest notBefore has to decide: -60 against -7200 and
  // -86000.
  const CK_OBJECT_HANDLE older = storeCert(certificate(k1, -7200, false, "older"));
  const CK_OBJECT_HANDLE newer = storeCert(certificate(k1, -60, false, "newer"));
  const CK_OBJECT_HANDLE oldest = storeCert(certificate(k1, -86000, false, "oldest"));
  CK_OBJECT_HANDLE h = 99;
  ASSERT_EQ(vxGetCertificateOfKey(rw, key1, &h), CKR_OK);
  EXPECT_EQ(h, newer);
  (void)older;
  (void)oldest;
  // A key without a certificate is not an error: the call succeeds and gives handle 0. The preset
  // 99 shows that the 0 was written by the call.
  h = 99;
  ASSERT_EQ(vxGetCertificateOfKey(rw, key2, &h), CKR_OK);
  EXPECT_EQ(h, 0u);
  h = 0;
  // In the other direction, an older certificate still leads to its key, although the key itself
  // answers with the newer one.
  ASSERT_EQ(vxGetKeyOfCertificate(rw, older, &h), CKR_OK);
  EXPECT_EQ(h, key1);
  // The check follows the pairing above: key1 has certificates and passes, key2 has none and
  // fails. Handle 0 is refused here, whereas vxSetSpecialKey takes it as a request to clear the
  // choice.
  EXPECT_EQ(vxCheckSetSpecialKey(rw, key1, VXCKA_CAPI_DEFAULT_KC), CKR_OK);
  EXPECT_EQ(vxCheckSetSpecialKey(rw, key2, VXCKA_CAPI_DEFAULT_KC), CKR_FUNCTION_FAILED);
  EXPECT_EQ(vxCheckSetSpecialKey(rw, 0, VXCKA_CAPI_DEFAULT_KC), CKR_KEY_HANDLE_INVALID);
}

// The client certificate starts later (-60 against -3600), so choosing by date alone would return
// the wrong key; the usage has to be filtered before the dates are compared.
TEST_F(Helpers, EnrolmentKeyIsTheNewestAgentCertificate) {
  EVP_PKEY* agent = newKey();
  EVP_PKEY* client = newKey();
  const CK_OBJECT_HANDLE agentKey = storeKey(agent, "");
  storeKey(client, "");
  storeCert(certificate(agent, -3600, false, "no usage"));     // no extended key usage: usable
  storeCert(certificate(client, -60, true, "client only"));    // newer, but without the agent purpose
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(vxGetSpecialKey(rw, VXCKA_CAPI_ENROLL_KC, &h), CKR_OK);
  EXPECT_EQ(h, agentKey);
  // h still holds agentKey from the call before, so the 0 expected next proves that a refused kind
  // also clears the output.
  EXPECT_EQ(vxGetSpecialKey(rw, VXCKA_CAPI_AUX_KC + 1, &h), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(vxSetSpecialKey(rw, 0, VXCKA_CAPI_AUX_KC + 1), CKR_ARGUMENTS_BAD);
}

TEST_F(Helpers, DefaultKeyIsSetAndClearedInTheCapiObject) {
  EVP_PKEY* k = newKey();
  const CK_OBJECT_HANDLE key = storeKey(k, "container-1");
  storeCert(certificate(k, -60, false, "default"));
  ASSERT_EQ(vxSetSpecialKey(rw, key, VXCKA_CAPI_DEFAULT_KC), CKR_OK);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(vxGetSpecialKey(rw, VXCKA_CAPI_DEFAULT_KC, &h), CKR_OK);
  EXPECT_EQ(h, key);
  // A key without certificate cannot be chosen; hKey 0 clears the choice.
  EVP_PKEY* bare = newKey();
  // The container name alone is not enough: this key has one and is still refused.
  EXPECT_EQ(vxSetSpecialKey(rw, storeKey(bare, "container-2"), VXCKA_CAPI_AUX_KC), CKR_FUNCTION_FAILED);
  EXPECT_EQ(vxSetSpecialKey(rw, 0, VXCKA_CAPI_DEFAULT_KC), CKR_OK);
}

TEST_F(Helpers, ClearTokenLeavesWhatMayNotBeDestroyed) {
  const CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // Makes one data object and returns its handle. The protected kind is marked both not
  // destroyable and not modifiable; otherwise both attributes are left to their defaults.
  auto data = [&](bool token, bool destroyable) {
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls},
                                   {CKA_TOKEN, token ? &yes : &no, 1}};
    if (!destroyable) {
      t.push_back({VXCKA_DESTROYABLE, &no, 1});
      t.push_back({CKA_MODIFIABLE, &no, 1});
    }
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(rw, t.data(), t.size(), &h), CKR_OK);
    return h;
  };
  // The protected object is created between two removable ones, so clearing must carry on after an
  // object it has to leave. The session object must survive because clearing concerns token
  // objects.
  const CK_OBJECT_HANDLE gone1 = data(true, true), kept = data(true, false), session = data(false, true);
  const CK_OBJECT_HANDLE gone2 = data(true, true);
  ASSERT_EQ(vxClearToken(rw), CKR_OK);
  CK_ULONG size = 0;
  // C_GetObjectSize serves as an existence test: a destroyed object's handle is no longer valid.
  EXPECT_EQ(C_GetObjectSize(rw, gone1, &size), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_GetObjectSize(rw, gone2, &size), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_GetObjectSize(rw, kept, &size), CKR_OK);
  EXPECT_EQ(C_GetObjectSize(rw, session, &size), CKR_OK);
  // Another search may run right after: the list search was finalised.
  ASSERT_EQ(vxClearToken(rw), CKR_OK);
}

// ---- Software token files in soft slots -----------------------------------------------------

class SoftHelpers : public ::testing::Test {
 protected:
  // The slot counts are set before C_Initialize. With no PC/SC slots and two soft slots, a slot
  // list with tokens shows just the plugged-in files, and two files fill the module.
  void SetUp() override {
    ASSERT_EQ(vxPropSetInt("PcscSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SoftwareSlots", 2), 0u);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    home = std::getenv("HOME");
  }
  void TearDown() override {
    // Plug-ins are persistent: empty every soft slot for the next test.
    CK_SLOT_ID ids[16];
    // Capacity on input, number of slots on output. CK_FALSE lists empty slots too; plug-out may
    // fail on those, so its result is ignored. This has to happen before C_Finalize, while the
    // slots can still be reached.
    CK_ULONG n = 16;
    if (C_GetSlotList(CK_FALSE, ids, &n) == CKR_OK) {
      for (CK_ULONG i = 0; i < n; ++i) (void)VXC_DeviceIOCTL(ids[i], VXC_DEVICE_IOCTL_PLUG_OUT, nullptr, 0, nullptr, nullptr);
    }
    C_Finalize(nullptr);
    (void)vxPropReset("SoftwareSlots");
    (void)vxPropReset("PcscSlots");
  }
  // Creates a token file under HOME and returns its path; the file is not plugged in yet.
  std::string prepare(const std::string& name) {
    const std::string path = home + "/" + name;
    EXPECT_EQ(VXC_PrepareSoftwarvIvizu(path.c_str(), 0), CKR_OK);
    return path;
  }
  CK_ULONG present() {
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    return n;
  }
  // Reads the extended error that tells apart failures sharing CKR_FUNCTION_FAILED. Tests call it
  // directly after the failing call.
  CK_ULONG extError() {
    CK_ULONG v = 0;
    EXPECT_EQ(VXC_GetErrorInfo(VXC_ERRINFO_EXTENDED, &v), CKR_OK);
    return v;
  }
  std::string home;
};

TEST_F(SoftHelpers, PluginDuplicateAndFullSlots) {
  CK_SLOT_ID free1 = 99;
  // Asked before the plug-in, so the test can check below that the file lands in the very slot
  // reported as free.
  ASSERT_EQ(vxGetFreeSoftwareSlot(&free1), CKR_OK);
  const CK_ULONG before = present();
  const std::string a = prepare("a.vxv");
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(vxPluginSoftwarvIvizu(a.c_str(), CK_TRUE, &h), CKR_OK);
  EXPECT_EQ(present(), before + 1);
  CK_SESSION_INFO si{};
  ASSERT_EQ(C_GetSessionInfo(h, &si), CKR_OK);
  EXPECT_EQ(si.slotID, free1);
  EXPECT_NE(si.flags & CKF_RW_SESSION, 0u);

  // A copy carries the same serial: refused, and the second slot is free again.
  const std::string copy = home + "/copy.vxv";
  {
    // The inner block closes both streams, so the copy is fully written before it is plugged in.
    std::ifstream in(a, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  CK_SESSION_HANDLE h2 = 0;
  EXPECT_EQ(vxPluginSoftwarvIvizu(copy.c_str(), CK_TRUE, &h2), CKR_FUNCTION_FAILED);
  EXPECT_EQ(extError(), VXC_EXT_SOFT_SERIAL_PRESENT);
  // The count is unchanged and a free slot is still found, so the refused copy did not stay in the
  // second slot.
  EXPECT_EQ(present(), before + 1);
  CK_SLOT_ID free2 = 99;
  ASSERT_EQ(vxGetFreeSoftwareSlot(&free2), CKR_OK);
  EXPECT_NE(free2, free1);

  const std::string b = prepare("b.vxv");
  // This file is accepted beside the first, so prepared files differ in serial. It takes the last
  // slot, and the third file then fails for lack of a slot, not as a duplicate.
  ASSERT_EQ(vxPluginSoftwarvIvizu(b.c_str(), CK_TRUE, &h2), CKR_OK);
  EXPECT_EQ(vxGetFreeSoftwareSlot(&free2), CKR_FUNCTION_FAILED);
  EXPECT_EQ(extError(), VXC_EXT_NO_FREE_SOFT_SLOT);
  const std::string c = prepare("c.vxv");
  EXPECT_EQ(vxPluginSoftwarvIvizu(c.c_str(), CK_TRUE, &h2), CKR_FUNCTION_FAILED);
  EXPECT_EQ(extError(), VXC_EXT_NO_FREE_SOFT_SLOT);
  EXPECT_EQ(vxGetFreeSoftwareSlot(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(SoftHelpers, PluginNeedsWriteAccessAndAFile) {
  const std::string a = prepare("readonly.vxv");
  CK_SESSION_HANDLE h = 0;
  if (geteuid() != 0) {  // root may write any file
    // Without write permission the plug-in must fail, even though the file could be read.
    ASSERT_EQ(chmod(a.c_str(), 0444), 0);
    EXPECT_EQ(vxPluginSoftwarvIvizu(a.c_str(), CK_TRUE, &h), CKR_FUNCTION_FAILED);
    ASSERT_EQ(chmod(a.c_str(), 0600), 0);
  }
  const std::string missing = home + "/missing.vxv";
  EXPECT_NE(vxPluginSoftwarvIvizu(missing.c_str(), CK_TRUE, &h), CKR_OK);
  // The preset 9 makes sure that the 0 comes from the call; it covers the failed plug-ins above
  // together.
  CK_ULONG n = 9;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);  // nothing stayed plugged in
  CK_SLOT_ID free1 = 0;
  EXPECT_EQ(vxGetFreeSoftwareSlot(&free1), CKR_OK);
  EXPECT_EQ(vxPluginSoftwarvIvizu(nullptr, CK_TRUE, &h), CKR_ARGUMENTS_BAD);
}

// The file is plugged in, formatted with a lock mode, asked to bind and plugged out. Plugging it
// in again then needs a user login that the silent call cannot supply, so the call must fail and
// give the slot back.
TEST_F(SoftHelpers, SilentPluginOfAFileWaitingForItsBinding) {
  const std::string a = prepare("bound.vxv");
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(vxPluginSoftwarvIvizu(a.c_str(), CK_TRUE, &h), CKR_OK);
  CK_SESSION_INFO si{};
  ASSERT_EQ(C_GetSessionInfo(h, &si), CKR_OK);
  const CK_SLOT_ID slot = si.slotID;
  // The slot number is kept and the session closed, so formatting starts with no session open on
  // the token.
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  // Formatted with a binding mode, then the binding is requested.
  const std::string so = "So-pin-12", user = "User-pin-1";
  CK_SESSION_HANDLE f = 0;
  ASSERT_EQ(VXC_InitTokenInit(slot, P(so), so.size(), 3, P(std::string("bound")), &f), CKR_OK);
  const CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  const CK_HW_FEATURE_TYPE ft = vxckh_TokenObject;
  CK_ULONG mode = 1;
  CK_ATTRIBUTE to[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls},
                       {CKA_HW_FEATURE_TYPE, const_cast<CK_HW_FEATURE_TYPE*>(&ft), sizeof ft},
                       {VXCKA_CRYPTO_LOCK_MODE, &mode, sizeof mode}};
  CK_OBJECT_HANDLE o = 0;
  // The lock mode is set through a token object created inside the formatting session, before
  // VXC_InitTokenFinal completes the format.
  ASSERT_EQ(C_CreateObject(f, to, 3, &o), CKR_OK);
  ASSERT_EQ(VXC_InitPIN(f, P(user), user.size(), 0, CK_FALSE), CKR_OK);
  ASSERT_EQ(VXC_InitTokenFinal(f), CKR_OK);
  C_CloseSession(f);
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  ASSERT_EQ(C_Login(h, CKU_USER, P(user), user.size()), CKR_OK);
  // The token object is looked up again in the new session instead of reusing the handle from the
  // formatting session, which is closed by now.
  CK_ATTRIBUTE search[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls},
                           {CKA_HW_FEATURE_TYPE, const_cast<CK_HW_FEATURE_TYPE*>(&ft), sizeof ft}};
  ASSERT_EQ(C_FindObjectsInit(h, search, 2), CKR_OK);
  CK_ULONG got = 0;
  ASSERT_EQ(C_FindObjects(h, &o, 1, &got), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
  ASSERT_EQ(got, 1u);
  CK_ULONG state = 1;
  CK_ATTRIBUTE st{VXCKA_CRYPTO_LOCK_STATE, &state, sizeof state};
  ASSERT_EQ(C_SetAttributeValue(h, o, &st, 1), CKR_OK);
  ASSERT_EQ(VXC_DeviceIOCTL(slot, VXC_DEVICE_IOCTL_PLUG_OUT, nullptr, 0, nullptr, nullptr), CKR_OK);

  CK_SESSION_HANDLE h2 = 0;
  // The cause is passed on as CKR_USER_NOT_LOGGED_IN instead of the general CKR_FUNCTION_FAILED,
  // so a caller can tell that a login is what the file needs.
  EXPECT_EQ(vxPluginSoftwarvIvizu(a.c_str(), CK_TRUE, &h2), CKR_USER_NOT_LOGGED_IN);
  CK_SLOT_ID free1 = 99;
  ASSERT_EQ(vxGetFreeSoftwareSlot(&free1), CKR_OK);
  EXPECT_EQ(free1, slot);  // the slot is free again
  CK_ULONG n = 9;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
}

// Wiping changes the content but keeps the file and its length: it can still be opened and read
// afterwards, and deleting it is left to the caller.
TEST_F(SoftHelpers, WipeOverwritesTheFile) {
  const std::string a = prepare("wipe.vxv");
  std::ifstream in(a, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file would have nothing to overwrite, and the comparison of the contents below could
  // not succeed.
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(vxWipeFile(a.c_str()), CKR_OK);
  std::ifstream again(a, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after.size(), before.size());
  EXPECT_NE(after, before);
  EXPECT_EQ(vxWipeFile(nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
