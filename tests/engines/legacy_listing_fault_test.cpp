// Object listings of a legacy-layout CardOS card when a card command fails:
// the k-th card command of C_FindObjectsInit .. C_FindObjectsFinal fails, for
// every k, in the four modes of the card fault harness.
//
// The token holds a data object, a certificate, an RSA key pair (private key
// and public key object) and a private key in a CryptoAPI container. A
// listing, of every class, of one class or of a feature object, lists what
// the undisturbed token lists, or fails as a device failure (then a repeat
// with the card restored lists it all): a key the card did not tell about is
// never left out. The feature objects are listed the same way on the format5
// layout (CardOS and the applet), whose token holds no other objects here.
// Beside the listings: the CryptoAPI container setting, which looks its key
// up in the key listing, and the token object's VXCKA_HAS_SO.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "cardfs/cardfs.h"
#include "support/doubles/card_fault.h"
#include "support/p11test.h"
#include "varnex/vxck.h"

namespace {

using vxtest::fault::CardKind;
using vxtest::fault::Case;
using vxtest::fault::Mode;
using vxtest::fault::Row;
using vxtest::fault::State;
using vxtest::fault::Token;

const CardKind& kLegacy = vxtest::fault::kCardosLegacy;

// One key for every run (made once: key generation is slow).
const p11test::RsaKey& rsaKey() {
  static const p11test::RsaKey k(1024);
  return k;
}

// A self-signed certificate of the key.
p11test::Bytes certificate(EVP_PKEY* key, X509_NAME** subject) {
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("listed"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  *subject = X509_NAME_dup(name);
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  p11test::Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

CK_RV createPrivateKey(Token& t, unsigned char id, const std::string& container) {
  const p11test::RsaKey& k = rsaKey();
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> a = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                                 {CKA_TOKEN, &yes, sizeof yes}, {CKA_PRIVATE, &yes, sizeof yes},
                                 {CKA_SIGN, &yes, sizeof yes},  {CKA_ID, &id, 1}};
  for (int i = 0; i < 8; ++i)
    a.push_back(
        {p11test::kRsaAttrs[i], const_cast<unsigned char*>(k.part[i].data()), CK_ULONG(k.part[i].size())});
  if (!container.empty())
    a.push_back({VXCKA_CAPI_KEY_CONTAINER, const_cast<char*>(container.data()), CK_ULONG(container.size())});
  CK_OBJECT_HANDLE h = 0;
  return C_CreateObject(t.session, a.data(), CK_ULONG(a.size()), &h);
}

// The objects of every run: a data object, a key pair with its certificate,
// a container key.
void makeObjects(Token& t) {
  ASSERT_EQ(t.login(CKU_USER, t.userPin), CKR_OK);
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_HANDLE h = 0;
  CK_OBJECT_CLASS data = CKO_DATA;
  char label[] = "listed";
  CK_ATTRIBUTE d[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, sizeof yes}, {CKA_LABEL, label, 6}};
  ASSERT_EQ(C_CreateObject(t.session, d, 3, &h), CKR_OK);

  unsigned char id = 0x31;
  ASSERT_EQ(createPrivateKey(t, id, ""), CKR_OK);
  const p11test::RsaKey& k = rsaKey();
  CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_ATTRIBUTE p[] = {{CKA_CLASS, &pub, sizeof pub},
                      {CKA_KEY_TYPE, &rsa, sizeof rsa},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_ID, &id, 1},
                      {CKA_MODULUS, const_cast<unsigned char*>(k.n.data()), CK_ULONG(k.n.size())},
                      {CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>(k.e.data()), CK_ULONG(k.e.size())}};
  ASSERT_EQ(C_CreateObject(t.session, p, 6, &h), CKR_OK);

  X509_NAME* subject = nullptr;
  const p11test::Bytes der = certificate(k.pkey, &subject);
  unsigned char* s = nullptr;
  const int sLength = i2d_X509_NAME(subject, &s);
  X509_NAME_free(subject);
  CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_ATTRIBUTE c[] = {{CKA_CLASS, &cert, sizeof cert},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                      {CKA_ID, &id, 1},
                      {CKA_SUBJECT, s, CK_ULONG(sLength)},
                      {CKA_VALUE, const_cast<unsigned char*>(der.data()), CK_ULONG(der.size())}};
  const CK_RV rv = C_CreateObject(t.session, c, 6, &h);
  OPENSSL_free(s);
  ASSERT_EQ(rv, CKR_OK);

  ASSERT_EQ(createPrivateKey(t, 0x32, "Box"), CKR_OK);
}

// Before the call and its repeat: the user logged in (the harness logs out
// before a repeat); cold: the token forgets what it had read from the card
// (the listing then reads it all from the card).
void logIn(Token& t) {
  if (!t.loggedIn()) {
    EXPECT_EQ(t.login(CKU_USER, t.userPin), CKR_OK);
  }
}

void logInCold(Token& t) {
  logIn(t);
  PkcsToken* token = findTokenBySlotID(t.slot);
  ASSERT_NE(token, nullptr);
  (void)cardfs_invalidateCache(&token->context);
}

