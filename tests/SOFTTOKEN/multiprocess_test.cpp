// Several processes share one token file through the whole module: objects
// created at the same time by four processes are all kept, objects one
// process destroys stay destroyed for the others, and the file verifies
// afterwards.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "PKCS11/pkcs.h"
#include "SOFTTOKEN/softtoken.h"
#include "softtoken_fixture.h"

namespace {

using namespace sttest;

constexpr int kProcesses = 4;
constexpr int kObjects = 50;

CK_UTF8CHAR_PTR P(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

std::string labelOf(int process, int index) {
  char b[32];
  std::snprintf(b, sizeof b, "p%d-%03d", process, index);
  return b;
}

// A session of this process on the soft slot (module initialised).
bool openSession(CK_SESSION_HANDLE* s, bool login) {
  if (C_Initialize(nullptr) != CKR_OK) return false;
  if (C_OpenSession(softSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, s) != CKR_OK) return false;
  return !login || C_Login(*s, CKU_USER, P("1234"), 4) == CKR_OK;
}

bool createData(CK_SESSION_HANDLE s, const std::string& label, bool priv) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, p = priv ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &p, 1},
                      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                      {CKA_VALUE, const_cast<char*>(label.data()), label.size()}};
  CK_OBJECT_HANDLE h = 0;
  return C_CreateObject(s, t, 5, &h) == CKR_OK;
}

CK_OBJECT_HANDLE findLabel(CK_SESSION_HANDLE s, const std::string& label) {
  CK_ATTRIBUTE q[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  if (C_FindObjectsInit(s, q, 1) != CKR_OK) return 0;
  (void)C_FindObjects(s, &h, 1, &n);
  (void)C_FindObjectsFinal(s);
  return n == 1 ? h : 0;
}

// Every data object label of the token.
std::multiset<std::string> allLabels(CK_SESSION_HANDLE s) {
  std::multiset<std::string> out;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE q[] = {{CKA_CLASS, &cls, sizeof cls}};
  EXPECT_EQ(C_FindObjectsInit(s, q, 1), CKR_OK);
  CK_OBJECT_HANDLE hs[64];
  CK_ULONG n = 0;
  while (C_FindObjects(s, hs, 64, &n) == CKR_OK && n > 0) {
    for (CK_ULONG i = 0; i < n; ++i) {
      char label[64];
      CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
      if (C_GetAttributeValue(s, hs[i], &a, 1) == CKR_OK) out.insert(std::string(label, a.ulValueLen));
    }
  }
  EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
  return out;
}

// Runs body(k) in kProcesses children at once; true when all succeed.
template <class F>
bool inParallel(F body) {
  int go[2];
  if (::pipe(go) != 0) return false;
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcesses; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // start together
      int rc = body(k);
      ::_exit(rc);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every child at once
  bool ok = true;
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "child exited with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      ok = false;
    }
  }
  return ok;
}

class MultiProcess : public ::testing::Test {
 protected:
  void SetUp() override { systemSetUp(buildTokenFile(TokenSpec{}), &path_); }
  void TearDown() override { systemTearDown(); }
  std::string path_;
};

TEST_F(MultiProcess, ConcurrentCreatesAndDestroysAreNeitherLostNorResurrected) {
  // Phase 1: four processes each create 50 objects (every fifth private).
  ASSERT_TRUE(inParallel([](int k) {
    CK_SESSION_HANDLE s = 0;
    if (!openSession(&s, true)) return 10;
    for (int i = 0; i < kObjects; ++i)
      if (!createData(s, labelOf(k, i), i % 5 == 0)) return 11;
    C_Finalize(nullptr);
    return 0;
  }));
  {
    CK_SESSION_HANDLE s = 0;
    ASSERT_TRUE(openSession(&s, true));
    auto labels = allLabels(s);
    EXPECT_EQ(labels.size(), size_t(kProcesses * kObjects));
    for (int k = 0; k < kProcesses; ++k)
      for (int i = 0; i < kObjects; ++i) EXPECT_EQ(labels.count(labelOf(k, i)), 1u) << labelOf(k, i);
    C_Finalize(nullptr);
  }

  // Phase 2: each process destroys ten objects of its neighbour while it
  // creates ten more of its own.
  ASSERT_TRUE(inParallel([](int k) {
    CK_SESSION_HANDLE s = 0;
    if (!openSession(&s, true)) return 20;
    const int victim = (k + 1) % kProcesses;
    for (int i = 0; i < 10; ++i) {
      CK_OBJECT_HANDLE h = findLabel(s, labelOf(victim, i));
      if (h == 0 || C_DestroyObject(s, h) != CKR_OK) return 21;
      if (!createData(s, labelOf(k, kObjects + i), i % 2 == 0)) return 22;
    }
    C_Finalize(nullptr);
    return 0;
  }));

  CK_SESSION_HANDLE s = 0;
  ASSERT_TRUE(openSession(&s, true));
  auto labels = allLabels(s);
  EXPECT_EQ(labels.size(), size_t(kProcesses * kObjects));
  for (int k = 0; k < kProcesses; ++k) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(labels.count(labelOf(k, i)), 0u) << "resurrected " << labelOf(k, i);
    for (int i = 10; i < kObjects + 10; ++i) EXPECT_EQ(labels.count(labelOf(k, i)), 1u) << labelOf(k, i);
  }
  // A private value reads back.
  CK_OBJECT_HANDLE h = findLabel(s, labelOf(2, 15));
  ASSERT_NE(h, 0u);
  char value[32];
  CK_ATTRIBUTE a{CKA_VALUE, value, sizeof value};
  ASSERT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK);
  EXPECT_EQ(std::string(value, a.ulValueLen), labelOf(2, 15));
  C_Finalize(nullptr);

  // The file verifies: magic, checksum, root spanning it, no journal left.
  Bytes f = readBytes(path_);
  ASSERT_GT(f.size(), 14u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x99, 0x54, 0x76, 0x98}));
  EXPECT_EQ(uint16_t(f[4] | (f[5] << 8)), checksum(f.data() + 6, f.size() - 6));
  const uint32_t rootLen = (uint32_t(f[10]) << 24) | (uint32_t(f[11]) << 16) | (uint32_t(f[12]) << 8) | f[13];
  EXPECT_EQ(f.size(), rootLen + 14);
  EXPECT_FALSE(containsTag(f, E_TLV_TYPE_DECRYPTED));
  EXPECT_FALSE(fileExists(path_ + ".journal"));
}

}  // namespace
