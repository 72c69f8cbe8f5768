// The handle table: one numbering for every kind of handle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "PKCS11/pkcs.h"
#include "support/doubles/fake_engines.h"
#include "varnex/vxc.h"

namespace {

class Handles : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::fakeTokens().reset();
    vxtest::fakeSlots(0).reset(1);
    vxtest::installEngines({&vxtest::fakeSlots(0)});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    vxtest::restoreEngines();
  }
};

TEST_F(Handles, HandlesAreDistinctAcrossKindsAndStayInRange) {
  // More handles than the 16-bit counter has values, so it wraps.
  std::unordered_set<CK_ULONG> seen;
  const size_t before = pkcsHandleCount();
  for (int i = 0; i < 70000; ++i) {
    CK_ULONG h = createPkcsHandle(uint32_t(1 + i % 3), nullptr);
    ASSERT_GE(h, 255u);
    ASSERT_LE(h, 0x0FFFFFFFu);
    ASSERT_TRUE(seen.insert(h).second) << "duplicate " << h;
  }
  EXPECT_EQ(pkcsHandleCount(), before + 70000);
  for (CK_ULONG h : seen) freePkcsHandle(h);
  EXPECT_EQ(pkcsHandleCount(), before);
}

TEST_F(Handles, LookupsKeepTheKind) {
  PkcsToken* token = findTokenBySlotID(0);
  CK_ULONG session = createPkcsHandle(HANDLE_SESSION, token);
  CK_ULONG object = createPkcsHandle(HANDLE_OBJECT, nullptr);
  CK_ULONG tracker = createPkcsHandle(HANDLE_TRACKER, nullptr);
  pkcsLock();
  EXPECT_NE(findPkcsHandle(HANDLE_SESSION, session), nullptr);
  EXPECT_EQ(findPkcsHandle(HANDLE_OBJECT, session), nullptr);
  EXPECT_EQ(findPkcsHandle(HANDLE_SESSION, tracker), nullptr);
  EXPECT_EQ(findPkcsHandle(HANDLE_SESSION, 0), nullptr);
  pkcsUnlock();
  EXPECT_EQ(findTokenBySessionHandle(session), token);
  EXPECT_EQ(findTokenBySessionHandle(object), nullptr);
  EXPECT_EQ(findTokenBySessionHandle(0), nullptr);
  // A tracker handle is no session handle at the interface either.
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(tracker, &info), CKR_SESSION_HANDLE_INVALID);

  // Freeing twice, or freeing 0, changes nothing.
  const size_t n = pkcsHandleCount();
  freePkcsHandle(object);
  freePkcsHandle(object);
  freePkcsHandle(0);
  EXPECT_EQ(pkcsHandleCount(), n - 1);
  EXPECT_EQ(findTokenBySessionHandle(session), token);
  freePkcsHandle(session);
  freePkcsHandle(tracker);
}

// Handles come from the module's own generator: the application's seeded
// rand() sequence is the same whether or not sessions and objects are made
// between its calls.
TEST_F(Handles, MakingHandlesLeavesTheApplicationsRandSequenceAlone) {
  auto sequence = [](bool useModule) {
    std::srand(4711);
    std::vector<int> out;
    for (int i = 0; i < 8; ++i) {
      out.push_back(std::rand());
      if (!useModule) continue;
      CK_SESSION_HANDLE h = 0, v = 0;
      EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
      EXPECT_EQ(VXC_CreateVirtualSession(&v), CKR_OK);
      CK_OBJECT_CLASS cls = CKO_DATA;
      CK_BBOOL no = CK_FALSE;
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, sizeof no}};
      CK_OBJECT_HANDLE o = 0;
      EXPECT_EQ(C_CreateObject(h, tmpl, 2, &o), CKR_OK);
      EXPECT_EQ(C_CloseSession(h), CKR_OK);
      EXPECT_EQ(C_CloseSession(v), CKR_OK);
    }
    return out;
  };
  EXPECT_EQ(sequence(true), sequence(false));
}

}  // namespace
