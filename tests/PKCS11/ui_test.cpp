// User-interface bridge on the in-memory login engine: the PIN dialogs of the
// scripted user-interface library (tests/support/uilib), the refusals inside
// a transaction and in silent mode, the second-authentication login and
// creation dialogs through stand-in dialog programs that speak the pipe
// protocol (scripts) and through the real dialog program, and the two
// exports driven directly over pipes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PKCS11/PkcsObject.h"
#include "PKCS11/login.h"
#include "PKCS11/ui.h"
#include "TOOL/paths.h"
#include "support/doubles/login_engine.h"
#include "varnex/vxc.h"

namespace {

namespace fs = std::filesystem;
using logindouble::calls;
using logindouble::state;
using Bytes = std::vector<unsigned char>;

// The pointer aims into the string's own buffer, so the string must outlive the call it is passed
// to. A temporary, as in P("user1234"), lasts until the end of the full expression, which covers
// the call. No terminator is counted; the length goes in separately.
CK_UTF8CHAR_PTR P(const std::string& s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data()));
}

// A file that does not exist reads as an empty string, so a comparison with expected bytes fails
// in the ordinary way instead of throwing.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Appends the four bytes in the machine's own byte order, which suits a pipe whose two ends run on
// the same machine.
void putU32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
// One field of the pipe protocol: a 4-byte length, then the bytes. item("second12") is 4 + 8 = 12
// bytes. A terminating zero is counted only if the caller put it in the string.
std::string item(const std::string& bytes) {
  std::string s;
  putU32(s, uint32_t(bytes.size()));
  return s + bytes;
}

// A bash printf format writing these bytes.
std::string printfBytes(const std::string& bytes) {
  std::string out;
  // Each byte becomes four characters, so five bytes with the terminator fit the buffer. Escaping
  // even printable bytes keeps quotes, percent signs and zeros from meaning anything to the shell.
  // The unsigned loop variable matters: a negative char would be widened and print as more than
  // two digits.
  char buf[8];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  return out;
}

