// The card fault harness (see card_fault.h).
#include "support/doubles/card_fault.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "TOOL/sysfile.h"
#include "slots/simseam.h"
#include "support/doubles/sim_firmware.h"
#include "varnex/vxc.h"
#include "varnex/vxck.h"
#include "varnex/vxprop.h"

namespace vxtest::fault {

// The initialisers are positional: name, simVersion, applet, formatVersion, fips, then eprom,
// props, tokenFirmware, firmwareProduct, firmwareWord and cfgBlock. A shorter list takes the rest
// from the defaults of the type, so a new field belongs at the end.
const CardKind kCardosF5{"CardosF5", 0x09C8, false, 5, false};
const CardKind kCardosF5Fips{"CardosF5Fips", 0x09C8, false, 5, true};
// startToken turns the applet flag into SimVXJ = 1. The version still has to be nonzero, or the
// engine offers no slot.
const CardKind kApplet{"Applet", 1, true, 5, false};
const CardKind kAppletFips{"AppletFips", 1, true, 5, true};
const CardKind kCardosF5Otp{"CardosF5Otp", 0x09C8, false, 5, false, 32768, {}, true};
const CardKind kCardosF5Block{"CardosF5Block", 0x09C8, false, 5,    false,
                              32768,          {},     true,  simfw::kOtpProduct, simfw::kBlockFirmwareWord,
                              true};
const CardKind kCardosLegacy{"CardosLegacy", 0x09C8, false, 4, false};
const CardKind kCardosLegacyOtp{"CardosLegacyOtp", 0x09C8, false, 4, false, 32768, {}, true};
const CardKind kCardosLegacyFips{"CardosLegacyFips", 0x09C8, false, 0, true, 32768, {}, true, 0x0500, 0x850C};

namespace {

// PC/SC results of a failed transmission: never sent, answer lost.
constexpr CK_RV kNotTransacted = 0x80100016ul;
constexpr CK_RV kCommError = 0x80100013ul;

// State of the one armed fault. onTransmit and onFirmware both count in seen and record in sent,
// so card commands and firmware requests share one numbering that starts at 1. arm resets it;
// disarm leaves it readable.
struct Hook {
  Mode mode = Mode::NotSent;
  int k = 0;
  int seen = 0;
  std::vector<std::vector<unsigned char>> sent;
} gHook;

// Passes the PC/SC code through the module's own conversion, so the hook returns the kind of value
// that a failed transmission gives.
CK_RV failed(CK_RV scard) noexcept { return CK_RV(convertErrorScard(long(scard))); }

// Counts and records the command, then decides. NotSent fails the k-th command and those after it
// without calling send; the other modes touch just the k-th. With AnswerLost and k = 2, commands 1
// and 3 pass unchanged, while 2 is run and loses its answer.
CK_RV onTransmit(void*, const unsigned char* command, CK_ULONG length, unsigned char* response,
                 CK_ULONG* responseLength, vx::seam::SimSendFn send) noexcept {
  const int n = ++gHook.seen;
  // The function is noexcept, so a failed allocation must not leave it. Such a command is missing
  // from sent but still counted in seen.
  try {
    gHook.sent.emplace_back(command, command + length);
  } catch (...) {
  }
  const bool at = n == gHook.k;
  if (gHook.mode == Mode::NotSent && n >= gHook.k) {
    if (responseLength != nullptr) *responseLength = 0;
    return failed(kNotTransacted);
  }
  if (!at) return send(command, length, response, responseLength);
  switch (gHook.mode) {
    // The card does run the command, so its effect stays although the caller sees an error and no
    // data. A failed call may therefore have changed the card.
    case Mode::AnswerLost: {
      (void)send(command, length, response, responseLength);
      if (responseLength != nullptr) *responseLength = 0;
      return failed(kCommError);
    }
    case Mode::Sw6581:
    case Mode::Sw6A84:
      // The card never gets the command; the status word is made up here and needs two bytes of
      // room.
      if (response == nullptr || responseLength == nullptr || *responseLength < 2) return failed(kCommError);
      response[0] = gHook.mode == Mode::Sw6581 ? 0x65 : 0x6A;
      response[1] = gHook.mode == Mode::Sw6581 ? 0x81 : 0x84;
      *responseLength = 2;
      return CKR_OK;
    // NotSent has already returned above for the k-th command; the case keeps each mode named in
    // the switch.
    case Mode::NotSent:
      break;
  }
  return failed(kNotTransacted);
}

// A firmware request of the call is a command like a card command.
simfw::Fault onFirmware(void*, const unsigned char* request, CK_ULONG length) noexcept {
  const int n = ++gHook.seen;
  try {
    gHook.sent.emplace_back(request, request + length);
  } catch (...) {
  }
  // The same rule as in onTransmit: from the k-th on, requests are not sent.
  if (gHook.mode == Mode::NotSent && n >= gHook.k) return simfw::Fault::NotSent;
  if (n != gHook.k) return simfw::Fault::None;
  // Both status word modes become the single fault Refused.
  return gHook.mode == Mode::AnswerLost ? simfw::Fault::AnswerLost : simfw::Fault::Refused;
}

// Cryptoki takes non-const pointers, hence the cast. The result points into s, which has to
// outlive the call, and the length is passed separately.
CK_UTF8CHAR_PTR utf8(const std::string& s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

const char* const kSimProps[] = {"SimVersion", "SimEPROM", "SimVXJ", "SimFile", "PcscSlots", "SoftwareSlots"};
// Names of the properties that startToken set from card.props, kept for stopToken to reset. Just
// the pointers are stored, so the strings must live until then.
std::vector<const char*> gExtraProps;

// The results that count as an honest answer to a card or reader failure. run reports other errors
// as test failures unless the row lists them in newStateResults.
bool isDeviceFailure(CK_RV rv) {
  switch (rv) {
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_MEMORY:
    case CKR_DEVICE_REMOVED:
    case CKR_FUNCTION_FAILED:
    case CKR_GENERAL_ERROR:
    case CKR_TOKEN_NOT_PRESENT:
      return true;
    default:
      return false;
  }
}

std::string hexRv(CK_RV rv) {
  // Room for 0x, the 16 digits of a 64-bit value and the null, 19 characters together.
  char b[24];
  std::snprintf(b, sizeof b, "0x%lX", rv);
  return b;
}

}  // namespace

const char* modeName(Mode m) {
  switch (m) {
    case Mode::NotSent:
      return "NotSent";
    case Mode::AnswerLost:
      return "AnswerLost";
    case Mode::Sw6581:
      return "Sw6581";
    case Mode::Sw6A84:
      return "Sw6A84";
  }
  return "?";
}

// GoogleTest accepts letters, digits and underscores in such names and wants them unique, so card
// and row names have to keep to that. An example is Applet_InitToken_NotSent.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const Row& r = std::get<0>(info.param);
  return std::string(r.card->name) + "_" + r.name + "_" + modeName(std::get<1>(info.param));
}

// GoogleTest finds this by argument-dependent lookup and uses it to print a row; without it the
// message would show raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.card->name << " " << row.name; }

// The count starts again at 0, so k counts from this call on. With k = 0 the single-command modes
// never fire, whereas NotSent fails each command.
void arm(Mode mode, int k) {
  gHook.mode = mode;
  gHook.k = k;
  gHook.seen = 0;
  gHook.sent.clear();
  vx::seam::simTransmitUser = &gHook;
  vx::seam::simTransmitHook = onTransmit;
  simfw::setFaultHook(onFirmware, &gHook);
}

// The result is numbered from 1 as in arm, and 0 means no match. after is the number of leading
// commands to skip: with after = 2 the search starts at index 2 and returns 3 if that command
// matches. A negative value counts as 0.
int firstCommand(const std::vector<std::vector<unsigned char>>& commands,
                 const std::function<bool(const std::vector<unsigned char>&)>& is, int after) {
  for (size_t i = size_t(std::max(after, 0)); i < commands.size(); ++i)
    if (is(commands[i])) return int(i) + 1;
  return 0;
}

// Returns how many commands were seen since arm, the failed ones included, so a result below k
// means that the fault was never reached.
int disarm() {
  simfw::setFaultHook(nullptr, nullptr);
  vx::seam::simTransmitHook = nullptr;
  vx::seam::simTransmitUser = nullptr;
  return gHook.seen;
}

// The list stays readable after disarm, but the returned reference shows an empty list once arm is
// called again.
const std::vector<std::vector<unsigned char>>& sentCommands() { return gHook.sent; }

// ---- Token helpers -----------------------------------------------------------------

CK_RV Token::login(CK_USER_TYPE who, const std::string& pin) {
  return C_Login(session, who, utf8(pin), CK_ULONG(pin.size()));
}

CK_RV Token::logout() { return C_Logout(session); }

// PKCS #11 has no read-only SO session, so these three states cover a login of either user. A
// session that cannot be queried counts as not logged in.
bool Token::loggedIn() {
  CK_SESSION_INFO si{};
  if (C_GetSessionInfo(session, &si) != CKR_OK) return false;
  return si.state == CKS_RW_USER_FUNCTIONS || si.state == CKS_RW_SO_FUNCTIONS ||
         si.state == CKS_RO_USER_FUNCTIONS;
}

// Logs out first, since C_Login on a logged-in session would fail without telling anything about
// the PIN. The caller's own login is gone afterwards.
bool Token::pinWorks(CK_USER_TYPE who, const std::string& pin) {
  (void)logout();
  const CK_RV rv = login(who, pin);
  (void)logout();
  return rv == CKR_OK;
}

// Handles are fetched 16 at a time until a call returns none. The search has to be ended, or the
// next C_FindObjectsInit on this session would fail.
std::vector<CK_OBJECT_HANDLE> Token::find(std::vector<CK_ATTRIBUTE> tmpl) {
  std::vector<CK_OBJECT_HANDLE> out;
  if (C_FindObjectsInit(session, tmpl.data(), CK_ULONG(tmpl.size())) != CKR_OK) {
    ADD_FAILURE() << "C_FindObjectsInit failed";
    return out;
  }
  CK_OBJECT_HANDLE h[16];
  CK_ULONG n = 0;
  while (C_FindObjects(session, h, 16, &n) == CKR_OK && n != 0) out.insert(out.end(), h, h + n);
  (void)C_FindObjectsFinal(session);
  return out;
}

std::vector<CK_OBJECT_HANDLE> Token::findLabel(CK_OBJECT_CLASS cls, const std::string& label) {
  return find(
      {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label.data()), CK_ULONG(label.size())}});
}

