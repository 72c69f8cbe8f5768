// format5 tokens (CardOS and the Java Card applet, with and without FIPS)
// under card faults: every state-changing call with its k-th card command
// failed, for every k, in every fault mode (support/doubles/card_fault.h).
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/doubles/card_fault.h"
#include "support/doubles/hotp_rows.h"
#include "support/doubles/pin_rows.h"
#include "support/p11test.h"
#include "varnex/kral.h"
#include "varnex/vxck.h"

namespace {

using vxtest::fault::CardKind;
using vxtest::fault::Case;
using vxtest::fault::Mode;
using vxtest::fault::Row;
using vxtest::fault::State;
using vxtest::fault::Token;

const CardKind* const kCards[] = {&vxtest::fault::kCardosF5, &vxtest::fault::kApplet, &vxtest::fault::kAppletFips};
// The CardOS FIPS card runs the rows whose flows differ from CardOS without
// FIPS: the PIN calls (key sets changed under secure messaging with the
// saved keys) and the private-key calls (secure messaging for the key
// commands).
const CardKind* const kCardosFips = &vxtest::fault::kCardosF5Fips;

// A token data object with a label and a value.
CK_OBJECT_HANDLE createData(Token& t, const std::string& label, const std::string& value, bool priv = false) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, p = priv ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_PRIVATE, &p, sizeof p},
                      {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                      {CKA_VALUE, const_cast<char*>(value.data()), CK_ULONG(value.size())}};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(C_CreateObject(t.session, a, 5, &h), CKR_OK);
  return h;
}

// An RSA key made once by OpenSSL for the private-key imports.
const p11test::RsaKey& importKey() {
  static p11test::RsaKey k(1024);
  return k;
}

// A self-signed certificate made once by OpenSSL.
const std::vector<unsigned char>& certificate() {
  static std::vector<unsigned char> der = [] {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fault"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, importKey().pkey);
    X509_sign(x, importKey().pkey, EVP_sha256());
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    std::vector<unsigned char> v(out, out + n);
    OPENSSL_free(out);
    X509_free(x);
    return v;
  }();
  return der;
}

// The DER subject name of that certificate.
const std::vector<unsigned char>& certificateSubject() {
  static std::vector<unsigned char> der = [] {
    const unsigned char* p = certificate().data();
    X509* x = d2i_X509(nullptr, &p, long(certificate().size()));
    unsigned char* out = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(x), &out);
    std::vector<unsigned char> v(out, out + n);
    OPENSSL_free(out);
    X509_free(x);
    return v;
  }();
  return der;
}

CK_RV createCert(Token& t, const std::string& label) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE ct = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  unsigned char id[] = {0xC1};
  const auto& der = certificate();
  const auto& subject = certificateSubject();
  CK_ATTRIBUTE a[] = {{CKA_SUBJECT, const_cast<unsigned char*>(subject.data()), CK_ULONG(subject.size())},
                      {CKA_CLASS, &cls, sizeof cls},
                      {CKA_CERTIFICATE_TYPE, &ct, sizeof ct},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_ID, id, sizeof id},
                      {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                      {CKA_VALUE, const_cast<unsigned char*>(der.data()), CK_ULONG(der.size())}};
  CK_OBJECT_HANDLE h = 0;
  return C_CreateObject(t.session, a, 7, &h);
}

CK_RV createKey(Token& t, const std::string& label, const std::string& container = {}) {
  const auto& k = importKey();
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE kt = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  unsigned char id[] = {0xC1};
  std::vector<CK_ATTRIBUTE> a = {{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_KEY_TYPE, &kt, sizeof kt},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_PRIVATE, &yes, sizeof yes},
                                 {CKA_SIGN, &yes, sizeof yes},
                                 {CKA_ID, id, sizeof id},
                                 {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())}};
  for (int i = 0; i < 8; ++i)
    a.push_back({p11test::kRsaAttrs[i], const_cast<unsigned char*>(k.part[i].data()), CK_ULONG(k.part[i].size())});
  if (!container.empty())
    a.push_back({VXCKA_CAPI_KEY_CONTAINER, const_cast<char*>(container.data()), CK_ULONG(container.size())});
  CK_OBJECT_HANDLE h = 0;
  return C_CreateObject(t.session, a.data(), CK_ULONG(a.size()), &h);
}

CK_RV generateKey(Token& t, const std::string& label);

