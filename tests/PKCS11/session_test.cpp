// Sessions: opening and closing, session information, virtual sessions and
// saved operation states.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "PKCS11/pkcs.h"
#include "support/doubles/fake_engines.h"
#include "varnex/vxc.h"
#include "varnex/vxcrypto.h"

namespace {

using vxtest::fakeSlots;
using vxtest::fakeTokens;

// Fixture for the session tests, with two fake slots and the virtual token beside them. The tests
// call the C_* functions and also reach into the module's own token and session records, where
// they set a login, a device error or an active operation directly. This puts the module into
// states that would otherwise need a longer run of calls.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeTokens().reset();
    fakeSlots(0).reset(2);
    // The fakes have to be in place before C_Initialize, which builds its tokens from the
    // installed engines.
    vxtest::installEngines({&fakeSlots(0)});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    // Finalizes until the module refuses, so that no initialization is left over for the next
    // test. The real engines come back only after that.
    while (C_Finalize(nullptr) == CKR_OK) {
    }
    vxtest::restoreEngines();
  }
  // Finds the module's own record behind a handle, or null when no token knows it. Changes made
  // through it take effect at once.
  static PkcsSession* record(CK_SESSION_HANDLE h) {
    PkcsToken* t = findTokenBySessionHandle(h);
    return t ? findSession(t, h) : nullptr;
  }
  static CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  // The virtual token is the last in the token list, so its slot number moves with the number of
  // slots.
  static CK_SLOT_ID virtualSlot() { return getPkcsTokensCount() - 1; }
};

