// Card fault harness: one C_* call on a simulated card token, with the k-th
// card command of that call made to fail, for every k, then checks on the
// card restored.
//
// The card is a simulated card of the simulate slot engine (CardOS V4
// simulator or Java Card applet simulator), formatted through the module
// front end for every run. The fault goes through the engine's transmit hook
// (slots/simseam.h); it is armed for the call under test only.
//
// Modes (the test parameter), counted over the commands of the call:
//   NotSent    the k-th command and every later one of the call never reach
//              the card (card pulled before k): the transmission fails.
//   AnswerLost the k-th command reaches the card, its answer is lost (the
//              transmission fails); later commands go through.
//   Sw6581     the k-th command is answered 6581 (memory failure) without
//              being executed; later commands go through.
//   Sw6A84     the same with 6A84 (not enough memory).
//
// A row: card kind, setup, call under test, state check.
//
//   vxtest::fault::Row r;
//   r.name = "SetPinUser";
//   r.card = &vxtest::fault::kApplet;
//   r.setup = [](Token& t) { ... objects the call needs, once per run ... };
//   r.prepare = [](Token& t) { t.login(CKU_USER, t.userPin); };  // before the call and its repeat
//   r.call = [](Token& t) { return C_SetPIN(t.session, ...); };
//   r.state = [](Token& t) { ... EXPECT_* that all is whole; return Old or New; };
//   r.keepsLogin = true;           // the call runs logged in and must keep the login on failure
//   r.works = [](Token& t) { ... }; // what the kept login must still do (e.g. sign)
//   vxtest::fault::run(r, Mode::AnswerLost);
//
// For k = 1, 2, ... every run makes a fresh card, formats it (SO PIN soPin,
// user PIN userPin), opens a read-write session, runs setup and prepare, then
// the call with the fault at k, then removes the fault ("card restored") and
// checks:
//   1. A failure is a device or function failure (CKR_DEVICE_ERROR,
//      CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_FUNCTION_FAILED,
//      CKR_GENERAL_ERROR, CKR_TOKEN_NOT_PRESENT), never a PIN result; with
//      keepsLogin the session is still logged in and `works` passes.
//   2. `state` sees every object whole and at least one PIN working, and
//      tells Old or New: success must give New; a failure Old, or New only
//      when the result is one of `newStateResults` (a new state that the
//      result names) and, for a row with `newStateAt`, the card ran the
//      command that puts the new state in force (at every other k a failure
//      must leave the old state).
//   3. When the state is Old, prepare and the call again, without a fault:
//      it succeeds and `state` then gives New.
// The loop ends at the first k the call does not reach (it then ran without
// a fault: it must succeed with New), or at the first k with a failed check.
//
// Test suites: TEST_P over vxtest::fault::Case (row and mode), with
// ::testing::Combine(::testing::ValuesIn(rows), vxtest::fault::allModes())
// and vxtest::fault::caseName as the name generator; tests/FORMAT5/
// f5fault_test.cpp holds the format5 rows (one row builder per call, run on
// every card kind).
//
// Notes for rows:
// - Card commands of lookups count as commands of the call: look objects up
//   in prepare and hand them over in Token::object.
// - `state` runs once per k: keep costly checks (a signature) for
//   Token::lastRun, the run whose call completed without a fault.
// - A card kind of another layout is a CardKind with its format version (and
//   "props" for properties the format reads); the format request is the
//   token object of VXC_InitTokenInit with VXCKA_FORMAT_VERSION and
//   VXCKA_FIPS, then VXC_InitPIN with userPin.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "PKCS11/pkcs.h"

namespace vxtest::fault {

enum class Mode { NotSent, AnswerLost, Sw6581, Sw6A84 };
const char* modeName(Mode m);
inline auto allModes() {
  return ::testing::Values(Mode::NotSent, Mode::AnswerLost, Mode::Sw6581, Mode::Sw6A84);
}

// A kind of simulated card and the layout the front end formats on it.
struct CardKind {
  const char* name;
  int simVersion;          // "SimVersion" (CardOS version; any nonzero value for the applet)
  bool applet;             // "SimVXJ"
  CK_ULONG formatVersion;  // VXCKA_FORMAT_VERSION of the format request (5: format5)
  bool fips;               // VXCKA_FIPS of the format request
  int eprom = 32768;       // "SimEPROM"
  // Properties set for the run besides the simulate ones (name, value).
  std::vector<std::pair<const char*, int>> props = {};
  // The card sits in the maker's OTP-capable USB token: a token firmware
  // answers the host's firmware requests (support/doubles/sim_firmware.h),
  // and its requests count as commands of the call like card commands.
  bool tokenFirmware = false;
  // The token firmware's product id and firmware word (basic information).
  uint16_t firmwareProduct = 0x0700;
  uint16_t firmwareWord = 0x0301;
  // A later firmware of the token, which keeps the configuration block (a
  // display, colour 4) and gives it through firmware requests.
  bool cfgBlock = false;
};
extern const CardKind kCardosF5;       // CardOS 4.4 (0x09C8), format5
extern const CardKind kCardosF5Fips;   // the same, FIPS
extern const CardKind kApplet;         // Java Card applet, format5, one key set
extern const CardKind kAppletFips;     // the applet, FIPS (two key sets)
extern const CardKind kCardosF5Otp;    // CardOS 4.4 in the OTP token (HMAC-SHA1 package, firmware), format5
extern const CardKind kCardosF5Block;  // the same token with its configuration block in the firmware
extern const CardKind kCardosLegacy;     // CardOS 4.4, the legacy layout (format version 4)
extern const CardKind kCardosLegacyOtp;  // the same card in the OTP token (HMAC-SHA1 package, firmware)
// The card in the maker's FIPS token (packed firmware word 0x850C): a legacy
// FIPS token (format version 0), PIN keys in DF 6666 and in the MF.
extern const CardKind kCardosLegacyFips;

enum class State { Old, New };

// The token of one run.
struct Token {
  const CardKind* card = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;  // read-write, open for the whole run
  std::string userPin = "user-1234";
  std::string soPin = "so-secret9";
  // PINs for rows that change them.
  std::string newUserPin = "user-5678";
  std::string newSoPin = "so-other77";
  // An object a row's prepare looked up for its call (lookups belong in
  // prepare: the card commands of the call are the ones counted).
  CK_OBJECT_HANDLE object = 0;
  // Set for the state check of the run whose call completed without a
  // fault: costly checks (a signature) may be kept for it.
  bool lastRun = false;