// The parts of one RSA key (made once for the test).
const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& rsaParts() {
  // Filled on the first call and kept for the process, so the stored key, the expected modulus and
  // the templates of created keys all agree. There is no lock; the fixture's SetUp makes the first
  // call before a test starts a second thread.
  static std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> parts;
  if (!parts.empty()) return parts;
  // 1024 bits give a 128-byte modulus and signature, the size of the signature buffers used
  // further down.
  EVP_PKEY* k = EVP_RSA_gen(1024);
  const std::pair<CK_ATTRIBUTE_TYPE, const char*> names[] = {
      {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
      {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
      {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
      {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
      {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
      {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
      {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
  for (const auto& [type, name] : names) {
    // A null pointer makes OpenSSL allocate the number, which this loop then owns and must free.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1);
    // The number is stored big-endian in as few bytes as it needs, without leading zeros. The
    // public exponent 65537, for example, takes three bytes: 01 00 01.
    Bytes b(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    parts.emplace_back(type, b);
  }
  EVP_PKEY_free(k);
  return parts;
}

Bytes rsaPart(CK_ATTRIBUTE_TYPE type) {
  for (const auto& [t, v] : rsaParts())
    if (t == type) return v;
  return {};
}
std::string modulusText() {
  const Bytes m = rsaPart(CKA_MODULUS);
  return std::string(reinterpret_cast<const char*>(m.data()), m.size());
}

// A token RSA private key that asks for its second PIN at every use, stored
// on the in-memory engine (which signs with it).
EngineHandle addAlwaysKey() {
  TemplateHolder t;
  for (auto [type, v] : std::vector<std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG>>{{CKA_CLASS, CKO_PRIVATE_KEY},
                                                                            {CKA_KEY_TYPE, CKK_RSA},
                                                                            {CKA_TOKEN, 1},
                                                                            {CKA_PRIVATE, 1},
                                                                            {CKA_SENSITIVE, 1},
                                                                            {CKA_EXTRACTABLE, 0},
                                                                            {CKA_SIGN, 1},
                                                                            {CKA_DECRYPT, 1},
                                                                            {CKA_ALWAYS_AUTHENTICATE, 1}})
    EXPECT_EQ(tAddValue(t.get(), type, v), CKR_OK);
  // The key parts are added on top of the flags, so the engine holds a complete private key and
  // can produce a real signature.
  for (const auto& [type, value] : rsaParts()) {
    TemplateAttr* a = nullptr;
    EXPECT_EQ(tAddAttr(t.get(), type, value.data(), int32_t(value.size()), &a), CKR_OK);
  }
  // The returned engine handle is kept as keyAlways, which tests compare with the key of the last
  // engine login. It is not the PKCS#11 handle that findKey returns.
  return objdouble::addObject(t.get());
}

class Ui : public ::testing::Test {
 protected:
  void SetUp() override {
    logindouble::reset();
    (void)logindouble::addTokenObject({{VXCKA_HAS_SO, 1}, {VXCKA_RETRY_USER_MAX, 0}, {VXCKA_USER_PIN_AGE, 0}},
                                      "Ui token");
    // The token object and its key are stored before the engine is installed and the module
    // initialised, so the module starts on a token that is already complete.
    keyAlways = addAlwaysKey();
    objdouble::state().caps.rsaPrivate = 1;
    extraSetUp();
    logindouble::install(1);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Room for one slot only. With more than one slot the call reports a buffer that is too small,
    // so this step also checks that the engine presents a single token.
    CK_ULONG n = 1;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, &slot, &n), CKR_OK);
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
    // 0 forces the answer "not the properties tool", which sends second-authentication questions
    // to the dialog program. 1 sends them to the user-interface library, and -1 lifts the
    // override.
    vx::seam::uiSetPropertiesTool(0);
    // Ten seconds leaves the scripts ample time, yet a script that never answers cannot hold a
    // test for the five minutes that TearDown sets again.
    vx::seam::uiSetAnswerTimeoutMs(10000);
  }
  void TearDown() override {
    for (const char* name : {"Silent", "ParentWindow"}) (void)VXC_SetProperty(name, nullptr, 0, 0, nullptr);
    // The module is shut down first, while the engine and the installed files it worked with are
    // still in place.
    C_Finalize(nullptr);
    // Nothing installed or left by one test reaches the next of this process.
    for (const char* fixed : {VX_UI_LIBRARY_PATH, VX_DIALOG_PROGRAM_PATH}) fs::remove(vx::fixedPath(fixed));
    // These files serve as evidence. A leftover "asked" would end a wait loop before the dialog
    // had started, and a leftover "started" would look like a dialog that should not have run.
    for (const char* file : {"/asked", "/started", "/request.bin", "/ui.log"})
      fs::remove(vx::pathRoot() + file);
    vx::seam::uiSetAnswerTimeoutMs(300000);
    vxtest::restoreEngines();
    objdouble::reset();
    vx::seam::uiSetPropertiesTool(-1);
    vx::seam::uiSetModuleFile(nullptr);
    if (uiLib != nullptr) dlclose(uiLib);
    // The environment belongs to the whole process, so a result or PIN left here would steer the
    // dialogs of the next test. VXUI_TEST_LOG is not in the list because the one test that sets it
    // also unsets it.
    for (const char* v : {"VXUI_TEST_RESULT", "VXUI_TEST_PIN", "VXUI_TEST_OLD_PIN", "VXUI_TEST_PIN_LEN"})
      unsetenv(v);
  }
  virtual void extraSetUp() {}

  // The old file is removed rather than overwritten. The new one then starts without the old
  // permissions, which some tests loosen on purpose, and a script that is still running keeps its
  // own file.
  static std::string place(const char* fixed) {
    const std::string path = vx::fixedPath(fixed);
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    return path;
  }
  // The scripted user-interface library at its installed place, kept loaded
  // here so that its counters survive the module's dlclose.
  void installUiLibrary() {
    const std::string path = place(VX_UI_LIBRARY_PATH);
    fs::copy_file(std::string(VX_TEST_BUILD_DIR) + "/tests/support/uilib/libVarnexUI.so", path);
    // This is mode 0755. Write permission for others would make the module refuse the library, as
    // MissingOrUntrustedLibraryFails shows.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Opening the same path the module opens yields the same loaded image, so the counter read
    // here is the one the module's calls advance.
    uiLib = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(uiLib, nullptr) << dlerror();
    auto setList = reinterpret_cast<void (*)(CK_FUNCTION_LIST_PTR)>(dlsym(uiLib, "vxuitest_SetFunctionList"));
    ASSERT_NE(setList, nullptr);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    // The library gets the function table of the module in this process, so a login made by the
    // dialog reaches the same sessions and token that the test looks at.
    setList(list);
  }
  int uiCalls() {
    // Without an installed library the count is 0. A missing symbol gives -1 instead, which
    // matches no expected count and so cannot pass for "not called".
    if (uiLib == nullptr) return 0;
    auto f = reinterpret_cast<int (*)()>(dlsym(uiLib, "vxuitest_Calls"));
    return f != nullptr ? f() : -1;
  }
  // A stand-in dialog program: a bash script with the given body (request
  // on descriptor 3, answer on 4).
  std::string installDialogScript(const std::string& body) {
    const std::string path = place(VX_DIALOG_PROGRAM_PATH);
    // The stream is a temporary and closes at the end of this statement. That matters because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  // A script that answers with these bytes, then keeps the request.
  void answerWith(const std::string& answer) {
    // The answer goes out before the request is read, which works because it is small enough to
    // wait in the pipe. The cat ends only when the module's end of the request pipe is closed, so
    // the saved file covers everything sent.
    installDialogScript("printf '" + printfBytes(answer) + "' >&4\ncat <&3 > \"$VARNEX_ROOT/request.bin\"");
  }
  // For a second-authentication login with the 1024-bit key this is 160 bytes: 4 + 12 for the
  // reader name, 4 + 128 for the modulus and 4 + 8 for the user PIN.
  std::string request() { return readAll(vx::pathRoot() + "/request.bin"); }

  // A failed ASSERT returns from this helper only. The calling test carries on and shows the
  // failure in its later checks too.
  void loginUser() { ASSERT_EQ(C_Login(rw, CKU_USER, P("user1234"), 8), CKR_OK); }
  // Needs a user login first, since the key is a private object and stays hidden from a public
  // session.
  CK_OBJECT_HANDLE findKey() {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjectsInit(rw, &a, 1), CKR_OK);
    EXPECT_EQ(C_FindObjects(rw, &h, 1, &n), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(rw), CKR_OK);
    // The search asks for at most one handle, so this proves that a private key is visible, not
    // that it is the only one.
    EXPECT_EQ(n, 1u);
    return h;
  }
  // Logs in, starts a signature with the key that needs its second PIN and
  // signs: the result of C_Sign.
  CK_RV signWithSecondAuth() {
    // Every call logs in afresh, so a test that signs repeatedly has to log out in between; a
    // second login on top of the first would be refused.
    loginUser();
    CK_OBJECT_HANDLE key = findKey();
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(rw, &m, key);
    if (rv != CKR_OK) return rv;
    unsigned char sig[128];
    CK_ULONG len = sizeof sig;
    // The second PIN is asked for here and not in C_SignInit: no context-specific login came in
    // between, so C_Sign must obtain the PIN through the dialog before the engine can sign.
    return C_Sign(rw, P("ab"), 2, sig, &len);
  }
  PkcsToken* token() {
    // The lock covers only the lookup. Fields read through the returned pointer are steady only
    // while no other thread is using the token, so the threaded test that reads them joins its
    // thread first. The result is null once the session handle is no longer known.
    pkcsLock();
    PkcsToken* t = findTokenBySessionHandle(rw);
    pkcsUnlock();
    return t;
  }

  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE rw = 0;
  EngineHandle keyAlways = 0;
  void* uiLib = nullptr;
};

// ---- PIN dialogs ------------------------------------------------------------------

TEST_F(Ui, LoginDialogLogsInThroughTheModule) {
  installUiLibrary();
  setenv("VXUI_TEST_PIN", "user1234", 1);
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 0), CKR_OK);
  EXPECT_EQ(uiCalls(), 1);
  // 1 is the logged-in user here, and -1 further down means that nobody is logged in.
  EXPECT_EQ(token()->login, 1);
  EXPECT_EQ(token()->lock, 0);  // the dialog's entry and the caller's are both gone
  EXPECT_EQ(C_Logout(rw), CKR_OK);
  // A wrong PIN and a cancelled dialog reach the caller.
  setenv("VXUI_TEST_PIN", "wrong123", 1);
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
  // 0x50 is the value of CKR_FUNCTION_CANCELED. The scripted dialog returns it in place of a
  // login, and C_Login passes it on unchanged.
  setenv("VXUI_TEST_RESULT", "0x50", 1);
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 0), CKR_FUNCTION_CANCELED);
  // All three attempts reached the library, so the two failures come from the dialog and not from
  // an earlier refusal.
  EXPECT_EQ(uiCalls(), 3);
  EXPECT_EQ(token()->login, -1);
}

TEST_F(Ui, MissingOrUntrustedLibraryFails) {
  // Nothing is installed yet, so this covers the missing library. The next attempt covers a
  // library that is present but writable by others.
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 0), CKR_FUNCTION_FAILED);
  installUiLibrary();
  const std::string path = vx::fixedPath(VX_UI_LIBRARY_PATH);
  chmod(path.c_str(), 0777);
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 0), CKR_FUNCTION_FAILED);
  // The count shows that the refusal comes before the dialog function is entered. Restoring the
  // mode is then enough to make the same file work, so the permissions were the only obstacle.
  EXPECT_EQ(uiCalls(), 0);
  chmod(path.c_str(), 0755);
  setenv("VXUI_TEST_PIN", "user1234", 1);
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 0), CKR_OK);
  EXPECT_EQ(uiCalls(), 1);
}

