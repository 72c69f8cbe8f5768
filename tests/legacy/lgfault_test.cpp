// Legacy-layout CardOS tokens under card faults: every state-changing call
// through the front end with its k-th card command failed, for every k, in
// every fault mode (support/doubles/card_fault.h).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "cardfs/cardfs.h"
#include "legacy/legacy.h"
#include "legacy/lgcapi_internal.h"
#include "support/doubles/card_fault.h"
#include "support/doubles/hotp_rows.h"
#include "support/doubles/pin_rows.h"
#include "varnex/kral.h"
#include "varnex/vxck.h"

namespace {

using vxtest::fault::CardKind;
using vxtest::fault::Case;
using vxtest::fault::Mode;
using vxtest::fault::Row;
using vxtest::fault::State;
using vxtest::fault::Token;
using Bytes = std::vector<unsigned char>;

using vxtest::fault::kCardosLegacy;
using vxtest::fault::kCardosLegacyFips;
using vxtest::fault::kCardosLegacyOtp;

// One RSA key for every run, with a self-signed certificate.
struct KeyMaterial {
  Bytes n, e, d, p, q, dp, dq, qinv, cert, subject;
  KeyMaterial() {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    auto num = [key](const char* name, size_t pad) {
      BIGNUM* bn = nullptr;
      EVP_PKEY_get_bn_param(key, name, &bn);
      Bytes out(pad);
      BN_bn2binpad(bn, out.data(), int(out.size()));
      BN_free(bn);
      return out;
    };
    n = num(OSSL_PKEY_PARAM_RSA_N, 128);
    e = num(OSSL_PKEY_PARAM_RSA_E, 3);
    d = num(OSSL_PKEY_PARAM_RSA_D, 128);
    p = num(OSSL_PKEY_PARAM_RSA_FACTOR1, 64);
    q = num(OSSL_PKEY_PARAM_RSA_FACTOR2, 64);
    dp = num(OSSL_PKEY_PARAM_RSA_EXPONENT1, 64);
    dq = num(OSSL_PKEY_PARAM_RSA_EXPONENT2, 64);
    qinv = num(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 5);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Fault"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    cert.assign(der, der + len);
    OPENSSL_free(der);
    der = nullptr;
    const int slen = i2d_X509_NAME(X509_get_subject_name(x), &der);
    subject.assign(der, der + slen);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
  }
};
const KeyMaterial& material() {
  static const KeyMaterial m;
  return m;
}

CK_BBOOL yes = CK_TRUE, no = CK_FALSE;

CK_RV createData(Token& t, const std::string& label, const std::string& value, CK_OBJECT_HANDLE* h) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_PRIVATE, &no, sizeof no},
                      {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                      {CKA_VALUE, const_cast<char*>(value.data()), CK_ULONG(value.size())}};
  return C_CreateObject(t.session, a, 5, h);
}

CK_RV createCert(Token& t, const std::string& label, CK_OBJECT_HANDLE* h) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  const Bytes& cert = material().cert;
  unsigned char id = 7;
  CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                      {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                      {CKA_ID, &id, 1},
                      {CKA_SUBJECT, const_cast<unsigned char*>(material().subject.data()),
                       CK_ULONG(material().subject.size())},
                      {CKA_VALUE, const_cast<unsigned char*>(cert.data()), CK_ULONG(cert.size())}};
  return C_CreateObject(t.session, a, 7, h);
}