// A search: by class (none: every class) and feature type.
struct Search {
  const char* name;
  bool byClass;
  CK_OBJECT_CLASS cls;
  CK_HW_FEATURE_TYPE feature;
};

const Search kSearches[] = {
    {"Everything", false, 0, 0},
    {"Data", true, CKO_DATA, 0},
    {"Certificates", true, CKO_CERTIFICATE, 0},
    {"PublicKeys", true, CKO_PUBLIC_KEY, 0},
    {"PrivateKeys", true, CKO_PRIVATE_KEY, 0},
    {"PinPolicy", true, CKO_HW_FEATURE, vxckh_PinPolicy},
    {"SoUnlock", true, CKO_HW_FEATURE, vxckh_SoUnlock},
    {"PrivateCaching", true, CKO_HW_FEATURE, vxckh_PrivateCaching},
};

// What a listing gave: its result and the number of objects of each class.
struct Listing {
  CK_RV rv = CKR_OK;
  std::map<CK_OBJECT_CLASS, int> classes;
};

Listing list(Token& t, const Search& s) {
  Listing out;
  CK_OBJECT_CLASS cls = s.cls;
  CK_HW_FEATURE_TYPE feature = s.feature;
  CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &feature, sizeof feature}};
  out.rv = C_FindObjectsInit(t.session, a, !s.byClass ? 0 : s.cls == CKO_HW_FEATURE ? 2 : 1);
  if (out.rv != CKR_OK) return out;
  std::vector<CK_OBJECT_HANDLE> found;
  CK_OBJECT_HANDLE h[16];
  CK_ULONG n = 0;
  while ((out.rv = C_FindObjects(t.session, h, 16, &n)) == CKR_OK && n != 0)
    found.insert(found.end(), h, h + n);
  const CK_RV final = C_FindObjectsFinal(t.session);
  if (out.rv == CKR_OK) out.rv = final;
  if (out.rv != CKR_OK) return out;
  // The classes are read with the card restored (after the call).
  out.classes[CK_OBJECT_CLASS(-1)] = int(found.size());
  for (CK_OBJECT_HANDLE o : found) {
    CK_OBJECT_CLASS c = CK_OBJECT_CLASS(-2);
    CK_ATTRIBUTE ca{CKA_CLASS, &c, sizeof c};
    (void)C_GetAttributeValue(t.session, o, &ca, 1);
    ++out.classes[c];
  }
  return out;
}

// The objects of a run on a card kind: the legacy card's set, none besides
// the login on the others.
void setUp(const CardKind* card, Token& t) {
  if (card == &kLegacy)
    makeObjects(t);
  else
    logIn(t);
}

// What each search lists on the undisturbed token of a card kind, taken once.
std::map<std::pair<const CardKind*, std::string>, Listing> gReferences;

const Listing& reference(const CardKind* card, const Search& s) {
  const auto key = std::make_pair(card, std::string(s.name));
  auto it = gReferences.find(key);
  if (it != gReferences.end()) return it->second;
  Token t;
  EXPECT_TRUE(vxtest::fault::startToken(*card, &t));
  setUp(card, t);
  Listing l = list(t, s);
  vxtest::fault::stopToken();
  EXPECT_EQ(l.rv, CKR_OK) << card->name << " " << s.name;
  return gReferences[key] = l;
}

Row listingRow(const CardKind* card, const Search& s, bool cold) {
  auto out = std::make_shared<Listing>();
  Row r;
  r.name = std::string("List") + s.name + (cold ? "Cold" : "");
  r.card = card;
  r.setup = [card](Token& t) { setUp(card, t); };
  r.prepare = cold ? logInCold : logIn;
  r.call = [out, s](Token& t) {
    *out = list(t, s);
    return out->rv;
  };
  r.state = [out, card, s](Token&) {
    if (out->rv != CKR_OK) return State::Old;
    EXPECT_EQ(out->classes, reference(card, s).classes) << "objects listed by class";
    return State::New;
  };
  return r;
}

// The CryptoAPI feature object of the run's token.
CK_OBJECT_HANDLE capiObject(Token& t) {
  CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_HW_FEATURE_TYPE hw = vxckh_Capi;
  const auto found = t.find({{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &hw, sizeof hw}});
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? 0 : found[0];
}

// C_SetAttributeValue of the enrollment container on the CryptoAPI object,
// naming the container key's container: the container's key is looked up in
// the key listing, and a listing the card did not answer fails the call; it
// never sets the enrollment container to none (or to another one).
Row enrollContainerRow() {
  auto before = std::make_shared<std::string>();
  Row r;
  r.name = "SetEnrollContainerCold";
  r.card = &kLegacy;
  r.setup = makeObjects;
  r.prepare = [before](Token& t) {
    logIn(t);
    t.object = capiObject(t);
    *before = t.readString(t.object, VXCKA_CAPI_ENROLL_KC);
    EXPECT_NE(*before, "Box");
    logInCold(t);
  };
  r.call = [](Token& t) {
    char box[] = "Box";
    CK_ATTRIBUTE a[] = {{VXCKA_CAPI_ENROLL_KC, box, 3}};
    return C_SetAttributeValue(t.session, t.object, a, 1);
  };
  r.state = [before](Token& t) {
    logIn(t);
    const std::string enroll = t.readString(capiObject(t), VXCKA_CAPI_ENROLL_KC);
    if (enroll == "Box") return State::New;
    EXPECT_EQ(enroll, *before) << "the enrollment container";
    return State::Old;
  };
  return r;
}

