// format5 objects through the module front end: a format5 CardOS card with a
// user PIN on the simulate slot engine, opened as a token, and data objects,
// certificates and secret keys created, found, read, changed and destroyed
// with the C_* calls; private objects stay hidden without login, and no
// secret-key value reaches the persistent public cache file.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FORMAT5/format5.h"
#include "PKCS11/pkcs.h"
#include "support/doubles/f5core_card.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

using vxtest::Bytes;

namespace {

// Shared by SetUp, which puts this PIN on the card, and login(), which presents it. The two must
// agree, or each test that logs in stops at its first assertion.
const std::string kPin = "246810";

// Each test gets a newly initialised module, a newly formatted card in one slot and an open
// read/write session that is not logged in. Tests that touch private objects call login()
// themselves.
class F5ObjFrontend : public ::testing::Test {
 protected:
  // The order matters: properties first, then C_Initialize, then the card on the slot engine, and
  // the session last. A failed ASSERT here makes gtest skip the test body, but TearDown still
  // runs.
  void SetUp() override {
    // With no PC/SC and no software slots, the simulated slot is the one slot left, which the slot
    // count below relies on.
    ASSERT_EQ(vxPropSetInt("PcscSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SoftwareSlots", 0), 0u);
    ASSERT_EQ(vxPropSetInt("SimVersion", 0x05C8), 0u);
    ASSERT_EQ(vxPropSetInt("SimEPROM", 32768), 0u);
    // Without the private cache every private read goes to the card.
    ASSERT_EQ(vxPropSetInt("EnablePrvCache", 0), 0u);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    std::string why;
    ASSERT_TRUE(card.setUpOn(&simSlots, 0, &why)) << why;
    // The label is a fixed 32-byte field: the copy takes the 7 letters without a terminator and
    // the other 25 bytes stay zero. The last test looks for this text in the cache file.
    Bytes label(32, 0);
    std::memcpy(label.data(), "objects", 7);
    ASSERT_TRUE(card.format({5, 0, 2, 0, 5, 0}, &label));
    ASSERT_TRUE(card.addMarkerFile());
    ASSERT_TRUE(card.addPin(false, kPin, 5));
    ASSERT_TRUE(card.createDir({0x6666, 0x5000, 0x0220}, 0x3000));
    // The first call has no buffer and only returns the count. It must be 1 before the second
    // call, because slot has room for a single ID and n is then passed as that capacity.
    CK_ULONG n = 0;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
    // CKF_RW_SESSION is needed since the tests create, change and destroy token objects, which
    // PKCS#11 refuses in a read-only session.
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  }
  void TearDown() override {
    // Repeated until the module no longer answers CKR_OK, so no initialisation carries over into
    // the next test. A test that has already finalised gets the error at once and the loop ends.
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    for (const char* p : {"SimVersion", "SimEPROM", "SimVXJ", "SimFile", "PcscSlots", "SoftwareSlots", "EnablePrvCache"})
      (void)vxPropReset(p);
  }
  CK_RV login() {
    return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin.data())), kPin.size());
  }
  // Runs one complete search. EXPECT instead of ASSERT lets C_FindObjectsFinal run even after a
  // failed step, so no active search blocks the next one. found starts at 0, so a failed search
  // gives an empty vector; at most 16 handles are returned.
  std::vector<CK_OBJECT_HANDLE> find(CK_ATTRIBUTE* t, CK_ULONG n) {
    CK_OBJECT_HANDLE h[16];
    CK_ULONG found = 0;
    EXPECT_EQ(C_FindObjectsInit(session, t, n), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, h, 16, &found), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    return std::vector<CK_OBJECT_HANDLE>(h, h + found);
  }
  // PKCS#11 compares the whole value, so a search for "notes" does not match "renamed notes". The
  // template points straight into label, which stays alive until find() returns.
  std::vector<CK_OBJECT_HANDLE> findLabel(const std::string& label) {
    CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    return find(t, 1);
  }
  // Reads in two calls: a null pValue asks for the length, then a buffer of that size takes the
  // value. An error or an unavailable length gives an empty result, just as an empty attribute
  // does, so a caller that must tell them apart passes rvOut.
  Bytes get(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* rvOut = nullptr) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV rv = C_GetAttributeValue(session, h, &a, 1);
    if (rvOut != nullptr) *rvOut = rv;
    if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    Bytes b(a.ulValueLen);
    a.pValue = b.data();
    rv = C_GetAttributeValue(session, h, &a, 1);
    if (rvOut != nullptr) *rvOut = rv;
    return b;
  }
  static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

  vxtest::F5Os4Card card;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
};