CK_RV createKey(Token& t, const std::string& label, CK_OBJECT_HANDLE* h, const std::string& container = "") {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  const KeyMaterial& m = material();
  unsigned char id = 9;
  CK_ATTRIBUTE a[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_SIGN, &yes, sizeof yes},
      {CKA_DECRYPT, &no, sizeof no},
      {CKA_UNWRAP, &no, sizeof no},
      {CKA_SIGN_RECOVER, &no, sizeof no},
      {CKA_DERIVE, &no, sizeof no},
      {CKA_SENSITIVE, &yes, sizeof yes},
      {CKA_EXTRACTABLE, &no, sizeof no},
      {CKA_MODIFIABLE, &yes, sizeof yes},
      {CKA_START_DATE, nullptr, 0},
      {CKA_END_DATE, nullptr, 0},
      {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
      {CKA_MODULUS, const_cast<unsigned char*>(m.n.data()), CK_ULONG(m.n.size())},
      {CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>(m.e.data()), CK_ULONG(m.e.size())},
      {CKA_PRIVATE_EXPONENT, const_cast<unsigned char*>(m.d.data()), CK_ULONG(m.d.size())},
      {CKA_PRIME_1, const_cast<unsigned char*>(m.p.data()), CK_ULONG(m.p.size())},
      {CKA_PRIME_2, const_cast<unsigned char*>(m.q.data()), CK_ULONG(m.q.size())},
      {CKA_EXPONENT_1, const_cast<unsigned char*>(m.dp.data()), CK_ULONG(m.dp.size())},
      {CKA_EXPONENT_2, const_cast<unsigned char*>(m.dq.data()), CK_ULONG(m.dq.size())},
      {CKA_COEFFICIENT, const_cast<unsigned char*>(m.qinv.data()), CK_ULONG(m.qinv.size())},
      {CKA_ID, &id, 1},
      {CKA_SUBJECT, const_cast<unsigned char*>(m.subject.data()), CK_ULONG(m.subject.size())}};
  std::vector<CK_ATTRIBUTE> all(a, a + sizeof a / sizeof a[0]);
  if (!container.empty())
    all.push_back(
        {VXCKA_CAPI_KEY_CONTAINER, const_cast<char*>(container.data()), CK_ULONG(container.size())});
  return C_CreateObject(t.session, all.data(), CK_ULONG(all.size()), h);
}

// Private keys in the CryptoAPI container name (their labels are generated).
std::vector<CK_OBJECT_HANDLE> containerKeys(Token& t, const std::string& name) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  std::vector<CK_OBJECT_HANDLE> out;
  for (CK_OBJECT_HANDLE h : t.find({{CKA_CLASS, &cls, sizeof cls}}))
    if (t.readString(h, VXCKA_CAPI_KEY_CONTAINER) == name) out.push_back(h);
  return out;
}

// Objects of a class labelled label: none (Old) or one whole (New).
State objectState(Token& t, CK_OBJECT_CLASS cls, const std::string& label) {
  const auto found = t.findLabel(cls, label);
  EXPECT_LE(found.size(), 1u) << "listed twice";
  if (found.empty()) return State::Old;
  Bytes v;
  if (cls == CKO_DATA) {
    EXPECT_EQ(t.readString(found[0], CKA_VALUE), "value");
  }
  if (cls == CKO_CERTIFICATE) {
    EXPECT_TRUE(t.read(found[0], CKA_VALUE, &v) && v == material().cert);
  }
  if (cls == CKO_PRIVATE_KEY) {
    EXPECT_TRUE(t.signs(found[0])) << "the key does not sign";
  }
  return State::New;
}

// The same after a deletion: gone (New) or whole (Old).
State deletedState(Token& t, CK_OBJECT_CLASS cls, const std::string& label) {
  return objectState(t, cls, label) == State::New ? State::Old : State::New;
}

void loginUser(Token& t) { EXPECT_EQ(t.login(CKU_USER, t.userPin), CKR_OK); }
// The user logged in afresh (for checks that read private objects).
void relogin(Token& t) {
  (void)t.logout();
  loginUser(t);
}

// ---- Certificates of the smart-card container --------------------------------------

// The link file of the smart-card container's only key (its key file +
// 0x2000), read from the card outside any call; 0 when there is none.
uint16_t linkFileOf(Token& t) {
  KcList l;
  if (capiRead(&findTokenBySlotID(t.slot)->context, &l) != 0) return 0;
  const uint16_t id = listSize(&l.entries) == 1
                          ? uint16_t(reinterpret_cast<KcEntry*>(l.entries.next)->keyFileId + 0x2000)
                          : 0;
  capiFree(&l);
  return id;
}

bool linkExists(Token& t, uint16_t link) {
  CardPath p;
  initKcPath(&p, link);
  FsFileInfo info{};
  return cardfs_getFileInfo(&findTokenBySlotID(t.slot)->context, &p, &info) == 0;
}