// A private key for a row's setup: imported, or made on the card where the
// card takes no imported keys.
CK_RV makeKey(Token& t, const std::string& label) {
  const CK_RV rv = createKey(t, label);
  return rv == CKR_OK ? rv : generateKey(t, label);
}

CK_RV generateKey(Token& t, const std::string& label) {
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // The smallest key each card makes: CardOS 512 bits, the applet 1024.
  CK_ULONG bits = t.card->applet ? 1024 : 512;
  CK_BBOOL yes = CK_TRUE;
  unsigned char id[] = {0xC1};
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_ID, id, sizeof id},
                        {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())}};
  CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, sizeof yes},
                        {CKA_PRIVATE, &yes, sizeof yes},
                        {CKA_SIGN, &yes, sizeof yes},
                        {CKA_ID, id, sizeof id},
                        {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())}};
  CK_OBJECT_HANDLE hp = 0, hs = 0;
  return C_GenerateKeyPair(t.session, &gen, pub, 4, prv, 5, &hp, &hs);
}

// Objects of a class labelled label: none (Old for a create) or one whole
// (New): a data object holds its value, a certificate its DER, a private key
// its ID and signs.
State objectState(Token& t, CK_OBJECT_CLASS cls, const std::string& label, const std::string& value = {}) {
  const auto found = t.findLabel(cls, label);
  EXPECT_LE(found.size(), 1u) << "listed twice";
  if (found.empty()) return State::Old;
  const CK_OBJECT_HANDLE h = found[0];
  std::vector<unsigned char> v;
  switch (cls) {
    case CKO_DATA: EXPECT_EQ(t.readString(h, CKA_VALUE), value); break;
    case CKO_CERTIFICATE:
      EXPECT_TRUE(t.read(h, CKA_VALUE, &v));
      EXPECT_EQ(v, certificate());
      break;
    case CKO_PRIVATE_KEY:
      EXPECT_TRUE(t.read(h, CKA_ID, &v));
      EXPECT_EQ(v, std::vector<unsigned char>{0xC1});
      EXPECT_TRUE(t.read(h, CKA_SIGN, &v));
      EXPECT_EQ(v, std::vector<unsigned char>{CK_TRUE});
      EXPECT_TRUE(t.read(h, CKA_MODULUS, &v));
      // A signature costs most: it is made once the call went through.
      if (t.lastRun) {
        EXPECT_TRUE(t.signs(h)) << "the key does not sign";
      }
      break;
    default: break;
  }
  return State::New;
}