TEST_F(Sessions, OpenSessionChecksItsArgumentsBeforeTouchingTheToken) {
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(0, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // Checked before the calls with a valid argument set follow: neither refusal above may have
  // locked the slot.
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), 0);
  EXPECT_EQ(C_OpenSession(99, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  // The virtual token has a slot number, but C_OpenSession does not accept it. Its sessions come
  // from VXC_CreateVirtualSession.
  EXPECT_EQ(C_OpenSession(virtualSlot(), CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  fakeTokens().setFailure("CheckValidFormat", CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED);
}

TEST_F(Sessions, SessionInfoFollowsTheLoginAndTheSessionKind) {
  CK_SESSION_HANDLE ro = open(0, CKF_SERIAL_SESSION);
  CK_SESSION_HANDLE rw = open(0);
  PkcsToken* token = findTokenBySlotID(0);
  struct Row {
    int32_t login;
    CK_STATE roState, rwState;
  };
  // login is -1 with nobody logged in, 1 for the user and 0 for the security officer. PKCS #11 has
  // no read-only state for the officer, so the last row expects the read-write state for both
  // sessions.
  const Row rows[] = {
      {-1, CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
      {1, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
      {0, CKS_RW_SO_FUNCTIONS, CKS_RW_SO_FUNCTIONS},
  };
  for (const Row& r : rows) {
    token->login = r.login;
    CK_SESSION_INFO info;
    ASSERT_EQ(C_GetSessionInfo(ro, &info), CKR_OK);
    EXPECT_EQ(info.state, r.roState) << r.login;
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
    EXPECT_EQ(info.slotID, 0u);
    ASSERT_EQ(C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_EQ(info.state, r.rwState) << r.login;
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  }
  // With the SO logged in only read-write sessions can be opened.
  CK_SESSION_HANDLE h = 0;
  // This relies on the loop's last row, which left login at 0.
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  record(rw)->deviceError = 0x24;
  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(rw, &info), CKR_OK);
  EXPECT_EQ(info.ulDeviceError, 0x24u);
  EXPECT_EQ(C_GetSessionInfo(rw, nullptr), CKR_ARGUMENTS_BAD);
  // A formatting session answers no ordinary session call.
  record(rw)->formatting = 1;
  EXPECT_EQ(C_GetSessionInfo(rw, &info), CKR_FUNCTION_FAILED);
  // The mark on one session also blocks opening another on the same token.
  EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_FUNCTION_FAILED);
  // Taken back so that TearDown finalizes the module with an ordinary session.
  record(rw)->formatting = 0;
}

TEST_F(Sessions, ClosingTheLastSessionLogsTheTokenOut) {
  CK_SESSION_HANDLE a = open(0), b = open(0);
  PkcsToken* token = findTokenBySlotID(0);
  token->login = 1;
  ASSERT_EQ(C_CloseSession(a), CKR_OK);
  // Session b is still open, so closing a must not touch the login.
  EXPECT_EQ(token->login, 1);
  EXPECT_EQ(C_CloseSession(a), CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(C_CloseSession(b), CKR_OK);
  EXPECT_EQ(token->login, -1);
  // The logout reaches the token engine exactly once; resetting the module's own login field would
  // not be enough.
  EXPECT_EQ(fakeTokens().log.count("Logout"), 1);
  // Close-all frees every session of the slot, the handles included.
  CK_SESSION_HANDLE c = open(1), d = open(1);
  ASSERT_EQ(C_CloseAllSessions(1), CKR_OK);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(c, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetSessionInfo(d, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_CloseAllSessions(virtualSlot()), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_CloseAllSessions(99), CKR_SLOT_ID_INVALID);
}

TEST_F(Sessions, VirtualSessionsLiveOnTheVirtualToken) {
  EXPECT_EQ(VXC_CreateVirtualSession(nullptr), CKR_ARGUMENTS_BAD);
  CK_SESSION_HANDLE v = 0;
  ASSERT_EQ(VXC_CreateVirtualSession(&v), CKR_OK);
  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(v, &info), CKR_OK);
  EXPECT_EQ(info.slotID, virtualSlot());
  // A virtual session counts as read-write although no such flag was passed.
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_TRUE(isVirtualToken(findTokenBySessionHandle(v)));
  // No device behind it: nothing was locked.
  EXPECT_EQ(fakeSlots(0).log.count("Lock"), 0);
  EXPECT_EQ(C_CloseSession(v), CKR_OK);
  EXPECT_EQ(C_GetSessionInfo(v, &info), CKR_SESSION_HANDLE_INVALID);
}

// ---- Saved operation states ----

// Starts a SHA-256 digest in slot B of the session, as C_DigestInit leaves it.
void startDigest(CK_SESSION_HANDLE h, const std::string& data) {
  // Works on the session record without C_DigestInit. Context, mechanism and active flag must
  // agree, because saving a state checks them against each other.
  PkcsSession* s = findSession(findTokenBySessionHandle(h), h);
  ASSERT_EQ(vxCryptoHashInit(&s->operationB.ctx, vxCryptoAlgSHA256), 0u);
  ASSERT_EQ(vxCryptoHashUpdate(&s->operationB.ctx, data.data(), int(data.size())), 0u);
  s->operationB.mechanism = CKM_SHA256;
  s->operationB.active = CKF_DIGEST;
}

std::vector<unsigned char> saveState(CK_SESSION_HANDLE h) {
  // The size query comes first, so blob has exactly the length the module names.
  CK_ULONG len = 0;
  EXPECT_EQ(C_GetOperationState(h, nullptr, &len), CKR_OK);
  std::vector<unsigned char> blob(len);
  EXPECT_EQ(C_GetOperationState(h, blob.data(), &len), CKR_OK);
  return blob;
}

TEST_F(Sessions, ADigestSavedInOneSessionFinishesInAnother) {
  CK_SESSION_HANDLE a = open(0), b = open(0);
  startDigest(a, "The quick brown fox ");
  CK_ULONG len = 0;
  ASSERT_EQ(C_GetOperationState(a, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 2504u);
  // 100 bytes are too few, and the call must replace len with the full 2504 so that the caller can
  // try again.
  len = 100;
  std::vector<unsigned char> small(100);
  EXPECT_EQ(C_GetOperationState(a, small.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 2504u);
  std::vector<unsigned char> blob = saveState(a);

  // Restored with both key handles 0 into another session.
  ASSERT_EQ(C_SetOperationState(b, blob.data(), CK_ULONG(blob.size()), 0, 0), CKR_OK);
  PkcsSession* sb = record(b);
  EXPECT_EQ(sb->operationB.active, CKF_DIGEST);
  const std::string rest = "jumps over the lazy dog";
  // The digest goes on in session b with the second half of the sentence. It can match the digest
  // of the whole only if the blob carried the state reached in session a.
  ASSERT_EQ(vxCryptoHashUpdate(&sb->operationB.ctx, rest.data(), int(rest.size())), 0u);
  unsigned char got[64];
  int gotLen = sizeof got;
  ASSERT_EQ(vxCryptoHashResult(&sb->operationB.ctx, got, &gotLen), 0u);
  // The result was taken from the context directly and not through a C_* call, so the operation
  // has to be released by hand.
  freeOperationState(&sb->operationB);
  unsigned char want[SHA256_DIGEST_LENGTH];
  const std::string whole = "The quick brown fox jumps over the lazy dog";
  SHA256(reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), want);
  ASSERT_EQ(gotLen, SHA256_DIGEST_LENGTH);
  EXPECT_EQ(std::memcmp(got, want, sizeof want), 0);

  // The blob holds none of the module's code or heap addresses.
  PkcsSession* sa = record(a);
  const void* addresses[] = {reinterpret_cast<const void*>(sa->operationB.ctx.selector),
                             reinterpret_cast<const void*>(sa->operationB.ctx.perform), sa, sa->token};
  for (const void* p : addresses) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    // Searches at each offset and not just at aligned ones, since an address could sit anywhere in
    // the blob. With 8-byte pointers the last start is 2504 - 8 = 2496.
    for (size_t i = 0; i + sizeof v <= blob.size(); ++i) ASSERT_NE(std::memcmp(&blob[i], &v, sizeof v), 0) << i;
  }
}

TEST_F(Sessions, RestoringAStateChecksItsOriginAndItsKeys) {
  // b matches the saving session in kind and token; ro differs in kind alone.
  CK_SESSION_HANDLE a = open(0), b = open(0), ro = open(0, CKF_SERIAL_SESSION);
  startDigest(a, "abc");
  std::vector<unsigned char> blob = saveState(a);
  const CK_ULONG n = CK_ULONG(blob.size());

  EXPECT_EQ(C_SetOperationState(b, nullptr, 5, 0, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetOperationState(b, blob.data(), n - 1, 0, 0), CKR_SAVED_STATE_INVALID);
  // Keys: a digest needs none.
  EXPECT_EQ(C_SetOperationState(b, blob.data(), n, 0, 7), CKR_KEY_NOT_NEEDED);
  // The two key arguments are tried one at a time, so each is shown to be checked by itself.
  EXPECT_EQ(C_SetOperationState(b, blob.data(), n, 7, 0), CKR_KEY_NOT_NEEDED);
  // Another session kind, login or token.
  EXPECT_EQ(C_SetOperationState(ro, blob.data(), n, 0, 0), CKR_SAVED_STATE_INVALID);
  findTokenBySlotID(0)->login = 1;
  EXPECT_EQ(C_SetOperationState(b, blob.data(), n, 0, 0), CKR_SAVED_STATE_INVALID);
  // The login goes back to the value it had when the state was saved, so the next refusal cannot
  // stem from it.
  findTokenBySlotID(0)->login = -1;
  CK_SESSION_HANDLE other = open(1);
  // Gives the second token a serial number that differs from the first. The 16 characters fill the
  // copied length, without a terminating zero.
  std::memcpy(findTokenBySlotID(1)->context.serial, "OTHER-SERIAL-001", 16);
  EXPECT_EQ(C_SetOperationState(other, blob.data(), n, 0, 0), CKR_SAVED_STATE_INVALID);
  // Any changed byte fails the check.
  for (size_t at : {size_t(0), size_t(40), size_t(1000), blob.size() - 1}) {
    std::vector<unsigned char> bad = blob;
    // One flipped bit at the start, at two places inside and in the last byte, each in a fresh
    // copy of the blob.
    bad[at] ^= 0x01;
    EXPECT_EQ(C_SetOperationState(b, bad.data(), n, 0, 0), CKR_SAVED_STATE_INVALID) << at;
  }
  // None of the refusals may leave a half-restored operation behind. The untouched blob is then
  // accepted, so the refusals were due to the changes.
  EXPECT_EQ(record(b)->operationB.active, 0u);
  EXPECT_EQ(C_SetOperationState(b, blob.data(), n, 0, 0), CKR_OK);
}

TEST_F(Sessions, OnlyDigestsCanBeSaved) {
  CK_SESSION_HANDLE a = open(0);
  CK_ULONG len = 0;
  EXPECT_EQ(C_GetOperationState(a, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_GetOperationState(a, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  PkcsSession* s = record(a);
  struct Row {
    bool slotA;
    CK_FLAGS active;
    CK_MECHANISM_TYPE mechanism;
  };
  const Row rows[] = {
      {true, CKF_ENCRYPT, CKM_AES_CBC},  {true, CKF_DECRYPT, CKM_DES3_CBC}, {false, CKF_SIGN, CKM_SHA256_HMAC},
      {false, CKF_VERIFY, CKM_RSA_PKCS}, {false, CKF_DIGEST, CKM_MD2},
  };
  for (const Row& r : rows) {
    // Ciphers run in slot A; signatures, verifications and digests run in slot B. Each row marks
    // an operation active without a real context, so the refusal has to come from its kind and
    // mechanism.
    OperationState& op = r.slotA ? s->operationA : s->operationB;
    op.active = r.active;
    op.mechanism = r.mechanism;
    EXPECT_EQ(C_GetOperationState(a, nullptr, &len), CKR_STATE_UNSAVEABLE) << r.mechanism;
    // Clears the row's operation, so the next one is judged alone.
    freeOperationState(&op);
  }
  // A digest whose context is not that digest's is not saved either.
  startDigest(a, "x");
  // The context still holds SHA-256 while the mechanism now says SHA-1.
  s->operationB.mechanism = CKM_SHA_1;
  EXPECT_EQ(C_GetOperationState(a, nullptr, &len), CKR_STATE_UNSAVEABLE);
}

}  // namespace

// An object handle names an object of its own token only: a session of
// another token does not reach it.
TEST_F(Sessions, AnObjectHandleIsOnlyValidOnItsToken) {
  CK_SESSION_HANDLE a = open(0), b = open(1);
  CK_OBJECT_CLASS cls = CKO_DATA;
  char label[] = "mine";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, 4}};
  CK_OBJECT_HANDLE o = 0;
  ASSERT_EQ(C_CreateObject(a, t, 2, &o), CKR_OK);
  char back[8];
  CK_ATTRIBUTE r[] = {{CKA_LABEL, back, sizeof back}};
  EXPECT_EQ(C_GetAttributeValue(a, o, r, 1), CKR_OK);
  // The successful read set the length to the label's 4 bytes, so the buffer size is restored. The
  // refusal that follows is then about the handle and not about room.
  r[0].ulValueLen = sizeof back;
  EXPECT_EQ(C_GetAttributeValue(b, o, r, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_DestroyObject(b, o), CKR_OBJECT_HANDLE_INVALID);
  // The attempt from the other token must have left the object in place, or its own session could
  // not destroy it here.
  EXPECT_EQ(C_DestroyObject(a, o), CKR_OK);
  EXPECT_EQ(C_GetAttributeValue(a, o, r, 1), CKR_OBJECT_HANDLE_INVALID);
}
