// The module entry frame: function tables and exports, module information,
// nesting of initialisation, status-code conversion, error information and
// the property calls.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <thread>

#include "PKCS11/pkcs.h"
#include "PKCS11/pkcs_seams.h"
#include "TOOL/threaddata.h"
#include "support/doubles/fake_engines.h"
#include "varnex/vxc.h"
#include "varnex/vxprop.h"

namespace {

// The order is part of the check: name i is compared with the i-th pointer after the version in
// CK_FUNCTION_LIST, so a name swapped or inserted here makes each position behind it compare the
// wrong function.
const char* const kStandardNames[68] = {
    "C_Initialize",        "C_Finalize",          "C_GetInfo",           "C_GetFunctionList",
    "C_GetSlotList",       "C_GetSlotInfo",       "C_GetTokenInfo",      "C_GetMechanismList",
    "C_GetMechanismInfo",  "C_InitToken",         "C_InitPIN",           "C_SetPIN",
    "C_OpenSession",       "C_CloseSession",      "C_CloseAllSessions",  "C_GetSessionInfo",
    "C_GetOperationState", "C_SetOperationState", "C_Login",             "C_Logout",
    "C_CreateObject",      "C_CopyObject",        "C_DestroyObject",     "C_GetObjectSize",
    "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit",   "C_FindObjects",
    "C_FindObjectsFinal",  "C_EncryptInit",       "C_Encrypt",           "C_EncryptUpdate",
    "C_EncryptFinal",      "C_DecryptInit",       "C_Decrypt",           "C_DecryptUpdate",
    "C_DecryptFinal",      "C_DigestInit",        "C_Digest",            "C_DigestUpdate",
    "C_DigestKey",         "C_DigestFinal",       "C_SignInit",          "C_Sign",
    "C_SignUpdate",        "C_SignFinal",         "C_SignRecoverInit",   "C_SignRecover",
    "C_VerifyInit",        "C_Verify",            "C_VerifyUpdate",      "C_VerifyFinal",
    "C_VerifyRecoverInit", "C_VerifyRecover",     "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate", "C_DecryptVerifyUpdate", "C_GenerateKey",     "C_GenerateKeyPair",
    "C_WrapKey",           "C_UnwrapKey",         "C_DeriveKey",         "C_SeedRandom",
    "C_GenerateRandom",    "C_GetFunctionStatus", "C_CancelFunction",    "C_WaitForSlotEvent",
};

// Position is the slot number here too. Slots 20 and 21 are null on purpose and must stay, because
// they keep VXC_GetErrorInfo at slot 22. The test loop runs to VXC_FUNCTION_LIST_SLOTS, so that
// constant and this length of 23 have to change together.
const char* const kVendorNames[23] = {
    "VXC_GetFunctionListEx", "VXC_DeviceIOCTL",         "VXC_TokenIOCTL",          "VXC_CreateTracker",
    "VXC_DestroyTracker",    "VXC_BeginTransaction",    "VXC_EndTransaction",      "VXC_GetProperty",
    "VXC_SetProperty",       "VXC_CreateVirtualSession", "VXC_PrepareSoftwarvIvizu", "VXC_SingleLogonGetPin",
    "VXC_InitTokenInit",     "VXC_InitTokenFinal",      "VXC_InitPIN",             "VXC_UnlockGetChallenge",
    "VXC_UnlockComplete",    "VXC_SingleLogonClearPin", "VXC_SetPIN",              "VXC_CheckFeature",
    nullptr,                 nullptr,                   "VXC_GetErrorInfo",
};

// The built library, loaded on its own (its state is separate from the copy
// linked into this test).
class LoadedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the library's undefined functions at load time, so an unresolved one fails
    // here with a dlerror text and not in the middle of a test. RTLD_LOCAL keeps the library's
    // symbols from being used to resolve those of libraries loaded later.
    lib_ = dlopen(VX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp has failed, and lib_ is still null then.
    if (lib_) dlclose(lib_);
  }
  // Returns null for a name that is not exported, so callers assert the result before calling
  // through it. The cast is unchecked: F has to be the function's exact pointer type.
  template <class F>
  F sym(const char* name) {
    return reinterpret_cast<F>(dlsym(lib_, name));
  }
  void* lib_ = nullptr;
};