TEST_F(Ui, NoDialogInsideTransaction) {
  installUiLibrary();
  setenv("VXUI_TEST_PIN", "user1234", 1);
  ASSERT_EQ(VXC_BeginTransaction(rw), CKR_OK);
  // With a null PIN both calls would need a dialog, and a dialog must not run while the
  // transaction holds the token.
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 0), CKR_FUNCTION_FAILED);
  EXPECT_EQ(C_SetPIN(rw, nullptr, 0, nullptr, 0), CKR_FUNCTION_FAILED);
  EXPECT_EQ(uiCalls(), 0);
  EXPECT_EQ(token()->lock, 1);  // the transaction's own entry is intact
  EXPECT_EQ(VXC_EndTransaction(rw), CKR_OK);
  // The same call succeeds once the transaction has ended, so the refusal leaves nothing behind.
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 0), CKR_OK);
}

TEST_F(Ui, PinChangeDialogAndSilentMode) {
  installUiLibrary();
  setenv("VXUI_TEST_OLD_PIN", "user1234", 1);
  setenv("VXUI_TEST_PIN", "fresh-pin-9", 1);
  int silent = 1;
  ASSERT_EQ(VXC_SetProperty("Silent", &silent, sizeof silent, 0, nullptr), CKR_OK);
  // Silent mode turns the null PIN into a failure instead of a question. The call count and the
  // unchanged PIN in the engine show that nothing was asked and nothing altered.
  EXPECT_EQ(C_SetPIN(rw, nullptr, 0, nullptr, 0), CKR_FUNCTION_FAILED);
  EXPECT_EQ(uiCalls(), 0);
  EXPECT_EQ(state().userPin, "user1234");
  silent = 0;
  ASSERT_EQ(VXC_SetProperty("Silent", &silent, sizeof silent, 0, nullptr), CKR_OK);
  EXPECT_EQ(C_SetPIN(rw, nullptr, 0, nullptr, 0), CKR_OK);
  EXPECT_EQ(uiCalls(), 1);
  EXPECT_EQ(state().userPin, "fresh-pin-9");
  EXPECT_EQ(token()->lock, 0);
}

TEST_F(Ui, ParentWindowReachesTheLibrary) {
  installUiLibrary();
  const std::string log = vx::pathRoot() + "/ui.log";
  setenv("VXUI_TEST_LOG", log.c_str(), 1);
  // Cancelling is enough here, as only the arguments that reach the library matter and no PIN has
  // to be supplied.
  setenv("VXUI_TEST_RESULT", "0x50", 1);
  int parent = 4242;
  ASSERT_EQ(VXC_SetProperty("ParentWindow", &parent, sizeof parent, 0, nullptr), CKR_OK);
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 0), CKR_FUNCTION_CANCELED);
  unsetenv("VXUI_TEST_LOG");
  // The comparison takes in the whole file, so it also proves that the library was entered exactly
  // once.
  EXPECT_EQ(readAll(log), "vxui_Login 4242 0x50\n");
}

// ---- Second-authentication login through the dialog program ---------------------------