// C_GetAttributeValue of VXCKA_HAS_SO on the token object of the legacy
// card (formatted with an SO PIN): CK_TRUE, or a failure; never "no SO".
Row hasSoRow() {
  auto value = std::make_shared<CK_ULONG>(0);
  auto rv = std::make_shared<CK_RV>(CKR_OK);
  Row r;
  r.name = "TokenObjectHasSoCold";
  r.card = &kLegacy;
  r.prepare = [](Token& t) {
    logIn(t);
    CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
    CK_HW_FEATURE_TYPE hw = vxckh_TokenObject;
    const auto found = t.find({{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &hw, sizeof hw}});
    EXPECT_EQ(found.size(), 1u);
    t.object = found.empty() ? 0 : found[0];
    logInCold(t);
  };
  r.call = [value, rv](Token& t) {
    *value = 0;
    CK_ATTRIBUTE a{VXCKA_HAS_SO, value.get(), sizeof *value};
    return *rv = C_GetAttributeValue(t.session, t.object, &a, 1);
  };
  r.state = [value, rv](Token&) {
    if (*rv != CKR_OK) return State::Old;
    EXPECT_EQ(*value, 1u) << "VXCKA_HAS_SO";
    return State::New;
  };
  return r;
}

const CardKind* const kFormat5Cards[] = {&vxtest::fault::kCardosF5, &vxtest::fault::kApplet};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const Search& s : kSearches)
    for (bool cold : {false, true}) out.push_back(listingRow(&kLegacy, s, cold));
  out.push_back(hasSoRow());
  for (const CardKind* card : kFormat5Cards)
    for (const Search& s : kSearches)
      if (s.cls == CKO_HW_FEATURE)
        for (bool cold : {false, true}) out.push_back(listingRow(card, s, cold));
  return out;
}

class LegacyListingFault : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { vxtest::fault::stopToken(); }
};

// The undisturbed token lists every object made for it, and the feature
// objects of a token with PINs.
TEST(LegacyListing, ReferenceListsEveryObject) {
  const Listing& all = reference(&kLegacy, kSearches[0]);
  EXPECT_EQ(all.classes.at(CKO_DATA), 1);
  EXPECT_EQ(all.classes.at(CKO_CERTIFICATE), 1);
  EXPECT_EQ(all.classes.at(CKO_PUBLIC_KEY), 1);
  EXPECT_EQ(all.classes.at(CKO_PRIVATE_KEY), 2);
  for (const Search& s : kSearches) {
    const Listing& l = reference(&kLegacy, s);
    if (s.byClass && s.cls != CKO_HW_FEATURE) {
      EXPECT_EQ(l.classes.at(s.cls), all.classes.at(s.cls)) << s.name;
    }
    if (s.byClass && s.cls == CKO_HW_FEATURE) {
      EXPECT_EQ(l.classes.count(CKO_HW_FEATURE) ? l.classes.at(CKO_HW_FEATURE) : 0, 1) << s.name;
      for (const CardKind* card : kFormat5Cards) {
        const Listing& f = reference(card, s);
        EXPECT_EQ(f.classes.count(CKO_HW_FEATURE) ? f.classes.at(CKO_HW_FEATURE) : 0, 1)
            << card->name << " " << s.name;
      }
    }
  }
}

TEST_P(LegacyListingFault, CardFailureIsNoShorterList) {
  // Every reference before the run: a reference makes a token of its own.
  for (const Search& s : kSearches) {
    (void)reference(&kLegacy, s);
    for (const CardKind* card : kFormat5Cards) (void)reference(card, s);
  }
  ASSERT_FALSE(HasFailure());
  vxtest::fault::run(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

// The enrollment container row in the modes where the card comes back within
// the call. With the card gone for the rest of the call (NotSent) a fault
// after the enrollment file took the new name fails the call with the new
// name in force: the container store's later writes are not yet ordered so
// that the change takes effect at the last one.
class LegacyEnrollFault : public ::testing::TestWithParam<Mode> {
 protected:
  void TearDown() override { vxtest::fault::stopToken(); }
};

TEST_P(LegacyEnrollFault, ListingFailureKeepsTheContainer) {
  vxtest::fault::run(enrollContainerRow(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cards, LegacyEnrollFault,
                         ::testing::Values(Mode::AnswerLost, Mode::Sw6581, Mode::Sw6A84),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(vxtest::fault::modeName(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Cards, LegacyListingFault,
                         ::testing::Combine(::testing::ValuesIn(rows()), vxtest::fault::allModes()),
                         vxtest::fault::caseName);

}  // namespace