// The object is looked up again by label after each change, so the test checks what a search shows
// and not just the handle that C_CreateObject returned.
TEST_F(F5ObjFrontend, PrivateDataObjectLifecycle) {
  ASSERT_EQ(login(), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "notes";
  char app[] = "f5 test";
  unsigned char value[] = {1, 2, 3, 4, 5};
  // The lengths 5 and 7 count the characters of "notes" and "f5 test" without the terminating
  // zero, which would otherwise become part of the stored value.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_PRIVATE, &yes, sizeof yes},     {CKA_LABEL, label, 5},
                      {CKA_APPLICATION, app, 7},           {CKA_VALUE, value, sizeof value}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_CreateObject(session, t, 6, &h), CKR_OK);
  ASSERT_EQ(findLabel("notes").size(), 1u);
  const CK_OBJECT_HANDLE found = findLabel("notes")[0];
  EXPECT_EQ(get(found, CKA_VALUE), Bytes(value, value + 5));
  EXPECT_EQ(text(get(found, CKA_APPLICATION)), "f5 test");
  EXPECT_EQ(get(found, CKA_PRIVATE), Bytes{1});
  // A new label: the object keeps its value.
  char relabel[] = "renamed notes";
  // The template names the label alone, 13 characters without the terminator; the value has to
  // survive although it is not given here.
  CK_ATTRIBUTE s[] = {{CKA_LABEL, relabel, sizeof relabel - 1}};
  ASSERT_EQ(C_SetAttributeValue(session, found, s, 1), CKR_OK);
  ASSERT_EQ(findLabel("renamed notes").size(), 1u);
  EXPECT_EQ(get(findLabel("renamed notes")[0], CKA_VALUE), Bytes(value, value + 5));
  // Without login the object cannot be seen.
  ASSERT_EQ(C_Logout(session), CKR_OK);
  // The session stays open after C_Logout. The search itself must still succeed, as find()
  // expects, and simply return nothing.
  EXPECT_TRUE(findLabel("renamed notes").empty());
  ASSERT_EQ(login(), CKR_OK);
  // Searched anew, because logging out invalidates the handles of private objects and a later
  // login does not revive them.
  const auto again = findLabel("renamed notes");
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(C_DestroyObject(session, again[0]), CKR_OK);
  EXPECT_TRUE(findLabel("renamed notes").empty());
}

// Returns the DER form of a new X.509 certificate. The RSA key is generated on each call, so two
// calls give different bytes and a test must keep the copy it compares with.
Bytes selfSigned() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 99);
  // A null time pointer stands for the current time, so the certificate is valid from now for 365
  // days.
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 365, 0, nullptr);
  X509_set_pubkey(x.get(), key.get());
  // This pointer belongs to x: the entry is added in place and name must not be freed. Setting the
  // same name as issuer makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("front"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  // Signing comes last because the signature covers all fields set above.
  X509_sign(x.get(), key.get(), EVP_sha256());
  // A null der makes i2d_X509 allocate the buffer itself, so it is copied and then released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  Bytes b(der, der + n);
  OPENSSL_free(der);
  return b;
}

// There is no login() here: with CKA_PRIVATE false the certificate can be created, found, read and
// destroyed in a public session.
TEST_F(F5ObjFrontend, PublicCertificateWithoutLogin) {
  Bytes der = selfSigned();
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and der stays
  // usable for the template.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  unsigned char* subject = nullptr;
  // Taken from the parsed certificate, so that CKA_SUBJECT agrees with the name inside CKA_VALUE.
  const int subjectLen = i2d_X509_NAME(X509_get_subject_name(x.get()), &subject);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  char label[] = "front cert";
  unsigned char id[] = {0x10, 0x20};
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &yes, sizeof yes},        {CKA_PRIVATE, &no, sizeof no},
                      {CKA_LABEL, label, sizeof label - 1}, {CKA_ID, id, sizeof id},
                      {CKA_SUBJECT, subject, CK_ULONG(subjectLen)}, {CKA_VALUE, der.data(), der.size()}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_CreateObject(session, t, 8, &h), CKR_OK);
  OPENSSL_free(subject);
  const auto found = findLabel("front cert");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(get(found[0], CKA_VALUE), der);
  EXPECT_EQ(get(found[0], CKA_ID), Bytes(id, id + 2));
  ASSERT_EQ(C_DestroyObject(session, found[0]), CKR_OK);
  EXPECT_TRUE(findLabel("front cert").empty());
}