TEST_F(Ui, SecondAuthLoginSendsRequestAndLogsInWithTheAnswer) {
  std::string answer;
  // An answer starts with a 4-byte result. Only result 0 is followed by a PIN field, so this one
  // is 4 + 4 + 8 = 16 bytes.
  putU32(answer, 0);
  answer += item("second12");
  answerWith(answer);
  EXPECT_EQ(signWithSecondAuth(), CKR_OK);
  EXPECT_EQ(objdouble::state().rsaExecCalls, 1);
  EXPECT_EQ(calls("Rsa2ndAuthLogin"), 1);
  // The PIN was presented for the key being used, not merely for the token.
  EXPECT_EQ(state().lastKey, keyAlways);
  // Reader name with its zero, the key's modulus, the cached user PIN.
  EXPECT_EQ(request(), item(std::string("Fake Reader", 12)) + item(modulusText()) + item("user1234"));
  EXPECT_EQ(token()->lock, 0);
}

// During the dialog the calling thread holds neither the PKCS lock nor the
// token: another session of the token is served meanwhile.
TEST_F(Ui, OtherSessionsWorkDuringTheDialog) {
  std::string answer;
  putU32(answer, 0);
  answer += item("second12");
  // The file tells the test that the dialog is up, and the one-second pause afterwards keeps it
  // open while the other session works.
  installDialogScript("touch \"$VARNEX_ROOT/asked\"; sleep 1; printf '" + printfBytes(answer) +
                      "' >&4; cat <&3 >/dev/null");
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  // Atomic because it is read while the signing thread is still running. The plain signRv is read
  // only after the join.
  std::atomic<bool> signDone{false};
  CK_RV signRv = CKR_GENERAL_ERROR;
  std::thread signer([&] {
    signRv = signWithSecondAuth();
    signDone = true;
  });
  const std::string asked = vx::pathRoot() + "/asked";
  // Waits up to 500 x 10 ms = 5 s for the dialog to start, and leaves the loop as soon as the file
  // appears.
  for (int i = 0; i < 500 && !fs::exists(asked); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(asked));
  const auto t0 = std::chrono::steady_clock::now();
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE h[2];
  CK_ULONG n = 0;
  EXPECT_EQ(C_FindObjectsInit(other, &a, 1), CKR_OK);
  EXPECT_EQ(C_FindObjects(other, h, 2, &n), CKR_OK);
  EXPECT_EQ(C_FindObjectsFinal(other), CKR_OK);
  EXPECT_EQ(n, 1u);  // the user login of the signing session counts for the token
  // The dialog stays open for about a second, so a search that had to wait for it would overrun
  // 700 ms. The signing call still being unfinished confirms that both ran at the same time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
  EXPECT_FALSE(signDone.load());
  signer.join();
  EXPECT_EQ(signRv, CKR_OK);
  EXPECT_EQ(calls("Rsa2ndAuthLogin"), 1);
}

// C_Finalize while a dialog runs waits for the call, which ends with
// CKR_CRYPTOKI_NOT_INITIALIZED and leaves the token it entered again.
TEST_F(Ui, FinaliseDuringTheDialog) {
  std::string answer;
  putU32(answer, 0);
  answer += item("second12");
  installDialogScript("touch \"$VARNEX_ROOT/asked\"; sleep 0.5; printf '" + printfBytes(answer) +
                      "' >&4; cat <&3 >/dev/null");
  CK_RV signRv = CKR_GENERAL_ERROR;
  std::thread signer([&] { signRv = signWithSecondAuth(); });
  const std::string asked = vx::pathRoot() + "/asked";
  for (int i = 0; i < 500 && !fs::exists(asked); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(asked));
  // Called while the script is in its half-second pause, so the signing call is still waiting for
  // its answer.
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  signer.join();
  EXPECT_EQ(signRv, CKR_CRYPTOKI_NOT_INITIALIZED);
  // The dialog did deliver a correct PIN, but after the shutdown it must no longer be used on the
  // engine.
  EXPECT_EQ(calls("Rsa2ndAuthLogin"), 0);
  // The module starts again cleanly.
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // The old session went with C_Finalize, so the lookup may find no token at all; that counts as a
  // lock of 0.
  EXPECT_EQ(token() != nullptr ? token()->lock : 0, 0);
}

TEST_F(Ui, SecondAuthLoginAnswerInSingleBytes) {
  std::string answer;
  putU32(answer, 0);
  answer += item("second12");
  std::string body;
  // The 16 bytes arrive one at a time, 10 ms apart. The module therefore has to collect the
  // result, the length and the PIN over several short reads instead of expecting a field at once.
  for (unsigned char c : answer)
    body += "printf '" + printfBytes(std::string(1, char(c))) + "' >&4; sleep 0.01\n";
  installDialogScript(body + "cat <&3 >/dev/null");
  EXPECT_EQ(signWithSecondAuth(), CKR_OK);
  EXPECT_EQ(calls("Rsa2ndAuthLogin"), 1);
}