  CK_RV login(CK_USER_TYPE who, const std::string& pin);
  CK_RV logout();
  // The session state is a logged-in one (user or SO).
  bool loggedIn();
  // Whether the PIN logs the role in (logs out first and afterwards).
  bool pinWorks(CK_USER_TYPE who, const std::string& pin);
  // Objects matching a template (in the run's session).
  std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> tmpl);
  // Objects of a class with a label.
  std::vector<CK_OBJECT_HANDLE> findLabel(CK_OBJECT_CLASS cls, const std::string& label);
  // One attribute's value; false when it cannot be read.
  bool read(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>* value);
  std::string readString(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type);
  // Signs with a private key (CKM_RSA_PKCS) and checks the signature with its
  // public key parts read from the token through OpenSSL.
  bool signs(CK_OBJECT_HANDLE privateKey);
  // Free memory of the token information.
  CK_ULONG freeMemory();
};

struct Row {
  std::string name;  // unique among the suite's rows, letters and digits
  const CardKind* card = nullptr;
  std::function<void(Token&)> setup;    // once per run, before the faulted call
  std::function<void(Token&)> prepare;  // before the call and before its repeat
  std::function<CK_RV(Token&)> call;    // the call under test
  std::function<State(Token&)> state;   // after the card is restored
  bool keepsLogin = false;
  std::function<void(Token&)> works;
  std::vector<CK_RV> newStateResults;
  // The command of the call that puts the new state in force, found in the
  // commands of the run (sentCommands): its number (1 for the first), or 0
  // when the run sent none. Set, a failure may end in the new state only when
  // the card ran that command (before the fault, as the faulted command whose
  // answer is lost, or after a fault the call went on from); unset, at any k.
  std::function<int(const std::vector<std::vector<unsigned char>>& commands)> newStateAt;
};

using Case = std::tuple<Row, Mode>;
// gtest prints a row by its card kind and name.
void PrintTo(const Row& row, std::ostream* os);
std::string caseName(const ::testing::TestParamInfo<Case>& info);

// Runs the row for every k in the mode (see the top of this header).
void run(const Row& row, Mode mode);

// Makes the card of a run: fresh simulated card, format, session. Used by run;
// rows and direct tests may use it for a card without faults.
bool startToken(const CardKind& card, Token* t);
void stopToken();

// Formats the run's card again through a formatting session (SO PIN soPin,
// user PIN userPin, the card kind's layout) with a label: the format of
// startToken, and the call of the format row.
CK_RV format(const Token& t, const char* label);

// The row of the format itself (label "again"; the formatting session, or
// with plain C_InitToken with the SO PIN alone): after the call the token is
// formatted whole, the one before (a fault before the erase, Old) or the new
// one (New), or reads as not initialised or not recognised (Old), and the
// repeated format then completes.
Row initTokenRow(const CardKind* card, bool plain = false);

// The transmit hook of the harness, for direct tests: arms the fault at the
// k-th command from now on (k >= 1), counts the commands (and the token
// firmware's requests of a card kind with tokenFirmware), disarms.
void arm(Mode mode, int k);
int disarm();  // commands seen since arm; whether the fault was reached is that count >= k
// Every command sent since arm (whole APDUs; a token firmware's request as
// its control input, see sim_firmware.h), for tests that look at them.
const std::vector<std::vector<unsigned char>>& sentCommands();
// The number (1 for the first) of the first of the commands after the first
// `after` that `is` picks; 0 when there is none.
int firstCommand(const std::vector<std::vector<unsigned char>>& commands,
                 const std::function<bool(const std::vector<unsigned char>&)>& is, int after = 0);

}  // namespace vxtest::fault