// Every object on the token reads whole: nothing is listed whose label or
// class cannot be read.
void allReadable(Token& t) {
  if (t.session == 0) return;
  for (CK_OBJECT_CLASS cls : {CKO_DATA, CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    for (CK_OBJECT_HANDLE h : t.find({{CKA_CLASS, &cls, sizeof cls}})) {
      std::vector<unsigned char> v;
      EXPECT_TRUE(t.read(h, CKA_LABEL, &v)) << "class " << cls << " listed, label unreadable";
    }
  }
}

const std::string kLong(90, 'L');

void loginUser(Token& t) {
  if (!t.loggedIn()) {
    EXPECT_EQ(t.login(CKU_USER, t.userPin), CKR_OK);
  }
}

// Logs the user in and looks the object up for the call.
std::function<void(Token&)> lookUp(CK_OBJECT_CLASS cls, const std::string& label) {
  return [cls, label](Token& t) {
    loginUser(t);
    const auto found = t.findLabel(cls, label);
    EXPECT_EQ(found.size(), 1u);
    t.object = found.empty() ? 0 : found[0];
  };
}

CK_RV setLabel(Token& t, const std::string& to) {
  CK_ATTRIBUTE a = {CKA_LABEL, const_cast<char*>(to.data()), CK_ULONG(to.size())};
  return C_SetAttributeValue(t.session, t.object, &a, 1);
}

std::vector<Row> rows() {
  std::vector<Row> out;
  auto add = [&](const char* name, std::function<void(Token&)> setup, std::function<void(Token&)> prepare,
                 std::function<CK_RV(Token&)> call, std::function<State(Token&)> state, bool keepsLogin) {
    for (const CardKind* card : kCards) {
      Row r;
      r.name = name;
      r.card = card;
      r.setup = setup;
      r.prepare = prepare;
      r.call = call;
      r.state = [state](Token& t) {
        const State s = state(t);
        allReadable(t);
        return s;
      };
      r.keepsLogin = keepsLogin;
      out.push_back(r);
    }
  };
  std::vector<const CardKind*> pinCards(std::begin(kCards), std::end(kCards));
  pinCards.push_back(kCardosFips);
  for (const CardKind* card : pinCards) {
    for (Row& r : vxtest::fault::pinRows(card)) {
      auto state = r.state;
      r.state = [state](Token& t) {
        const State s = state(t);
        allReadable(t);
        return s;
      };
      out.push_back(r);
    }
  }
  add("CreateData", nullptr, loginUser,
      [](Token& t) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        const std::string label = "fresh", value(100, 'v');
        CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                            {CKA_VALUE, const_cast<char*>(value.data()), CK_ULONG(value.size())}};
        CK_OBJECT_HANDLE h = 0;
        return C_CreateObject(t.session, a, 4, &h);
      },
      [](Token& t) { return objectState(t, CKO_DATA, "fresh", std::string(100, 'v')); }, true);
  add("CreateCert", nullptr, loginUser, [](Token& t) { return createCert(t, "cert"); },
      [](Token& t) { return objectState(t, CKO_CERTIFICATE, "cert"); }, true);
  add("CreatePrivateKey", nullptr, loginUser, [](Token& t) { return createKey(t, "key"); },
      [](Token& t) {
        loginUser(t);
        return objectState(t, CKO_PRIVATE_KEY, "key");
      },
      true);
  // A key made into a named CryptoAPI key container (the container list is
  // written with it).
  add("CreateKeyInContainer", nullptr, loginUser, [](Token& t) { return createKey(t, "kc", "kc-fault"); },
      [](Token& t) {
        loginUser(t);
        const State s = objectState(t, CKO_PRIVATE_KEY, "kc");
        if (s == State::New) {
          EXPECT_EQ(t.readString(t.findLabel(CKO_PRIVATE_KEY, "kc")[0], VXCKA_CAPI_KEY_CONTAINER), "kc-fault");
        }
        return s;
      },
      true);
  add("GenerateKeyPair", nullptr, loginUser, [](Token& t) { return generateKey(t, "gen"); },
      [](Token& t) {
        loginUser(t);
        const State s = objectState(t, CKO_PRIVATE_KEY, "gen");
        const auto pub = t.findLabel(CKO_PUBLIC_KEY, "gen");
        if (s == State::New && pub.empty()) {
          // The pair's private key was made but the card was gone before the
          // public key was, so the roll-back could not reach it either: a
          // whole key that the caller's repeat replaces. It can be destroyed.
          const auto prv = t.findLabel(CKO_PRIVATE_KEY, "gen");
          EXPECT_EQ(C_DestroyObject(t.session, prv[0]), CKR_OK);
          return State::Old;
        }
        EXPECT_EQ(pub.size(), s == State::New ? 1u : 0u);
        return s;
      },
      true);
  add("SetLabelOfData",
      [](Token& t) {
        loginUser(t);
        createData(t, "short", "payload");
      },
      lookUp(CKO_DATA, "short"), [](Token& t) { return setLabel(t, kLong); },
      [](Token& t) {
        const bool was = objectState(t, CKO_DATA, "short", "payload") == State::New;
        const bool now = objectState(t, CKO_DATA, kLong, "payload") == State::New;
        EXPECT_NE(was, now) << "the object is lost or listed twice";
        return now ? State::New : State::Old;
      },
      true);
  add("SetLabelOfKey",
      [](Token& t) {
        loginUser(t);
        EXPECT_EQ(makeKey(t, "short"), CKR_OK);
      },
      lookUp(CKO_PRIVATE_KEY, "short"), [](Token& t) { return setLabel(t, kLong); },
      [](Token& t) {
        loginUser(t);
        const bool was = objectState(t, CKO_PRIVATE_KEY, "short") == State::New;
        const bool now = objectState(t, CKO_PRIVATE_KEY, kLong) == State::New;
        EXPECT_NE(was, now) << "the key is lost or listed twice";
        return now ? State::New : State::Old;
      },
      true);
  add("SetLabelOfCert",
      [](Token& t) {
        loginUser(t);
        EXPECT_EQ(createCert(t, "short"), CKR_OK);
      },
      lookUp(CKO_CERTIFICATE, "short"), [](Token& t) { return setLabel(t, kLong); },
      [](Token& t) {
        const bool was = objectState(t, CKO_CERTIFICATE, "short") == State::New;
        const bool now = objectState(t, CKO_CERTIFICATE, kLong) == State::New;
        EXPECT_NE(was, now) << "the certificate is lost or listed twice";
        return now ? State::New : State::Old;
      },
      true);
  struct Destroyed {
    const char* name;
    CK_OBJECT_CLASS cls;
  };
  for (const Destroyed& d : {Destroyed{"DestroyData", CKO_DATA}, Destroyed{"DestroyCert", CKO_CERTIFICATE},
                             Destroyed{"DestroyPrivateKey", CKO_PRIVATE_KEY}}) {
    const CK_OBJECT_CLASS cls = d.cls;
    add(d.name,
        [cls](Token& t) {
          loginUser(t);
          if (cls == CKO_DATA) {
            createData(t, "gone", "payload");
          } else {
            EXPECT_EQ(cls == CKO_CERTIFICATE ? createCert(t, "gone") : makeKey(t, "gone"), CKR_OK);
          }
        },
        lookUp(cls, "gone"), [](Token& t) { return C_DestroyObject(t.session, t.object); },
        [cls](Token& t) {
          loginUser(t);
          return objectState(t, cls, "gone", "payload") == State::New ? State::Old : State::New;
        },
        true);
  }
  // The private-key rows of CardOS again on the CardOS FIPS card.
  for (const char* name :
       {"CreatePrivateKey", "CreateKeyInContainer", "GenerateKeyPair", "DestroyPrivateKey"}) {
    const auto it = std::find_if(out.begin(), out.end(), [name](const Row& r) {
      return r.name == name && r.card == &vxtest::fault::kCardosF5;
    });
    if (it == out.end()) continue;
    Row r = *it;
    r.card = kCardosFips;
    out.push_back(r);
  }
  for (Row& r : vxtest::fault::hotpRows(&vxtest::fault::kCardosF5Otp)) {
    auto state = r.state;
    r.state = [state](Token& t) {
      const State s = state(t);
      allReadable(t);
      return s;
    };
    out.push_back(r);
  }
  // The format itself (the formatting session's request, the card kind's
  // layout); CardOS FIPS formats with packages and a configuration of its own.
  for (const CardKind* card : kCards) out.push_back(vxtest::fault::initTokenRow(card));
  out.push_back(vxtest::fault::initTokenRow(&vxtest::fault::kCardosF5Fips));
  // C_InitToken itself, with the SO PIN alone (the applet formats format5 by
  // default; CardOS the legacy layout, which needs a user PIN).
  out.push_back(vxtest::fault::initTokenRow(&vxtest::fault::kApplet, true));
  return out;
}