TEST_F(Ui, SecondAuthLoginBadAnswers) {
  struct Case {
    const char* what;
    std::string script;
    CK_RV expected;
  };
  std::string tooLong;
  putU32(tooLong, 0);
  // All 300 announced bytes really follow, so the length itself is the reason for the refusal, not
  // a missing remainder.
  putU32(tooLong, 300);
  tooLong += std::string(300, 'x');
  std::string wrongPin;
  putU32(wrongPin, 0);
  wrongPin += item("wrong-12");
  std::string cancelled;
  putU32(cancelled, CKR_FUNCTION_CANCELED);
  std::string shortPin;
  putU32(shortPin, 0);
  // Announces eight bytes but sends three. The end of the script closes the pipe, and the partial
  // PIN must not be tried.
  putU32(shortPin, 8);
  shortPin += "sec";
  const std::vector<Case> cases = {
      {"PIN length 300", "printf '" + printfBytes(tooLong) + "' >&4", CKR_FUNCTION_FAILED},
      {"the dialog's failure", "printf '" + printfBytes(cancelled) + "' >&4", CKR_FUNCTION_CANCELED},
      {"a wrong PIN", "printf '" + printfBytes(wrongPin) + "' >&4; cat <&3 >/dev/null", CKR_PIN_INCORRECT},
      {"answer cut short", "printf '" + printfBytes(shortPin) + "' >&4", CKR_FUNCTION_FAILED},
      {"no answer, program ends", "exec 3<&- 4>&-; exit 0", CKR_FUNCTION_FAILED},
      {"program fails to start", "exit 3", CKR_FUNCTION_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    installDialogScript(c.script);
    (void)C_Logout(rw);
    EXPECT_EQ(signWithSecondAuth(), c.expected);
    EXPECT_EQ(token()->lock, 0);
    // No failed attempt may leave the second authentication in force; otherwise the next signature
    // would go ahead without asking.
    EXPECT_EQ(token()->secondAuth, 0u);
  }
  EXPECT_EQ(calls("Rsa2ndAuthLogin"), 1);  // only the wrong PIN reached the engine
}

TEST_F(Ui, SecondAuthLoginWithoutProgramSurvivesBrokenPipe) {
  // No program at all, and one that is not trusted (writable by others).
  EXPECT_EQ(signWithSecondAuth(), CKR_FUNCTION_FAILED);
  // The script itself would run; write permission for others alone makes the module refuse it.
  const std::string path = installDialogScript("exit 0");
  chmod(path.c_str(), 0777);
  (void)C_Logout(rw);
  EXPECT_EQ(signWithSecondAuth(), CKR_FUNCTION_FAILED);
  // A program that closes its request end at once: the module's write meets
  // a pipe without reader and must not raise SIGPIPE in this process.
  chmod(path.c_str(), 0755);
  // The pause keeps the program alive after it has closed its request end. Whether the module
  // writes before or after that close is a matter of timing, hence the three rounds below.
  installDialogScript("exec 3<&-; sleep 0.3");
  for (int i = 0; i < 3; ++i) {
    (void)C_Logout(rw);
    EXPECT_EQ(signWithSecondAuth(), CKR_FUNCTION_FAILED);
  }
  // A SIGPIPE delivered with its default action would already have ended this process. This check
  // covers the other case, a signal that was held back by a mask and left pending.
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(Ui, SecondAuthLoginTimesOut) {
  vx::seam::uiSetAnswerTimeoutMs(300);
  // With exec, sleep takes the shell's place, so one single process holds the pipe ends and it
  // never answers.
  installDialogScript("exec sleep 30");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(signWithSecondAuth(), CKR_FUNCTION_FAILED);
  // The bound lies far above the 300 ms limit and far below the 30 s sleep, so it tells a timeout
  // from waiting for the program to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(token()->lock, 0);
}

TEST_F(Ui, SecondAuthNotAskedWhenInForceOrNotNeeded) {
  // The script does nothing but leave a trace, so the absence of the file proves that no dialog
  // program was started.
  installDialogScript("echo started > \"$VARNEX_ROOT/started\"; exit 1");
  loginUser();
  CK_OBJECT_HANDLE key = findKey();
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(rw, &m, key), CKR_OK);
  // The context-specific login belongs between C_SignInit and C_Sign. It satisfies the key's
  // demand for this one operation, so C_Sign has nothing left to ask.
  ASSERT_EQ(C_Login(rw, CKU_CONTEXT_SPECIFIC, P("second12"), 8), CKR_OK);
  unsigned char sig[128];
  CK_ULONG len = sizeof sig;
  EXPECT_EQ(C_Sign(rw, P("ab"), 2, sig, &len), CKR_OK);
  EXPECT_FALSE(fs::exists(vx::pathRoot() + "/started"));
}

TEST_F(Ui, SecondAuthLoginInsideTransactionFails) {
  installDialogScript("echo started > \"$VARNEX_ROOT/started\"; exit 1");
  loginUser();
  CK_OBJECT_HANDLE key = findKey();
  ASSERT_EQ(VXC_BeginTransaction(rw), CKR_OK);
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(rw, &m, key), CKR_OK);
  unsigned char sig[128];
  CK_ULONG len = sizeof sig;
  // C_SignInit still succeeds inside the transaction; the refusal comes only here, where the
  // dialog would be needed. The lock count of 1 afterwards is the transaction's own entry.
  EXPECT_EQ(C_Sign(rw, P("ab"), 2, sig, &len), CKR_FUNCTION_FAILED);
  EXPECT_EQ(token()->lock, 1);
  EXPECT_EQ(VXC_EndTransaction(rw), CKR_OK);
  EXPECT_FALSE(fs::exists(vx::pathRoot() + "/started"));
}

TEST_F(Ui, SecondAuthLoginInPropertiesToolUsesTheLibrary) {
  installUiLibrary();
  // No dialog program is installed in this test, so a successful signature can only have got its
  // PIN from the library.
  vx::seam::uiSetPropertiesTool(1);
  setenv("VXUI_TEST_PIN", "second12", 1);
  EXPECT_EQ(signWithSecondAuth(), CKR_OK);
  EXPECT_EQ(uiCalls(), 1);
  EXPECT_EQ(calls("Rsa2ndAuthLogin"), 1);
}