// The link file holding the whole certificate, as other software (and
// earlier builds beside a certificate file) stored it.
void storeWholeLink(Token& t) {
  const uint16_t link = linkFileOf(t);
  ASSERT_NE(link, 0);
  CardContext* ctx = &findTokenBySlotID(t.slot)->context;
  CardPath p;
  initKcPath(&p, link);
  if (linkExists(t, link)) {
    ASSERT_EQ(cardfs_delete(ctx, &p), 0ul);
  }
  uint8_t ac[FS_AC_SIZE];
  legacyGetTokenAC(ctx, LEGACY_AC_PUBLIC_FILE, ac);
  const Bytes& cert = material().cert;
  ASSERT_EQ(cardfs_create(ctx, &p, ctx->fsEngine->fileType[FS_TYPE_EF], uint16_t(cert.size()), ac, nullptr,
                          cert.data()),
            0ul);
}

// The certificates holding the run's certificate: none or one (listed once).
std::vector<CK_OBJECT_HANDLE> runCerts(Token& t) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  std::vector<CK_OBJECT_HANDLE> out;
  for (CK_OBJECT_HANDLE h : t.find({{CKA_CLASS, &cls, sizeof cls}})) {
    Bytes v;
    if (t.read(h, CKA_VALUE, &v) && v == material().cert) out.push_back(h);
  }
  EXPECT_LE(out.size(), 1u) << "listed twice";
  return out;
}

// The smart-card container's key is whole: listed once, and signing in the
// run whose call completed.
void containerKeyWhole(Token& t) {
  relogin(t);
  const auto keys = containerKeys(t, "SmartCardKC");
  EXPECT_EQ(keys.size(), 1u) << "the container key is lost";
  if (t.lastRun && keys.size() == 1) {
    EXPECT_TRUE(t.signs(keys[0]));
  }
  (void)t.logout();
}