// The first call, with a null pointer, asks for the length, and the second fetches the value. If
// the first fails, *value is left as it was.
bool Token::read(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>* value) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (C_GetAttributeValue(session, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return false;
  value->assign(a.ulValueLen, 0);
  a.pValue = value->data();
  return C_GetAttributeValue(session, h, &a, 1) == CKR_OK;
}

// The placeholder keeps an unreadable attribute distinct from an empty one in comparisons.
std::string Token::readString(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
  std::vector<unsigned char> v;
  if (!read(h, type, &v)) return "<unreadable>";
  return std::string(v.begin(), v.end());
}

// The token signs and OpenSSL verifies with the modulus and exponent read from the same object, so
// a private key that does not belong to them gives false.
bool Token::signs(CK_OBJECT_HANDLE privateKey) {
  std::vector<unsigned char> n, e;
  if (!read(privateKey, CKA_MODULUS, &n) || !read(privateKey, CKA_PUBLIC_EXPONENT, &e)) return false;
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  unsigned char data[20] = {1, 2, 3, 4, 5};
  std::vector<unsigned char> sig(n.size());
  CK_ULONG sigLen = CK_ULONG(sig.size());
  if (C_SignInit(session, &mech, privateKey) != CKR_OK) return false;
  if (C_Sign(session, data, sizeof data, sig.data(), &sigLen) != CKR_OK) return false;
  // Verify with OpenSSL: the public key from the token's modulus and exponent.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), int(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = fc != nullptr && EVP_PKEY_fromdata_init(fc) == 1 &&
            EVP_PKEY_fromdata(fc, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX* vc = ok ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  // No digest is set on the context, so OpenSSL compares the 20 bytes as they are. That fits
  // CKM_RSA_PKCS, which pads its input without hashing it.
  ok = ok && vc != nullptr && EVP_PKEY_verify_init(vc) == 1 &&
       EVP_PKEY_CTX_set_rsa_padding(vc, RSA_PKCS1_PADDING) == 1 &&
       EVP_PKEY_verify(vc, sig.data(), sigLen, data, sizeof data) == 1;
  // vc and pkey are null if an earlier step failed; the free functions accept that, so one path
  // serves both outcomes.
  EVP_PKEY_CTX_free(vc);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(fc);
  OSSL_PARAM_free(params);
  BN_free(bn);
  BN_free(be);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

// If the query fails, a test failure is recorded and the zeroed structure gives 0.
CK_ULONG Token::freeMemory() {
  CK_TOKEN_INFO info{};
  EXPECT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
  return info.ulFreePublicMemory;
}

// ---- Runs --------------------------------------------------------------------------

void stopToken() {
  (void)disarm();
  // The module is ended before the properties are reset and the firmware double is removed, so it
  // does not lose them while running.
  while (C_Finalize(nullptr) == CKR_OK) {
  }
  for (const char* p : kSimProps) (void)vxPropReset(p);
  for (const char* p : gExtraProps) (void)vxPropReset(p);
  gExtraProps.clear();
  simfw::remove();
}

// Returns the first error. If the object or PIN step fails, the formatting session is closed here;
// after VXC_InitTokenFinal it is left to that call.
CK_RV format(const Token& t, const char* label) {
  // A formatting session with the token object of the layout, the user PIN,
  // then the format itself.
  CK_UTF8CHAR padded[32];
  // A token label has 32 characters, padded with blanks and without a null; a longer one is cut.
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, label, std::min(std::strlen(label), sizeof padded));
  CK_SESSION_HANDLE fs = 0;
  CK_RV rv = VXC_InitTokenInit(t.slot, utf8(t.soPin), CK_ULONG(t.soPin.size()), 5, padded, &fs);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_CLASS cls = CKO_HW_FEATURE;
  CK_HW_FEATURE_TYPE type = vxckh_TokenObject;
  CK_ULONG version = t.card->formatVersion;
  CK_BBOOL fips = t.card->fips ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE tok[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_HW_FEATURE_TYPE, &type, sizeof type},
                        {VXCKA_FORMAT_VERSION, &version, sizeof version},
                        {VXCKA_FIPS, &fips, sizeof fips}};
  CK_OBJECT_HANDLE h = 0;
  rv = C_CreateObject(fs, tok, 4, &h);
  if (rv == CKR_OK) rv = VXC_InitPIN(fs, utf8(t.userPin), CK_ULONG(t.userPin.size()), 5, CK_FALSE);
  if (rv == CKR_OK) return VXC_InitTokenFinal(fs);
  (void)C_CloseSession(fs);
  return rv;
}

// Starts by clearing what an earlier run left. Properties and firmware have to be in place before
// C_Initialize reads the slots. The token is then formatted with the label "fault", by which
// initTokenRow recognises the old state. A false return cleans nothing up; the next stopToken or
// startToken does.
bool startToken(const CardKind& card, Token* t) {
  stopToken();
  t->card = &card;
  bool ok = vxPropSetInt("PcscSlots", 0) == 0 && vxPropSetInt("SoftwareSlots", 0) == 0 &&
            vxPropSetInt("SimVersion", card.simVersion) == 0 && vxPropSetInt("SimEPROM", card.eprom) == 0 &&
            vxPropSetInt("SimVXJ", card.applet ? 1 : 0) == 0;
  for (const auto& [name, value] : card.props) {
    // Recorded before the property is set, so that it is reset even if setting it fails.
    gExtraProps.push_back(name);
    ok = ok && vxPropSetInt(name, value) == 0;
  }
  if (card.tokenFirmware) simfw::install(card.firmwareProduct, card.firmwareWord, card.cfgBlock);
  if (!ok || C_Initialize(nullptr) != CKR_OK) return false;
  // The capacity is 1: several slots give an error and no slot gives n = 0, and both end the
  // start.
  CK_ULONG n = 1;
  if (C_GetSlotList(CK_TRUE, &t->slot, &n) != CKR_OK || n != 1) return false;
  return format(*t, "fault") == CKR_OK &&
         C_OpenSession(t->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t->session) == CKR_OK;
  return C_OpenSession(t->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t->session) == CKR_OK;
}

// ---- The format row ----------------------------------------------------------------

namespace {

// The label of the token information as text, without its padding.
std::string tokenLabel(const CK_TOKEN_INFO& info) {
  std::string l(reinterpret_cast<const char*>(info.label), sizeof info.label);
  // For an all-blank label find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is
  // empty.
  return l.substr(0, l.find_last_not_of(' ') + 1);
}

}  // namespace

// The plain row calls C_InitToken with the SO PIN alone; the other goes through format, which also
// sets the user PIN. Both label the new token "again", which tells it from the "fault" of
// startToken.
Row initTokenRow(const CardKind* card, bool plain) {
  Row r;
  r.name = plain ? "InitTokenSoOnly" : "InitToken";
  r.card = card;
  r.call = [plain](Token& t) {
    // A format needs the token without sessions.
    (void)C_CloseAllSessions(t.slot);
    // The old handle is dead now; 0 makes the state function open a new session.
    t.session = 0;
    if (!plain) return format(t, "again");
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "again", 5);
    return C_InitToken(t.slot, utf8(t.soPin), CK_ULONG(t.soPin.size()), label);
  };
  r.state = [plain](Token& t) {
    if (t.session == 0 &&
        C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.session) != CKR_OK) {
      t.session = 0;
      return State::Old;  // the token reads as not recognised: a format is due
    }
    CK_TOKEN_INFO info{};
    const CK_RV rv = C_GetTokenInfo(t.slot, &info);
    if (rv != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED) == 0) return State::Old;
    // An initialised token is formatted whole: the one before the call
    // (labelled "fault", a fault before the erase) or the new one.
    const std::string label = tokenLabel(info);
    // The lambda returns a State, so the ASSERT macros, which return nothing, cannot be used here.
    EXPECT_TRUE(label == "fault" || label == "again") << "initialised token labelled \"" << label << "\"";
    EXPECT_TRUE(t.pinWorks(CKU_SO, t.soPin)) << "initialised token, the SO PIN does not log in";
    // The old token always has the user PIN set by startToken. A new one lacks it after
    // C_InitToken, so this is false just for "again" in the plain row.
    const bool userPin = label == "fault" || !plain;
    EXPECT_EQ((info.flags & CKF_USER_PIN_INITIALIZED) != 0, userPin) << "user PIN initialised";
    if (userPin) {
      EXPECT_TRUE(t.pinWorks(CKU_USER, t.userPin)) << "initialised token, the user PIN does not log in";
    }
    return label == "again" ? State::New : State::Old;
  };
  return r;
}