// The real dialog program with the built module: that process has no token
// of the in-memory engine, so it answers that no token by this name is
// present; the answer is the signing call's result.
TEST_F(Ui, RealDialogProgramAnswers) {
  const std::string path = place(VX_DIALOG_PROGRAM_PATH);
  fs::copy_file(std::string(VX_TEST_BUILD_DIR) + "/tools/vxOpenDialog/vxOpenDialog", path);
  chmod(path.c_str(), 0755);
  // Tells the dialog program which module to load. The result expected below differs from the
  // general failure given for a program that cannot run, so it shows that a real answer came back
  // and was understood.
  vx::seam::uiSetModuleFile(VX_MODULE_PATH);
  EXPECT_EQ(signWithSecondAuth(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(token()->lock, 0);
}

// ---- Second-authentication PIN at key creation ------------------------------------------

class UiCreate : public Ui {
 protected:
  // The token's second-authentication feature object with this creation mode.
  void setMode(CK_ULONG mode) {
    // The first call adds the feature object, later ones rewrite the stored mode in place. Only
    // the engine's storage changes, which is why the loops that switch modes restart the module
    // afterwards.
    if (feature != 0) {
      tSet(objdouble::stored(feature), VXCKA_2NDAUTH_CREATE, mode);
      return;
    }
    TemplateHolder t;
    ASSERT_EQ(tAddValue(t.get(), CKA_CLASS, CKO_HW_FEATURE), CKR_OK);
    ASSERT_EQ(tAddValue(t.get(), CKA_HW_FEATURE_TYPE, vxckh_2ndAuth), CKR_OK);
    ASSERT_EQ(tAddValue(t.get(), CKA_TOKEN, 1), CKR_OK);
    ASSERT_EQ(tAddValue(t.get(), CKA_PRIVATE, 0), CKR_OK);
    ASSERT_EQ(tAddValue(t.get(), CKA_MODIFIABLE, 1), CKR_OK);
    ASSERT_EQ(tAddValue(t.get(), VXCKA_OWNER, 1), CKR_OK);
    ASSERT_EQ(tAddValue(t.get(), VXCKA_2NDAUTH_CREATE, mode), CKR_OK);
    feature = objdouble::addObject(t.get());
    ASSERT_NE(feature, 0u);
  }
  EngineHandle feature = 0;
  // Creates a token RSA private key; *always is CKA_ALWAYS_AUTHENTICATE of the
  // new key.
  CK_RV create(int requestAlways, const char* pin, CK_BBOOL* always, CK_OBJECT_HANDLE* h) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    // requestAlways has three settings: 1 and 0 send the attribute as true or false, and -1 leaves
    // it out of the template.
    CK_BBOOL yes = CK_TRUE, req = requestAlways ? CK_TRUE : CK_FALSE;
    std::vector<CK_ATTRIBUTE> a = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &kt, sizeof kt},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_PRIVATE, &yes, 1}};
    for (const auto& [type, value] : rsaParts())
      a.push_back({type, const_cast<unsigned char*>(value.data()), CK_ULONG(value.size())});
    if (requestAlways >= 0) a.push_back({CKA_ALWAYS_AUTHENTICATE, &req, 1});
    if (pin != nullptr) a.push_back({VXCKA_2NDAUTH_PIN, const_cast<char*>(pin), CK_ULONG(std::strlen(pin))});
    *h = 0;
    CK_RV rv = C_CreateObject(rw, a.data(), CK_ULONG(a.size()), h);
    *always = 0xFF;
    if (rv == CKR_OK) {
      CK_ATTRIBUTE q = {CKA_ALWAYS_AUTHENTICATE, always, 1};
      EXPECT_EQ(C_GetAttributeValue(rw, *h, &q, 1), CKR_OK);
      EXPECT_EQ(req, requestAlways ? CK_TRUE : CK_FALSE);  // the application's value is untouched
    }
    return rv;
  }
  // The stored second-authentication PIN of an engine object, "" none.
  std::string storedPin(CK_OBJECT_HANDLE h) {
    // Reads the PIN from the engine's stored template and not through the module's attribute call,
    // so it shows what was really handed down with the new key.
    pkcsLock();
    PkcsToken* t = findTokenBySessionHandle(rw);
    PkcsObject* o = t != nullptr ? findPkcsObject(t, h) : nullptr;
    pkcsUnlock();
    if (o == nullptr) return "";
    Template* s = objdouble::stored(o->engineHandle);
    TemplateAttr* a = s != nullptr ? tFind(s, VXCKA_2NDAUTH_PIN) : nullptr;
    return a != nullptr && a->data != nullptr && a->size > 0
               ? std::string(static_cast<const char*>(a->data), size_t(a->size))
               : "";
  }
};