// A full card: data objects are made until the card refuses one. The
// refusal is CKR_DEVICE_MEMORY, leaves nothing half-made, the free memory
// shown never passes the total, and the token goes on working (a destroy
// makes room for the next object).
class F5CardFull : public ::testing::TestWithParam<const CardKind*> {
 protected:
  void TearDown() override { vxtest::fault::stopToken(); }
};

TEST_P(F5CardFull, CreateFailsCleanlyAndTheTokenStaysUsable) {
  CardKind small = *GetParam();
  small.eprom = 16384;
  Token t;
  ASSERT_TRUE(vxtest::fault::startToken(small, &t));
  loginUser(t);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_GetTokenInfo(t.slot, &info), CKR_OK);
  const std::string value(900, 'x');
  CK_RV rv = CKR_OK;
  int made = 0;
  for (; made < 40 && rv == CKR_OK; ++made) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    const std::string label = "fill" + std::to_string(made);
    CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())},
                        {CKA_VALUE, const_cast<char*>(value.data()), CK_ULONG(value.size())}};
    CK_OBJECT_HANDLE h = 0;
    rv = C_CreateObject(t.session, a, 4, &h);
    CK_TOKEN_INFO now{};
    ASSERT_EQ(C_GetTokenInfo(t.slot, &now), CKR_OK);
    EXPECT_LE(now.ulFreePublicMemory, now.ulTotalPublicMemory);
  }
  ASSERT_EQ(rv, CKR_DEVICE_MEMORY) << "after " << made << " objects";
  const int whole = made - 1;
  // Nothing of the refused object is listed; the others are whole.
  CK_OBJECT_CLASS cls = CKO_DATA;
  EXPECT_EQ(t.find({{CKA_CLASS, &cls, sizeof cls}}).size(), size_t(whole));
  EXPECT_TRUE(t.findLabel(CKO_DATA, "fill" + std::to_string(whole)).empty());
  for (int i = 0; i < whole; ++i) EXPECT_EQ(objectState(t, CKO_DATA, "fill" + std::to_string(i), value), State::New);
  // Room made, the same object goes in; PINs still work.
  ASSERT_EQ(C_DestroyObject(t.session, t.findLabel(CKO_DATA, "fill0")[0]), CKR_OK);
  (void)createData(t, "again", value);
  EXPECT_EQ(objectState(t, CKO_DATA, "again", value), State::New);
  EXPECT_TRUE(t.pinWorks(CKU_USER, t.userPin));
  EXPECT_TRUE(t.pinWorks(CKU_SO, t.soPin));
}

