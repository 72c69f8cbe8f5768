// Test support, not part of the module: a PKCS#11 application that loads the
// module with dlopen and runs commands read from standard input, one per
// line, answering each with one line "<command> <rv in hex> [value]". A test
// script drives it beside other processes (a second module process, pcscd
// stopped and started, the virtual card pulled and put back).
//
//   vx_p11client <module> <slot>
//
// Commands:
//   open               a read-write session on the slot (kept as "the session")
//   info               C_GetSessionInfo of the session; value: its state
//   login PIN          C_Login as user          logout   C_Logout
//   count LABEL        data objects with that label the session finds
//   private            private objects the session finds
//   sign               signs a fixed text with the first private key and checks
//                      it with C_Verify on the key's public key; value: 1 valid
//   present            C_GetSlotInfo; value: 1 token present, 0 not
//   poll               C_WaitForSlotEvent(CKF_DONT_BLOCK); value: the slot
//   wait               C_WaitForSlotEvent(0), blocking; value: the slot
//   drain              polls until no event is left; value: events taken
//   quit
// Every command also reports how long it took ("ms=N"): no call may hang.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

CK_FUNCTION_LIST_PTR f = nullptr;
CK_SLOT_ID slot = 0;
CK_SESSION_HANDLE session = CK_INVALID_HANDLE;

long nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> tmpl, CK_RV* rv) {
  std::vector<CK_OBJECT_HANDLE> out;
  *rv = f->C_FindObjectsInit(session, tmpl.data(), tmpl.size());
  if (*rv != CKR_OK) return out;
  CK_OBJECT_HANDLE h[16];
  CK_ULONG n = 0;
  while ((*rv = f->C_FindObjects(session, h, 16, &n)) == CKR_OK && n > 0) out.insert(out.end(), h, h + n);
  const CK_RV end = f->C_FindObjectsFinal(session);
  if (*rv == CKR_OK) *rv = end;
  return out;
}

CK_RV signAndVerify(long* valid) {
  *valid = 0;
  CK_OBJECT_CLASS prv = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY;
  CK_RV rv;
  auto keys = find({{CKA_CLASS, &prv, sizeof prv}}, &rv);
  if (rv != CKR_OK) return rv;
  if (keys.empty()) return CKR_KEY_HANDLE_INVALID;
  unsigned char id[64];
  CK_ATTRIBUTE idAttr{CKA_ID, id, sizeof id};
  rv = f->C_GetAttributeValue(session, keys[0], &idAttr, 1);
  if (rv != CKR_OK) return rv;
  auto pubs = find({{CKA_CLASS, &pub, sizeof pub}, {CKA_ID, id, idAttr.ulValueLen}}, &rv);
  if (rv != CKR_OK) return rv;
  if (pubs.empty()) return CKR_KEY_HANDLE_INVALID;
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned char text[] = "signed through pcscd";
  unsigned char sig[512];
  CK_ULONG sigLen = sizeof sig;
  rv = f->C_SignInit(session, &m, keys[0]);
  if (rv == CKR_OK) rv = f->C_Sign(session, text, sizeof text - 1, sig, &sigLen);
  if (rv != CKR_OK) return rv;
  rv = f->C_VerifyInit(session, &m, pubs[0]);
  if (rv == CKR_OK) rv = f->C_Verify(session, text, sizeof text - 1, sig, sigLen);
  if (rv == CKR_OK) *valid = 1;
  return rv == CKR_SIGNATURE_INVALID ? CKR_OK : rv;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <module> <slot>\n", argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  if (get == nullptr || get(&f) != CKR_OK) return 1;
  slot = CK_SLOT_ID(std::strtoul(argv[2], nullptr, 0));
  if (f->C_Initialize(nullptr) != CKR_OK) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    const long t0 = nowMs();
    CK_RV rv = CKR_OK;
    long value = 0;
    if (cmd == "open") {
      rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    } else if (cmd == "info") {
      CK_SESSION_INFO si{};
      rv = f->C_GetSessionInfo(session, &si);
      value = long(si.state);
    } else if (cmd == "login") {
      rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(arg.data()), arg.size());
    } else if (cmd == "logout") {
      rv = f->C_Logout(session);
    } else if (cmd == "count") {
      CK_OBJECT_CLASS data = CKO_DATA;
      value = long(find({{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, arg.data(), arg.size()}}, &rv).size());
    } else if (cmd == "private") {
      CK_BBOOL yes = CK_TRUE;
      value = long(find({{CKA_PRIVATE, &yes, sizeof yes}}, &rv).size());
    } else if (cmd == "sign") {
      rv = signAndVerify(&value);
    } else if (cmd == "present") {
      CK_SLOT_INFO si{};
      rv = f->C_GetSlotInfo(slot, &si);
      value = (si.flags & CKF_TOKEN_PRESENT) != 0 ? 1 : 0;
    } else if (cmd == "poll" || cmd == "wait") {
      CK_SLOT_ID s = 999;
      rv = f->C_WaitForSlotEvent(cmd == "poll" ? CKF_DONT_BLOCK : 0, &s, nullptr);
      value = long(s);
    } else if (cmd == "drain") {
      CK_SLOT_ID s;
      while ((rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &s, nullptr)) == CKR_OK && value < 100) ++value;
    } else if (cmd == "quit") {
      break;
    } else {
      rv = CKR_ARGUMENTS_BAD;
    }
    std::cout << cmd << " 0x" << std::hex << rv << std::dec << " " << value << " ms=" << (nowMs() - t0)
              << std::endl;
  }
  f->C_Finalize(nullptr);
  return 0;
}