// PIN rows of the FIPS token. A FIPS token keeps each PIN in two keys, the
// DF's and the MF's (changed and made in that order); a login from the
// operational phase (after a logout) proves the MF key and switches phase
// before it proves the DF key. The PIN in force must log in twice in a row,
// so that both keys hold it. The card gone between the two keys of a change
// fails the call with the new PIN in the DF key: the next login finishes the
// change, and the new PIN is in force. initPin: C_InitPIN alone (the card
// gone between the two keys it makes is a known limit), else the PIN changes.
std::vector<Row> fipsPinRows(bool initPin) {
  std::vector<Row> out;
  for (Row& r : vxtest::fault::pinRows(&kCardosLegacyFips)) {
    if (initPin ? r.name != "InitPin" : r.name != "SetPinUser" && r.name != "SetPinSo") continue;
    const CK_USER_TYPE who = r.name == "SetPinSo" ? CKU_SO : CKU_USER;
    r.state = [who, state = r.state](Token& t) {
      const State s = state(t);
      const std::string& pin = who == CKU_SO ? t.soPin : t.userPin;
      EXPECT_TRUE(t.pinWorks(who, pin) && t.pinWorks(who, pin))
          << "the PIN in force is not held by both keys";
      return s;
    };
    if (!initPin) r.newStateResults = {CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT};
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Row> rows() {
  std::vector<Row> out;
  const CardKind* card = &kCardosLegacy;
  auto add = [&](const char* name, std::function<void(Token&)> setup, std::function<void(Token&)> prepare,
                 std::function<CK_RV(Token&)> call, std::function<State(Token&)> state, bool keepsLogin) {
    Row r;
    r.card = card;
    r.name = name;
    r.setup = std::move(setup);
    r.prepare = std::move(prepare);
    r.call = std::move(call);
    r.state = std::move(state);
    r.keepsLogin = keepsLogin;
    out.push_back(std::move(r));
  };
  for (Row& r : vxtest::fault::pinRows(card)) out.push_back(r);
  for (Row& r : fipsPinRows(false)) out.push_back(std::move(r));
  add(
      "SetTokenLabel", nullptr, loginUser,
      [](Token& t) {
        CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
        CK_HW_FEATURE_TYPE type = vxckh_TokenObject;
        const auto found = t.find({{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &type, sizeof type}});
        if (found.size() != 1) return CK_RV(CKR_GENERAL_ERROR);
        const std::string label = "relabelled";
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())};
        return C_SetAttributeValue(t.session, found[0], &a, 1);
      },
      [](Token& t) {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(C_GetTokenInfo(t.slot, &info), CKR_OK);
        const std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
        const bool now = label.compare(0, 10, "relabelled") == 0;
        EXPECT_TRUE(now || label.compare(0, 5, "fault") == 0) << label;
        return now ? State::New : State::Old;
      },
      true);
  add(
      "CreateData", nullptr, loginUser,
      [](Token& t) {
        CK_OBJECT_HANDLE h = 0;
        return createData(t, "fresh", "value", &h);
      },
      [](Token& t) { return objectState(t, CKO_DATA, "fresh"); }, true);
  add(
      "CreateCert", nullptr, loginUser,
      [](Token& t) {
        CK_OBJECT_HANDLE h = 0;
        return createCert(t, "cert", &h);
      },
      [](Token& t) { return objectState(t, CKO_CERTIFICATE, "cert"); }, true);
  add(
      "CreatePrivateKey", nullptr, loginUser,
      [](Token& t) {
        CK_OBJECT_HANDLE h = 0;
        return createKey(t, "imported", &h);
      },
      [](Token& t) {
        relogin(t);
        const State s = objectState(t, CKO_PRIVATE_KEY, "imported");
        (void)t.logout();
        return s;
      },
      true);
  add(
      "GenerateKeyPair", nullptr, loginUser,
      [](Token& t) {
        CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 1024;
        const std::string label = "generated";
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())}};
        CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, sizeof yes},
                              {CKA_PRIVATE, &yes, sizeof yes},
                              {CKA_SIGN, &yes, sizeof yes},
                              {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())}};
        CK_OBJECT_HANDLE hp = 0, hs = 0;
        return C_GenerateKeyPair(t.session, &mech, pub, 3, prv, 4, &hp, &hs);
      },
      [](Token& t) {
        relogin(t);
        const State s = objectState(t, CKO_PRIVATE_KEY, "generated");
        const auto pub = t.findLabel(CKO_PUBLIC_KEY, "generated");
        EXPECT_EQ(pub.size(), s == State::New ? 1u : 0u) << "the public key does not follow its private key";
        (void)t.logout();
        return s;
      },
      true);
  add(
      "GrowKeyLabel",
      [](Token& t) {
        loginUser(t);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(createKey(t, "short", &h), CKR_OK);
        (void)t.logout();
      },
      loginUser,
      [](Token& t) {
        const auto found = t.findLabel(CKO_PRIVATE_KEY, "short");
        if (found.size() != 1) return CK_RV(CKR_GENERAL_ERROR);
        const std::string label = "a key label much longer than before";
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())};
        return C_SetAttributeValue(t.session, found[0], &a, 1);
      },
      [](Token& t) {
        relogin(t);
        const auto oldOne = t.findLabel(CKO_PRIVATE_KEY, "short");
        const auto newOne = t.findLabel(CKO_PRIVATE_KEY, "a key label much longer than before");
        EXPECT_EQ(oldOne.size() + newOne.size(), 1u) << "the key is lost, stripped or listed twice";
        for (CK_OBJECT_HANDLE h : oldOne.empty() ? newOne : oldOne) {
          EXPECT_TRUE(t.signs(h));
        }
        (void)t.logout();
        return newOne.empty() ? State::Old : State::New;
      },
      true);
  add(
      "GrowDataLabel",
      [](Token& t) {
        loginUser(t);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(createData(t, "short", "value", &h), CKR_OK);
        (void)t.logout();
      },
      loginUser,
      [](Token& t) {
        const auto found = t.findLabel(CKO_DATA, "short");
        if (found.size() != 1) return CK_RV(CKR_GENERAL_ERROR);
        const std::string label = "a label much longer than before";
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())};
        return C_SetAttributeValue(t.session, found[0], &a, 1);
      },
      [](Token& t) {
        const bool oldOne = !t.findLabel(CKO_DATA, "short").empty();
        const bool newOne = !t.findLabel(CKO_DATA, "a label much longer than before").empty();
        EXPECT_TRUE(oldOne != newOne) << "the object is lost or listed twice";
        if (oldOne) {
          EXPECT_EQ(objectState(t, CKO_DATA, "short"), State::New);
        }
        if (newOne) {
          EXPECT_EQ(objectState(t, CKO_DATA, "a label much longer than before"), State::New);
        }
        return newOne ? State::New : State::Old;
      },
      true);
  add(
      "CreateContainerKey",
      [](Token& t) {
        // Another container is on the card already: it must survive.
        loginUser(t);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(createKey(t, "first", &h, "Kept"), CKR_OK);
        (void)t.logout();
      },
      loginUser,
      [](Token& t) {
        CK_OBJECT_HANDLE h = 0;
        return createKey(t, "second", &h, "Box");
      },
      [](Token& t) {
        relogin(t);
        EXPECT_EQ(containerKeys(t, "Kept").size(), 1u) << "the other container is lost";
        const auto box = containerKeys(t, "Box");
        EXPECT_LE(box.size(), 1u);
        if (!box.empty()) {
          EXPECT_TRUE(t.signs(box[0]));
        }
        (void)t.logout();
        return box.empty() ? State::Old : State::New;
      },
      true);
  // A certificate of the smart-card container's key. "Earlier": the card of
  // an earlier build, the certificate file beside a link file holding the
  // same whole certificate (one certificate, its file); destroyed, no copy
  // stays. "Stored": the link file alone (the container's certificate,
  // 0x05FF); destroyed, the key stays whole. "OverLink": the certificate
  // written for a key whose link file holds it already; afterwards it is one
  // certificate, and never lost.
  auto containerSetup = [](bool file, bool link) {
    return [file, link](Token& t) {
      loginUser(t);
      CK_OBJECT_HANDLE h = 0;
      EXPECT_EQ(createKey(t, "ck", &h, "SmartCardKC"), CKR_OK);
      if (file) {
        EXPECT_EQ(createCert(t, "cert", &h), CKR_OK);
      }
      if (link) {
        ASSERT_NO_FATAL_FAILURE(storeWholeLink(t));
      }
      (void)t.logout();
    };
  };
  auto lookUpCert = [](Token& t) {
    loginUser(t);
    const auto found = runCerts(t);
    t.object = found.size() == 1 ? found[0] : 0;
  };
  for (const char* name : {"DestroyEarlierContainerCert", "DestroyStoredContainerCert"}) {
    const bool earlier = std::string(name) == "DestroyEarlierContainerCert";
    add(
        name, containerSetup(earlier, true), lookUpCert,
        [](Token& t) {
          return t.object == 0 ? CK_RV(CKR_GENERAL_ERROR) : C_DestroyObject(t.session, t.object);
        },
        [](Token& t) {
          const uint16_t link = linkFileOf(t);
          const bool gone = runCerts(t).empty();
          if (gone) {
            EXPECT_FALSE(link != 0 && linkExists(t, link)) << "a copy of the certificate stays behind";
          }
          containerKeyWhole(t);
          return gone ? State::New : State::Old;
        },
        true);
  }
  add(
      "CreateContainerCertOverLink", containerSetup(false, true), loginUser,
      [](Token& t) {
        CK_OBJECT_HANDLE h = 0;
        return createCert(t, "cert", &h);
      },
      [](Token& t) {
        const auto found = runCerts(t);
        EXPECT_EQ(found.size(), 1u) << "the certificate is lost";
        // The container's certificate (0x05FF) alone, or the certificate file
        // written for the container's key (a CryptoAPI certificate).
        const bool file = found.size() == 1 && t.readString(found[0], CKA_LABEL).rfind("(vXCAPI) ", 0) == 0;
        containerKeyWhole(t);
        return file ? State::New : State::Old;
      },
      true);
  // The format itself (the formatting session's request, legacy layout).
  out.push_back(vxtest::fault::initTokenRow(card));
  struct Destroy {
    const char* name;
    CK_OBJECT_CLASS cls;
    std::string label;
  };
  for (const Destroy& d :
       {Destroy{"DestroyData", CKO_DATA, "gone"}, Destroy{"DestroyCert", CKO_CERTIFICATE, "gone"},
        Destroy{"DestroyPrivateKey", CKO_PRIVATE_KEY, "gone"}}) {
    add(
        d.name,
        [d](Token& t) {
          loginUser(t);
          CK_OBJECT_HANDLE h = 0;
          const CK_RV rv = d.cls == CKO_DATA          ? createData(t, d.label, "value", &h)
                           : d.cls == CKO_CERTIFICATE ? createCert(t, d.label, &h)
                                                      : createKey(t, d.label, &h);
          EXPECT_EQ(rv, CKR_OK);
          (void)t.logout();
        },
        // The object is looked up before the call: a listing that fails on
        // the card fails (it never reads as no object).
        [d](Token& t) {
          loginUser(t);
          const auto found = t.findLabel(d.cls, d.label);
          EXPECT_EQ(found.size(), 1u);
          t.object = found.size() == 1 ? found[0] : 0;
        },
        [](Token& t) { return C_DestroyObject(t.session, t.object); },
        [d](Token& t) {
          relogin(t);
          const State s = deletedState(t, d.cls, d.label);
          (void)t.logout();
          return s;
        },
        true);
  }
  return out;
}