TEST_F(UiCreate, DecisionTable) {
  std::string ok;
  putU32(ok, 0);
  ok += item("init-pin-7");
  std::string cancel;
  putU32(cancel, CKR_FUNCTION_CANCELED);
  struct Case {
    CK_ULONG mode;      // 99: no feature object
    int requestAlways;  // -1 attribute absent
    const char* appPin;
    bool dialogOk;
    bool dialogRuns;
    CK_RV rv;
    CK_BBOOL always;
    const char* stored;
  };
  // Without a feature object or in mode 0, nothing is asked and the request has no effect. Mode 1
  // asks only when the application requests it. Modes 2 and 3 ask regardless, but a cancel
  // differs: {2, 0} still makes the key without a second PIN, whereas {3, -1} fails. A PIN
  // supplied by the application replaces the dialog, as in {3, 1, "app-pin-1"}.
  const std::vector<Case> cases = {
      {99, 1, nullptr, true, false, CKR_OK, CK_FALSE, ""},
      {0, 1, nullptr, true, false, CKR_OK, CK_FALSE, ""},
      {0, -1, nullptr, true, false, CKR_OK, CK_FALSE, ""},
      {1, 0, nullptr, true, false, CKR_OK, CK_FALSE, ""},
      {1, 1, "app-pin-1", true, false, CKR_OK, CK_TRUE, "app-pin-1"},
      {1, 1, nullptr, true, true, CKR_OK, CK_TRUE, "init-pin-7"},
      {1, 1, nullptr, false, true, CKR_FUNCTION_CANCELED, 0xFF, ""},
      {2, -1, nullptr, true, true, CKR_OK, CK_TRUE, "init-pin-7"},
      {2, 0, nullptr, false, true, CKR_OK, CK_FALSE, ""},
      {2, 1, nullptr, false, true, CKR_FUNCTION_CANCELED, 0xFF, ""},
      {3, 0, nullptr, true, true, CKR_OK, CK_TRUE, "init-pin-7"},
      {3, -1, nullptr, false, true, CKR_FUNCTION_CANCELED, 0xFF, ""},
      {3, 1, "app-pin-1", false, false, CKR_OK, CK_TRUE, "app-pin-1"},
  };
  loginUser();
  // Matches the rows without a feature object. They have to come first, because setMode can add or
  // change the object but not take it away again.
  CK_ULONG mode = 99;
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " request " + std::to_string(c.requestAlways) + " pin " +
                 (c.appPin ? "given" : "none") + (c.dialogOk ? " dialog ok" : " dialog cancelled"));
    if (c.mode != mode) {
      setMode(c.mode);
      mode = c.mode;
      // Every mode change starts a fresh token state.
      ASSERT_EQ(C_CloseSession(rw), CKR_OK);
      ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
      ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
      // The new handle replaces rw, so the fixture's helpers go on working with the restarted
      // module. The login is gone as well and has to be repeated.
      ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
      loginUser();
    }
    // The existence of this file is what shows that the dialog ran, so a copy from the previous
    // row would falsify the check.
    fs::remove(vx::pathRoot() + "/request.bin");
    answerWith(c.dialogOk ? ok : cancel);
    CK_BBOOL always = 0;
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(create(c.requestAlways, c.appPin, &always, &h), c.rv);
    EXPECT_EQ(always, c.always);
    if (c.rv == CKR_OK) {
      EXPECT_EQ(storedPin(h), c.stored);
    }
    EXPECT_EQ(fs::exists(vx::pathRoot() + "/request.bin"), c.dialogRuns);
    if (c.dialogRuns) {
      // At creation there is no key to identify yet, so the request is the reader name alone: 4 +
      // 12 = 16 bytes.
      EXPECT_EQ(request(), item(std::string("Fake Reader", 12)));
    }
    EXPECT_EQ(token()->lock, 0);
  }
}

// Key-pair generation takes the same decision for its private key.
TEST_F(UiCreate, GeneratedKeyAfterCancel) {
  std::string cancel;
  putU32(cancel, CKR_FUNCTION_CANCELED);
  for (CK_ULONG mode : {2ul, 3ul}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    setMode(mode);
    ASSERT_EQ(C_CloseSession(rw), CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
    loginUser();
    answerWith(cancel);
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, 1}};
    // The private template says nothing about CKA_ALWAYS_AUTHENTICATE, which corresponds to the -1
    // rows of the decision table.
    CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPrv = 0;
    const CK_RV rv = C_GenerateKeyPair(rw, &m, pub, 2, prv, 3, &hPub, &hPrv);
    // After a cancel, mode 2 makes the pair with an ordinary private key, while mode 3 gives up
    // the whole generation.
    if (mode == 2) {
      ASSERT_EQ(rv, CKR_OK);
      CK_BBOOL always = 0xFF;
      CK_ATTRIBUTE q = {CKA_ALWAYS_AUTHENTICATE, &always, 1};
      EXPECT_EQ(C_GetAttributeValue(rw, hPrv, &q, 1), CKR_OK);
      EXPECT_EQ(always, CK_FALSE);
    } else {
      EXPECT_EQ(rv, CKR_FUNCTION_CANCELED);
    }
    EXPECT_EQ(token()->lock, 0);
  }
}

TEST_F(UiCreate, PropertiesToolAsksTheLibrary) {
  setMode(3);
  installUiLibrary();
  vx::seam::uiSetPropertiesTool(1);
  loginUser();
  setenv("VXUI_TEST_PIN", "lib-pin-42", 1);
  CK_BBOOL always = 0;
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(create(-1, nullptr, &always, &h), CKR_OK);
  EXPECT_EQ(always, CK_TRUE);
  EXPECT_EQ(storedPin(h), "lib-pin-42");
  // A length beyond the buffer is refused (mode 3: the key is not made).
  setenv("VXUI_TEST_PIN_LEN", "300", 1);
  EXPECT_EQ(create(-1, nullptr, &always, &h), CKR_FUNCTION_CANCELED);
  // The library was entered the second time too, so the refusal concerns the length it returned.
  EXPECT_EQ(uiCalls(), 2);
}

// ---- The exports over pipes ----------------------------------------------------------------