INSTANTIATE_TEST_SUITE_P(Cards, F5CardFull, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<const CardKind*>& i) { return std::string(i.param->name); });

TEST(F5Hotp, OtpTokenGivesRfc4226Values) { vxtest::fault::checkHotpValues(vxtest::fault::kCardosF5Otp); }

// The format fills the options the caller left open from what it asks the
// card: HMAC-SHA1 from the token's display (RSA-2048 where there is none)
// and the colour the card holds (the token's configuration block, else the
// layout's version file). With the k-th command of the format failed, for
// every k: a question that goes unanswered fails the format as a card
// failure, and a format that goes through has the options the card
// answers, never the ones of an unanswered question.
struct OptionCase {
  const CardKind* card;
  CK_ULONG color;  // given with the first format where the token keeps none
  CK_ULONG colorAfter;
  CK_ULONG hmac;
};

CK_RV formatColoured(Token& t, CK_ULONG color) {
  CK_SESSION_HANDLE fs = 0;
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  CK_RV rv = VXC_InitTokenInit(t.slot, reinterpret_cast<CK_UTF8CHAR_PTR>(t.soPin.data()),
                               CK_ULONG(t.soPin.size()), 5, label, &fs);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_HW_FEATURE_TYPE type = vxckh_TokenObject;
  CK_ULONG version = 5;
  CK_ATTRIBUTE tok[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_HW_FEATURE_TYPE, &type, sizeof type},
                        {VXCKA_FORMAT_VERSION, &version, sizeof version},
                        {VXCKA_COLOR, &color, sizeof color}};
  CK_OBJECT_HANDLE h = 0;
  rv = C_CreateObject(fs, tok, 4, &h);
  if (rv == CKR_OK)
    rv = VXC_InitPIN(fs, reinterpret_cast<CK_UTF8CHAR_PTR>(t.userPin.data()), CK_ULONG(t.userPin.size()), 5,
                     CK_FALSE);
  if (rv == CKR_OK) return VXC_InitTokenFinal(fs);
  (void)C_CloseSession(fs);
  return rv;
}

CK_ULONG tokenValue(Token& t, CK_ATTRIBUTE_TYPE type) {
  CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_HW_FEATURE_TYPE ft = vxckh_TokenObject;
  const auto found = t.find({{CKA_CLASS, &cls, sizeof cls}, {CKA_HW_FEATURE_TYPE, &ft, sizeof ft}});
  std::vector<unsigned char> v;
  if (found.size() != 1 || !t.read(found[0], type, &v)) return 0xEEEE;
  if (v.size() == 1) return v[0];  // a CK_BBOOL
  CK_ULONG out = 0xEEEE;
  if (v.size() == sizeof out) std::memcpy(&out, v.data(), sizeof out);
  return out;
}

class F5FormatOptions : public ::testing::TestWithParam<std::tuple<OptionCase, Mode>> {
 protected:
  void TearDown() override { vxtest::fault::stopToken(); }
};