class LegacyFault : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { vxtest::fault::stopToken(); }
};

TEST_P(LegacyFault, EveryCommandFailed) {
  vxtest::fault::run(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

// C_GenerateKeyPair makes two objects in two engine calls: a card pulled
// between them leaves the private key without its public key (the removal of
// the private key cannot reach the card either), so the card-gone mode is left
// out for it.
std::vector<Row> rowsExcept(const std::string& name, bool keep) {
  std::vector<Row> out;
  for (Row& r : rows())
    if ((r.name == name) == keep) out.push_back(std::move(r));
  if (!keep)
    for (Row& r : vxtest::fault::hotpRows(&kCardosLegacyOtp)) out.push_back(std::move(r));
  return out;
}

// The simulated card in the FIPS token runs a legacy FIPS token through the
// front end: the token object reports FIPS, the token has no random number
// generator of its own, and both PINs log in (twice, the second time from
// the operational phase).
TEST(LegacyFips, SimulatedTokenIsFips) {
  Token t;
  ASSERT_TRUE(vxtest::fault::startToken(kCardosLegacyFips, &t));
  CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_HW_FEATURE_TYPE type = vxckh_TokenObject;
  const auto found = t.find({{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &type, sizeof type}});
  ASSERT_EQ(found.size(), 1u);
  Bytes fips;
  ASSERT_TRUE(t.read(found[0], VXCKA_FIPS, &fips));
  ASSERT_FALSE(fips.empty());
  EXPECT_NE(fips[0], 0);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_GetTokenInfo(t.slot, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_RNG, 0u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(t.pinWorks(CKU_USER, t.userPin));
    EXPECT_TRUE(t.pinWorks(CKU_SO, t.soPin));
  }
  vxtest::fault::stopToken();
}

TEST(LegacyHotp, OtpTokenGivesRfc4226Values) { vxtest::fault::checkHotpValues(kCardosLegacyOtp); }

INSTANTIATE_TEST_SUITE_P(Calls, LegacyFault,
                         ::testing::Combine(::testing::ValuesIn(rowsExcept("GenerateKeyPair", false)),
                                            vxtest::fault::allModes()),
                         vxtest::fault::caseName);
// C_InitPIN on a FIPS token makes the DF key, then the MF key: a card pulled
// between them leaves the DF key alone under the new PIN, which the SO's next
// C_InitPIN replaces; the card-gone mode is left out for it.
INSTANTIATE_TEST_SUITE_P(FipsInitPin, LegacyFault,
                         ::testing::Combine(::testing::ValuesIn(fipsPinRows(true)),
                                            ::testing::Values(Mode::AnswerLost, Mode::Sw6581, Mode::Sw6A84)),
                         vxtest::fault::caseName);
INSTANTIATE_TEST_SUITE_P(KeyPair, LegacyFault,
                         ::testing::Combine(::testing::ValuesIn(rowsExcept("GenerateKeyPair", true)),
                                            ::testing::Values(Mode::AnswerLost, Mode::Sw6581, Mode::Sw6A84)),
                         vxtest::fault::caseName);

}  // namespace