class UiExports : public Ui {
 protected:
  // Runs the export with the request bytes; returns the whole answer.
  std::string run(CK_RV (*fn)(int, int), const std::string& requestBytes, CK_RV* result) {
    int req[2], ans[2];
    EXPECT_EQ(pipe(req), 0);
    EXPECT_EQ(pipe(ans), 0);
    // The whole request is written before the export starts, on the same thread. This works only
    // because the requests, a few hundred bytes at most, fit into the pipe's buffer.
    EXPECT_EQ(write(req[1], requestBytes.data(), requestBytes.size()), ssize_t(requestBytes.size()));
    // With the write end closed, an export that wants more bytes than were sent sees the end of
    // the data instead of waiting forever.
    close(req[1]);
    *result = fn(req[0], ans[1]);
    std::string out;
    char buf[512];
    // Reads to the end of the pipe, which comes only once the export has closed its answer end;
    // left open in this same process, it would keep the loop waiting.
    ssize_t n;
    while ((n = read(ans[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(ans[0]);
    // The export closes its two ends itself.
    EXPECT_EQ(fcntl(req[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(ans[1], F_GETFD), -1);
    return out;
  }
  // A failure is the 4-byte result alone, so comparing the whole answer also proves that no PIN
  // follows it.
  static std::string failure(CK_RV rv) {
    std::string s;
    putU32(s, uint32_t(rv));
    return s;
  }
  static std::string success(const std::string& pin) {
    std::string s;
    putU32(s, 0);
    return s + item(pin);
  }
};

TEST_F(UiExports, SecInitPin) {
  installUiLibrary();
  setenv("VXUI_TEST_PIN", "chosen-pin", 1);
  // "Fake Reader" has eleven characters; the twelfth byte is the terminating zero, sent as part of
  // the name.
  const std::string name = std::string("Fake Reader", 12);
  CK_RV rv = 0;
  EXPECT_EQ(run(vxSecInitPinUI_linux, item(name), &rv), success("chosen-pin"));
  EXPECT_EQ(rv, CKR_OK);
  // The name without its zero is terminated after the received bytes.
  EXPECT_EQ(run(vxSecInitPinUI_linux, item("Fake Reader"), &rv), success("chosen-pin"));
  // Lengths at the limits: 255 and 256 are read (no such reader), 257 is refused.
  EXPECT_EQ(run(vxSecInitPinUI_linux, item(std::string(255, 'n')), &rv), failure(CKR_TOKEN_NOT_PRESENT));
  EXPECT_EQ(run(vxSecInitPinUI_linux, item(std::string(256, 'n')), &rv), failure(CKR_TOKEN_NOT_PRESENT));
  EXPECT_EQ(run(vxSecInitPinUI_linux, item(std::string(257, 'n')), &rv), failure(CKR_FUNCTION_FAILED));
  // Two bytes are not even a complete length field. The explicit count is needed because the
  // literal contains a zero.
  EXPECT_EQ(run(vxSecInitPinUI_linux, std::string("\x05\0", 2), &rv), failure(CKR_FUNCTION_FAILED));
  // The dialog's own failure and an impossible length.
  setenv("VXUI_TEST_PIN_LEN", "257", 1);
  EXPECT_EQ(run(vxSecInitPinUI_linux, item(name), &rv), failure(CKR_FUNCTION_FAILED));
  unsetenv("VXUI_TEST_PIN_LEN");
  setenv("VXUI_TEST_RESULT", "0x50", 1);
  EXPECT_EQ(run(vxSecInitPinUI_linux, item(name), &rv), failure(CKR_FUNCTION_CANCELED));
  EXPECT_EQ(rv, CKR_FUNCTION_CANCELED);
  // The module stays initialised for this process (the export's own
  // initialisation nested) and keeps no extra session.
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(rw, &info), CKR_OK);
  EXPECT_EQ(C_CloseSession(rw), CKR_OK);
  // With rw closed, the lookup by session finds nothing and the slot lookup takes over. A session
  // left open by the export would show up in this count.
  EXPECT_EQ(countSessions(token() ? token() : findTokenBySlotID(slot), false), 0u);
  rw = 0;
}

TEST_F(UiExports, SecLogin) {
  installUiLibrary();
  setenv("VXUI_TEST_PIN", "second12", 1);
  const std::string name = item(std::string("Fake Reader", 12));
  const std::string mod = item(modulusText());
  CK_RV rv = 0;
  // The fields and their order are the ones the module sends in
  // SecondAuthLoginSendsRequestAndLogsInWithTheAnswer, so the two halves of the protocol are
  // checked against the same layout.
  EXPECT_EQ(run(vxSecLoginUI_linux, name + mod + item("user1234"), &rv), success("second12"));
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(calls("Rsa2ndAuthLogin"), 1);
  EXPECT_EQ(state().lastKey, keyAlways);
  // The export logged in and out again.
  EXPECT_EQ(token()->login, -1);
  struct Case {
    const char* what;
    std::string request;
    CK_RV rv;
  };
  // Each row spoils one field and keeps the others valid, so the result can be traced to that
  // field. In the cut-short request the data ends where the length of the user PIN should begin.
  const std::vector<Case> cases = {
      {"wrong user PIN", name + mod + item("user9999"), CKR_PIN_INCORRECT},
      {"no key with that modulus", name + item("\x01\x02") + item("user1234"), CKR_KEY_HANDLE_INVALID},
      {"modulus 513", name + item(std::string(513, 'm')) + item("user1234"), CKR_FUNCTION_FAILED},
      {"PIN 257", name + mod + item(std::string(257, 'p')), CKR_FUNCTION_FAILED},
      {"request cut short", name + mod, CKR_FUNCTION_FAILED},
      {"unknown reader", item("Other") + mod + item("user1234"), CKR_TOKEN_NOT_PRESENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(vxSecLoginUI_linux, c.request, &rv), failure(c.rv));
    EXPECT_EQ(rv, c.rv);
  }
  // Here the user PIN is right and the second one wrong, so the failure comes after the export has
  // logged in. It still has to log out, as the last check shows.
  setenv("VXUI_TEST_PIN", "second99", 1);
  EXPECT_EQ(run(vxSecLoginUI_linux, name + mod + item("user1234"), &rv), failure(CKR_PIN_INCORRECT));
  EXPECT_EQ(token()->login, -1);
}

TEST(UiProcess, TestProgramIsNotThePropertiesTool) {
  // -1 lets the function judge the running process, and this test program is not the properties
  // tool. The override of 1 wins over that judgement, and it is lifted again at the end for later
  // tests.
  vx::seam::uiSetPropertiesTool(-1);
  EXPECT_EQ(checkIfVXProps(), 0);
  vx::seam::uiSetPropertiesTool(1);
  EXPECT_EQ(checkIfVXProps(), 1);
  vx::seam::uiSetPropertiesTool(-1);
}

}  // namespace