TEST_F(LoadedModule, FunctionTablesMatchTheExportsBeforeInitialisation) {
  auto getList = sym<CK_C_GetFunctionList>("C_GetFunctionList");
  ASSERT_NE(getList, nullptr);
  EXPECT_EQ(getList(nullptr), CKR_ARGUMENTS_BAD);
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(getList(&list), CKR_OK);
  EXPECT_EQ(list->version.major, 2);
  EXPECT_EQ(list->version.minor, 1);
  // Reads the members from C_Initialize on as one array of pointers. The version in front is not a
  // pointer and is left out. This relies on the function pointers lying next to each other in the
  // struct without padding.
  auto* entries = reinterpret_cast<void* const*>(&list->C_Initialize);
  for (int i = 0; i < 68; ++i) {
    void* exported = dlsym(lib_, kStandardNames[i]);
    ASSERT_NE(exported, nullptr) << kStandardNames[i];
    // The addresses have to be identical, so a table entry that pointed to a separate wrapper with
    // the same behaviour would fail.
    EXPECT_EQ(entries[i], exported) << kStandardNames[i];
  }

  auto getEx = sym<VXC_GetFunctionListEx_t>("VXC_GetFunctionListEx");
  ASSERT_NE(getEx, nullptr);
  EXPECT_EQ(getEx(nullptr), CKR_ARGUMENTS_BAD);
  VXC_FUNCTION_LIST_PTR ex = nullptr;
  ASSERT_EQ(getEx(&ex), CKR_OK);
  EXPECT_EQ(ex->version.major, 1);
  EXPECT_EQ(ex->version.minor, 2);
  auto* slots = reinterpret_cast<void* const*>(&ex->VXC_GetFunctionListEx);
  for (int i = 0; i < VXC_FUNCTION_LIST_SLOTS; ++i) {
    if (kVendorNames[i] == nullptr) {
      // An unused slot has to hold a null pointer, which lets a caller test the slot before using
      // it.
      EXPECT_EQ(slots[i], nullptr) << "slot " << i;
    } else {
      void* exported = dlsym(lib_, kVendorNames[i]);
      ASSERT_NE(exported, nullptr) << kVendorNames[i];
      EXPECT_EQ(slots[i], exported) << kVendorNames[i];
    }
  }

  // The other lock-free calls work before C_Initialize too; the rest refuse.
  EXPECT_EQ(ex->VXC_CheckFeature(7), CKR_FUNCTION_NOT_SUPPORTED);
  // Starts at a value other than 0, so that reading 0 afterwards shows the call really wrote it.
  CK_ULONG word = 99;
  EXPECT_EQ(ex->VXC_GetErrorInfo(0, &word), CKR_OK);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(list->C_GetFunctionStatus(1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(list->C_CancelFunction(1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(list->C_Login(1, CKU_USER, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_ULONG n = 0;
  EXPECT_EQ(list->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(LoadedModule, GetInfoReportsTheModuleBeforeInitialisation) {
  auto getInfo = sym<CK_C_GetInfo>("C_GetInfo");
  ASSERT_NE(getInfo, nullptr);
  EXPECT_EQ(getInfo(nullptr), CKR_ARGUMENTS_BAD);
  CK_INFO info;
  std::memset(&info, 0, sizeof info);
  ASSERT_EQ(getInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 1);
  // The text fields are padded with blanks and carry no terminator, so the string is built from
  // exactly 32 bytes. The name has 11 characters, which leaves 21 blanks; the description below
  // has 14 and leaves 18. A stray null byte in the padding would fail the comparison.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
            "Talvor Ltd." + std::string(32 - 11, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
            "Varnex PKCS#11" + std::string(32 - 14, ' '));
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.libraryVersion.major, 5);
  EXPECT_EQ(info.libraryVersion.minor, 0);
}

// ---- Frame tests on the linked-in module with the fake engines ----

class Frame : public ::testing::Test {
 protected:
  // Puts the fakes into a known state before the module can reach them, with slot 0 as the one
  // slot engine. The module is left uninitialised: each test makes its own C_Initialize call,
  // since several of them check what happens before it.
  void SetUp() override {
    vxtest::fakeTokens().reset();
    vxtest::fakeSlots(0).reset(1);
    vxtest::installEngines({&vxtest::fakeSlots(0)});
  }
  void TearDown() override {
    // Undoes however many initialisations the test left open. This comes before restoreEngines, so
    // the module shuts down while the fake engines it was started with are still in place.
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    // Clears the thread seam even if a test ended early, so a failing thread start cannot leak
    // into the next test.
    vx::seam::jobThreadCreate = nullptr;
    vxtest::restoreEngines();
  }
};

// Asks only for the number of slots, by passing a null list, so the probe needs no buffer. Any
// result other than CKR_OK counts as not initialised.
bool initialised() {
  CK_ULONG n = 0;
  return C_GetSlotList(CK_FALSE, nullptr, &n) == CKR_OK;
}

// Each successful C_Initialize adds a level and each successful C_Finalize takes one away; the
// module ends at level 0. For "IIF" the level goes 1, 2, 1, so the module is still usable, while
// "IIFF" reaches 0. The "X" rows show that a bad argument is reported even when uninitialised, and
// that it takes no level: in "IXF" the last F still succeeds.
TEST_F(Frame, InitialiseAndFinaliseNest) {
  // Each row: a sequence of I (C_Initialize), F (C_Finalize), X (C_Finalize
  // with a non-null argument), each with its expected result; then whether
  // the module is left initialised.
  struct Row {
    const char* ops;
    std::vector<CK_RV> results;
    bool initialisedAfter;
  };
  int dummy = 0;
  const Row rows[] = {
      {"F", {CKR_CRYPTOKI_NOT_INITIALIZED}, false},
      {"X", {CKR_ARGUMENTS_BAD}, false},
      {"IF", {CKR_OK, CKR_OK}, false},
      {"IIF", {CKR_OK, CKR_OK, CKR_OK}, true},
      {"IIFF", {CKR_OK, CKR_OK, CKR_OK, CKR_OK}, false},
      {"IXF", {CKR_OK, CKR_ARGUMENTS_BAD, CKR_OK}, false},
      {"IFF", {CKR_OK, CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED}, false},
  };
  for (const Row& row : rows) {
    // results is indexed by the position in ops, so a row needs one expected result for each
    // letter.
    for (size_t i = 0; row.ops[i] != '\0'; ++i) {
      CK_RV rv = row.ops[i] == 'I' ? C_Initialize(nullptr)
                 : row.ops[i] == 'F' ? C_Finalize(nullptr)
                                      : C_Finalize(&dummy);
      EXPECT_EQ(rv, row.results[i]) << row.ops << " step " << i;
    }
    EXPECT_EQ(initialised(), row.initialisedAfter) << row.ops;
    // Brings the level back to 0 for the next row. Without it "IIF" would leave one level open,
    // and "IIFF" after it would end initialised. It has to follow the check above, which looks at
    // the state the row left.
    while (C_Finalize(nullptr) == CKR_OK) {
    }
  }
}

// With the property set, levels no longer have to be matched one by one: after the first complete
// pair, two C_Initialize calls are ended by a single C_Finalize. Under the default counting the
// level would be 1 at that point and the module would still be initialised.
TEST_F(Frame, TolerantFinalizeEndsLaterInitialisationsAtTheirFirstFinalize) {
  ASSERT_EQ(vxPropSetInt("TolerantFinalize", 1), 0u);
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_FALSE(initialised());
  EXPECT_EQ(C_GetFunctionStatus(0), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Frame, FunctionStatusAndCancelAreNotParallel) {
  EXPECT_EQ(C_CancelFunction(0), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // Zero, an arbitrary number and the largest possible value give the same answer, so neither call
  // reports an invalid session handle.
  for (CK_SESSION_HANDLE h : {CK_SESSION_HANDLE(0), CK_SESSION_HANDLE(12345), ~CK_SESSION_HANDLE(0)}) {
    EXPECT_EQ(C_GetFunctionStatus(h), CKR_FUNCTION_NOT_PARALLEL);
    EXPECT_EQ(C_CancelFunction(h), CKR_FUNCTION_NOT_PARALLEL);
  }
}

TEST_F(Frame, InitialisationFailsCleanlyWhenTheJobWorkerCannotStart) {
  // Stands in for pthread_create and returns its error number directly, without starting a thread
  // or writing the thread id. The lambda captures nothing, which is what allows it to convert to a
  // plain function pointer.
  vx::seam::jobThreadCreate = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
  EXPECT_EQ(C_Initialize(nullptr), CKR_FUNCTION_FAILED);
  EXPECT_FALSE(initialised());
  // Start-up that fails part of the way must leave no handles and no tokens behind.
  EXPECT_EQ(pkcsHandleCount(), 0u);
  EXPECT_EQ(getPkcsTokensCount(), 0u);
  // A failed C_Initialize adds no level, so there is nothing for C_Finalize to end.
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // With thread creation working again the same process can initialise, so the failure above is
  // not permanent.
  vx::seam::jobThreadCreate = nullptr;
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(initialised());
}

// Needs no fixture, because the conversion is called without initialising the module. The boundary
// is at 0xFFFF0000: 0xFFFEFFFF comes back unchanged, while the value one higher is taken as an
// unlisted status code and becomes CKR_DEVICE_ERROR.
TEST(ConvertErrorToPkcs11, MapsEveryStatusCode) {
  const std::pair<CK_RV, CK_RV> table[] = {
      {0xFFFF0001, CKR_FUNCTION_FAILED},  {0xFFFF0002, CKR_FUNCTION_FAILED}, {0xFFFF0003, CKR_FUNCTION_FAILED},
      {0xFFFF0004, CKR_ARGUMENTS_BAD},    {0xFFFF0005, CKR_DATA_INVALID},    {0xFFFF0006, CKR_DATA_LEN_RANGE},
      {0xFFFF0007, CKR_HOST_MEMORY},      {0xFFFF000A, CKR_USER_NOT_LOGGED_IN}, {0xFFFF000B, 0x81000001},
      {0xFFFF000C, 0x81000002},           {0xFFFF000D, CKR_DEVICE_ERROR},    {0xFFFF000E, CKR_FUNCTION_FAILED},
      {0xFFFF000F, CKR_FUNCTION_FAILED},  {0xFFFF0010, CKR_FUNCTION_FAILED}, {0xFFFF0011, CKR_DEVICE_MEMORY},
      {0xFFFF0012, CKR_PIN_INCORRECT},    {0xFFFF0013, CKR_PIN_LOCKED},      {0xFFFF0014, CKR_DEVICE_REMOVED},
      {0xFFFF0015, CKR_TOKEN_NOT_PRESENT}, {0xFFFF0016, CKR_FUNCTION_CANCELED}, {0xFFFF0017, CKR_DEVICE_ERROR},
      {0xFFFF0018, CKR_TOKEN_NOT_RECOGNIZED}, {0xFFFF0019, CKR_DEVICE_ERROR}, {0xFFFF001E, CKR_CANT_LOCK},
      // Unlisted status codes.
      {0xFFFF0000, CKR_DEVICE_ERROR},     {0xFFFF0008, CKR_DEVICE_ERROR},    {0xFFFF001A, CKR_DEVICE_ERROR},
      {0xFFFFFFFF, CKR_DEVICE_ERROR},
      // CKR_* values pass unchanged.
      {CKR_OK, CKR_OK},                   {CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL},
      {0x80000001, 0x80000001},           {0xFFFEFFFF, 0xFFFEFFFF},
  };
  for (auto [in, out] : table) EXPECT_EQ(convertErrorToPkcs11(in), out) << std::hex << in;
}

TEST_F(Frame, ErrorInformationIsPerThreadAndClearedByTheNextCall) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // The slot's Lock fails with a system error recorded as information 1.
  vxtest::fakeSlots(0).hook = [](const char* op, uint32_t) {
    // The hook receives the name of the engine operation, so the filter keeps operations other
    // than Lock from recording an error.
    if (std::strcmp(op, "Lock") == 0) setErrorInfo(VX_ERRINFO_SYSTEM, 0x8010002E);
  };
  // The hook supplies only the error information; this queued result is what makes the Lock itself
  // fail. C_OpenSession then returns the converted code, and the detail is available through
  // VXC_GetErrorInfo.
  vxtest::fakeSlots(0).pushLockResult(VX_E_READER_UNAVAILABLE);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_DEVICE_ERROR);
  CK_ULONG word = 0;
  EXPECT_EQ(VXC_GetErrorInfo(1, &word), CKR_OK);
  EXPECT_EQ(word, 0x8010002Eu);
  // A null output pointer is accepted here, unlike in the function-list calls, whereas an index of
  // 4 is refused.
  EXPECT_EQ(VXC_GetErrorInfo(1, nullptr), CKR_OK);
  EXPECT_EQ(VXC_GetErrorInfo(4, &word), CKR_ARGUMENTS_BAD);
  // Starts at 1 so that the 0 must come from the call. The new thread has recorded no error of its
  // own and must not see this thread's value. The join makes it sound to read the variable
  // afterwards.
  CK_ULONG other = 1;
  std::thread([&] { VXC_GetErrorInfo(1, &other); }).join();
  EXPECT_EQ(other, 0u);
  vxtest::fakeSlots(0).hook = nullptr;
  // This call returns an error code itself and still clears the information, so clearing does not
  // depend on the call succeeding.
  EXPECT_EQ(C_GetFunctionStatus(0), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(VXC_GetErrorInfo(1, &word), CKR_OK);
  EXPECT_EQ(word, 0u);
}

TEST_F(Frame, PropertyCallsFollowTheLengthProtocol) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  int type = -1;
  // The length checks below count text bytes, so the test stops here if the property is not a
  // string.
  ASSERT_EQ(vxPropGetType("VxvExtensions", &type), 0u);
  ASSERT_EQ(type, VX_PROP_TYPE_STR);
  char value[] = "abc";
  // sizeof value is 4, the three letters and the terminator. The terminator is part of the length
  // in both directions, which is why the reads below report 4.
  ASSERT_EQ(VXC_SetProperty("VxvExtensions", value, sizeof value, 0, nullptr), CKR_OK);

  CK_ULONG len = 0;
  char buf[16];
  // len carries the capacity in and the needed size out. A capacity of 0 with a real buffer is an
  // error, but the size is still reported; with a null buffer the same question succeeds.
  EXPECT_EQ(VXC_GetProperty("VxvExtensions", buf, &len, nullptr), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);
  len = 0;
  EXPECT_EQ(VXC_GetProperty("VxvExtensions", nullptr, &len, nullptr), CKR_OK);
  EXPECT_EQ(len, 4u);
  len = 0x80000000UL | sizeof buf;  // bit 31 is not part of the capacity
  EXPECT_EQ(VXC_GetProperty("VxvExtensions", buf, &len, nullptr), CKR_OK);
  EXPECT_STREQ(buf, "abc");
  // The capacity that counts is 3, one byte short of the 4 needed. If bit 31 were taken as part of
  // the number, this would look like a huge buffer and the call would succeed.
  len = 0x80000000UL | 3;
  EXPECT_EQ(VXC_GetProperty("VxvExtensions", buf, &len, nullptr), CKR_BUFFER_TOO_SMALL);

  // Integer values are 4-byte ints.
  int32_t slots = 5;
  EXPECT_EQ(VXC_SetProperty("SoftwareSlots", &slots, 3, 0, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(VXC_SetProperty("SoftwareSlots", &slots, sizeof slots, 0, nullptr), CKR_OK);
  int32_t got = 0;
  // Three bytes cannot hold the integer, so the value is refused as a whole and the needed size of
  // 4 is reported.
  len = 3;
  EXPECT_EQ(VXC_GetProperty("SoftwareSlots", &got, &len, nullptr), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 4u);
  len = sizeof got;
  EXPECT_EQ(VXC_GetProperty("SoftwareSlots", &got, &len, nullptr), CKR_OK);
  EXPECT_EQ(got, 5);

  // A thread's own value is seen only by that thread.
  std::thread([] {
    int32_t mine = 7;
    EXPECT_EQ(VXC_SetProperty("SoftwareSlots", &mine, sizeof mine, VXC_PROP_THREAD, nullptr), CKR_OK);
    int32_t v = 0;
    CK_ULONG l = sizeof v;
    EXPECT_EQ(VXC_GetProperty("SoftwareSlots", &v, &l, nullptr), CKR_OK);
    EXPECT_EQ(v, 7);
  }).join();
  // Back on the first thread the value is still 5, so the 7 set with VXC_PROP_THREAD did not
  // replace the shared one.
  len = sizeof got;
  EXPECT_EQ(VXC_GetProperty("SoftwareSlots", &got, &len, nullptr), CKR_OK);
  EXPECT_EQ(got, 5);

  // A null buffer resets the property to its default.
  EXPECT_EQ(VXC_SetProperty("SoftwareSlots", nullptr, 0, 0, nullptr), CKR_OK);
  EXPECT_EQ(VXC_GetProperty("SoftwareSlots", &got, &len, nullptr), CKR_OK);
  // The default is 2, distinct from both the shared 5 and the other thread's 7, so neither
  // leftover value could pass for it.
  EXPECT_EQ(got, 2);

  // Refusals.
  int reserved = 0;
  // An unknown name gives CKR_FUNCTION_FAILED for reading and writing alike, while the malformed
  // arguments below give CKR_ARGUMENTS_BAD.
  EXPECT_EQ(VXC_GetProperty("NoSuchPropertyAtAll", buf, &len, nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(VXC_SetProperty("NoSuchPropertyAtAll", value, sizeof value, 0, nullptr), CKR_FUNCTION_FAILED);
  // The last parameter has to be null; any address there is refused, even though the name and the
  // buffer are valid.
  EXPECT_EQ(VXC_GetProperty("VxvExtensions", buf, &len, &reserved), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_GetProperty("VxvExtensions", buf, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VXC_SetProperty("VxvExtensions", value, sizeof value, 0, &reserved), CKR_ARGUMENTS_BAD);
  // A text that does not end within the given length is not read past it.
  char unterminated[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(VXC_SetProperty("VxvExtensions", unterminated, sizeof unterminated, 0, nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