// Repeats the row with a fresh token for k = 1, 2 and so on until the call ends before the k-th
// command. If it sends seven commands, k = 1 to 7 meet a fault and k = 8 runs whole and ends the
// loop.
void run(const Row& row, Mode mode) {
  ASSERT_NE(row.card, nullptr);
  for (int k = 1; k < 5000; ++k) {
    SCOPED_TRACE(std::string(row.card->name) + " " + row.name + " " + modeName(mode) +
                 " k=" + std::to_string(k));
    Token t;
    ASSERT_TRUE(startToken(*row.card, &t));
    if (row.setup) row.setup(t);
    // An ASSERT in setup leaves just setup itself, so its failure has to be looked for here.
    if (::testing::Test::HasFatalFailure()) return;
    if (row.prepare) row.prepare(t);
    arm(mode, k);
    const CK_RV rv = row.call(t);
    // The hooks are removed before the state is examined, so the checks below talk to the card
    // undisturbed.
    const bool reached = disarm() >= k;
    if (!reached) {
      // The call ran whole without a fault.
      EXPECT_EQ(rv, CKR_OK) << "without a fault: " << hexRv(rv);
      // Tells the row's state function that this is the run without a fault.
      t.lastRun = true;
      EXPECT_EQ(row.state(t), State::New) << "without a fault";
      stopToken();
      return;
    }
    bool bad = false;
    if (rv != CKR_OK) {
      const bool named =
          std::find(row.newStateResults.begin(), row.newStateResults.end(), rv) != row.newStateResults.end();
      if (!isDeviceFailure(rv) && !named) {
        ADD_FAILURE() << "a card or reader failure answered " << hexRv(rv);
        bad = true;
      }
      // Looked at before row.state, which may log out, as that of initTokenRow does through
      // pinWorks.
      if (row.keepsLogin) {
        if (!t.loggedIn()) {
          ADD_FAILURE() << "the failure dropped the login";
          bad = true;
        } else if (row.works) {
          row.works(t);
        }
      }
    }
    // Whether the card ran the command that puts the new state in force.
    const int at = row.newStateAt ? row.newStateAt(sentCommands()) : 0;
    // With at = 4, NotSent and k = 3 give false, because command 4 was not sent either. Sw6581
    // gives false for k = 4 but true for k = 3, and AnswerLost with k = 4 gives true, since the
    // card ran the command. A row without newStateAt counts as true.
    const bool newStateRan =
        !row.newStateAt || (at > 0 && !(mode == Mode::NotSent && at >= k) &&
                            !(at == k && (mode == Mode::Sw6581 || mode == Mode::Sw6A84)));
    const State s = row.state(t);
    if (rv == CKR_OK && s != State::New) {
      ADD_FAILURE() << "success, but the old state is in force";
      bad = true;
    }
    // An error with the new state in force passes just for results that the row lists, and then,
    // by the next branch, if the command behind that state did run.
    if (rv != CKR_OK && s == State::New &&
        std::find(row.newStateResults.begin(), row.newStateResults.end(), rv) == row.newStateResults.end()) {
      ADD_FAILURE() << "failure " << hexRv(rv) << ", but the new state is in force";
      bad = true;
    } else if (rv != CKR_OK && s == State::New && !newStateRan) {
      ADD_FAILURE() << "failure " << hexRv(rv)
                    << ", but the new state is in force although the card did not run "
                    << (at > 0 ? "command " + std::to_string(at) : std::string("the command"))
                    << " that makes it";
      bad = true;
    }
    // A failed call that left the old state must not block a retry: on the same token, and now
    // without a fault, it has to succeed and bring the new state. setup is not repeated, but
    // prepare is.
    if (rv != CKR_OK && s == State::Old) {
      (void)t.logout();
      if (row.prepare) row.prepare(t);
      const CK_RV again = row.call(t);
      if (again != CKR_OK) {
        ADD_FAILURE() << "the repeated call answered " << hexRv(again);
        bad = true;
      } else if (row.state(t) != State::New) {
        ADD_FAILURE() << "the repeated call succeeded, but the old state is in force";
        bad = true;
      }
    }
    stopToken();
    // HasFailure also sees the EXPECT failures inside the row's functions. Stopping at the first
    // bad k avoids the same report for later ones.
    if (bad || ::testing::Test::HasFailure()) return;
  }
  ADD_FAILURE() << "the call never completed";
}

}  // namespace vxtest::fault