TEST_P(F5FormatOptions, UnansweredQuestionFailsTheFormat) {
  const OptionCase& c = std::get<0>(GetParam());
  const Mode mode = std::get<1>(GetParam());
  // A colour is given to a format only where the property lets it.
  CardKind kind = *c.card;
  if (c.color != CK_ULONG(-1)) kind.props.push_back({"AllowInitColor", 1});
  for (int k = 1; k < 1000; ++k) {
    SCOPED_TRACE("k=" + std::to_string(k));
    Token t;
    ASSERT_TRUE(vxtest::fault::startToken(kind, &t));
    (void)C_CloseAllSessions(t.slot);
    t.session = 0;
    if (c.color != CK_ULONG(-1)) {
      ASSERT_EQ(formatColoured(t, c.color), CKR_OK);
    }
    vxtest::fault::arm(mode, k);
    const CK_RV rv = vxtest::fault::format(t, "again");
    const bool reached = vxtest::fault::disarm() >= k;
    if (rv != CKR_OK) {
      EXPECT_TRUE(rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_MEMORY || rv == CKR_DEVICE_REMOVED ||
                  rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_FUNCTION_FAILED || rv == CKR_GENERAL_ERROR)
          << "failure 0x" << std::hex << rv;
    } else {
      ASSERT_EQ(C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.session),
                CKR_OK);
      EXPECT_EQ(tokenValue(t, VXCKA_COLOR), c.colorAfter) << "colour";
      EXPECT_EQ(tokenValue(t, VXCKA_HMAC_SHA1), c.hmac) << "HMAC-SHA1 package";
    }
    vxtest::fault::stopToken();
    if (!reached || ::testing::Test::HasFailure()) {
      EXPECT_TRUE(reached || rv == CKR_OK) << "without a fault";
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, F5FormatOptions,
                         ::testing::Combine(::testing::Values(OptionCase{&vxtest::fault::kCardosF5, 3, 3, 0},
                                                              OptionCase{&vxtest::fault::kCardosF5Block,
                                                                         CK_ULONG(-1), 4, 1}),
                                            vxtest::fault::allModes()),
                         [](const ::testing::TestParamInfo<std::tuple<OptionCase, Mode>>& i) {
                           return std::string(std::get<0>(i.param).card->name) + "_" +
                                  vxtest::fault::modeName(std::get<1>(i.param));
                         });

// The token flags of a formatted CardOS card with both PINs: with the k-th
// command of C_GetTokenInfo failed, a flag the card fails to tell is an
// error, never a clear flag. The call then fails (the initialised flag) or
// its walk over the flags ends there (the front end's rule for a failing
// flag: the flags gathered so far stand); a walk that went on past the
// login and user-PIN flags (the dual-crypto flag, preset, is there) shows
// both.
class F5TokenFlags : public ::testing::TestWithParam<std::tuple<const CardKind*, Mode>> {
 protected:
  void TearDown() override { vxtest::fault::stopToken(); }
};

TEST_P(F5TokenFlags, FailedQuestionIsNoFlag) {
  for (int k = 1; k < 100; ++k) {
    SCOPED_TRACE("k=" + std::to_string(k));
    Token t;
    ASSERT_TRUE(vxtest::fault::startToken(*std::get<0>(GetParam()), &t));
    CK_TOKEN_INFO info{};
    vxtest::fault::arm(std::get<1>(GetParam()), k);
    const CK_RV rv = C_GetTokenInfo(t.slot, &info);
    const bool reached = vxtest::fault::disarm() >= k;
    if (rv == CKR_OK) {
      const CK_FLAGS want = CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
      if ((info.flags & CKF_DUAL_CRYPTO_OPERATIONS) != 0) {
        EXPECT_EQ(info.flags & want, want) << "flags 0x" << std::hex << info.flags;
      }
    } else {
      EXPECT_TRUE(rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_MEMORY || rv == CKR_DEVICE_REMOVED ||
                  rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_FUNCTION_FAILED || rv == CKR_GENERAL_ERROR)
          << "failure 0x" << std::hex << rv;
    }
    vxtest::fault::stopToken();
    if (!reached || ::testing::Test::HasFailure()) {
      EXPECT_TRUE(reached || rv == CKR_OK);
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, F5TokenFlags,
                         ::testing::Combine(::testing::Values(&vxtest::fault::kCardosF5,
                                                              &vxtest::fault::kCardosF5Fips),
                                            vxtest::fault::allModes()),
                         [](const ::testing::TestParamInfo<std::tuple<const CardKind*, Mode>>& i) {
                           return std::string(std::get<0>(i.param)->name) + "_" +
                                  vxtest::fault::modeName(std::get<1>(i.param));
                         });

class F5Fault : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { vxtest::fault::stopToken(); }
};

TEST_P(F5Fault, EveryCommandFailed) { vxtest::fault::run(std::get<0>(GetParam()), std::get<1>(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Calls, F5Fault, ::testing::Combine(::testing::ValuesIn(rows()), vxtest::fault::allModes()),
                         vxtest::fault::caseName);

}  // namespace