// The single login at the start has to serve both later transactions: one begins with a search,
// the other directly with the read of the value.
TEST_F(F5ObjFrontend, PrivateCertificateValueInALaterCardTransaction) {
  ASSERT_EQ(login(), CKR_OK);
  Bytes der = selfSigned();
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "private cert";
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  unsigned char* subject = nullptr;
  const int subjectLen = i2d_X509_NAME(X509_get_subject_name(x.get()), &subject);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &yes, sizeof yes},        {CKA_PRIVATE, &yes, sizeof yes},
                      {CKA_LABEL, label, sizeof label - 1}, {CKA_SUBJECT, subject, CK_ULONG(subjectLen)},
                      {CKA_VALUE, der.data(), der.size()}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_CreateObject(session, t, 7, &h), CKR_OK);
  OPENSSL_free(subject);
  // The card is released after 200 ms without calls, which logs it out; the
  // next read logs in again silently from the saved keys.
  struct timespec pause = {0, 600 * 1000 * 1000};
  // 600,000,000 ns is three times the 200 ms release delay, and still below the full second that
  // tv_nsec may not reach.
  nanosleep(&pause, nullptr);
  const auto found = findLabel("private cert");
  ASSERT_EQ(found.size(), 1u);
  nanosleep(&pause, nullptr);  // the value is the first thing read in its transaction
  CK_RV rv = 0;
  // get() returns empty bytes on failure, so the return code is checked too and names the reason
  // if the comparison fails.
  EXPECT_EQ(get(found[0], CKA_VALUE, &rv), der);
  EXPECT_EQ(rv, CKR_OK);
}

// The key is public, not sensitive and extractable, so its value can be read through the API
// without restriction. That makes it the case where the value could most easily end up among the
// cached public data.
TEST_F(F5ObjFrontend, SecretKeyValueNeverInThePersistentCache) {
  const char* root = std::getenv("VARNEX_ROOT");
  ASSERT_NE(root, nullptr);
  ::mkdir((std::string(root) + "/var/cache/Varnex").c_str(), 0755);  // the folder the installation provides
  ASSERT_EQ(login(), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE kt = CKK_AES;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  char label[] = "aes key";
  Bytes value(16);
  // Steps of 7 from 0xA0 wrap past 0xFF: A0, A7, AE up to FB, then 02 and 09. All 16 bytes differ,
  // so a match in the file could not be mere padding.
  for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(0xA0 + i * 7);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},  {CKA_KEY_TYPE, &kt, sizeof kt},
                      {CKA_TOKEN, &yes, sizeof yes},  {CKA_PRIVATE, &no, sizeof no},
                      {CKA_SENSITIVE, &no, sizeof no}, {CKA_EXTRACTABLE, &yes, sizeof yes},
                      {CKA_LABEL, label, sizeof label - 1}, {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_CreateObject(session, t, 8, &h), CKR_OK);
  const auto found = findLabel("aes key");
  ASSERT_EQ(found.size(), 1u);
  // Reading the value before the module is finalised gives it the chance to enter a cache, which
  // is what the file check is about.
  EXPECT_EQ(get(found[0], CKA_VALUE), value);
  CK_KEY_TYPE back = 0;
  CK_ATTRIBUTE a = {CKA_KEY_TYPE, &back, sizeof back};
  ASSERT_EQ(C_GetAttributeValue(session, found[0], &a, 1), CKR_OK);
  EXPECT_EQ(back, CKK_AES);
  CK_TOKEN_INFO info;
  ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  // serialNumber is a 16-character field padded with blanks and has no terminator, hence the
  // explicit length. It must be fetched before C_Finalize.
  const std::string serial(reinterpret_cast<const char*>(info.serialNumber), 16);
  // Finalising releases the card and writes the public cache file.
  while (C_Finalize(nullptr) == CKR_OK) {
  }
  // Cuts the padding: "1234" followed by 12 blanks becomes "1234". For an all-blank serial npos +
  // 1 wraps to 0 and the name is empty.
  std::string name = serial.substr(0, serial.find_last_not_of(' ') + 1);
  const std::string path = std::string(root) + "/var/cache/Varnex/" + name + ".cache";
  std::ifstream f(path, std::ios::binary);
  // Stops here if there is no file; otherwise empty content would pass the search for the key
  // without proving anything.
  ASSERT_TRUE(f) << "no public cache file was written: " << path;
  const std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_GT(content.size(), 0u);
  // Looks for the 16 raw bytes in a row. The check for the token label below shows that the file
  // really holds data from this card.
  EXPECT_EQ(content.find(std::string(value.begin(), value.end())), std::string::npos);
  EXPECT_NE(content.find("objects"), std::string::npos) << "the cache holds the token's public files";
}

}  // namespace
